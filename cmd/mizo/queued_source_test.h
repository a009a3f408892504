// A presence source for tests: its events are queued up front and it then
// ends, so cardwatch::Run returns once they are delivered.
#pragma once

#include <vector>

#include "internal/cardwatch/cardwatch.h"

namespace mizo::cmd::testing_source {

class QueuedSource : public cardwatch::Source {
 public:
  QueuedSource(std::vector<cardwatch::ReaderState> initial, const std::vector<cardwatch::Event>& events)
      : initial_(std::move(initial)) {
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

}  // namespace mizo::cmd::testing_source
