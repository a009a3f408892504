#include "internal/fiscalization/qrsymbol.h"

#include <qrencode.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/url.h"
#include "internal/fiscalization/qrscan_test.h"

namespace mizo::fiscalization {
namespace {

// The most bytes a symbol of each version holds at level L in one byte
// segment.
constexpr int kByteCapacity[41] = {0,    17,   32,   53,   78,   106,  134,  154,  192,  230,  271,  321,  367,  425,
                                   458,  520,  586,  644,  718,  792,  858,  929,  1003, 1091, 1171, 1273, 1367, 1465,
                                   1528, 1628, 1732, 1840, 1952, 2068, 2188, 2303, 2431, 2563, 2699, 2809, 2953};

int VersionOf(const QRSymbol& s) { return (s.Width - 17) / 4; }

// The data mask named in the format information beside the top-left finder.
int FormatMask(const QRSymbol& s) {
  int bits = 0;
  auto set = [&](int i, int x, int y) { bits |= (s.Dark(x, y) ? 1 : 0) << i; };
  for (int i = 0; i <= 5; i++) set(i, 8, i);
  set(6, 8, 7);
  set(7, 8, 8);
  set(8, 7, 8);
  for (int i = 9; i <= 14; i++) set(i, 14 - i, 8);
  return ((bits ^ 0x5412) >> 10) & 7;
}

// libqrencode's symbol of the text at level L: all of it in one byte segment
// with `bytes_only`, else cut into segments as libqrencode does.
QRSymbol ReferenceSymbol(const std::string& text, bool bytes_only) {
  QRcode* q = bytes_only ? QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L)
                         : QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  QRSymbol s;
  if (q == nullptr) {
    ADD_FAILURE() << "libqrencode refused a text of " << text.size() << " bytes";
    return s;
  }
  s.Width = q->width;
  s.Modules.resize(static_cast<std::size_t>(q->width * q->width));
  for (std::size_t i = 0; i < s.Modules.size(); i++) s.Modules[i] = q->data[i] & 1;  // bit 0 is the colour
  QRcode_free(q);
  return s;
}

// Characters that only byte mode holds, so any encoder makes one segment.
std::string ByteOnlyText(std::size_t length, unsigned seed) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz!?_~;,";
  std::mt19937 rng(seed);
  std::string s(length, ' ');
  for (char& c : s) c = kChars[rng() % kChars.size()];
  return s;
}

// A verification URL as the service makes them: the base64 of a binary
// record, query-escaped.
std::string RealLookingURL(std::size_t record_bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string record(record_bytes, '\0');
  for (char& c : record) c = static_cast<char>(rng() & 0xff);
  return "https://tap.sandbox.suf.purs.gov.rs/v/?vl=" + base::QueryEscape(base::Base64Encode(record));
}

QRSymbol MustEncode(const std::string& text, int mask = -1) {
  auto s = mask < 0 ? EncodeQRSymbol(text) : detail::EncodeQRSymbolWithMask(text, mask);
  EXPECT_TRUE(s) << s.error().Message();
  return s.value_or(QRSymbol{});
}

// A greyscale image of the symbol, 4 pixels a module, with a quiet zone of 4
// modules.
std::string SymbolImage(const QRSymbol& s) {
  constexpr int kScale = 4, kQuiet = 4;
  const int size = (s.Width + 2 * kQuiet) * kScale;
  std::string img = "P5\n" + std::to_string(size) + " " + std::to_string(size) + "\n255\n";
  for (int y = 0; y < size; y++) {
    for (int x = 0; x < size; x++) {
      const int mx = x / kScale - kQuiet, my = y / kScale - kQuiet;
      const bool dark = mx >= 0 && my >= 0 && mx < s.Width && my < s.Width && s.Dark(mx, my);
      img.push_back(static_cast<char>(dark ? 0 : 255));
    }
  }
  return img;
}

