#include "internal/fiscalization/qrsymbol.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace mizo::fiscalization {
namespace {

constexpr int kMaxVersion = 40;
constexpr int kMaxWidth = 17 + 4 * kMaxVersion;

// ---------------------------------------------------------------------------
// Capacity at level L.

struct Layout {
  int total;   // codewords of the symbol
  int ec;      // error-correction codewords of each block
  int blocks;
};

constexpr Layout kLayouts[kMaxVersion + 1] = {
    {0, 0, 0},
    {26, 7, 1},     {44, 10, 1},    {70, 15, 1},    {100, 20, 1},   {134, 26, 1},
    {172, 18, 2},   {196, 20, 2},   {242, 24, 2},   {292, 30, 2},   {346, 18, 4},
    {404, 20, 4},   {466, 24, 4},   {532, 26, 4},   {581, 30, 4},   {655, 22, 6},
    {733, 24, 6},   {815, 28, 6},   {901, 30, 6},   {991, 28, 7},   {1085, 28, 8},
    {1156, 28, 8},  {1258, 28, 9},  {1364, 30, 9},  {1474, 30, 10}, {1588, 26, 12},
    {1706, 28, 12}, {1828, 30, 12}, {1921, 30, 13}, {2051, 30, 14}, {2185, 30, 15},
    {2323, 30, 16}, {2465, 30, 17}, {2611, 30, 18}, {2761, 30, 19}, {2876, 30, 19},
    {3034, 30, 20}, {3196, 30, 21}, {3362, 30, 22}, {3532, 30, 24}, {3706, 30, 25},
};

int DataCodewords(int version) { return kLayouts[version].total - kLayouts[version].ec * kLayouts[version].blocks; }

// Centres of the alignment patterns on either axis; 0 ends a list.
constexpr std::uint8_t kAlignment[kMaxVersion + 1][7] = {
    {},
    {},
    {6, 18},
    {6, 22},
    {6, 26},
    {6, 30},
    {6, 34},
    {6, 22, 38},
    {6, 24, 42},
    {6, 26, 46},
    {6, 28, 50},
    {6, 30, 54},
    {6, 32, 58},
    {6, 34, 62},
    {6, 26, 46, 66},
    {6, 26, 48, 70},
    {6, 26, 50, 74},
    {6, 30, 54, 78},
    {6, 30, 56, 82},
    {6, 30, 58, 86},
    {6, 34, 62, 90},
    {6, 28, 50, 72, 94},
    {6, 26, 50, 74, 98},
    {6, 30, 54, 78, 102},
    {6, 28, 54, 80, 106},
    {6, 32, 58, 84, 110},
    {6, 30, 58, 86, 114},
    {6, 34, 62, 90, 118},
    {6, 26, 50, 74, 98, 122},
    {6, 30, 54, 78, 102, 126},
    {6, 26, 52, 78, 104, 130},
    {6, 30, 56, 82, 108, 134},
    {6, 34, 60, 86, 112, 138},
    {6, 30, 58, 86, 114, 142},
    {6, 34, 62, 90, 118, 146},
    {6, 30, 54, 78, 102, 126, 150},
    {6, 24, 50, 76, 102, 128, 154},
    {6, 28, 54, 80, 106, 132, 158},
    {6, 32, 58, 84, 110, 136, 162},
    {6, 26, 54, 82, 110, 138, 166},
    {6, 30, 58, 86, 114, 142, 170},
};

// ---------------------------------------------------------------------------
// Segments.

enum class Mode : std::uint8_t { Numeric, Alphanumeric, Byte };

// Versions 1-9, 10-26 and 27-40 have count fields of different widths.
int SizeClass(int version) { return version <= 9 ? 0 : version <= 26 ? 1 : 2; }
constexpr int kFirstVersion[3] = {1, 10, 27};
constexpr int kLastVersion[3] = {9, 26, 40};

int CountBits(Mode mode, int size_class) {
  static constexpr int kBits[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
  return kBits[static_cast<int>(mode)][size_class];
}

constexpr std::array<std::int8_t, 256> kAlphanumeric = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  for (std::size_t i = 0; i < chars.size(); i++) t[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  return t;
}();

struct Segment {
  Mode mode;
  std::size_t begin;
  std::size_t end;
};

// The cut of the text into segments that takes the fewest bits in a symbol of
// the given size class, by a shortest path over the characters. A numeric
// segment costs 10 bits per 3 digits (4 or 7 for a last 1 or 2), an
// alphanumeric one 11 bits per 2 characters (6 for a last one), a byte 8
// bits, each segment 4 mode bits and its count field; the states carry how
// many characters of the current group are open, so the sums are exact.
class Segmenter {
 public:
  // The fewest bits, and the segments in `out`.
  int Cut(std::string_view text, int size_class, std::vector<Segment>& out) {
    enum : std::uint8_t { N1, N2, N0, A1, A0, B, kStates, kStart = 7, kNew = 0x80 };
    constexpr int kNever = 1 << 29;
    const int head_n = 4 + CountBits(Mode::Numeric, size_class);
    const int head_a = 4 + CountBits(Mode::Alphanumeric, size_class);
    const int head_b = 4 + CountBits(Mode::Byte, size_class);
    back_.resize(text.size() * kStates);

    int cost[kStates];
    std::fill(cost, cost + kStates, kNever);
    int best = 0;
    std::uint8_t best_state = kStart;
    for (std::size_t i = 0; i < text.size(); i++) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool digit = c >= '0' && c <= '9';
      const bool alnum = kAlphanumeric[c] >= 0;
      std::uint8_t* from = &back_[i * kStates];
      int next[kStates];
      // Continue the current segment, or open one after the best state so far.
      auto open_or_continue = [&](int s, int continued, std::uint8_t prev, int head, int bits) {
        const int opened = best + head + bits;
        if (continued + bits <= opened) {
          next[s] = continued + bits;
          from[s] = prev;
        } else {
          next[s] = opened;
          from[s] = static_cast<std::uint8_t>(kNew | best_state);
        }
      };
      auto continue_only = [&](int s, int continued, std::uint8_t prev, int bits) {
        next[s] = continued + bits;
        from[s] = prev;
      };
      if (digit) {
        open_or_continue(N1, cost[N0], N0, head_n, 4);
        continue_only(N2, cost[N1], N1, 3);
        continue_only(N0, cost[N2], N2, 3);
      } else {
        next[N1] = next[N2] = next[N0] = kNever;
      }
      if (alnum) {
        open_or_continue(A1, cost[A0], A0, head_a, 6);
        continue_only(A0, cost[A1], A1, 5);
      } else {
        next[A1] = next[A0] = kNever;
      }
      open_or_continue(B, cost[B], B, head_b, 8);
      best = kNever;
      for (int s = 0; s < kStates; s++) {
        cost[s] = std::min(next[s], kNever);
        if (cost[s] < best) {
          best = cost[s];
          best_state = static_cast<std::uint8_t>(s);
        }
      }
    }

    out.clear();
    std::size_t end = text.size();
    std::uint8_t s = best_state;
    for (std::size_t i = text.size(); i-- > 0;) {
      const std::uint8_t b = back_[i * kStates + s];
      if ((b & kNew) != 0) {
        const Mode mode = s == B ? Mode::Byte : s >= A1 ? Mode::Alphanumeric : Mode::Numeric;
        out.push_back({mode, i, end});
        end = i;
        s = b & ~kNew;
      } else {
        s = b;
      }
    }
    std::reverse(out.begin(), out.end());
    // Within a class's capacity no count overflows its field; a segment that
    // did could not be written, so such a cut does not fit.
    for (const Segment& seg : out) {
      if (seg.end - seg.begin >= (std::size_t{1} << CountBits(seg.mode, size_class))) return kNever;
    }
    return text.empty() ? 0 : best;
  }

 private:
  std::vector<std::uint8_t> back_;  // [char * kStates + state]: the state before, kNew when a segment opens
};

class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}

  // bits ≤ 24
  void Put(std::uint32_t value, int bits) {
    acc_ = (acc_ << bits) | value;
    pending_ += bits;
    while (pending_ >= 8) {
      pending_ -= 8;
      out_[written_++] = static_cast<std::uint8_t>(acc_ >> pending_);
    }
  }

  // Zero bits up to the next byte; the number of bytes then.
  std::size_t Align() {
    if (pending_ > 0) Put(0, 8 - pending_);
    return written_;
  }

  std::size_t Bits() const { return written_ * 8 + static_cast<std::size_t>(pending_); }

 private:
  std::uint8_t* out_;
  std::uint64_t acc_ = 0;
  int pending_ = 0;
  std::size_t written_ = 0;
};

