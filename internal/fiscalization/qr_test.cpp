/*
 * Checks the QR image from the outside: the base64 text is decoded, the GIF is read with giflib's
 * decoder or a scanner, and the pixels are compared with what the symbol should look like. That
 * way the LZW encoder under test is judged by independent readers and not by its own code. Further
 * tests cover the choice of version and level, image size against giflib's encoder, identical
 * output when threads compete, refusals and the timing fields.
 */
#include "internal/fiscalization/qr.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/fiscalization/fixture_test.h"
#include "internal/fiscalization/qrscan_test.h"
#include "internal/fiscalization/qrsymbol.h"
#include "internal/fiscalization/verification.h"

namespace mizo::fiscalization {
namespace {

namespace fx = testfixture;
using testscan::Scan;

// A GIF read back with giflib's own decoder.
struct Image {
  int width = 0;
  int height = 0;
  int frames = 0;
  std::vector<GifColorType> palette;
  // One palette index per pixel, row by row from the top, so pixel (x, y) is at y * width + x.
  std::vector<uint8_t> pixels;

  bool Dark(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)] == 1; }
};

// giflib's read callback. It moves the caller's view forward, so successive calls continue where
// the last one stopped; at the end it returns fewer bytes than asked for, which giflib takes as a
// read error.
int ReadFromString(GifFileType* gif, GifByteType* buf, int n) {
  auto* in = static_cast<std::string_view*>(gif->UserData);
  auto take = std::min<std::size_t>(static_cast<std::size_t>(n), in->size());
  std::copy_n(in->data(), take, buf);
  in->remove_prefix(take);
  return static_cast<int>(take);
}

// On a decoding failure the test is marked as failed and an image of width 0 comes back, so
// callers that index pixels need to look at the size first.
Image DecodeGIF(std::string_view bytes) {
  Image img;
  int err = 0;
  // The decoder keeps a pointer to the local view `bytes`, which therefore has to live until the
  // file is closed.
  GifFileType* gif = DGifOpen(&bytes, ReadFromString, &err);
  if (gif == nullptr) {
    ADD_FAILURE() << "DGifOpen: " << GifErrorString(err);
    return img;
  }
  if (DGifSlurp(gif) != GIF_OK) {
    ADD_FAILURE() << "DGifSlurp: " << GifErrorString(gif->Error);
  } else {
    img.width = gif->SWidth;
    img.height = gif->SHeight;
    img.frames = gif->ImageCount;
    // Copied out, like the raster below, because DGifCloseFile frees both.
    if (gif->SColorMap) img.palette.assign(gif->SColorMap->Colors, gif->SColorMap->Colors + gif->SColorMap->ColorCount);
    if (gif->ImageCount > 0) {
      const SavedImage& frame = gif->SavedImages[0];
      // The raster is copied and addressed with the screen's width and height, so the frame has to
      // cover the whole screen.
      EXPECT_EQ(frame.ImageDesc.Width, img.width);
      EXPECT_EQ(frame.ImageDesc.Height, img.height);
      EXPECT_EQ(frame.ImageDesc.ColorMap, nullptr) << "the frame uses the global palette";
      img.pixels.assign(frame.RasterBits, frame.RasterBits + img.width * img.height);
    }
  }
  DGifCloseFile(gif, &err);
  return img;
}

std::string GIFBytes(std::string_view url) {
  auto b64 = VerificationQRGIF(url);
  EXPECT_TRUE(b64) << b64.error().Message();
  // After a failure an empty text goes on through the decoder, so the test reports the error
  // instead of ending on a missing value.
  auto gif = base::Base64Decode(b64.value_or(""));
  EXPECT_TRUE(gif) << gif.error().Message();
  return gif.value_or("");
}

// The symbol's version from the image size, 8·(4v + 25) pixels.
int Version(const Image& img) { return (img.width / 8 - 25) / 4; }

// The error-correction level in the format information beside the top-left
// finder pattern: 1 is L, 0 M, 3 Q, 2 H.
int Level(const Image& img) {
  // Skips the 4 quiet modules and samples pixel 3 of the 8 in each direction, near the module's
  // middle: module (8, 0) is read at pixel (99, 35).
  auto module = [&img](int col, int row) { return img.Dark((col + 4) * 8 + 3, (row + 4) * 8 + 3) ? 1 : 0; };
  int bits = 0;
  auto set = [&bits](int i, int v) { bits |= v << i; };
  // Bits 0 to 5 run down column 8. Row 6 belongs to the timing pattern, so bit 6 is read from row
  // 7; bits 7 and 8 turn the corner, and bits 9 to 14 run left along row 8 from column 5 to 0.
  for (int i = 0; i <= 5; i++) set(i, module(8, i));
  set(6, module(8, 7));
  set(7, module(8, 8));
  set(8, module(7, 8));
  for (int i = 9; i <= 14; i++) set(i, module(14 - i, 8));
  // The QR standard stores the 15 format bits XORed with 0x5412. With the mask removed, the top
  // two bits, 14 and 13, are the level.
  return ((bits ^ 0x5412) >> 13) & 3;
}

