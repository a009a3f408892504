/*
 * Checks the text of the card watch at two levels: single lines built by watchLine, then a whole
 * run of watchPresence fed from an in-memory source. The source supplies the initial reader states
 * and a queue filled beforehand, and the output goes to a memory stream that is compared as one
 * string. A fixed time makes both results exact.
 */
#include "cmd/mizo/card_watch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace mizo::cmd {
namespace {

const base::Time kAt = base::Date(2026, 12, 17, 9, 5, 7, 0, base::Location::UTC());

TEST(CardWatch, LineForms) {
  struct Case {
    std::string type, reader;
    cardwatch::Bytes atr;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"CARD_INSERTED", "PCD 00", {0x3B, 0x80, 0x0A}, R"(09:05:07 CARD_INSERTED "PCD 00" ATR=3b800a)"},
      {"CARD_REMOVED", "PCD 00", {}, R"(09:05:07 CARD_REMOVED "PCD 00")"},
      {"READER_DISCONNECTED", "", {}, "09:05:07 READER_DISCONNECTED"},
  };
  // An empty reader or ATR drops its part of the line. ATR bytes print as two lowercase hex digits
  // each, so 0x0A gives 0a.
  for (const auto& c : cases) EXPECT_EQ(watchLine(kAt, c.type, c.reader, c.atr), c.want);
}

// A source whose events are queued up front and which then ends.
class ScriptedSource : public cardwatch::Source {
 public:
  ScriptedSource(std::vector<cardwatch::ReaderState> initial, const std::vector<cardwatch::Event>& events)
      : initial_(std::move(initial)) {
    // Nothing reads the queue yet; the events wait in it until watchPresence runs.
    for (const auto& e : events) queue_.Send(base::Background(), e);
    queue_.End();
  }
  base::Result<void> Close() override { return {}; }
  cardwatch::EventQueue& Events() override { return queue_; }
  std::vector<cardwatch::ReaderState> Initial() override { return initial_; }

 private:
  std::vector<cardwatch::ReaderState> initial_;
  cardwatch::EventQueue queue_{16};
};

TEST(CardWatch, PrintsEveryEventBetweenStartAndStop) {
  ScriptedSource source({{.Name = "PCD 00", .Present = false, .ATR = {}}},
                        {{.Type = cardwatch::EventType::CardInserted, .Reader = "PCD 00", .ATR = {0x3B, 0x01}},
                         {.Type = cardwatch::EventType::CardRemoved, .Reader = "PCD 00", .ATR = {}}});
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buf, &size);
  ASSERT_NE(out, nullptr);
  watchPresence(base::Background(), source, out, [] { return kAt; });
  // Closing flushes the stream and settles buf and size, so it must come before the copy. The
  // buffer is then the caller's to free.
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
