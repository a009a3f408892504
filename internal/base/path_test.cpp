/*
 * Pins down path handling as plain text work, table by table: inputs are literals and no file has
 * to exist. Cleaning comes first because the joining and directory cases expect cleaned results
 * too.
 */
#include "internal/base/path.h"

#include <gtest/gtest.h>

namespace mizo::base {
namespace {

TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"//data//intents/./x.json", "/data/intents/x.json"},
      {"/data/audits/", "/data/audits"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"/a/..", "/"},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"../a", "../a"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"../a/..", ".."},
      {"./.././a", "../a"},
      {"/data/state/../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
}

// Empty elements add no slash, and the joined text is cleaned as a whole, so doubled slashes
// collapse.
TEST(Path, Join) {
  EXPECT_EQ(JoinPath({"/data", "audits", ""}), "/data/audits");
  EXPECT_EQ(JoinPath({"", "", "x"}), "x");
  // Stays empty, unlike CleanPath(""), which gives ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/data/", "/intents", "AB.json"}), "/data/intents/AB.json");
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
  // The second ".." has nothing left to remove at the root and is dropped.
  EXPECT_EQ(JoinPath({"/data", "..", "..", "x"}), "/x");
}

TEST(Path, Dir) {
  EXPECT_EQ(DirPath("file"), ".");
  EXPECT_EQ(DirPath("/file"), "/");
  EXPECT_EQ(DirPath("/a/b/c.json"), "/a/b");
  // The trailing slash ends the directory part, so "b" stays in it, although BaseName("a/b/") is
  // also "b".
  EXPECT_EQ(DirPath("a//b/"), "a/b");
  EXPECT_EQ(DirPath(""), ".");
}

TEST(Path, Base) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/b/c.zip", "c.zip"}, {"c.zip", "c.zip"}, {"a/b/", "b"}, {"a//", "a"},
      {"/", "/"},              {"///", "/"},       {"", "."},     {"/x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << "in: " << in;
}

}  // namespace
}  // namespace mizo::base