// The data codewords: the segments, a terminator of up to 4 zero bits, zero
// bits to the byte, and the pad bytes 0xEC 0x11 in turn.
void WriteData(std::string_view text, const std::vector<Segment>& segments, int version, std::uint8_t* out) {
  const int size_class = SizeClass(version);
  const std::size_t capacity = static_cast<std::size_t>(DataCodewords(version));
  BitWriter w(out);
  for (const Segment& seg : segments) {
    const std::string_view s = text.substr(seg.begin, seg.end - seg.begin);
    w.Put(1u << static_cast<int>(seg.mode), 4);
    w.Put(static_cast<std::uint32_t>(s.size()), CountBits(seg.mode, size_class));
    std::size_t i = 0;
    switch (seg.mode) {
      case Mode::Numeric:
        for (; i + 3 <= s.size(); i += 3) {
          w.Put(static_cast<std::uint32_t>((s[i] - '0') * 100 + (s[i + 1] - '0') * 10 + (s[i + 2] - '0')), 10);
        }
        if (s.size() - i == 2) w.Put(static_cast<std::uint32_t>((s[i] - '0') * 10 + (s[i + 1] - '0')), 7);
        if (s.size() - i == 1) w.Put(static_cast<std::uint32_t>(s[i] - '0'), 4);
        break;
      case Mode::Alphanumeric:
        for (; i + 2 <= s.size(); i += 2) {
          const int a = kAlphanumeric[static_cast<unsigned char>(s[i])];
          const int b = kAlphanumeric[static_cast<unsigned char>(s[i + 1])];
          w.Put(static_cast<std::uint32_t>(a * 45 + b), 11);
        }
        if (i < s.size()) w.Put(static_cast<std::uint32_t>(kAlphanumeric[static_cast<unsigned char>(s[i])]), 6);
        break;
      case Mode::Byte:
        for (; i + 3 <= s.size(); i += 3) {
          w.Put(static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
                    static_cast<unsigned char>(s[i + 2]),
                24);
        }
        for (; i < s.size(); i++) w.Put(static_cast<unsigned char>(s[i]), 8);
        break;
    }
  }
  w.Put(0, static_cast<int>(std::min<std::size_t>(4, capacity * 8 - w.Bits())));
  for (std::size_t n = w.Align(), k = 0; n < capacity; n++, k++) out[n] = (k & 1) == 0 ? 0xEC : 0x11;
}