// The mask penalty read module by module, run by run, for comparison with
// the encoder's packed evaluation.
int PlainPenalty(const QRSymbol& s) {
  const int w = s.Width;
  int penalty = 0;
  for (int pass = 0; pass < 2; pass++) {
    for (int a = 0; a < w; a++) {
      std::vector<std::pair<bool, int>> runs;  // colour (dark), length
      for (int b = 0; b < w; b++) {
        const bool dark = pass == 0 ? s.Dark(b, a) : s.Dark(a, b);
        if (runs.empty() || runs.back().first != dark) runs.push_back({dark, 0});
        runs.back().second++;
      }
      const int n = static_cast<int>(runs.size());
      for (auto [dark, length] : runs) penalty += length >= 5 ? 3 + (length - 5) : 0;
      // Past either end the light goes on without end.
      auto light = [&](int r, int need) { return r < 0 || r >= n || runs[r].second >= need || r == 0 || r == n - 1; };
      for (int r = 0; r + 4 < n; r++) {
        const int u = runs[r].second;
        if (runs[r].first && runs[r + 1].second == u && runs[r + 2].second == 3 * u && runs[r + 3].second == u &&
            runs[r + 4].second == u && (light(r - 1, 4 * u) || light(r + 5, 4 * u))) {
          penalty += 40;
        }
      }
    }
  }
  int dark = 0;
  for (int y = 0; y < w; y++) {
    for (int x = 0; x < w; x++) {
      dark += s.Dark(x, y) ? 1 : 0;
      if (x + 1 < w && y + 1 < w && s.Dark(x + 1, y) == s.Dark(x, y) && s.Dark(x, y + 1) == s.Dark(x, y) &&
          s.Dark(x + 1, y + 1) == s.Dark(x, y)) {
        penalty += 3;
      }
    }
  }
  return penalty + 10 * (std::abs(20 * dark - 10 * w * w) / (w * w));
}

QRSymbol Grid(const std::vector<std::string>& rows) {
  QRSymbol s;
  s.Width = static_cast<int>(rows.size());
  for (const std::string& row : rows) {
    for (char c : row) s.Modules.push_back(c == '1' ? 1 : 0);
  }
  return s;
}

// For every version, a text of one byte segment (some at the version's
// capacity, some with pad bytes) encoded with the mask libqrencode chose is
// libqrencode's symbol module for module: segments, Reed-Solomon blocks and
// interleaving, placement, function patterns, format and version bits.
TEST(QRSymbol, ModulesAsTheReferenceWithItsMask) {
  for (int v = 1; v <= 40; v++) {
    const std::string text = ByteOnlyText(static_cast<std::size_t>(kByteCapacity[v] - v % 3), static_cast<unsigned>(v));
    const QRSymbol want = ReferenceSymbol(text, true);
    ASSERT_EQ(want.Width, 17 + 4 * v) << "version " << v;
    const int mask = FormatMask(want);
    const QRSymbol got = MustEncode(text, mask);
    ASSERT_EQ(got.Width, want.Width) << "version " << v;
    int differ = 0;
    for (std::size_t i = 0; i < got.Modules.size(); i++) differ += got.Modules[i] != want.Modules[i] ? 1 : 0;
    EXPECT_EQ(differ, 0) << "modules that differ at version " << v << " with mask " << mask;
  }
}

