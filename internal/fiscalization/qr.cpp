#include "internal/fiscalization/qr.h"

#include <gif_lib.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/duration.h"

namespace mizo::fiscalization {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQuietZone = 4;      // modules on every side
constexpr int kModulePixels = 8;
constexpr GifPixelType kWhite = 0;
constexpr GifPixelType kBlack = 1;

struct QRcodeDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

// The symbol at level L, smallest version, the encoder choosing segment
// modes and mask. Case-sensitive: the URL's base64 text is.
base::Result<std::unique_ptr<QRcode, QRcodeDeleter>> EncodeSymbol(std::string_view text) {
  // The encoder reads a C string, so an embedded NUL would silently cut the
  // text and the symbol would not hold the URL.
  if (text.find('\0') != std::string_view::npos) {
    return base::Fail(base::New("QR code: text contains a NUL byte"));
  }
  std::string s(text);
  errno = 0;
  std::unique_ptr<QRcode, QRcodeDeleter> q(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
  if (!q) {
    int err = errno;
    if (err == ERANGE) return base::Fail(base::New("QR code: data too large for the largest version"));
    return base::Fail(base::Errorf("QR code: {}", std::strerror(err != 0 ? err : EINVAL)));
  }
  return q;
}

struct Raster {
  int size = 0;  // pixels per side
  std::vector<GifPixelType> pixels;  // row by row
};

Raster Draw(const QRcode& q) {
  Raster r;
  r.size = (q.width + 2 * kQuietZone) * kModulePixels;
  r.pixels.assign(static_cast<std::size_t>(r.size) * static_cast<std::size_t>(r.size), kWhite);
  for (int my = 0; my < q.width; my++) {
    for (int mx = 0; mx < q.width; mx++) {
      // Bit 0 of each module byte is the dark flag; the others are encoder
      // bookkeeping.
      if ((q.data[my * q.width + mx] & 1) == 0) continue;
      int x0 = (mx + kQuietZone) * kModulePixels;
      int y0 = (my + kQuietZone) * kModulePixels;
      for (int y = y0; y < y0 + kModulePixels; y++) {
        auto row = r.pixels.begin() + static_cast<std::ptrdiff_t>(y) * r.size;
        std::fill(row + x0, row + x0 + kModulePixels, kBlack);
      }
    }
  }
  return r;
}

int AppendOutput(GifFileType* gif, const GifByteType* data, int len) {
  auto* out = static_cast<std::string*>(gif->UserData);
  out->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  return len;
}

base::Error GIFError(int code) { return base::Errorf("GIF: {}", GifErrorString(code)); }

base::Result<std::string> EncodeGIF(Raster& r) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, AppendOutput, &err);
  if (gif == nullptr) return base::Fail(GIFError(err));

  GifColorType colors[2] = {{255, 255, 255}, {0, 0, 0}};  // index 0 white, 1 black
  ColorMapObject* palette = GifMakeMapObject(2, colors);
  bool ok = palette != nullptr;
  // The screen descriptor keeps its own copy of the palette.
  ok = ok && EGifPutScreenDesc(gif, r.size, r.size, 1, kWhite, palette) == GIF_OK;
  GifFreeMapObject(palette);
  ok = ok && EGifPutImageDesc(gif, 0, 0, r.size, r.size, false, nullptr) == GIF_OK;
  for (int y = 0; ok && y < r.size; y++) {
    ok = EGifPutLine(gif, r.pixels.data() + static_cast<std::ptrdiff_t>(y) * r.size, r.size) == GIF_OK;
  }
  int put_err = ok ? 0 : (gif->Error != 0 ? gif->Error : E_GIF_ERR_NOT_ENOUGH_MEM);
  int close_err = 0;
  if (EGifCloseFile(gif, &close_err) != GIF_OK && ok) {
    ok = false;
    put_err = close_err;
  }
  if (!ok) return base::Fail(GIFError(put_err));
  return out;
}

}  // namespace

base::Result<std::string> VerificationQRGIF(std::string_view url, SignTiming* timing) {
  if (url.empty()) return base::Fail(base::New("verification URL is required"));

  auto start = Clock::now();
  auto symbol = EncodeSymbol(url);
  if (timing) timing->QRCodeMatrixBuild = base::Since(start);
  if (!symbol) return base::Fail(symbol.error());

  start = Clock::now();
  Raster raster = Draw(**symbol);
  if (timing) timing->QRCodeRasterBuild = base::Since(start);

  start = Clock::now();
  auto gif = MIZO_TRY(EncodeGIF(raster));
  if (timing) timing->QRCodeGIFEncode = base::Since(start);

  start = Clock::now();
  std::string text = base::Base64Encode(gif);
  if (timing) timing->QRCodeBase64 = base::Since(start);
  return text;
}

}  // namespace mizo::fiscalization
