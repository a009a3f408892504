#include "internal/fiscalization/qrsymbol.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace mizo::fiscalization {

base::Result<QRSymbol> EncodeQRSymbol(std::string_view text) {
  // The encoder reads a C string, so an embedded NUL would silently cut the
  // text and the symbol would not hold the URL.
  if (text.find('\0') != std::string_view::npos) {
    return base::Fail(base::New("QR code: text contains a NUL byte"));
  }
  std::string s(text);
  errno = 0;
  QRcode* q = QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (q == nullptr) {
    int err = errno;
    if (err == ERANGE) return base::Fail(base::New("QR code: data too large for the largest version"));
    return base::Fail(base::Errorf("QR code: {}", std::strerror(err != 0 ? err : EINVAL)));
  }
  QRSymbol symbol;
  symbol.Width = q->width;
  symbol.Modules.resize(static_cast<std::size_t>(q->width) * static_cast<std::size_t>(q->width));
  // Bit 0 of each module byte is the dark flag; the others are encoder
  // bookkeeping.
  for (std::size_t i = 0; i < symbol.Modules.size(); i++) symbol.Modules[i] = q->data[i] & 1;
  QRcode_free(q);
  return symbol;
}

}  // namespace mizo::fiscalization
