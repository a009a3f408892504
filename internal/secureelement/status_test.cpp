/*
 * Pins the exact texts of the status words and of the error records, and checks that a record is
 * still found by kind once other errors wrap it. The expected strings are spelled out in full, so
 * a change of wording in the implementation has to be repeated here.
 */
#include "internal/secureelement/status.h"

#include <gtest/gtest.h>

namespace mizo::secureelement {
namespace {

TEST(SEStatusWord, Descriptions) {
  struct Case {
    std::uint16_t sw;
    const char* text;
  };
  // Besides the named words, the table probes the edges of the retry range: 63C0 and 63CF are its
  // ends, 63D0 is just past it, and 63FF shares the high byte but has a text of its own. 6A88 and
  // 0000 exercise the fallback.
  const Case cases[] = {
      {0x6301, "PIN verification required"},
      {0x6302, "wrong PIN"},
      {0x6303, "wrong PIN size"},
      {0x6304, "maximum number of tax categories exceeded"},
      {0x6305, "secure element amount limit reached"},
      {0x6306, "no active audit"},
      {0x6307, "fiscalization disabled"},
      {0x6308, "invoice time outside certificate validity"},
      {0x6310, "PIN retries exhausted"},
      {0x63C0, "PIN retries remaining: 0"},
      {0x63C3, "PIN retries remaining: 3"},
      {0x63CF, "PIN retries remaining: 15"},
      {0x63D0, "unknown secure element status"},
      {0x63FF, "secure element counter exhausted"},
      {0x6700, "wrong APDU length"},
      {0x6983, "authentication blocked"},
      {0x6A80, "incorrect command data"},
      {0x6A82, "applet not found"},
      {0x6A88, "unknown secure element status"},
      {0x6D00, "instruction unsupported"},
      {0x6E00, "class unsupported"},
      {0x6F00, "secure element internal error"},
      {0x9000, "success"},
      {0x0000, "unknown secure element status"},
  };
  // The failing word is printed in hex so that it can be matched with its table row.
  for (const Case& c : cases) EXPECT_EQ(StatusWord(c.sw).Description(), c.text) << std::hex << c.sw;
}

TEST(SEStatusWord, PINRetriesRemaining) {
  // Zero retries must come back as a present value, not as an absent one.
  EXPECT_EQ(StatusWord(0x63C0).PINRetriesRemaining(), std::optional<std::uint8_t>(0));
  EXPECT_EQ(StatusWord(0x63C2).PINRetriesRemaining(), std::optional<std::uint8_t>(2));
  EXPECT_EQ(StatusWord(0x63CF).PINRetriesRemaining(), std::optional<std::uint8_t>(15));
  // 6302 also reports a wrong PIN but carries no count, so nothing may be read from its low bits.
  EXPECT_FALSE(StatusWord(0x6302).PINRetriesRemaining());
  EXPECT_FALSE(StatusWord(0x63D0).PINRetriesRemaining());
  EXPECT_FALSE(StatusWord(0x9000).PINRetriesRemaining());
}

TEST(SEErrors, TextsAndKinds) {
  EXPECT_EQ(base::Make<APDUError>("VERIFY PIN", 0x6302).Message(),
            "secure element VERIFY PIN failed: SW=6302 (wrong PIN)");
  EXPECT_EQ(base::Make<APDUError>("GET LAST SIGNED INVOICE", 0x6A88).Message(),
            "secure element GET LAST SIGNED INVOICE failed: SW=6A88 (unknown secure element status)");
  // The leading zero must survive formatting: 0A82, not A82.
  EXPECT_EQ(base::Make<APDUError>("SELECT SE", 0x0A82).Message(),
            "secure element SELECT SE failed: SW=0A82 (unknown secure element status)");
  EXPECT_EQ(base::Make<ProtocolError>("amount status length 3, want 14").Message(),
            "secure element protocol: amount status length 3, want 14");
  EXPECT_EQ(base::Make<InvalidIdentityError>("bad UID").Message(), "secure element invalid identity: bad UID");

  base::Error cause = base::New("reader gone");
  base::Error amb = base::Make<AmbiguousCommandError>("START AUDIT", cause);
  EXPECT_EQ(amb.Message(), "secure element START AUDIT outcome is ambiguous; do not retry");
  // Unwrap exposes the stored cause, which lets Is find it beneath the ambiguous record.
  EXPECT_TRUE(base::Is(amb, cause));
  base::Error wrapped = base::Wrapf("cycle: {}", amb);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(base::As<AmbiguousCommandError>(wrapped), nullptr);
  EXPECT_EQ(base::As<AmbiguousCommandError>(wrapped)->Command, "START AUDIT");
  // The lookup goes by kind: a chain without a card refusal gives null, so an ambiguous outcome is
  // not mistaken for a definite one.
  EXPECT_EQ(base::As<APDUError>(wrapped), nullptr);
}

}  // namespace
}  // namespace mizo::secureelement