// The smallest version holds the fewest bits the text can take: one byte
// more than a version's capacity goes to the next, digits and upper-case
// text get their denser modes, and a mixed text is cut where it pays.
TEST(QRSymbol, SmallestVersionForTheFewestBits) {
  for (int v = 1; v < 40; v++) {
    EXPECT_EQ(VersionOf(MustEncode(ByteOnlyText(static_cast<std::size_t>(kByteCapacity[v]), 1))), v);
    EXPECT_EQ(VersionOf(MustEncode(ByteOnlyText(static_cast<std::size_t>(kByteCapacity[v] + 1), 1))), v + 1);
  }
  struct Case {
    std::string name;
    std::string text;
    int version;
  };
  const std::string digits(7089, '7');
  const std::string upper(4296, 'Q');
  const std::vector<Case> cases = {
      {"41 digits", digits.substr(0, 41), 1},
      {"42 digits", digits.substr(0, 42), 2},
      {"7089 digits", digits, 40},
      {"25 alphanumerics", upper.substr(0, 25), 1},
      {"26 alphanumerics", upper.substr(0, 26), 2},
      {"4296 alphanumerics", upper, 40},
      // 'a' as a byte (20 bits) and 40 digits (148 bits) fit version 2's 272
      // bits; as 41 bytes (340 bits) they would need version 3.
      {"a byte then digits", "a" + digits.substr(0, 40), 2},
      // 14 bytes then 20 upper-case letters: bytes 124 + alphanumerics 123
      // bits fit version 2; all as bytes (284 bits) would not.
      {"bytes then upper case", "abcdefghijklmn" + upper.substr(0, 20), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionOf(MustEncode(c.text)), c.version) << c.name;
}

TEST(QRSymbol, NeverLargerThanTheReference) {
  std::vector<std::string> texts;
  for (unsigned i = 0; i < 12; i++) texts.push_back(RealLookingURL(570 + 24 * i, 100 + i));
  for (std::size_t length : {17u, 230u, 231u, 271u, 2953u}) {
    std::string text(length, 'q');
    for (std::size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
    texts.push_back(text);
  }
  texts.push_back(std::string(3000, '5'));
  texts.push_back(std::string(1500, 'Z'));
  texts.push_back("HTTPS://EXAMPLE.TEST/V/?VL=" + std::string(300, '0') + "abc%2Fdef" + std::string(200, 'K'));
  for (const std::string& text : texts) {
    EXPECT_LE(MustEncode(text).Width, ReferenceSymbol(text, false).Width) << text.substr(0, 60) << "… of " << text.size();
  }
}

TEST(QRSymbol, ScansBackToTheText) {
  const std::string mixed = "0123456789012345678901234 HELLO WORLD $%*+-./: 12345 mixed Case and bytes ~{}|";
  std::vector<std::pair<std::string, QRSymbol>> symbols;
  auto add = [&symbols](const std::string& text, int mask = -1) { symbols.push_back({text, MustEncode(text, mask)}); };
  add(mixed);
  add("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" + std::string(60, '1') + "lower" + std::string(40, 'X'));
  add(RealLookingURL(640, 7));
  add(ByteOnlyText(2953, 40));  // the largest symbol, full
  for (int v : {9, 26}) {       // either side of the count-field classes' first bounds
    add(ByteOnlyText(static_cast<std::size_t>(kByteCapacity[v]), static_cast<unsigned>(v)));
    add(ByteOnlyText(static_cast<std::size_t>(kByteCapacity[v] + 1), static_cast<unsigned>(v)));
  }
  for (int mask = 0; mask < 8; mask++) add(mixed, mask);
  for (const auto& [text, symbol] : symbols) {
    ASSERT_GT(symbol.Width, 0);
    EXPECT_EQ(testscan::ScanImage(SymbolImage(symbol), "qr.pgm"), text)
        << "version " << VersionOf(symbol) << ", mask " << FormatMask(symbol);
  }
}

TEST(QRSymbol, Refusals) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::string too_large = "QR code: data too large for the largest version";
  const std::vector<Case> cases = {
      {"NUL", std::string("https://x/\0y", 12), "QR code: text contains a NUL byte"},
      {"2954 bytes", ByteOnlyText(2954, 1), too_large},
      {"7090 digits", std::string(7090, '3'), too_large},
      {"4297 alphanumerics", std::string(4297, 'A'), too_large},
  };
  for (const Case& c : cases) {
    auto s = EncodeQRSymbol(c.text);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Message(), c.error) << c.name;
  }
  EXPECT_FALSE(detail::EncodeQRSymbolWithMask("x", 8));
  EXPECT_FALSE(detail::EncodeQRSymbolWithMask("x", -1));
}

// Small grids whose penalty is counted by hand.
TEST(QRSymbol, PenaltyOfHandCountedGrids) {
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    int penalty;
  };
  const std::vector<Case> cases = {
      // Runs of 5 in 10 lines: 30; 16 blocks: 48; no dark: 100.
      {"light", {"00000", "00000", "00000", "00000", "00000"}, 178},
      {"chequered, 13 of 25 dark", {"10101", "01010", "10101", "01010", "10101"}, 0},
      // Light rows of 7: 6 × 5; the row's pattern, light past the left edge:
      // 40; light columns 1 and 5: 2 × 5; 24 blocks: 72; 5 of 49 dark: 70.
      {"finder-like row at the edge",
       {"0000000", "0000000", "0000000", "1011101", "0000000", "0000000", "0000000"},
       222},
      // Light rows of 14: 13 × 12; the row's run of 6: 4 and its pattern of
      // unit 2: 40; the 10 columns it darkens: 10 × (4 + 5); the 4 it does
      // not: 4 × 12; 147 blocks: 441; 10 of 196 dark: 80.
      {"finder-like row of unit 2",
       {"00000000000000", "00000000000000", "00000000000000", "00000000000000", "00000000000000",
        "00000000000000", "11001111110011", "00000000000000", "00000000000000", "00000000000000",
        "00000000000000", "00000000000000", "00000000000000", "00000000000000"},
       859},
  };
  for (const Case& c : cases) {
    const QRSymbol grid = Grid(c.rows);
    EXPECT_EQ(detail::MaskPenalty(grid), c.penalty) << c.name;
    EXPECT_EQ(PlainPenalty(grid), c.penalty) << c.name << " (the plain reading)";
  }
}

