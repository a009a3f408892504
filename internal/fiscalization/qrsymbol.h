// The QR code symbol of a text, before it is drawn.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/errors.h"

namespace mizo::fiscalization {

// Width × Width modules, row by row from the top left; 1 is dark, 0 light.
// No quiet zone.
struct QRSymbol {
  int Width = 0;
  std::vector<std::uint8_t> Modules;

  bool Dark(int x, int y) const { return Modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) + static_cast<std::size_t>(x)] != 0; }
};

// The symbol of `text` at error-correction level L, of the smallest version
// that holds it. Fails for a text with a NUL byte and for one that the
// largest version cannot hold. Same text, same symbol.
base::Result<QRSymbol> EncodeQRSymbol(std::string_view text);

}  // namespace mizo::fiscalization
