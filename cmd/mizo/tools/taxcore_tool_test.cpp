#include "cmd/mizo/tools/taxcore_tool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/remote/engine.h"
#include "testing/tempdir.h"

namespace mizo::cmd {
namespace {

TEST(TaxCoreTool, DisplayNamesCompareTheWholeType) {
  struct Case {
    std::int64_t type;
    std::string_view tool;    // the supervised tools' name
    std::string_view worker;  // the diagnostic log's name
  } cases[] = {
      {0, "SetTaxRates [init]", "Poreske stope"},
      {1, "SetTimeServerURL [init]", "Server vremena"},
      {2, "SetVerificationURL [init]", "URL za proveru"},
      {4, "UNKNOWN/UNEXPECTED", "Komanda"},
      {5, "ForwardProofOfAudit [audit]", "Dokaz o iščitavanju"},
      {7, "SetTaxCoreConfiguration [init]", "TaxCore konfiguracija"},
      {8, "ForwardSecureElementDirective [directive]", "SE direktiva"},
      {256, "UNKNOWN/UNEXPECTED", "Komanda"},  // not SetTaxRates: no truncation
      {-1, "UNKNOWN/UNEXPECTED", "Komanda"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToolCommandName(c.type), c.tool) << c.type;
    EXPECT_EQ(remote::CommandName(c.type), c.worker) << c.type;
  }
}

// The opening's first card step names the tool in its stop; the process
// sees no PC/SC daemon and every location is a temporary folder.
TEST(TaxCoreTool, OpeningWithoutReaderStopsWithTheToolsName) {
  struct Case {
    const Opening* opening;
    std::string want;
  } cases[] = {
      {&InspectOpening, "^mizo: taxcore inspect: no PC/SC reader available\n$"},
      {&InitOpening, "^mizo: taxcore init: no PC/SC reader available\n$"},
      {&AuditOpening, "^mizo: taxcore audit: no PC/SC reader available\n$"},
      {&POAOpening, "^mizo: taxcore poa: no PC/SC reader available\n$"},
  };
  mizo::testing::TempDir dir("taxcore-tool");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opening->Name);
    EXPECT_EXIT(
        {
          for (const char* name : {"HOME", "TMPDIR", "MIZO_DATA_DIR"}) ::setenv(name, dir.path().c_str(), 1);
          ::setenv("MIZO_CONFIG", (dir / "config.json").c_str(), 1);
          ::setenv("PCSCLITE_CSOCK_NAME", (dir / "no-pcscd.comm").c_str(), 1);
          TaxCoreTool tool(*c.opening);
        },
        ::testing::ExitedWithCode(1), c.want);
  }
}

}  // namespace
}  // namespace mizo::cmd
