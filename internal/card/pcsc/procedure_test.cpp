/*
 * Checks the follow-up commands sent for a card's response as well as the response finally
 * returned. Each table case scripts the answers to the follow-ups, and a fake exchange records
 * what is sent and plays those answers back in order. Separate tests cover what the table cannot
 * express: a chain without end, a failing exchange and a command too short to carry a length.
 */
#include "internal/card/pcsc/procedure.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "internal/base/format.h"
#include "testing/scripted_transport.h"

namespace mizo::card::pcsc {
namespace {

using mizo::testing::Hex;

struct ProcedureCase {
  std::string name;
  std::string command;
  std::string first;
  std::vector<std::string> answers;  // to the follow-ups, in order
  std::vector<std::string> want_sent;
  std::string want;                  // the final response
  std::vector<std::size_t> want_chunks;  // of the follow-ups
};

class PcscProcedure : public ::testing::TestWithParam<ProcedureCase> {};

TEST_P(PcscProcedure, Resolves) {
  const ProcedureCase& c = GetParam();
  std::deque<std::string> answers(c.answers.begin(), c.answers.end());
  std::vector<std::string> sent;
  Exchange exchange = [&](std::span<const std::uint8_t> cmd) -> base::Result<Bytes> {
    sent.push_back(base::HexUpper(cmd));
    // A follow-up that the case did not script gets an error, which fails the assertion on the
    // result below.
    if (answers.empty()) return base::Fail(base::New("no answer"));
    Bytes resp = Hex(answers.front());
    answers.pop_front();
    return resp;
  };
  std::vector<std::size_t> chunks;
  Bytes command = Hex(c.command);
  auto got = ResolveProcedureBytes(command, Hex(c.first), exchange, chunks);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::HexUpper(*got), base::HexUpper(Hex(c.want)));
  std::vector<std::string> want_sent;
  // Passing the expected text through Hex and back removes its spaces, so the table can stay
  // readable and still match what was recorded.
  for (const std::string& s : c.want_sent) want_sent.push_back(base::HexUpper(Hex(s)));
  EXPECT_EQ(sent, want_sent);
  EXPECT_EQ(chunks, c.want_chunks);
}

// Chunk sizes include the status word. In ChainCollectsData the first response asks for 02 more,
// CC DD 61 01 counts as 4 and asks for 01, and EE 90 00 counts as 3. Its class 80 also shows that
// 61xx is followed for a proprietary class, while 6Cxx is not. The last argument names the tests
// after their cases, so names must be unique and fit for a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PcscProcedure,
    ::testing::Values(
        ProcedureCase{"MoreDataByGetResponse", "00 A4 04 00 02 3F 00", "61 10",
                      {"00112233445566778899AABBCCDDEEFF 9000"}, {"00 C0 00 00 10"},
                      "00112233445566778899AABBCCDDEEFF 9000", {18}},
        ProcedureCase{"ChainCollectsData", "80 CA 00 00 00", "AA BB 61 02", {"CC DD 61 01", "EE 90 00"},
                      {"00 C0 00 00 02", "00 C0 00 00 01"}, "AA BB CC DD EE 90 00", {4, 3}},
        ProcedureCase{"WrongLengthOnReadBinaryReplacesLe", "00 B0 00 00 00", "6C 20", {"01 02 90 00"},
                      {"00 B0 00 00 20"}, "01 02 90 00", {4}},
        ProcedureCase{"WrongLengthOnFourByteGetDataAppendsLe", "00 CA 9F 7F", "6C 20", {"90 00"},
                      {"00 CA 9F 7F 20"}, "90 00", {2}},
        ProcedureCase{"WrongLengthWithDataAndLeReplacesLastByte", "00 A4 04 00 02 A0 00 00", "6C 12", {"90 00"},
                      {"00 A4 04 00 02 A0 00 12"}, "90 00", {2}},
        ProcedureCase{"WrongLengthWithDataOnlyAppendsLe", "00 CB 3F FF 02 5C 00", "6C 08", {"90 00"},
                      {"00 CB 3F FF 02 5C 00 08"}, "90 00", {2}},
        ProcedureCase{"WrongLengthKeepsCollectedData", "00 C0 00 00 00", "AA 6C 01", {"BB 90 00"},
                      {"00 C0 00 00 01"}, "BB 90 00", {3}},
        ProcedureCase{"WrongLengthOnProprietaryClassUnchanged", "88 08 00 00 00", "6C 20", {}, {}, "6C 20", {}},
        ProcedureCase{"WrongLengthOnOtherInstructionUnchanged", "00 20 00 80", "6C 20", {}, {}, "6C 20", {}},
        ProcedureCase{"ShortResponseUnchanged", "00 A4 04 00", "90", {}, {}, "90", {}},
        ProcedureCase{"ShortFollowUpDropsCollected", "00 A4 04 00", "AA 61 01", {"6F"}, {"00 C0 00 00 01"}, "6F", {1}},
        ProcedureCase{"OtherStatusWordsPassed", "00 A4 04 00", "6A 82", {}, {}, "6A 82", {}}),
    [](const auto& info) { return info.param.name; });

// Each answer carries one data byte and asks for one more, so only the bound can end the loop,
// after exactly kMaxFollowUps exchanges.
TEST(PcscProcedure, EndlessChainEndsAtBound) {
  int sent = 0;
  Exchange exchange = [&](std::span<const std::uint8_t>) -> base::Result<Bytes> {
    ++sent;
    return Bytes{0x00, 0x61, 0x01};
  };
  std::vector<std::size_t> chunks;
  auto got = ResolveProcedureBytes(Hex("00 A4 04 00"), Hex("61 01"), exchange, chunks);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "pcsc: GET RESPONSE chain exceeded bound");
  EXPECT_EQ(sent, kMaxFollowUps);
}

TEST(PcscProcedure, FailingFollowUpEndsWithItsError) {
  base::Error gone = base::New("card gone");
  Exchange exchange = [&](std::span<const std::uint8_t>) -> base::Result<Bytes> { return base::Fail(gone); };
  std::vector<std::size_t> chunks;
  auto got = ResolveProcedureBytes(Hex("00 A4 04 00"), Hex("61 10"), exchange, chunks);
  ASSERT_FALSE(got);
  // Compares with the very error that the exchange returned, so replacing it by a new one would
  // fail here.
  EXPECT_TRUE(base::Is(got.error(), gone));
}

// Three bytes are less than a command header, so there is no place for a length and the bytes come
// back as given.
TEST(PcscProcedure, ShortCommandResentUnchanged) {
  EXPECT_EQ(WithExpectedLength(Hex("00 A4 04"), 0x20), Hex("00 A4 04"));
}

}  // namespace
}  // namespace mizo::card::pcsc
