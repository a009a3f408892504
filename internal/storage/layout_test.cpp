/*
 * Checks the five per-card paths against a table of roots and UIDs, building a fresh Layout for
 * each row. The expected strings are spelled out in full, so a change to a folder name or to the
 * path cleaning shows up here.
 */
#include "internal/storage/layout.h"

#include <gtest/gtest.h>

namespace mizo::storage {
namespace {

TEST(Layout, PerCardPaths) {
  struct Case {
    // The empty uid pins that no trailing slash is left, and "/srv//mizo/./" that the root is
    // cleaned too.
    std::string root;
    std::string uid;
    std::string audits, quarantine, state, intent, commands;
  } cases[] = {
      {"/data", "ABCD", "/data/audits/ABCD", "/data/quarantine/ABCD", "/data/state/ABCD",
       "/data/intents/ABCD.json", "/data/commands/ABCD"},
      {"/data", "", "/data/audits", "/data/quarantine", "/data/state", "/data/intents/.json",
       "/data/commands"},
      {"/srv//mizo/./", "AB", "/srv/mizo/audits/AB", "/srv/mizo/quarantine/AB", "/srv/mizo/state/AB",
       "/srv/mizo/intents/AB.json", "/srv/mizo/commands/AB"},
      {"var", "X", "var/audits/X", "var/quarantine/X", "var/state/X", "var/intents/X.json",
       "var/commands/X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("root=" + c.root + " uid=" + c.uid);
    Layout l{c.root};
    EXPECT_EQ(l.Audits(c.uid), c.audits);
    EXPECT_EQ(l.Quarantine(c.uid), c.quarantine);
    EXPECT_EQ(l.State(c.uid), c.state);
    EXPECT_EQ(l.Intent(c.uid), c.intent);
    EXPECT_EQ(l.Commands(c.uid), c.commands);
  }
}

}  // namespace
}  // namespace mizo::storage
