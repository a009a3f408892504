#include "internal/fiscalization/qr.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/duration.h"
#include "internal/fiscalization/qrsymbol.h"
#include "internal/fiscalization/sidethread.h"

namespace mizo::fiscalization {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kQuietZone = 4;      // modules on every side
constexpr int kModulePixels = 8;
constexpr GifPixelType kWhite = 0;
constexpr GifPixelType kBlack = 1;

// The symbol with its quiet zone, one cell per module: the image is this
// grid with every cell drawn as kModulePixels × kModulePixels pixels.
struct Raster {
  int cells = 0;  // per side
  std::vector<GifPixelType> grid;  // row by row

  int Pixels() const { return cells * kModulePixels; }
};

Raster Draw(const QRSymbol& q) {
  Raster r;
  r.cells = q.Width + 2 * kQuietZone;
  r.grid.assign(static_cast<std::size_t>(r.cells) * static_cast<std::size_t>(r.cells), kWhite);
  for (int my = 0; my < q.Width; my++) {
    for (int mx = 0; mx < q.Width; mx++) {
      if (q.Dark(mx, my)) {
        r.grid[static_cast<std::size_t>(my + kQuietZone) * static_cast<std::size_t>(r.cells) +
               static_cast<std::size_t>(mx + kQuietZone)] = kBlack;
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

// GIF data bits: codes packed from the least significant bit up.
class BitStream {
 public:
  void Put(int code, int width) {
    shift_ |= static_cast<std::uint32_t>(code) << shift_bits_;
    shift_bits_ += width;
    for (; shift_bits_ >= 8; shift_bits_ -= 8) {
      bytes_.push_back(static_cast<char>(shift_ & 0xff));
      shift_ >>= 8;
    }
  }

  // Another stream's bits after these, wherever these end.
  void Append(const BitStream& other) {
    if (shift_bits_ == 0) {
      bytes_.append(other.bytes_);
    } else {
      for (char c : other.bytes_) Put(static_cast<std::uint8_t>(c), 8);
    }
    Put(static_cast<int>(other.shift_), other.shift_bits_);
  }

  // The bytes in 255-byte sub-blocks, each with its length byte, without the
  // empty block that ends the data.
  std::string SubBlocks() {
    if (shift_bits_ > 0) Put(0, 8 - shift_bits_);
    std::string out;
    out.reserve(bytes_.size() + bytes_.size() / 255 + 1);
    for (std::size_t at = 0; at < bytes_.size(); at += 255) {
      const std::size_t n = std::min<std::size_t>(255, bytes_.size() - at);
      out.push_back(static_cast<char>(n));
      out.append(bytes_, at, n);
    }
    return out;
  }

 private:
  std::string bytes_;
  std::uint32_t shift_ = 0;  // bits not yet in a byte
  int shift_bits_ = 0;
};

// The LZW codes of a band of the drawn image (whole rows of cells), from a
// fresh dictionary with the least code size of two, as giflib's own encoder
// (EGifPutLine) makes them after a clear code: the same dictionary, a clear
// code when the 4095th code would be added, the code width raised right
// after the code that fills it.
//
// Walking the dictionary pixel by pixel costs a dependent lookup per pixel,
// most of the encoding. But the image is made of runs of kModulePixels equal
// pixels, one per cell, so the encoder keeps for every string and colour how
// many more pixels of that colour (up to a cell's worth) the dictionary
// already holds, and the string they end in: a whole cell is then one
// lookup, and the cell where the match ends a few more.
class LZWEncoder {
 public:
  static constexpr int kClear = 4;  // 1 << the least code size
  static constexpr int kEOF = kClear + 1;
  static constexpr int kFirstWidth = 3;

  struct Band {
    BitStream bits;  // without a clear code before them
    int width = 0;   // the width of the code that follows them
  };

  LZWEncoder() : edges_(kCodes * 2), nodes_(kCodes) {}

  // Cell rows [from, to) of r, each drawn kModulePixels times; from < to.
  Band Encode(const Raster& r, std::size_t from, std::size_t to) {
    Restart();
    const std::size_t row = static_cast<std::size_t>(r.cells);
    const GifPixelType* grid = r.grid.data();
    // The first pixel is the first string; the rest of its cell follows.
    int current = Pixels(grid[from * row], grid[from * row], kRun - 1);
    // The string matched so far stays in a register: the slow path takes
    // and returns it.
    const std::uint32_t* edges = edges_.data();
    for (std::size_t cy = from; cy < to; cy++) {
      const GifPixelType* line = grid + cy * row;
      for (int rep = 0; rep < kModulePixels; rep++) {
        for (std::size_t cx = (cy == from && rep == 0) ? 1 : 0; cx < row; cx++) {
          const int pixel = line[cx];
          const std::uint32_t e = edges[static_cast<std::size_t>(current) * 2 + static_cast<std::size_t>(pixel)];
          const int k = Run(e);
          if (k != 0) current = RunEnd(e);
          if (k != kRun) current = EndOfMatch(current, pixel, k);
        }
      }
    }
    Output(current);
    return Band{std::move(bits_), width_};
  }

 private:
  static constexpr int kMaxCode = 4095;
  static constexpr std::size_t kCodes = 4096;
  static constexpr int kRun = kModulePixels;

  // edges_[code * 2 + pixel]: the code of the string with that pixel (0
  // when the dictionary has none: 0 is a root, never a longer string), then
  // the string that the longest run of such pixels after it ends in, and
  // that run's length up to kRun.
  static int Child(std::uint32_t e) { return static_cast<int>(e & 0xfff); }
  static int RunEnd(std::uint32_t e) { return static_cast<int>((e >> 12) & 0xfff); }
  static int Run(std::uint32_t e) { return static_cast<int>(e >> 24); }
  std::uint32_t& Edge(int code, int pixel) { return edges_[static_cast<std::size_t>(code) * 2 + static_cast<std::size_t>(pixel)]; }

  // nodes_[code]: the string without its last pixel, that pixel, whether it
  // is a root, and its length when all its pixels are equal (up to kRun,
  // else 0).
  static constexpr std::uint32_t kRoot = 1u << 13;
  static int Parent(std::uint32_t n) { return static_cast<int>(n & 0xfff); }
  static int Last(std::uint32_t n) { return static_cast<int>((n >> 12) & 1); }
  static int Uniform(std::uint32_t n) { return static_cast<int>(n >> 16); }

  // The cell of `pixel` after `current` and k more such pixels: the next
  // pixel ends the match, and the rest of the cell follows from the root.
  [[gnu::noinline]] int EndOfMatch(int current, int pixel, int k) {
    current = Miss(current, pixel);
    const int rest = kRun - k - 1;
    if (rest == 0) return current;
    // The string of that many equal pixels, when the dictionary has it.
    const int whole = uniforms_[static_cast<std::size_t>(pixel)][static_cast<std::size_t>(rest + 1)];
    return whole != 0 ? whole : Pixels(current, pixel, rest);
  }

  // `count` pixels of one value after `current`, one at a time.
  int Pixels(int current, int pixel, int count) {
    for (int i = 0; i < count; i++) {
      const int c = Child(Edge(current, pixel));
      current = c != 0 ? c : Miss(current, pixel);
    }
    return current;
  }

  // `pixel` does not extend the current string: its code goes out, the
  // string with the pixel joins the dictionary (or the dictionary starts
  // over) and the pixel begins the next string, which is returned.
  int Miss(int current, int pixel) {
    Output(current);
    if (next_ >= kMaxCode) {
      Output(kClear);
      Restart();
    } else {
      Add(current, pixel, next_++);
    }
    return pixel;
  }

  void Add(int from, int pixel, int code) {
    const std::uint32_t p = nodes_[static_cast<std::size_t>(from)];
    const int u = (Uniform(p) != 0 && Last(p) == pixel && Uniform(p) < kRun) ? Uniform(p) + 1 : 0;
    nodes_[static_cast<std::size_t>(code)] = static_cast<std::uint32_t>(from) |
                                             (static_cast<std::uint32_t>(pixel) << 12) |
                                             (static_cast<std::uint32_t>(u) << 16);
    if (u != 0) uniforms_[static_cast<std::size_t>(pixel)][static_cast<std::size_t>(u)] = static_cast<std::uint16_t>(code);
    Edge(from, pixel) |= static_cast<std::uint32_t>(code);
    // Every string from which the run of this pixel now reaches one
    // further: the parent, and its ancestors for as long as they end in it.
    int a = from;
    for (int d = 1; d <= kRun; d++) {
      std::uint32_t& e = Edge(a, pixel);
      e = (e & 0xfff) | (static_cast<std::uint32_t>(code) << 12) | (static_cast<std::uint32_t>(d) << 24);
      const std::uint32_t an = nodes_[static_cast<std::size_t>(a)];
      if ((an & kRoot) != 0 || Last(an) != pixel) break;
      a = Parent(an);
    }
  }

  void Restart() {
    next_ = kEOF + 1;
    width_ = kFirstWidth;
    limit_ = 1 << width_;
    std::fill(edges_.begin(), edges_.end(), 0u);
    uniforms_ = {};
    for (std::uint32_t root = 0; root < 2; root++) {
      nodes_[root] = kRoot | (root << 12) | (1u << 16);
      uniforms_[root][1] = static_cast<std::uint16_t>(root);
    }
  }

  void Output(int code) {
    bits_.Put(code, width_);
    if (next_ >= limit_) limit_ = 1 << ++width_;
  }

  std::vector<std::uint32_t> edges_;
  std::vector<std::uint32_t> nodes_;
  std::array<std::array<std::uint16_t, kRun + 1>, 2> uniforms_{};  // [pixel][n]: the string of n such pixels, or 0
  int next_ = 0;                                                    // the code the next new string gets
  int width_ = 0;                                                   // bits per code now
  int limit_ = 0;                                                   // 1 << width_
  BitStream bits_;
};

// The image's LZW data as sub-blocks. The image is cut into kBands bands of
// whole cell rows, encoded at once, each after a clear code: the encoding is
// the largest step of an invoice's answer, and the POS waits for it. A clear
// code costs a few hundred bytes of a GIF of tens of kilobytes. The cut does
// not depend on the machine or on the threads to be had, so neither does the
// image.
base::Result<std::string> EncodeLZW(const Raster& r) {
  constexpr std::size_t kBands = 4;
  // Kept threads: starting three for every image costs about a third of the
  // encoding on a virtual machine. A band whose thread is busy with another
  // image is encoded by the caller. Never freed, so that no thread is joined
  // while exit runs.
  static auto* const sides = new std::array<SideThread, kBands - 1>;

  const std::size_t rows = static_cast<std::size_t>(r.cells);  // at least 29
  std::array<LZWEncoder::Band, kBands> bands;
  std::array<std::string, kBands> failed;
  const auto encode = [&](std::size_t band) noexcept {
    try {
      bands[band] = LZWEncoder().Encode(r, rows * band / kBands, rows * (band + 1) / kBands);
    } catch (const std::exception& e) {
      failed[band] = e.what();
    } catch (...) {
      failed[band] = "unknown exception";
    }
  };
  std::array<bool, kBands> aside{};
  for (std::size_t band = 1; band < kBands; band++) {
    aside[band] = (*sides)[band - 1].Begin([&encode, band] { encode(band); });
  }
  for (std::size_t band = 0; band < kBands; band++) {
    if (!aside[band]) encode(band);
  }
  for (std::size_t band = 1; band < kBands; band++) {
    if (aside[band]) (*sides)[band - 1].Wait();
  }

  BitStream all;
  int width = LZWEncoder::kFirstWidth;
  for (std::size_t band = 0; band < kBands; band++) {
    if (!failed[band].empty()) return base::Fail(base::Errorf("GIF: {}", failed[band]));
    all.Put(LZWEncoder::kClear, width);
    all.Append(bands[band].bits);
    width = bands[band].width;
  }
  all.Put(LZWEncoder::kEOF, width);
  return all.SubBlocks();
}

base::Result<std::string> EncodeGIF(const Raster& r) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, AppendOutput, &err);
  if (gif == nullptr) return base::Fail(GIFError(err));

  GifColorType colors[2] = {{255, 255, 255}, {0, 0, 0}};  // index 0 white, 1 black
  ColorMapObject* palette = GifMakeMapObject(2, colors);
  bool ok = palette != nullptr;
  // The screen descriptor keeps its own copy of the palette.
  ok = ok && EGifPutScreenDesc(gif, r.Pixels(), r.Pixels(), 1, kWhite, palette) == GIF_OK;
  GifFreeMapObject(palette);
  // giflib writes the descriptor and the data's code size (2, its least for
  // a two-colour table); the data themselves are put as ready sub-blocks.
  ok = ok && EGifPutImageDesc(gif, 0, 0, r.Pixels(), r.Pixels(), false, nullptr) == GIF_OK;
  if (ok) {
    auto data = EncodeLZW(r);
    if (!data) {
      (void)EGifCloseFile(gif, &err);
      return base::Fail(data.error());
    }
    out.append(*data);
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