// ---------------------------------------------------------------------------
// Reed-Solomon codes over GF(256) with the polynomial x^8+x^4+x^3+x^2+1.

struct Field {
  std::uint8_t exp[512] = {};  // twice over, so a sum of two logs needs no reduction
  std::uint8_t log[256] = {};
};

constexpr Field kField = [] {
  Field f;
  int x = 1;
  for (int i = 0; i < 255; i++) {
    f.exp[i] = static_cast<std::uint8_t>(x);
    f.log[x] = static_cast<std::uint8_t>(i);
    x <<= 1;
    if ((x & 0x100) != 0) x ^= 0x11D;
  }
  for (int i = 255; i < 512; i++) f.exp[i] = f.exp[i - 255];
  return f;
}();

constexpr int kMaxEC = 30;

// The generator polynomials (x - α^0)…(x - α^(n-1)) for n ≤ kMaxEC, as logs
// of their coefficients after the leading 1, highest power first. None of
// these coefficients is 0, so every one has a log.
struct Generators {
  std::uint8_t log[kMaxEC + 1][kMaxEC] = {};
};

constexpr Generators kGenerators = [] {
  Generators g;
  for (int n = 1; n <= kMaxEC; n++) {
    std::uint8_t c[kMaxEC + 1] = {1};  // c[j]: the coefficient of x^j
    for (int i = 0; i < n; i++) {
      // times (x + α^i)
      for (int j = i + 1; j >= 1; j--) {
        std::uint8_t prod = c[j] == 0 ? 0 : kField.exp[kField.log[c[j]] + i];
        c[j] = static_cast<std::uint8_t>(c[j - 1] ^ prod);
      }
      c[0] = c[0] == 0 ? 0 : kField.exp[kField.log[c[0]] + i];
    }
    for (int k = 0; k < n; k++) {
      const std::uint8_t coef = c[n - 1 - k];
      if (coef == 0) throw "a generator coefficient is 0";  // fails the build: no constant expression
      g.log[n][k] = kField.log[coef];
    }
  }
  return g;
}();

// The multiples of one generator: rows[f] is f times its coefficients, zero
// after the n-th, so that a whole row is added 32 bytes at a time.
struct Multiples {
  std::uint8_t rows[256][32] = {};
};

// Built once per degree on first use and never changed after.
const Multiples& MultiplesFor(int n) {
  static std::once_flag once[kMaxEC + 1];
  static Multiples* tables[kMaxEC + 1] = {};  // never freed: may be in use at exit
  std::call_once(once[n], [n] {
    auto* m = new Multiples;
    for (int f = 1; f < 256; f++) {
      for (int k = 0; k < n; k++) m->rows[f][k] = kField.exp[kGenerators.log[n][k] + kField.log[f]];
    }
    tables[n] = m;
  });
  return *tables[n];
}

