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
// that holds it: the text is cut into numeric, alphanumeric and byte
// segments so that it takes the fewest bits, and of the 8 data masks the one
// of least penalty is applied (the lower number on a tie). Fails for a text
// with a NUL byte and for one that the largest version cannot hold. Same
// text, same symbol. Safe from several threads.
base::Result<QRSymbol> EncodeQRSymbol(std::string_view text);

namespace detail {

// EncodeQRSymbol with data mask `mask` (0..7) instead of the chosen one.
base::Result<QRSymbol> EncodeQRSymbolWithMask(std::string_view text, int mask);

// The penalty that the mask choice gives a finished symbol: runs of five or
// more modules of one colour in a row or column, 2×2 blocks of one colour,
// finder-like runs (dark, light, dark, light, dark in the ratio 1:1:3:1:1,
// with light 4 units long before or after; outside the symbol is light), and
// each full 5 % that the dark share is away from one half. -1 for a symbol
// that is not square or wider than the largest version.
int MaskPenalty(const QRSymbol& symbol);

}  // namespace detail

}  // namespace mizo::fiscalization