// The packed evaluation counts what the plain reading counts: on all 8
// masks of symbols from 1 to 3 words a line, and on grids with finder-like
// patterns of larger units planted across word bounds and at the edges.
// The automatic choice is the least penalty, the lower mask on a tie.
TEST(QRSymbol, PenaltyAsThePlainReadingAndTheLeastChosen) {
  // The second and third have two masks of least penalty: 1 and 7, 2 and 6.
  for (const std::string& text : {std::string("HELLO"), ByteOnlyText(12, 7), ByteOnlyText(54, 49), ByteOnlyText(150, 3),
                                  RealLookingURL(320, 5), RealLookingURL(700, 6), ByteOnlyText(2900, 8)}) {
    int least = -1, chosen = -1;
    for (int mask = 0; mask < 8; mask++) {
      const QRSymbol s = MustEncode(text, mask);
      ASSERT_EQ(FormatMask(s), mask);
      const int penalty = PlainPenalty(s);
      EXPECT_EQ(detail::MaskPenalty(s), penalty) << "mask " << mask << ", version " << VersionOf(s);
      if (least < 0 || penalty < least) {
        least = penalty;
        chosen = mask;
      }
    }
    const QRSymbol automatic = MustEncode(text);
    EXPECT_EQ(FormatMask(automatic), chosen) << text.size();
    EXPECT_EQ(automatic.Modules, MustEncode(text, chosen).Modules);
  }

  std::mt19937 rng(9);
  for (int width : {21, 63, 65, 127, 129, 177}) {
    for (int share : {50, 20, 80}) {
      QRSymbol grid;
      grid.Width = width;
      grid.Modules.resize(static_cast<std::size_t>(width * width));
      for (auto& m : grid.Modules) m = static_cast<int>(rng() % 100) < share ? 1 : 0;
      auto plant = [&grid](int line, int at, const std::string& pattern, bool across) {
        for (std::size_t i = 0; i < pattern.size() && at + static_cast<int>(i) < grid.Width; i++) {
          const int along = at + static_cast<int>(i);
          const std::size_t index = across ? static_cast<std::size_t>(line * grid.Width + along)
                                           : static_cast<std::size_t>(along * grid.Width + line);
          grid.Modules[index] = pattern[i] == '1' ? 1 : 0;
        }
      };
      const std::string unit2 = "0000000001100111111001101";
      const std::string unit3 = "0111000111111111000111" + std::string(12, '0');
      plant(width / 2, 50, unit2, true);
      plant(width / 3, 56, unit2, false);
      plant(1, width - 22, unit3, true);
      plant(width - 2, 0, "1110001111111110001110", false);
      EXPECT_EQ(detail::MaskPenalty(grid), PlainPenalty(grid)) << "width " << width << ", " << share << " % dark";
    }
  }
}

// libqrencode chooses the same mask on the same data, except where it rounds
// the dark share to a whole percent before counting 5 % steps (54.9 % as a
// step away from one half): such a difference must vanish when our
// penalties are counted that way too.
TEST(QRSymbol, MaskAsTheReference) {
  for (unsigned i = 0; i < 60; i++) {
    const std::size_t length = i < 20 ? 10 + 140 * i : 700 + 10 * i;
    const std::string text = ByteOnlyText(length, 1000 + i);
    const QRSymbol want = ReferenceSymbol(text, true);
    const QRSymbol got = MustEncode(text);
    if (FormatMask(got) == FormatMask(want)) {
      EXPECT_EQ(got.Modules, want.Modules) << length;
      continue;
    }
    int least = -1, rounded_choice = -1;
    for (int mask = 0; mask < 8; mask++) {
      const QRSymbol s = MustEncode(text, mask);
      int dark = 0;
      for (std::uint8_t m : s.Modules) dark += m;
      const int total = s.Width * s.Width;
      const int exact = 10 * (std::abs(20 * dark - 10 * total) / total);
      const int percent = (200 * dark + total) / (2 * total);
      const int penalty = detail::MaskPenalty(s) - exact + 10 * (std::abs(percent - 50) / 5);
      if (least < 0 || penalty < least) {
        least = penalty;
        rounded_choice = mask;
      }
    }
    EXPECT_EQ(rounded_choice, FormatMask(want)) << "a difference not from rounding, " << length << " bytes";
  }
}

}  // namespace
}  // namespace mizo::fiscalization
