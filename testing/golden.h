// Golden-file comparison: a test's output against a file kept in the tree.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace mizo::testing {

// Compares got with dir/name. With MIZO_UPDATE_GOLDEN=1 in the environment
// the file is rewritten with got first (review the diff before committing).
inline void ExpectGolden(std::string_view dir, std::string_view name, const std::string& got) {
  const std::string path = std::string(dir) + "/" + std::string(name);
  if (const char* update = std::getenv("MIZO_UPDATE_GOLDEN"); update != nullptr && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "golden file " << path;
}

}  // namespace mizo::testing
