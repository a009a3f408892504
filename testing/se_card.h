// The simulated card (card::DevTransport) behind a scripted reader, with card
// sessions opened as the card runtime opens them: the secure element
// selected, its profile known and the card's identity resolved. Commands
// beyond the reader's script reach the simulated card, so a test scripts only
// the exchange whose outcome it needs (a refusal, a lost answer).
//
// Header only; the test program links mizo_secureelement and
// mizo_testing_card. Not thread-safe: one test thread sets it up.
#pragma once

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/card/dev_transport.h"
#include "internal/card/session.h"
#include "internal/secureelement/capabilities.h"
#include "internal/secureelement/service.h"
#include "testing/scripted_transport.h"

namespace mizo::testing {

class SimulatedCard {
 public:
  static constexpr std::string_view UID = "TEST0001";

  // Opens card session 1; a failure is a test failure.
  SimulatedCard() {
    auto dev = card::NewDevTransport();
    if (!dev || !(*dev)->Connect(base::Background())) {
      ADD_FAILURE() << "simulated card";
      return;
    }
    dev_ = *dev;
    Open(1);
  }

  // A new card session with number id on a new reader, as after the card was
  // taken out and inserted again; the previous reader's script is dropped.
  void Open(std::uint64_t id) {
    reader = std::make_shared<ScriptedTransport>();
    reader->SetBacking(dev_);
    auto s = card::NewSession(base::Background(), id, reader);
    ASSERT_TRUE(s) << s.error().Message();
    session = *s;
    const secureelement::Service se;
    auto p = se.SelectAndVersion(base::Background(), *session);
    ASSERT_TRUE(p) << p.error().Message();
    profile = *p;
    auto identity = se.ResolveIdentity(base::Background(), *session, profile);
    ASSERT_TRUE(identity) << identity.error().Message();
  }

  // Commands the current reader received so far.
  std::size_t Sent() const { return reader->Sent().size(); }

  std::shared_ptr<ScriptedTransport> reader;
  std::shared_ptr<card::Session> session;
  secureelement::CapabilityProfile profile;

 private:
  std::shared_ptr<card::DevTransport> dev_;
};

}  // namespace mizo::testing
