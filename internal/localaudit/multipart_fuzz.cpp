// libFuzzer target for the multipart/form-data parser (built and run by
// scripts/fuzz). Besides memory safety it checks the properties the upload
// endpoint relies on:
// - the parts, their content and the outcome do not depend on how the body
//   is cut into pieces;
// - what the parser holds between pieces stays bounded, whatever the body;
// - no part's content is made up: all of it together is never more than
//   the body.
// The first byte of the input chooses the piece sizes; the rest is the body
// (boundary "XyZ"). Header parsing helpers get the body's first line too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/localaudit/multipart.h"

namespace la = mizo::localaudit;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "multipart_fuzz: property violated: %s\n", what);
    std::abort();
  }
}

// The events as one text: each part's head, then its content.
class Trace : public la::FormPartHandler {
 public:
  mizo::base::Result<void> Begin(const la::FormPart& p) override {
    Check(!open_, "a part begins only after the previous one ended");
    open_ = true;
    text += "\x01" + p.FormName + "\x02" + p.FileName + "\x02" + p.ContentType + "\x03";
    return mizo::base::Ok();
  }
  mizo::base::Result<void> Data(std::string_view piece) override {
    Check(open_, "content only inside a part");
    Check(!piece.empty(), "no empty pieces");
    text += piece;
    content += piece.size();
    return mizo::base::Ok();
  }
  mizo::base::Result<void> End() override {
    Check(open_, "a part ends only after it began");
    open_ = false;
    text += "\x04";
    return mizo::base::Ok();
  }
  std::string text;
  std::size_t content = 0;

 private:
  bool open_ = false;
};

constexpr la::MultipartLimits Limits{.MaxParts = 50, .MaxHeadBytes = 512};

// Feeds body in pieces (sizes cycling from seed; 0 means whole) and returns
// the trace followed by the outcome.
std::string Run(std::string_view body, unsigned seed) {
  Trace trace;
  la::MultipartParser p("XyZ", trace, Limits);
  std::string outcome = "ok";
  for (std::size_t i = 0, k = 0; i < body.size(); ++k) {
    const std::size_t n = seed == 0 ? body.size() : std::min<std::size_t>(1 + (seed * (k + 1)) % 23, body.size() - i);
    auto r = p.Feed(body.substr(i, n));
    if (!r) {
      outcome = r.error().Message();
      break;
    }
    Check(p.Buffered() <= Limits.MaxHeadBytes + 1024, "bounded buffering");
    i += n;
  }
  if (outcome == "ok") {
    if (auto r = p.Finish(); !r) outcome = r.error().Message();
  }
  Check(trace.content <= body.size(), "content comes from the body");
  return trace.text + "\x05" + outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string_view first_line = body.substr(0, body.find('\n'));
  (void)la::ParseMediaType(first_line);
  (void)la::FormDataBoundary(first_line);
  (void)la::UploadBaseName(first_line);

  const std::string whole = Run(body, 0);
  Check(Run(body, seed | 1) == whole, "pieces give what the whole body gives");
  return 0;
}