// The n error-correction codewords of `data`: the remainder of data·x^n
// divided by the generator. The remainder's 32 bytes (n used) stay in four
// words, its first byte the lowest, so each step is a shift and an addition.
void Remainder(const std::uint8_t* data, int length, int n, std::uint8_t* out) {
  static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);
  const Multiples& multiples = MultiplesFor(n);
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t r0 = 0, r1 = 0, r2 = 0, r3 = 0;
    for (int i = 0; i < length; i++) {
      const auto factor = static_cast<std::uint8_t>(data[i] ^ static_cast<std::uint8_t>(r0));
      r0 = (r0 >> 8) | (r1 << 56);
      r1 = (r1 >> 8) | (r2 << 56);
      r2 = (r2 >> 8) | (r3 << 56);
      r3 >>= 8;
      std::uint64_t row[4];
      std::memcpy(row, multiples.rows[factor], sizeof row);
      r0 ^= row[0];
      r1 ^= row[1];
      r2 ^= row[2];
      r3 ^= row[3];
    }
    const std::uint64_t r[4] = {r0, r1, r2, r3};
    std::memcpy(out, r, static_cast<std::size_t>(n));
  } else {
    std::uint8_t r[33] = {};
    for (int i = 0; i < length; i++) {
      const std::uint8_t factor = data[i] ^ r[0];
      for (int k = 0; k < 32; k++) r[k] = r[k + 1] ^ multiples.rows[factor][k];
    }
    std::memcpy(out, r, static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------
// Packed module planes.
//
// A plane holds one line of the symbol per kWords 64-bit words, bit x of a
// line at bit x % 64 of word x / 64. kPad zero lines before and after stand
// for the light area around the symbol, so the pattern tests may read past
// either end: the finder test reads 4 lines before its first line and up to
// 5 past the last. The rows are one plane, the columns (the rows transposed) a
// second: what runs along a line is then a relation between neighbouring
// lines, tested for 64 modules at a time without shifting.

constexpr int kWords = (kMaxWidth + 63) / 64;
constexpr int kPad = 5;

struct Plane {
  std::array<std::uint64_t, static_cast<std::size_t>((kPad + kMaxWidth + kPad) * kWords)> words{};

  std::uint64_t* Line(int i) { return words.data() + (kPad + i) * kWords; }
  const std::uint64_t* Line(int i) const { return words.data() + (kPad + i) * kWords; }
  void Set(int line, int bit) { Line(line)[bit >> 6] |= std::uint64_t{1} << (bit & 63); }
};

void Transpose64(std::uint64_t a[64]) {
  // Swap the off-diagonal halves, then quarters, … down to single bits.
  std::uint64_t m = 0x00000000FFFFFFFFULL;
  for (int j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const std::uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
      a[k] ^= t << j;
      a[k | j] ^= t;
    }
  }
}

// Lines 0..width-1 of `to` become the transposed lines of `from`.
void Transpose(const Plane& from, Plane& to, int width) {
  const int nw = (width + 63) / 64;
  std::uint64_t block[64];
  for (int bi = 0; bi < nw; bi++) {
    for (int bj = 0; bj < nw; bj++) {
      for (int r = 0; r < 64; r++) {
        const int y = bi * 64 + r;
        block[r] = y < width ? from.Line(y)[bj] : 0;
      }
      Transpose64(block);
      for (int c = 0; c < 64; c++) {
        const int x = bj * 64 + c;
        if (x < width) to.Line(x)[bi] = block[c];
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Masks and format information.

constexpr bool MaskInverts(int mask, int i, int j) {  // i row, j column
  switch (mask) {
    case 0: return (i + j) % 2 == 0;
    case 1: return i % 2 == 0;
    case 2: return j % 3 == 0;
    case 3: return (i + j) % 3 == 0;
    case 4: return (i / 2 + j / 3) % 2 == 0;
    case 5: return (i * j) % 2 + (i * j) % 3 == 0;
    case 6: return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    default: return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
  }
}

// Every mask repeats after 12 rows and after 12 columns. rows[m][i % 12] is
// the mask of row i, cols[m][j % 12] that of column j.
constexpr int kPeriod = 12;
struct MaskLines {
  std::uint64_t rows[8][kPeriod][kWords] = {};
  std::uint64_t cols[8][kPeriod][kWords] = {};
};

constexpr MaskLines kMaskLines = [] {
  MaskLines t;
  for (int m = 0; m < 8; m++) {
    for (int r = 0; r < kPeriod; r++) {
      for (int b = 0; b < kWords * 64; b++) {
        if (MaskInverts(m, r, b)) t.rows[m][r][b >> 6] |= std::uint64_t{1} << (b & 63);
        if (MaskInverts(m, b, r)) t.cols[m][r][b >> 6] |= std::uint64_t{1} << (b & 63);
      }
    }
  }
  return t;
}();

// Level L's two bits, the mask, a BCH(15,5) code, masked with 0x5412.
constexpr std::uint32_t FormatBits(int mask) {
  const std::uint32_t data = (0b01u << 3) | static_cast<std::uint32_t>(mask);
  std::uint32_t rem = data << 10;
  for (int i = 14; i >= 10; i--) {
    if ((rem >> i) & 1) rem ^= 0x537u << (i - 10);
  }
  return ((data << 10) | rem) ^ 0x5412u;
}

// The version and a BCH(18,6) code.
constexpr std::uint32_t VersionBits(int version) {
  const std::uint32_t data = static_cast<std::uint32_t>(version);
  std::uint32_t rem = data << 12;
  for (int i = 17; i >= 12; i--) {
    if ((rem >> i) & 1) rem ^= 0x1F25u << (i - 12);
  }
  return (data << 12) | rem;
}

struct Position {
  std::uint8_t x, y;
};

// Where bit i of the format information goes, twice: beside the top-left
// finder, and split beside the other two.
std::array<std::array<Position, 2>, 15> FormatPositions(int width) {
  std::array<std::array<Position, 2>, 15> p{};
  auto at = [](int x, int y) { return Position{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)}; };
  for (int i = 0; i < 15; i++) {
    const int a = i <= 5 ? i : i <= 7 ? i + 1 : 0;
    p[static_cast<std::size_t>(i)][0] = i <= 7 ? at(8, a) : i == 8 ? at(7, 8) : at(14 - i, 8);
    p[static_cast<std::size_t>(i)][1] = i <= 7 ? at(width - 1 - i, 8) : at(8, width - 15 + i);
  }
  return p;
}

// ---------------------------------------------------------------------------
// What one version's symbols share: the function patterns and where the data
// bits go.

struct Template {
  int width = 0;
  // A byte per module, row by row, and 8 spare: 1 for the function
  // patterns' dark modules (the format bits are not yet set), else 0.
  std::vector<std::uint8_t> function;
  Plane data_rows;  // 1 where a module holds data
  Plane data_cols;  // the same by columns
  std::vector<std::uint16_t> order;  // the data modules in placement order, as y * width + x
};

Template BuildTemplate(int version) {
  Template t;
  const int w = 17 + 4 * version;
  t.width = w;
  std::vector<std::uint8_t> used(static_cast<std::size_t>(w * w), 0);
  t.function.assign(static_cast<std::size_t>(w * w + 8), 0);
  auto put = [&](int x, int y, bool dark) {
    used[static_cast<std::size_t>(y * w + x)] = 1;
    t.function[static_cast<std::size_t>(y * w + x)] = dark ? 1 : 0;
  };

  for (auto [fx, fy] : {std::pair{0, 0}, std::pair{w - 7, 0}, std::pair{0, w - 7}}) {
    for (int dy = -1; dy <= 7; dy++) {
      for (int dx = -1; dx <= 7; dx++) {
        const int x = fx + dx, y = fy + dy;
        if (x < 0 || y < 0 || x >= w || y >= w) continue;
        const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
        put(x, y, ring != 2 && ring != 4);
      }
    }
  }
  for (int i = 8; i < w - 8; i++) {
    put(i, 6, i % 2 == 0);
    put(6, i, i % 2 == 0);
  }
  const std::uint8_t* centres = kAlignment[version];
  int n = 0;
  while (n < 7 && centres[n] != 0) n++;
  for (int a = 0; a < n; a++) {
    for (int b = 0; b < n; b++) {
      if ((a == 0 && b == 0) || (a == 0 && b == n - 1) || (a == n - 1 && b == 0)) continue;  // the finders
      for (int dy = -2; dy <= 2; dy++) {
        for (int dx = -2; dx <= 2; dx++) put(centres[a] + dx, centres[b] + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
      }
    }
  }
  for (const auto& pair : FormatPositions(w)) {
    for (Position p : pair) put(p.x, p.y, false);
  }
  put(8, w - 8, true);
  if (version >= 7) {
    const std::uint32_t bits = VersionBits(version);
    for (int i = 0; i < 18; i++) {
      const bool dark = ((bits >> i) & 1) != 0;
      put(w - 11 + i % 3, i / 3, dark);
      put(i / 3, w - 11 + i % 3, dark);
    }
  }

  // Two columns at a time from the right, up and down in turn, the right one
  // of each pair first; the vertical timing column is skipped.
  t.order.reserve(static_cast<std::size_t>(w * w));
  for (int right = w - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    const bool upward = ((right + 1) & 2) == 0;
    for (int v = 0; v < w; v++) {
      const int y = upward ? w - 1 - v : v;
      for (int x = right; x >= right - 1; x--) {
        if (used[static_cast<std::size_t>(y * w + x)] != 0) continue;
        t.order.push_back(static_cast<std::uint16_t>(y * w + x));
        t.data_rows.Set(y, x);
      }
    }
  }
  Transpose(t.data_rows, t.data_cols, w);
  return t;
}

// Built once per version on first use and never changed after: a read-only
// table, shared by every thread.
const Template& TemplateFor(int version) {
  static std::once_flag once[kMaxVersion + 1];
  static Template* templates[kMaxVersion + 1] = {};  // never freed: may be in use at exit
  std::call_once(once[version], [version] { templates[version] = new Template(BuildTemplate(version)); });
  return *templates[version];
}

// ---------------------------------------------------------------------------
// Penalty.

// Modules p..p+63 of a line, light outside it.
inline std::uint64_t Window(const std::uint64_t* line, int p) {
  auto word = [line](int i) { return i >= 0 && i < kWords ? line[i] : 0; };
  const int q = p >> 6;  // rounds down for p < 0 too
  const int r = p & 63;
  return r == 0 ? word(q) : (word(q) >> r) | (word(q + 1) << (64 - r));
}

// Whether modules from..from+length-1 of a line are all dark or all light.
bool All(const std::uint64_t* line, int from, int length, bool dark) {
  for (; length > 0; from += 64, length -= 64) {
    const std::uint64_t mask = length >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
    if ((Window(line, from) & mask) != (dark ? mask : 0)) return false;
  }
  return true;
}

// Whether a line holds a finder-like pattern of a unit u ≥ 2 whose middle
// dark run starts at c.
bool WideFinderAt(const std::uint64_t* line, int c) {
  int middle = 0;
  for (;;) {
    const int got = std::countr_one(Window(line, c + middle));
    middle += got;
    if (got < 64) break;
  }
  if (middle % 3 != 0) return false;
  const int u = middle / 3;
  // Before the middle: light, dark u, light u; after it (it ends at c + 3u):
  // light u, dark u, light. Then light 4u before or after.
  if (u <= 10) {
    const std::uint64_t ones = (std::uint64_t{1} << u) - 1;
    const std::uint64_t span = (std::uint64_t{1} << (2 * u + 1)) - 1;
    const std::uint64_t light = (std::uint64_t{1} << (4 * u)) - 1;
    return (Window(line, c - 2 * u - 1) & span) == ones << 1 && (Window(line, c + 3 * u) & span) == ones << u &&
           ((Window(line, c - 6 * u) & light) == 0 || (Window(line, c + 5 * u) & light) == 0);
  }
  return All(line, c - 2 * u - 1, 1, false) && All(line, c - 2 * u, u, true) && All(line, c - u, u, false) &&
         All(line, c + 3 * u, u, false) && All(line, c + 4 * u, u, true) && All(line, c + 5 * u, 1, false) &&
         (All(line, c - 6 * u, 4 * u, false) || All(line, c + 5 * u, 4 * u, false));
}

// Runs and finder-like patterns along the line index of a plane (down the
// columns of a row plane), and with `blocks` the 2×2 blocks and the dark
// modules too. NW words per line hold the modules.
template <int NW>
[[gnu::always_inline]] inline int AlongLines(const Plane& plane, const Plane& across, int n, bool blocks, int* dark) {
  std::uint64_t valid[NW];
  for (int k = 0; k < NW; k++) {
    const int bits = std::clamp(n - 64 * k, 0, 64);
    valid[k] = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  }
  auto line = [&plane](int i) { return plane.Line(i); };

  // same[i]: the module in line i equals the one in line i + 1.
  std::uint64_t same[kMaxWidth][NW];
  for (int i = 0; i + 1 < n; i++) {
    const std::uint64_t* a = line(i);
    const std::uint64_t* b = line(i + 1);
    for (int k = 0; k < NW; k++) same[i][k] = ~(a[k] ^ b[k]) & valid[k];
  }

  // A run of L ≥ 5 costs 3 + (L - 5): one for each of its L - 4 windows of
  // five, and 2 more for its first.
  int windows = 0, runs = 0;
  std::uint64_t before[NW] = {};
  for (int i = 0; i + 4 < n; i++) {
    for (int k = 0; k < NW; k++) {
      const std::uint64_t five = same[i][k] & same[i + 1][k] & same[i + 2][k] & same[i + 3][k];
      windows += std::popcount(five);
      runs += std::popcount(five & ~before[k]);
      before[k] = five;
    }
  }

  // Finder-like patterns: runs of dark, light, dark, light, dark in the ratio
  // 1:1:3:1:1, each run exactly that long, with light 4 units long before or
  // after them. Of unit 1, 64 at a time. Of a larger unit the middle run is 6
  // or more dark modules after 2 light: such rare places are checked one by
  // one along the line of the other plane.
  int finders = 0;
  for (int i = 0; i + 5 < n; i++) {
    for (int k = 0; k < NW; k++) {
      auto at = [&](int j) { return line(i + j)[k]; };
      const std::uint64_t core = at(0) & ~at(1) & at(2) & at(3) & at(4) & ~at(5) & at(6);
      const std::uint64_t light_before = ~(at(-4) | at(-3) | at(-2) | at(-1));
      const std::uint64_t light_after = ~(at(7) | at(8) | at(9) | at(10));
      finders += std::popcount(core & ((light_before & ~at(7)) | (~at(-1) & light_after)));
      for (std::uint64_t wide = ~(at(-2) | at(-1)) & at(0) & at(1) & at(2) & at(3) & at(4) & at(5); wide != 0;
           wide &= wide - 1) {
        finders += WideFinderAt(across.Line(64 * k + std::countr_zero(wide)), i) ? 1 : 0;
      }
    }
  }

  int penalty = windows + 2 * runs + 40 * finders;
  if (blocks) {
    int squares = 0, count = 0;
    for (int i = 0; i + 1 < n; i++) {
      const std::uint64_t* a = line(i);
      for (int k = 0; k < NW; k++) {
        // Bit x of next(v): bit x + 1 of v.
        auto next = [&](const std::uint64_t* v) { return (v[k] >> 1) | (k + 1 < NW ? v[k + 1] << 63 : 0); };
        const std::uint64_t across = ~(a[k] ^ next(a));
        squares += std::popcount(same[i][k] & next(same[i]) & across & (valid[k] >> (k + 1 == NW ? 1 : 0)));
      }
    }
    for (int i = 0; i < n; i++) {
      for (int k = 0; k < NW; k++) count += std::popcount(line(i)[k]);
    }
    penalty += 3 * squares;
    *dark = count;
  }
  return penalty;
}

template <int NW>
[[gnu::always_inline]] inline int Penalty(const Plane& rows, const Plane& cols, int width) {
  int dark = 0;
  const int along = AlongLines<NW>(rows, cols, width, true, &dark) + AlongLines<NW>(cols, rows, width, false, nullptr);
  // 10 for each full 5 % that the dark share is away from 50 %.
  const int total = width * width;
  return along + 10 * (std::abs(20 * dark - 10 * total) / total);
}

[[gnu::always_inline]] inline int PenaltyBody(const Plane& rows, const Plane& cols, int width) {
  switch ((width + 63) / 64) {
    case 1: return Penalty<1>(rows, cols, width);
    case 2: return Penalty<2>(rows, cols, width);
    default: return Penalty<3>(rows, cols, width);
  }
}

int PenaltyPortable(const Plane& rows, const Plane& cols, int width) { return PenaltyBody(rows, cols, width); }

#if defined(__x86_64__) && defined(__GNUC__)
// The same code with the processor's population count instruction, which
// the baseline x86-64 target lacks; without it the counts cost a quarter of
// the encoding.
[[gnu::target("popcnt")]] int PenaltyPopcnt(const Plane& rows, const Plane& cols, int width) {
  return PenaltyBody(rows, cols, width);
}

int PenaltyOf(const Plane& rows, const Plane& cols, int width) {
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  return popcnt ? PenaltyPopcnt(rows, cols, width) : PenaltyPortable(rows, cols, width);
}
#else
int PenaltyOf(const Plane& rows, const Plane& cols, int width) { return PenaltyPortable(rows, cols, width); }
#endif

using FormatPlaces = std::array<std::array<Position, 2>, 15>;

// The symbol's rows and columns under `mask`, with its format information.
void ApplyMask(const Template& t, const FormatPlaces& format, const Plane& rows, const Plane& cols, int mask,
               Plane& masked_rows, Plane& masked_cols) {
  const int w = t.width;
  const int nw = (w + 63) / 64;
  for (int i = 0, r = 0; i < w; i++, r = r + 1 == kPeriod ? 0 : r + 1) {
    const std::uint64_t* row_mask = kMaskLines.rows[mask][r];
    const std::uint64_t* col_mask = kMaskLines.cols[mask][r];
    const std::uint64_t* row_data = t.data_rows.Line(i);
    const std::uint64_t* col_data = t.data_cols.Line(i);
    const std::uint64_t* row = rows.Line(i);
    const std::uint64_t* col = cols.Line(i);
    std::uint64_t* out_row = masked_rows.Line(i);
    std::uint64_t* out_col = masked_cols.Line(i);
    for (int k = 0; k < nw; k++) {
      out_row[k] = row[k] ^ (row_mask[k] & row_data[k]);
      out_col[k] = col[k] ^ (col_mask[k] & col_data[k]);
    }
  }
  const std::uint32_t bits = FormatBits(mask);
  for (int i = 0; i < 15; i++) {
    if (((bits >> i) & 1) == 0) continue;
    for (Position p : format[static_cast<std::size_t>(i)]) {
      masked_rows.Set(p.y, p.x);
      masked_cols.Set(p.x, p.y);
    }
  }
}

// The smallest version that holds the text, and its segments; 0 if none.
int ChooseVersion(std::string_view text, std::vector<Segment>& segments) {
  Segmenter segmenter;
  for (int c = 0; c < 3; c++) {
    const int most = DataCodewords(kLastVersion[c]) * 8;
    if (text.size() * 10 > static_cast<std::size_t>(most) * 3) continue;  // not even as digits
    const int bits = segmenter.Cut(text, c, segments);
    for (int v = kFirstVersion[c]; v <= kLastVersion[c]; v++) {
      if (bits <= DataCodewords(v) * 8) return v;
    }
  }
  return 0;
}

// The codewords in the order they are placed: the data split into blocks
// (the later blocks one longer where it does not divide), each block's
// error correction, then both interleaved block by block.
std::size_t Codewords(std::string_view text, const std::vector<Segment>& segments, int version, std::uint8_t* out) {
  const Layout& layout = kLayouts[version];
  const int data_length = DataCodewords(version);
  std::array<std::uint8_t, 2956> data;
  std::array<std::uint8_t, kMaxEC * 25> ec;
  WriteData(text, segments, version, data.data());

  const int short_length = data_length / layout.blocks;
  const int shorts = layout.blocks - data_length % layout.blocks;
  auto start = [&](int b) { return b * short_length + std::max(0, b - shorts); };
  auto length = [&](int b) { return short_length + (b >= shorts ? 1 : 0); };
  for (int b = 0; b < layout.blocks; b++) {
    Remainder(data.data() + start(b), length(b), layout.ec, ec.data() + b * layout.ec);
  }
  std::size_t n = 0;
  for (int k = 0; k <= short_length; k++) {
    for (int b = 0; b < layout.blocks; b++) {
      if (k < length(b)) out[n++] = data[static_cast<std::size_t>(start(b) + k)];
    }
  }
  for (int k = 0; k < layout.ec; k++) {
    for (int b = 0; b < layout.blocks; b++) out[n++] = ec[static_cast<std::size_t>(b * layout.ec + k)];
  }
  return n;
}

// Bytes of 0 and 1, row by row, as the rows of a plane; the 8 bytes after
// the last row must be readable.
void Pack(const std::uint8_t* modules, int width, Plane& rows) {
  const int chunks = (width + 7) / 8;
  const std::uint64_t last = (width & 63) == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (width & 63)) - 1;
  for (int y = 0; y < width; y++) {
    const std::uint8_t* from = modules + static_cast<std::ptrdiff_t>(y) * width;
    std::uint64_t* line = rows.Line(y);
    for (int c = 0; c < chunks; c++) {
      std::uint64_t bits = 0;
      if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t bytes;
        std::memcpy(&bytes, from + 8 * c, 8);
        // Byte j (0 or 1) of `bytes` lands on bit 56 + j of the product, and
        // no two partial products meet.
        bits = (bytes * 0x0102040810204080ULL) >> 56;
      } else {
        for (int j = 0; j < 8; j++) bits |= static_cast<std::uint64_t>(from[8 * c + j] & 1) << j;
      }
      if (c % 8 == 0) line[c / 8] = 0;
      line[c / 8] |= bits << (8 * (c % 8));
    }
    line[(width - 1) / 64] &= last;
  }
}

// One byte per module, row by row.
void Unpack(const Plane& rows, int width, std::uint8_t* out) {
  // kSpread[b]: byte j is bit j of b, in memory order.
  static constexpr std::array<std::uint64_t, 256> kSpread = [] {
    std::array<std::uint64_t, 256> t{};
    for (int b = 0; b < 256; b++) {
      for (int j = 0; j < 8; j++) {
        const int shift = std::endian::native == std::endian::little ? 8 * j : 8 * (7 - j);
        t[static_cast<std::size_t>(b)] |= static_cast<std::uint64_t>((b >> j) & 1) << shift;
      }
    }
    return t;
  }();
  std::uint8_t row[kWords * 64];
  for (int y = 0; y < width; y++) {
    const std::uint64_t* line = rows.Line(y);
    for (int b = 0; b < (width + 7) / 8; b++) {
      const auto bits = static_cast<std::uint8_t>(line[b >> 3] >> (8 * (b & 7)));
      std::memcpy(row + 8 * b, &kSpread[bits], 8);
    }
    std::memcpy(out + static_cast<std::ptrdiff_t>(y) * width, row, static_cast<std::size_t>(width));
  }
}

base::Result<QRSymbol> Encode(std::string_view text, int forced_mask) {
  // A URL never holds a NUL, and readers commonly stop at one.
  if (text.find('\0') != std::string_view::npos) {
    return base::Fail(base::New("QR code: text contains a NUL byte"));
  }
  std::vector<Segment> segments;
  const int version = ChooseVersion(text, segments);
  if (version == 0) return base::Fail(base::New("QR code: data too large for the largest version"));

  std::array<std::uint8_t, 3706> stream;
  const std::size_t n = Codewords(text, segments, version, stream.data());
  const Template& t = TemplateFor(version);
  const int w = t.width;

  // The data bits, unmasked, among the function patterns; the remainder
  // modules after the last codeword stay light. A byte per module first:
  // its stores do not wait on each other as those of bits into words would.
  std::array<std::uint8_t, kMaxWidth * kMaxWidth + 8> grid;
  std::memcpy(grid.data(), t.function.data(), t.function.size());
  const std::uint16_t* at = t.order.data();
  for (std::size_t i = 0; i < n; i++, at += 8) {
    const unsigned byte = stream[i];
    for (int b = 0; b < 8; b++) grid[at[b]] = static_cast<std::uint8_t>((byte >> (7 - b)) & 1);
  }
  Plane rows;
  Pack(grid.data(), w, rows);
  Plane cols;
  Transpose(rows, cols, w);

  const FormatPlaces format = FormatPositions(w);
  Plane masked_rows, masked_cols;
  int mask = forced_mask;
  if (mask < 0) {
    int least = 0;
    for (int m = 0; m < 8; m++) {
      ApplyMask(t, format, rows, cols, m, masked_rows, masked_cols);
      const int penalty = PenaltyOf(masked_rows, masked_cols, w);
      if (m == 0 || penalty < least) {
        least = penalty;
        mask = m;
      }
    }
  }
  ApplyMask(t, format, rows, cols, mask, masked_rows, masked_cols);

  QRSymbol symbol;
  symbol.Width = w;
  symbol.Modules.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(w));
  Unpack(masked_rows, w, symbol.Modules.data());
  return symbol;
}

}  // namespace

base::Result<QRSymbol> EncodeQRSymbol(std::string_view text) { return Encode(text, -1); }

namespace detail {

base::Result<QRSymbol> EncodeQRSymbolWithMask(std::string_view text, int mask) {
  if (mask < 0 || mask > 7) return base::Fail(base::Errorf("QR code: no data mask {}", mask));
  return Encode(text, mask);
}

int MaskPenalty(const QRSymbol& symbol) {
  const int w = symbol.Width;
  if (w < 1 || w > kMaxWidth || symbol.Modules.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(w)) return -1;
  Plane rows, cols;
  for (int y = 0; y < w; y++) {
    for (int x = 0; x < w; x++) {
      if (symbol.Dark(x, y)) rows.Set(y, x);
    }
  }
  Transpose(rows, cols, w);
  return PenaltyOf(rows, cols, w);
}

}  // namespace detail
}  // namespace mizo::fiscalization
