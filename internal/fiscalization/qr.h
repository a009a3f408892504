// The QR code of a verification URL, as a GIF image in base64.
//
// The symbol is a QR code at error-correction level L exactly (never raised
// to a higher level), of the smallest version that holds the text, with a
// quiet zone of 4 modules and 8 by 8 pixels per module: an image of
// 8·(4·version + 25) pixels square. The GIF has a single frame and a
// two-colour table, white at index 0 (background) and black at index 1.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/fiscalization/timing.h"

namespace mizo::fiscalization {

// The standard base64 text (with padding) of the GIF of `url`'s QR code.
// When `timing` is given, QRCodeMatrixBuild, QRCodeRasterBuild,
// QRCodeGIFEncode (on success) and QRCodeBase64 are set. Fails for an empty
// URL, for a text the largest QR version cannot hold and for a GIF encoder
// failure. Same input, same image. Safe from several threads.
base::Result<std::string> VerificationQRGIF(std::string_view url, SignTiming* timing = nullptr);

}  // namespace mizo::fiscalization
