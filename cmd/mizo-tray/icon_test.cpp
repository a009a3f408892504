/*
 * Checks the drawing in three ways: a character map against a golden file, single pixels worked
 * out from the 32-unit grid, and conversions to PNG and ARGB32. Map writes the dot as one letter
 * whatever its colour, which lets one golden file serve all the cases.
 */
#include "cmd/mizo-tray/icon.h"

#include <png.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/golden.h"

namespace mizo::tray {
namespace {

// One character per pixel: '.' transparent, 'D' dark, 'P' paper, 'o' the
// status dot, '?' anything else.
std::string Map(const Image& img, TrayColor c) {
  const RGBA dark{36, 43, 54, 255}, paper{242, 240, 234, 255}, none{};
  const RGBA dot = DotColor(c);
  std::string out;
  for (int y = 0; y < img.size; ++y) {
    for (int x = 0; x < img.size; ++x) {
      const RGBA& p = img.at(x, y);
      out += p == none ? '.' : p == dark ? 'D' : p == paper ? 'P' : p == dot ? 'o' : '?';
    }
    out += '\n';
  }
  return out;
}

TEST(TrayIcon, TwentyTwoPixelsMatchTheGoldenMapInEveryColour) {
  struct Case {
    TrayColor color;
    RGBA dot;
  } cases[] = {
      {TrayColor::kGrey, {138, 143, 152, 255}}, {TrayColor::kGreen, {46, 165, 108, 255}},
      {TrayColor::kAmber, {217, 164, 45, 255}}, {TrayColor::kRed, {201, 74, 61, 255}},
      {TrayColor::kBlue, {61, 126, 201, 255}},
  };
  for (const auto& c : cases) {
    // The expected colours are written out because Map takes the dot's colour from DotColor itself
    // and would accept a wrong one.
    EXPECT_EQ(DotColor(c.color), c.dot);
    const Image img = RenderIcon(22, c.color);
    // at() does not check bounds, so the pixel count must hold before Map reads the image.
    ASSERT_EQ(img.pixels.size(), 22u * 22u);
    testing::ExpectGolden(MIZO_TRAY_TESTDATA, "icon22.txt", Map(img, c.color));
  }
  EXPECT_EQ(DotColor(static_cast<TrayColor>(9)), DotColor(TrayColor::kGrey));
}

// The geometry as stated for 22 pixels, independent of the golden file.
TEST(TrayIcon, TwentyTwoPixelGeometry) {
  const Image img = RenderIcon(22, TrayColor::kGreen);
  const RGBA dark{36, 43, 54, 255}, paper{242, 240, 234, 255}, dot = DotColor(TrayColor::kGreen);
  EXPECT_EQ(img.at(3, 1), dark);
  EXPECT_EQ(img.at(17, 1), dark);
  // The outline starts at unit(5) = 110 / 32 = 3 and ends before unit(27) = 594 / 32 = 18, so
  // columns 2 and 18 stay transparent in row 1.
  EXPECT_EQ(img.at(2, 1), RGBA{});
  EXPECT_EQ(img.at(18, 1), RGBA{});
  EXPECT_EQ(img.at(4, 2), paper);
  EXPECT_EQ(img.at(16, 2), paper);
  EXPECT_EQ(img.at(4, 18), paper);
  // The bars at units 9, 14 and 19 land on row 6, rows 9 and 10, and row 13; rounding makes the
  // middle one two pixels high.
  for (int row : {6, 9, 10, 13}) {
    EXPECT_EQ(img.at(5, row), paper) << row;
    EXPECT_EQ(img.at(6, row), dark) << row;
  }
  for (int row : {6, 9, 10}) {  // the dot's ring covers row 13's right end
    EXPECT_EQ(img.at(14, row), dark) << row;
    EXPECT_EQ(img.at(15, row), paper) << row;
  }
  EXPECT_EQ(img.at(15, 16), dot);   // centre
  EXPECT_EQ(img.at(19, 16), dot);   // radius 4
  EXPECT_EQ(img.at(20, 16), dark);  // ring to 5.5
  // Six columns from the centre gives a squared distance of 36, above the ring's 30.25.
  EXPECT_EQ(img.at(21, 16), RGBA{});
  EXPECT_EQ(img.at(15, 21), dark);  // below the receipt: the ring only
}

TEST(TrayIcon, PNGAndPixmapCarryTheImage) {
  const Icon icon = MakeIcon(TrayColor::kRed);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&png, icon.png.data(), icon.png.size()));
  EXPECT_EQ(png.width, 22u);
  EXPECT_EQ(png.height, 22u);
  png.format = PNG_FORMAT_RGBA;
  std::vector<RGBA> back(22 * 22);
  ASSERT_TRUE(png_image_finish_read(&png, nullptr, back.data(), 0, nullptr));
  // PNG is lossless and both sides use straight RGBA, so the pixels must come back equal.
  EXPECT_EQ(back, icon.image.pixels);

  const std::vector<std::uint8_t> argb = ARGB32(icon.image);
  ASSERT_EQ(argb.size(), 22u * 22u * 4u);
  // The dot's centre (15, 16) is pixel 367, which starts at byte 1468.
  const std::size_t centre = (16 * 22 + 15) * 4;
  EXPECT_EQ((std::vector<std::uint8_t>(argb.begin() + centre, argb.begin() + centre + 4)),
            (std::vector<std::uint8_t>{255, 201, 74, 61}));
  EXPECT_EQ(argb[0], 0);  // a transparent corner
}

}  // namespace
}  // namespace mizo::tray