std::string VerificationURLSample() {
  Request request;
  request.BuyerID = "10:123456789";
  tax::Result taxes;
  taxes.Total = tax::Amount{4418000};
  auto url = VerificationURL("https://tap.sandbox.suf.purs.gov.rs/v/?vl=", "ABCD1234", "ABCD1234", fx::SDCTime(),
                             request, fx::SignResult(), taxes);
  EXPECT_TRUE(url);
  return url.value_or("");
}

TEST(VerificationQR, ScansBackToTheExactURL) {
  for (const std::string& url : {VerificationURLSample(), std::string("https://example.test/v/?vl=AbC%2B09")}) {
    std::string gif = GIFBytes(url);
    EXPECT_EQ(Scan(gif), url);
  }
}

TEST(VerificationQR, ImageShapeAndPalette) {
  std::string url = VerificationURLSample();
  Image img = DecodeGIF(GIFBytes(url));
  // Fatal, so that an image that could not be decoded does not reach the pixel loops.
  ASSERT_GT(img.width, 0);
  int v = Version(img);
  EXPECT_EQ(img.width, 8 * (4 * v + 25));
  EXPECT_EQ(img.height, img.width);
  EXPECT_EQ(img.frames, 1);
  ASSERT_EQ(img.palette.size(), 2u);
  EXPECT_EQ(img.palette[0].Red, 255);
  EXPECT_EQ(img.palette[0].Green, 255);
  EXPECT_EQ(img.palette[0].Blue, 255);
  EXPECT_EQ(img.palette[1].Red, 0);
  EXPECT_EQ(img.palette[1].Green, 0);
  EXPECT_EQ(img.palette[1].Blue, 0);
  for (uint8_t p : img.pixels) ASSERT_LE(p, 1);
  // The quiet zone is 32 white pixels on every side; the finder's corner
  // module is dark.
  for (int i = 0; i < img.width; i++) {
    for (int q = 0; q < 32; q++) {
      ASSERT_FALSE(img.Dark(i, q));
      ASSERT_FALSE(img.Dark(i, img.height - 1 - q));
      ASSERT_FALSE(img.Dark(q, i));
      ASSERT_FALSE(img.Dark(img.width - 1 - q, i));
    }
  }
  // Pixels 32 and 39 are the first and last of the first module after the quiet zone, which shows
  // that the module is drawn at its full 8 pixels.
  EXPECT_TRUE(img.Dark(32, 32));
  EXPECT_TRUE(img.Dark(39, 39));
  EXPECT_EQ(Level(img), 1);
}

TEST(VerificationQR, LevelLAtTheSmallestVersion) {
  // Lower-case letters take byte mode only: version 9 at level L holds 230
  // bytes, version 10 holds 271. A level raised to M would need version 11.
  struct Case {
    std::size_t length;
    int version;
  };
  // 230 and 231 bytes lie on either side of the step from version 9 to 10; 17 and 2953 are the
  // most that the smallest and the largest version hold at level L.
  for (const Case& c : {Case{17, 1}, Case{230, 9}, Case{231, 10}, Case{271, 10}, Case{2953, 40}}) {
    std::string text(c.length, 'q');
    for (std::size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
    Image img = DecodeGIF(GIFBytes(text));
    EXPECT_EQ(Version(img), c.version) << c.length;
    EXPECT_EQ(img.width, 8 * (4 * c.version + 25)) << c.length;
    EXPECT_EQ(Level(img), 1) << c.length;
  }
}

int AppendToString(GifFileType* gif, const GifByteType* data, int len) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  return len;
}

// The GIF that giflib's own encoder makes of the image, line by line.
std::string GiflibEncode(Image img) {
  // Receives its bytes through AppendToString and is complete only after EGifCloseFile, which
  // writes the end of the file.
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, AppendToString, &err);
  if (gif == nullptr) return "";
  ColorMapObject* palette = GifMakeMapObject(static_cast<int>(img.palette.size()), img.palette.data());
  EXPECT_EQ(EGifPutScreenDesc(gif, img.width, img.height, 1, 0, palette), GIF_OK);
  GifFreeMapObject(palette);
  EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, img.width, img.height, false, nullptr), GIF_OK);
  for (int y = 0; y < img.height; y++) {
    // EGifPutLine takes a pointer to non-const pixels, which is why the image is passed by value.
    EXPECT_EQ(EGifPutLine(gif, img.pixels.data() + static_cast<std::ptrdiff_t>(y) * img.width, img.width), GIF_OK);
  }
  EXPECT_EQ(EGifCloseFile(gif, &err), GIF_OK);
  return out;
}

