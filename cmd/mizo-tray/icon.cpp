/*
 * Draws the status icon as an RGBA raster and converts it to PNG bytes or to ARGB byte order.
 * MakeIcon renders at 22 pixels and encodes the result, while ARGB32 works from the same Image
 * when asked. Calls share no state, so an image depends only on its size and colour.
 */
#include "cmd/mizo-tray/icon.h"

#include <png.h>

namespace mizo::tray {
namespace {

constexpr RGBA kDark{36, 43, 54, 255};
constexpr RGBA kPaper{242, 240, 234, 255};

}  // namespace

RGBA DotColor(TrayColor c) {
  switch (c) {
    case TrayColor::kGreen: return {46, 165, 108, 255};
    case TrayColor::kAmber: return {217, 164, 45, 255};
    case TrayColor::kRed: return {201, 74, 61, 255};
    case TrayColor::kBlue: return {61, 126, 201, 255};
    case TrayColor::kGrey: break;
  }
  return {138, 143, 152, 255};
}

Image RenderIcon(int size, TrayColor c) {
  Image img;
  img.size = size;
  img.pixels.assign(static_cast<std::size_t>(size) * static_cast<std::size_t>(size), RGBA{});
  // Integer division rounds down: at size 22, unit(2) is 44 / 32 = 1 and unit(30) is 660 / 32 =
  // 20, so the outline covers rows 1 to 19.
  auto unit = [size](int k) { return k * size / 32; };
  auto fill = [&](int row0, int row1, int col0, int col1, RGBA color) {
    for (int y = unit(row0); y < unit(row1); ++y) {
      for (int x = unit(col0); x < unit(col1); ++x) img.pixels[static_cast<std::size_t>(y * size + x)] = color;
    }
  };
  // Later fills overwrite earlier ones, so outline, paper and bars must keep this order.
  fill(2, 30, 5, 27, kDark);
  fill(4, 28, 7, 25, kPaper);
  for (int v : {9, 14, 19}) fill(v, v + 2, 9, 23, kDark);

  const int cx = unit(23), cy = unit(24);
  const int r = 7 * size / 32;
  // At size 22 r is 4 and the ring reaches 5.5: squared distance 25 turns dark, 36 is left as it
  // was.
  const double ring = (r + 1.5) * (r + 1.5);
  const RGBA dot = DotColor(c);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      auto& p = img.pixels[static_cast<std::size_t>(y * size + x)];
      if (d2 <= r * r) {
        p = dot;
      } else if (d2 <= ring) {
        p = kDark;
      }
    }
  }
  return img;
}

std::string EncodePNG(const Image& img) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(img.size);
  png.height = static_cast<png_uint_32>(img.size);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t len = 0;
  // Without a buffer libpng only reports the needed size in len; the second call fills the string.
  if (!png_image_write_to_memory(&png, nullptr, &len, 0, img.pixels.data(), 0, nullptr)) return {};
  std::string out(len, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &len, 0, img.pixels.data(), 0, nullptr)) return {};
  out.resize(len);
  return out;
}

std::vector<std::uint8_t> ARGB32(const Image& img) {
  std::vector<std::uint8_t> out;
  out.reserve(img.pixels.size() * 4);
  for (const RGBA& p : img.pixels) {
    out.push_back(p.a);
    out.push_back(p.r);
    out.push_back(p.g);
    out.push_back(p.b);
  }
  return out;
}

Icon MakeIcon(TrayColor c) {
  Icon icon{RenderIcon(22, c), {}};
  icon.png = EncodePNG(icon.image);
  return icon;
}

}  // namespace mizo::tray
