/*
 * Checks library loading, the texts of errors and protocols, and the splitting of reader lists.
 * The first test passes a failed load to the reader list, the transport and the presence source;
 * the second needs the PC/SC library installed on the machine, but no reader.
 */
#include "internal/card/pcsc/native.h"

#include <gtest/gtest.h>

#include "internal/card/pcsc/presence.h"
#include "internal/card/pcsc/reader.h"
#include "internal/card/pcsc/transport.h"

namespace mizo::card::pcsc {
namespace {

TEST(PcscLibrary, MissingLibraryMakesEveryOperationUnavailable) {
  LibraryResult lib = LoadLibrary("libmizo-no-such-pcsc.so.1");
  ASSERT_FALSE(lib);
  const std::string prefix = "pcsc: unavailable: load native library: libmizo-no-such-pcsc.so.1";
  // Only the start is compared, because the rest is the loader's own text; rfind from position 0
  // can match nowhere else.
  EXPECT_EQ(lib.error().Message().rfind(prefix, 0), 0u) << lib.error().Message();

  auto readers = ListReaders(lib);
  ASSERT_FALSE(readers);
  EXPECT_EQ(readers.error().Message(), lib.error().Message());

  // New yields a transport even from a failed load. The load error appears at Connect, while calls
  // that need a card give ErrNotConnected.
  auto t = New("Any Reader 00 00", {.library = lib});
  auto connected = t->Connect(base::Background());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Message(), lib.error().Message());
  EXPECT_TRUE(base::Is(t->ATR(base::Background()).error(), ErrNotConnected));
  EXPECT_TRUE(base::Is(t->Transmit(base::Background(), Bytes{0x00, 0xA4, 0x04, 0x00}).error(), ErrNotConnected));
  EXPECT_TRUE(t->Disconnect(base::Background(), false));

  auto source = NewPresenceSource(lib);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().Message(), lib.error().Message());
}

TEST(PcscLibrary, LoadsTheSystemLibrary) {
  LibraryResult lib = DefaultLibrary();
  ASSERT_TRUE(lib) << lib.error().Message();
  // Compares pointers, so both calls must give the very same table.
  EXPECT_EQ(*DefaultLibrary(), *lib) << "loaded once per process";
}

TEST(PcscLibrary, ErrorTexts) {
  struct Case {
    std::uint32_t code;
    std::string want;
  };
  // The first two codes are in the table of meanings; the other two are not, so their texts hold
  // only the function and the code.
  const Case cases[] = {
      {0x80100069, "pcsc: SCardTransmit: the card was removed (0x80100069)"},
      {0x8010001D, "pcsc: SCardTransmit: the PC/SC service is not running (0x8010001d)"},
      {0x80100099, "pcsc: SCardTransmit failed (0x80100099)"},
      {0x00000001, "pcsc: SCardTransmit failed (0x00000001)"},
  };
  for (const Case& c : cases) {
    base::Error err = Check("SCardTransmit", static_cast<native::LONG>(c.code));
    EXPECT_EQ(err.Message(), c.want);
    // Wrapping must not hide the code from ErrorCode.
    EXPECT_EQ(ErrorCode(base::Wrapf("wrapped: {}", err)), c.code);
  }
  EXPECT_FALSE(Check("SCardTransmit", native::kSuccess));
}

TEST(PcscLibrary, ProtocolTexts) {
  EXPECT_EQ(ProtocolText(1), "T=0");
  EXPECT_EQ(ProtocolText(2), "T=1");
  EXPECT_EQ(ProtocolText(4), "PC/SC protocol 0x4");
  EXPECT_EQ(ProtocolText(0x10000), "PC/SC protocol 0x10000");
}

TEST(PcscLibrary, SplitsReaderMultiString) {
  const char data[] = "B 00 00\0A 00 00\0";  // plus the literal's own final NUL
  // The data has 7 + 1 + 7 + 1 + 1 = 17 bytes: two names with their NULs and the empty name that
  // ends the list. The names keep their order and are not sorted.
  EXPECT_EQ(detail::SplitMultiString(data, sizeof data), (std::vector<std::string>{"B 00 00", "A 00 00"}));
  EXPECT_TRUE(detail::SplitMultiString("\0", 1).empty());
  EXPECT_TRUE(detail::SplitMultiString("", 0).empty());
}

}  // namespace
}  // namespace mizo::card::pcsc
