// Golden-file comparison for the inspection tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace mizo::inspection::testutil {

// Compares got with testdata/NAME; MIZO_UPDATE_GOLDEN=1 rewrites the file.
inline void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(MIZO_INSPECTION_TESTDATA) + "/" + name;
  if (const char* update = std::getenv("MIZO_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "golden file " << path;
}

}  // namespace mizo::inspection::testutil
