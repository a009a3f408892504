/*
 * Runs a table of requests against the API with the test invoice page switched on and then off,
 * comparing status, body and headers with the embedded web files. The API is rebuilt for each
 * setting, and each case runs only under the setting it names.
 */
#include <gtest/gtest.h>

#include "internal/api/api_fixture_test.h"
#include "internal/web/web.h"

namespace mizo::api {
namespace {

// Both paths of the test invoice page follow the switch; the page's script
// and the console are served whatever it says.
TEST_F(API, TestInvoicePageFollowsTheSwitch) {
  // Expected bodies come from the same lookup the handlers use, so editing a page doesn't break
  // the test.
  const std::string page(*web::Lookup("test-invoice.html"));
  const std::string script(*web::Lookup("test-invoice.js"));
  struct Case {
    bool enabled;
    const char* method;
    const char* target;
    int status;
    std::string body;
    const char* content_type;
    const char* cache_control;
  };
  const Case cases[] = {
      {true, "GET", "/test-invoice.html", 200, page, "text/html; charset=utf-8", "no-store"},
      {true, "GET", "/test-invoice", 200, page, "text/html; charset=utf-8", "no-store"},
      {true, "HEAD", "/test-invoice", 200, "", "text/html; charset=utf-8", "no-store"},
      {true, "GET", "/test-invoice.js", 200, script, "text/javascript; charset=utf-8", ""},
      {false, "GET", "/test-invoice.html", 404, "{\"error\":\"test invoice UI disabled\"}\n", "application/json", ""},
      {false, "GET", "/test-invoice", 404, "{\"error\":\"test invoice UI disabled\"}\n", "application/json", ""},
      {false, "GET", "/test-invoice.js", 200, script, "text/javascript; charset=utf-8", ""},
      {false, "GET", "/", 200, std::string(*web::Lookup("index.html")), "text/html; charset=utf-8", ""},
      // POST is no route of the page: the catch-all's 404.
      {true, "POST", "/test-invoice.html", 404, "{\"error\":\"not found\"}\n", "application/json", ""},
  };
  for (bool enabled : {true, false}) {
    settings_.EnableTestInvoiceUI = enabled;
    // The changed setting is applied by rebuilding the API before any request of this round is
    // made.
    Rebuild();
    for (const Case& c : cases) {
      if (c.enabled != enabled) continue;
      SCOPED_TRACE(std::string(c.method) + " " + c.target + (enabled ? " (on)" : " (off)"));
      auto w = Call(c.method, c.target);
      EXPECT_EQ(w->code, c.status);
      // For HEAD the expected body is empty while the headers match those of GET.
      EXPECT_EQ(w->body, c.body);
      EXPECT_EQ(w->sent_header.Get("Content-Type"), c.content_type);
      // An absent header reads as an empty string, which is what the cases without "no-store"
      // expect.
      EXPECT_EQ(w->sent_header.Get("Cache-Control"), c.cache_control);
      // Checked outside the table because the policy must be present on error answers as well as
      // on pages.
      EXPECT_EQ(w->sent_header.Get("Content-Security-Policy"), kContentSecurityPolicy);
    }
  }
}

}  // namespace
}  // namespace mizo::api
