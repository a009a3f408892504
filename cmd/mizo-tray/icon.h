// The tray icon, drawn by the program: a small receipt with a coloured
// status dot, on a grid of 32 units scaled to the requested size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/mizo-tray/view.h"

namespace mizo::tray {

struct RGBA {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

static_assert(sizeof(RGBA) == 4, "pixels are handed to libpng as packed RGBA");

// A square raster with straight (not premultiplied) alpha, row by row.
struct Image {
  int size = 0;
  std::vector<RGBA> pixels;  // size * size
  const RGBA& at(int x, int y) const { return pixels[static_cast<std::size_t>(y * size + x)]; }
};

// The status dot's colour; any unknown value is drawn like grey.
RGBA DotColor(TrayColor c);

// Transparent where nothing is drawn, every drawn pixel opaque.
Image RenderIcon(int size, TrayColor c);

// The image as PNG (8-bit RGBA); empty when encoding fails.
std::string EncodePNG(const Image& img);

// The image as a StatusNotifierItem pixmap: ARGB32, each pixel's four bytes
// in network byte order (A, R, G, B).
std::vector<std::uint8_t> ARGB32(const Image& img);

// The 22-pixel icon of a colour, as the desktop platform takes it.
struct Icon {
  Image image;
  std::string png;
};
Icon MakeIcon(TrayColor c);

}  // namespace mizo::tray