// giflib's decoder reads back exactly the drawn symbol, from the smallest
// symbol to the largest, however the image is cut for encoding; the cuts
// cost at most a kilobyte against giflib's own encoding of the same pixels.
TEST(VerificationQR, DecodesToTheDrawnSymbol) {
  std::vector<std::string> texts = {VerificationURLSample(), "https://example.test/v/?vl=AbC%2B09", "a"};
  for (std::size_t length : {100u, 271u, 700u, 1500u, 2953u}) {
    std::string text(length, 'q');
    // Gives characters from '!' to 'z'. As 7919 shares no factor with 90, the text goes through
    // all 90 of them before it repeats, and adding the length makes the texts start differently.
    for (std::size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('!' + (i * 7919 + length) % 90);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const std::string gif = GIFBytes(text);
    const Image img = DecodeGIF(gif);
    auto symbol = EncodeQRSymbol(text);
    ASSERT_TRUE(symbol) << symbol.error().Message();
    ASSERT_EQ(img.width, 8 * (symbol->Width + 8)) << text.size();
    std::size_t wrong = 0;
    for (int y = 0; y < img.height; y++) {
      for (int x = 0; x < img.width; x++) {
        // Pixels 0 to 31 give -4 to -1, the quiet zone, where the symbol must not be asked; pixel
        // 32 gives module 0.
        const int mx = x / 8 - 4;
        const int my = y / 8 - 4;
        const bool dark = mx >= 0 && my >= 0 && mx < symbol->Width && my < symbol->Width && symbol->Dark(mx, my);
        // Counted and reported once, because an EXPECT per pixel would flood the output when the
        // encoding breaks.
        if (img.Dark(x, y) != dark) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0u) << "pixels unlike the symbol, text of " << text.size() << " bytes";
    // Encodes the pixels just decoded, so both sizes stand for the same picture.
    const std::size_t giflib = GiflibEncode(img).size();
    EXPECT_LE(gif.size(), giflib + 1024) << "text of " << text.size() << " bytes";
  }
}

TEST(VerificationQR, SameInputSameImage) {
  std::string url = VerificationURLSample();
  EXPECT_EQ(VerificationQRGIF(url), VerificationQRGIF(url));
}

// The bands of an image are encoded on kept threads that images drawn at
// the same time share: whichever gets them, each image is whole and the same
// as when drawn alone.
TEST(VerificationQRThreads, SameImagesDrawnAtOnce) {
  const std::vector<std::string> urls = {VerificationURLSample(), std::string(700, 'k'), "https://example.test/v/?vl=A"};
  std::vector<std::string> alone;
  for (const std::string& url : urls) alone.push_back(VerificationQRGIF(url).value_or(""));
  // Sized before the threads start: each thread keeps a reference to its own element, so no lock
  // is needed and the outer vector must not grow.
  std::vector<std::vector<std::string>> drawn(6);
  {
    // The jthreads join when this block ends, before the results are read.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < drawn.size(); t++) {
      threads.emplace_back([&urls, &out = drawn[t], t] {
        for (int round = 0; round < 5; round++) {
          // Thread t starts at url t % 3 and moves on each round, so different images and equal
          // ones are drawn side by side, with six callers competing for three kept threads.
          const std::string& url = urls[(t + static_cast<std::size_t>(round)) % urls.size()];
          out.push_back(url + " " + VerificationQRGIF(url).value_or("failed"));
        }
      });
    }
  }
  for (const auto& images : drawn) {
    ASSERT_EQ(images.size(), 5u);
    for (const std::string& image : images) {
      // The url was stored in front of its image, and the first space parts them again.
      const std::size_t space = image.find(' ');
      const std::string url = image.substr(0, space);
      const auto at = std::find(urls.begin(), urls.end(), url) - urls.begin();
      EXPECT_EQ(image.substr(space + 1), alone[static_cast<std::size_t>(at)]) << url.substr(0, 40);
    }
  }
}

TEST(VerificationQR, Failures) {
  auto empty = VerificationQRGIF("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "verification URL is required");

  SignTiming timing;
  // One byte more than version 40 holds at level L.
  auto huge = VerificationQRGIF(std::string(2954, 'a'), &timing);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Message().find("too large"), std::string::npos) << huge.error().Message();
  // The call returns after the matrix step, so the later durations keep their zero.
  EXPECT_EQ(timing.QRCodeGIFEncode, base::Duration());
  EXPECT_EQ(timing.QRCodeBase64, base::Duration());

  auto nul = VerificationQRGIF(std::string("https://x/\0y", 12));
  EXPECT_FALSE(nul) << "a text the encoder would cut must not be encoded";
}

TEST(VerificationQR, RecordsItsStepDurations) {
  SignTiming timing;
  ASSERT_TRUE(VerificationQRGIF(VerificationURLSample(), &timing));
  EXPECT_GT(timing.QRCodeMatrixBuild, base::Duration());
  EXPECT_GT(timing.QRCodeRasterBuild, base::Duration());
  EXPECT_GT(timing.QRCodeGIFEncode, base::Duration());
  EXPECT_GT(timing.QRCodeBase64, base::Duration());
  SignTiming others = timing;
  // With the four QR fields cleared, the rest must equal a fresh SignTiming, so a write to another
  // step's field is noticed.
  others.QRCodeMatrixBuild = others.QRCodeRasterBuild = others.QRCodeGIFEncode = others.QRCodeBase64 = {};
  EXPECT_EQ(others, SignTiming{}) << "no other field is the QR code's";
}

}  // namespace
}  // namespace mizo::fiscalization
