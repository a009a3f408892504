/*
 * Checks the exact text of the watch output, first line by line through watchLine, then as a whole
 * run fed from a queued source. A fixed clock makes every stamp the same, so complete strings can
 * be compared.
 */
#include "cmd/mizo/tools/card_watch.h"

#include <gtest/gtest.h>

#include "cmd/mizo/queued_source_test.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace mizo::cmd {
namespace {

// The single-digit hour, minute and second show that each is padded to two places.
const base::Time kAt = base::Date(2026, 12, 17, 9, 5, 7, 0, base::Location::UTC());

TEST(CardWatch, LineForms) {
  struct Case {
    std::string type, reader;
    cardwatch::Bytes atr;
    std::string want;
  };
  // An empty reader drops the quoted name and an empty ATR drops its field. The byte 0x0A must
  // come out as 0a, keeping its leading zero.
  const std::vector<Case> cases = {
      {"CARD_INSERTED", "PCD 00", {0x3B, 0x80, 0x0A}, R"(09:05:07 CARD_INSERTED "PCD 00" ATR=3b800a)"},
      {"CARD_REMOVED", "PCD 00", {}, R"(09:05:07 CARD_REMOVED "PCD 00")"},
      {"READER_DISCONNECTED", "", {}, "09:05:07 READER_DISCONNECTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(watchLine(kAt, c.type, c.reader, c.atr), c.want);
}

using testing_source::QueuedSource;

TEST(CardWatch, PrintsEveryEventBetweenStartAndStop) {
  // Only two events are queued. The READER_CONNECTED line expected below comes from the reader
  // present in the initial state.
  QueuedSource source({{.Name = "PCD 00", .Present = false, .ATR = {}}},
                        {{.Type = cardwatch::EventType::CardInserted, .Reader = "PCD 00", .ATR = {0x3B, 0x01}},
                         {.Type = cardwatch::EventType::CardRemoved, .Reader = "PCD 00", .ATR = {}}});
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buf, &size);
  ASSERT_NE(out, nullptr);
  watchPresence(base::Background(), source, out, [] { return kAt; });
  // The stream sets buf and size reliably only on a flush or close, so it is closed before they
  // are read. The buffer then belongs to the test, which frees it.
  std::fclose(out);
  const std::string text(buf, size);
  std::free(buf);
  EXPECT_EQ(text,
            "09:05:07 WATCH_STARTED (read-only; no PIN, no APDU)\n"
            "09:05:07 READER_CONNECTED \"PCD 00\"\n"
            "09:05:07 CARD_INSERTED \"PCD 00\" ATR=3b01\n"
            "09:05:07 CARD_REMOVED \"PCD 00\"\n"
            "09:05:07 WATCH_STOPPED\n");
}

}  // namespace
}  // namespace mizo::cmd
