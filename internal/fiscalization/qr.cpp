#include "internal/fiscalization/qr.h"

#include <gif_lib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/duration.h"
#include "internal/fiscalization/qrsymbol.h"

namespace mizo::fiscalization {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQuietZone = 4;      // modules on every side
constexpr int kModulePixels = 8;
constexpr GifPixelType kWhite = 0;
constexpr GifPixelType kBlack = 1;

struct Raster {
  int size = 0;  // pixels per side
  std::vector<GifPixelType> pixels;  // row by row
};

Raster Draw(const QRSymbol& q) {
  Raster r;
  r.size = (q.Width + 2 * kQuietZone) * kModulePixels;
  r.pixels.assign(static_cast<std::size_t>(r.size) * static_cast<std::size_t>(r.size), kWhite);
  for (int my = 0; my < q.Width; my++) {
    for (int mx = 0; mx < q.Width; mx++) {
      if (!q.Dark(mx, my)) continue;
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

// The LZW data of an image's pixels as giflib's own encoder (EGifPutLine)
// makes them, code for code and byte for byte: a clear code first, the same
// dictionary, a clear code when the 4095th code would be added, the code
// width raised right after the code that fills it, 255-byte sub-blocks. The
// dictionary is a direct table (a code's child for each pixel value) instead
// of giflib's hash, whose lookups cost most of the encoding.
class LZWEncoder {
 public:
  // min_code_size as the GIF's data begins with it; every pixel must be
  // below 1 << min_code_size.
  explicit LZWEncoder(int min_code_size)
      : bits_(min_code_size),
        clear_(1 << min_code_size),
        eof_(clear_ + 1),
        alphabet_(static_cast<std::size_t>(clear_)),
        children_(kCodes * alphabet_, kNone),
        jumps_(kCodes * alphabet_, kNone) {}

  // The sub-blocks, each with its length byte, without the empty block that
  // ends the data.
  std::string Encode(const std::vector<GifPixelType>& pixels) {
    Restart();
    Output(clear_);
    const std::size_t n = pixels.size();
    if (n > 0) {
      const GifPixelType* px = pixels.data();
      int16_t* table = children_.data();
      int16_t* jumps = jumps_.data();
      const std::size_t alphabet = alphabet_;
      int current = px[0];
      std::size_t i = 1;
      for (;;) {
        // A block of kBlock equal pixels (a module's width, where the raster
        // is aligned to them) from a code already seen there: one jump.
        if ((i & (kBlock - 1)) == 0 && i + kBlock <= n) {
          const GifPixelType x = px[i];
          std::uint64_t word;
          std::memcpy(&word, px + i, kBlock);
          if (word == x * 0x0101010101010101ULL) {
            int16_t& jump = jumps[static_cast<std::size_t>(current) * alphabet + x];
            if (jump != kNone) {
              current = jump;
              i += kBlock;
              continue;
            }
            int c = current;
            std::size_t k = 0;
            for (int16_t nx; k < kBlock && (nx = table[static_cast<std::size_t>(c) * alphabet + x]) != kNone; ++k) c = nx;
            if (k == kBlock) jump = static_cast<int16_t>(c);
            current = c;
            i += k;
            if (k == kBlock) continue;
          }
        }
        const int16_t next = i < n ? table[static_cast<std::size_t>(current) * alphabet + px[i]] : kNone;
        if (i == n) break;
        if (next != kNone) {
          current = next;
          ++i;
          continue;
        }
        const GifPixelType pixel = px[i++];
        int16_t& child = table[static_cast<std::size_t>(current) * alphabet + pixel];
        Output(current);
        current = pixel;
        if (next_ >= kMaxCode) {
          Output(clear_);
          Restart();
          std::fill(children_.begin(), children_.end(), kNone);
          std::fill(jumps_.begin(), jumps_.end(), kNone);
        } else {
          child = static_cast<int16_t>(next_++);
        }
      }
      Output(current);
    }
    Output(eof_);
    for (; shift_bits_ > 0; shift_bits_ -= 8) {
      Byte(static_cast<std::uint8_t>(shift_ & 0xff));
      shift_ >>= 8;
    }
    if (block_len_ > 0) Flush();
    return std::move(out_);
  }

 private:
  static constexpr int kMaxCode = 4095;
  static constexpr std::size_t kCodes = 4096;
  static constexpr int16_t kNone = -1;
  static constexpr std::size_t kBlock = 8;

  void Restart() {
    next_ = eof_ + 1;
    width_ = bits_ + 1;
    limit_ = 1 << width_;
  }

  void Output(int code) {
    shift_ |= static_cast<std::uint32_t>(code) << shift_bits_;
    shift_bits_ += width_;
    for (; shift_bits_ >= 8; shift_bits_ -= 8) {
      Byte(static_cast<std::uint8_t>(shift_ & 0xff));
      shift_ >>= 8;
    }
    if (next_ >= limit_) limit_ = 1 << ++width_;
  }

  void Byte(std::uint8_t b) {
    if (block_len_ == 255) Flush();
    block_[block_len_++] = b;
  }

  void Flush() {
    out_.push_back(static_cast<char>(block_len_));
    out_.append(reinterpret_cast<const char*>(block_), static_cast<std::size_t>(block_len_));
    block_len_ = 0;
  }

  const int bits_;
  const int clear_;
  const int eof_;
  const std::size_t alphabet_;
  std::vector<int16_t> children_;  // [code * alphabet + pixel]: the code of that string, or kNone
  // [code * alphabet + pixel]: the code of that string followed by kBlock
  // such pixels, or kNone; valid until the dictionary is cleared, since it
  // only grows until then.
  std::vector<int16_t> jumps_;
  int next_ = 0;                   // the code the next new string gets
  int width_ = 0;                  // bits per code now
  int limit_ = 0;                  // 1 << width_
  std::uint32_t shift_ = 0;        // bits not yet in a byte
  int shift_bits_ = 0;
  std::uint8_t block_[255] = {};
  int block_len_ = 0;
  std::string out_;
};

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
  // giflib writes the descriptor and the data's code size (2, its least for
  // a two-colour table); the data themselves are put as ready sub-blocks.
  ok = ok && EGifPutImageDesc(gif, 0, 0, r.size, r.size, false, nullptr) == GIF_OK;
  if (ok) {
    out.append(LZWEncoder(2).Encode(r.pixels));
    ok = EGifPutCodeNext(gif, nullptr) == GIF_OK;  // the empty block that ends the data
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
  auto symbol = EncodeQRSymbol(url);
  if (timing) timing->QRCodeMatrixBuild = base::Since(start);
  if (!symbol) return base::Fail(symbol.error());

  start = Clock::now();
  Raster raster = Draw(*symbol);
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
