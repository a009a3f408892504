/*
 * Checks the multipart parser and its header helpers against literal inputs. Parse feeds a body in
 * pieces of a chosen size into a MultipartParser with a Recorder as its handler, then returns the
 * recorded parts together with the first error as an Outcome. Running the same body with different
 * piece sizes shows that cuts inside boundaries and line breaks do not change the result. Tests
 * that watch the parser between feeds, or need a failing handler, drive it directly.
 */
#include "internal/localaudit/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mizo::localaudit {
namespace {

struct Part {
  std::string name, file, type, data;
  friend bool operator==(const Part&, const Part&) = default;
};

// Used when a comparison fails: the content is shown by its size only, which keeps messages short
// for large parts.
std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << "{" << p.name << "|" << p.file << "|" << p.type << "|" << p.data.size() << " bytes}";
}

// Joins the pieces of each part and checks the order of calls as it goes: Begin and End alternate,
// and Data comes between them with at least one byte.
class Recorder : public FormPartHandler {
 public:
  base::Result<void> Begin(const FormPart& p) override {
    EXPECT_FALSE(open_);
    open_ = true;
    parts.push_back({p.FormName, p.FileName, p.ContentType, ""});
    return base::Ok();
  }
  base::Result<void> Data(std::string_view piece) override {
    EXPECT_TRUE(open_);
    EXPECT_FALSE(piece.empty());
    parts.back().data += piece;
    return base::Ok();
  }
  base::Result<void> End() override {
    EXPECT_TRUE(open_);
    open_ = false;
    return base::Ok();
  }
  std::vector<Part> parts;

 private:
  bool open_ = false;
};

// The parts are filled in on failure too, so tests can check what was delivered before an error.
struct Outcome {
  std::vector<Part> parts;
  std::string error;  // "" = success
};

// Parses body fed in pieces of at most step bytes (0: whole).
Outcome Parse(const std::string& body, size_t step = 0, MultipartLimits limits = {}, std::string boundary = "XyZ") {
  Recorder rec;
  MultipartParser p(boundary, rec, limits);
  Outcome out;
  for (size_t i = 0; i < body.size();) {
    // With step 0 the first piece is the whole body and ends the loop. An empty body is never fed
    // and goes straight to Finish.
    const size_t n = step == 0 ? body.size() : std::min(step, body.size() - i);
    if (auto r = p.Feed(std::string_view(body).substr(i, n)); !r) {
      out.error = r.error().Message();
      break;
    }
    i += n;
  }
  // Finish is called only after successful feeds, so the error kept is the first one.
  if (out.error.empty()) {
    if (auto r = p.Finish(); !r) out.error = r.error().Message();
  }
  out.parts = std::move(rec.parts);
  return out;
}

// The content of the first part is full of near-boundaries: a letter or a single dash after the
// boundary, too few dashes before it, and a bare line feed in front of it where this body uses
// "\r\n". None of them may end the part. The epilogue holds a boundary as well, which must be
// ignored.
const std::string CurlBody =
    "preamble line\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"commands\"; filename=\"..\\..\\AB12CD34.commands\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "[{\"commandId\":\"1\"}]\r\n--XyZa not a boundary\r\n--XyZ-x\r\n-XyZ\n--XyZ\r\n--XyZ\r\n"
    "content-disposition: FORM-DATA; name=note\r\n"
    "\r\n"
    "\r\n--XyZ--\r\n"
    "epilogue --XyZ\r\n";

TEST(Multipart, SameResultWhateverThePieces) {
  const std::vector<Part> want = {
      {"commands", "..\\..\\AB12CD34.commands", "application/octet-stream",
       "[{\"commandId\":\"1\"}]\r\n--XyZa not a boundary\r\n--XyZ-x\r\n-XyZ\n--XyZ"},
      {"note", "", "", ""},  // the line break before a boundary belongs to it
  };
  // With one byte per piece, each delimiter is cut at every position, so the undecided cases of
  // Body are reached; 0 is the uncut run.
  for (size_t step : {0, 1, 2, 3, 5, 7, 64}) {
    Outcome o = Parse(CurlBody, step);
    EXPECT_EQ(o.error, "") << "step " << step;
    EXPECT_EQ(o.parts, want) << "step " << step;
  }
}

// The parts wanted beside an error are those delivered before it. In the body cut in a part,
// "abcd" arrives and the last 6 bytes do not, since they could begin the 7-byte delimiter
// "\r\n--XyZ". A cut right after "--XyZ" leaves the part open, so the error is "unexpected EOF";
// one more "\r" settles the delimiter, and the error becomes the one for a missing boundary line.
TEST(Multipart, Framing) {
  const struct {
    const char* name;
    std::string body;
    std::vector<Part> want;
    std::string error;
  } cases[] = {
      {"bare line feeds", "--XyZ\nContent-Disposition: form-data; name=a\n\nx\n--XyZ--\n", {{"a", "", "", "x"}}, ""},
      {"padding after boundaries", "--XyZ \t\r\n\r\nx\r\n--XyZ  \r\n\r\ny\r\n--XyZ--  ", {{"", "", "", "x"}, {"", "", "", "y"}},
       ""},
      {"closing boundary without line break", "--XyZ\r\n\r\nx\r\n--XyZ--", {{"", "", "", "x"}}, ""},
      {"no parts", "--XyZ--\r\n", {}, ""},
      {"folded header", "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"f\"\r\n\r\n\r\n--XyZ--", {{"f", "", "", ""}},
       ""},
      {"no boundary at all", "just text\r\n", {}, "multipart: NextPart: EOF"},
      {"body cut in a part", "--XyZ\r\n\r\nabcdefghij", {{"", "", "", "abcd"}}, "unexpected EOF"},
      {"body cut in a head", "--XyZ\r\nContent-Type: x\r\n", {}, "unexpected EOF"},
      {"body cut after a boundary", "--XyZ\r\n\r\na\r\n--XyZ", {{"", "", "", "a"}}, "unexpected EOF"},
      {"next boundary line without its break", "--XyZ\r\n\r\na\r\n--XyZ\r", {{"", "", "", "a"}},
       "multipart: NextPart: EOF"},
      {"text after a boundary", "--XyZ\r\n\r\na\r\n--XyZ junk\r\n", {{"", "", "", "a"}},
       "multipart: expecting a new Part; got line \"--XyZ junk\\r\\n\""},
      {"header without colon", "--XyZ\r\nbroken\r\n\r\n", {}, "malformed MIME header line: \"broken\""},
      {"continuation first", "--XyZ\r\n folded\r\n\r\n", {}, "malformed MIME header initial line: \" folded\""},
      {"first boundary sets LF, CRLF later is content", "--XyZ\n\na\r\n--XyZ--\n", {{"", "", "", "a\r"}}, ""},
  };
  for (const auto& c : cases) {
    // Whole and byte by byte must agree, in the error text as well.
    for (size_t step : {0, 1}) {
      Outcome o = Parse(c.body, step);
      EXPECT_EQ(o.error, c.error) << c.name << ", step " << step;
      EXPECT_EQ(o.parts, c.want) << c.name << ", step " << step;
    }
  }
}

TEST(Multipart, Limits) {
  // The header line counts 208 bytes: 7 for "X-Pad: ", 200 of padding and 1 for the line break.
  // That is over a limit of 100 and within 300.
  const std::string big_head = "--XyZ\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\nx\r\n--XyZ--";
  EXPECT_EQ(Parse(big_head, 0, {.MaxParts = 10, .MaxHeadBytes = 100}).error, "multipart: message too large");
  EXPECT_EQ(Parse(big_head, 0, {.MaxParts = 10, .MaxHeadBytes = 300}).error, "");
  // A head that never ends is refused once over the bound, not buffered.
  EXPECT_EQ(Parse("--XyZ\r\nX-Pad: " + std::string(5000, 'p'), 7, {.MaxParts = 10, .MaxHeadBytes = 1000}).error,
            "multipart: message too large");

  // Each round adds a part with an empty head and the content "v", and the line after the loop
  // adds the fifth. A limit of 5 accepts them; a limit of 4 fails at the fifth, with four
  // recorded.
  std::string many = "--XyZ\r\n";
  for (int i = 0; i < 4; ++i) many += "\r\nv\r\n--XyZ\r\n";
  many += "\r\nv\r\n--XyZ--\r\n";
  EXPECT_EQ(Parse(many, 0, {.MaxParts = 5, .MaxHeadBytes = 100}).error, "");
  Outcome o = Parse(many, 0, {.MaxParts = 4, .MaxHeadBytes = 100});
  EXPECT_EQ(o.error, "multipart: message too large");
  EXPECT_EQ(o.parts.size(), 4u);
}

TEST(Multipart, HoldsLittleOfALargePart) {
  Recorder rec;
  MultipartParser p("XyZ", rec);
  ASSERT_TRUE(p.Feed("--XyZ\r\nContent-Disposition: form-data; name=commands; filename=a.commands\r\n\r\n"));
  // One chunk of 64 KiB is larger than the 17 KiB allowed below, so the check fails if content is
  // held back until the part ends.
  const std::string chunk(64 * 1024, '\r');  // many near-starts of a delimiter
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(p.Feed(chunk));
    ASSERT_LE(p.Buffered(), MultipartLimits{}.MaxHeadBytes + 1024);
  }
  // The carriage returns still held from the last chunk are content, and only the one before the
  // line feed belongs to the delimiter; the size check below covers both.
  ASSERT_TRUE(p.Feed("\r\n--XyZ--\r\n"));
  ASSERT_TRUE(p.Finish());
  ASSERT_EQ(rec.parts.size(), 1u);
  EXPECT_EQ(rec.parts[0].data.size(), 80u * 64 * 1024);
}

TEST(Multipart, LongPreambleLinesAreSkipped) {
  const std::string body = std::string(100000, 'p') + "\r\n--XyZ\r\n\r\nx\r\n--XyZ--\r\n";
  // Pieces of 999 bytes stay under the 1024-byte line limit at first and pass it with the second
  // piece, pieces of 4096 pass it at once, and the uncut body has the line's end in the buffer
  // already.
  for (size_t step : {0, 999, 4096}) {
    Outcome o = Parse(body, step);
    EXPECT_EQ(o.error, "") << step;
    EXPECT_EQ(o.parts, (std::vector<Part>{{"", "", "", "x"}})) << step;
  }
}

// The handler records a piece before it refuses. Of the 16 letters, 6 are held back as a possible
// delimiter, so the first piece has 10 bytes and is over the limit of 3.
TEST(Multipart, HandlerErrorEndsParse) {
  class Refuser : public Recorder {
   public:
    base::Result<void> Data(std::string_view piece) override {
      MIZO_TRY_VOID(Recorder::Data(piece));
      if (parts.back().data.size() > 3) return base::Fail(base::New("too much"));
      return base::Ok();
    }
  } rec;
  MultipartParser p("XyZ", rec);
  auto r = p.Feed("--XyZ\r\n\r\n");
  ASSERT_TRUE(r);
  r = p.Feed("abcdefghijklmnop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "too much");
  // The error is remembered, so even a proper closing boundary is not parsed any more.
  EXPECT_FALSE(p.Feed("\r\n--XyZ--"));  // stays failed
  EXPECT_FALSE(p.Finish());
}

// Covers both uses of a backslash in quoted values: kept in a Windows path, dropped before a quote
// or another backslash. The refused inputs include a repeated name, a missing value, an open quote
// and incomplete types.
TEST(Multipart, ParseMediaType) {
  const struct {
    std::string in;
    bool ok;
    std::string type;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", true, "multipart/form-data", {{"boundary", "XyZ"}}},
      {"Multipart/Form-Data;BOUNDARY=\"a b\";", true, "multipart/form-data", {{"boundary", "a b"}}},
      {"form-data; name=\"commands\"; filename=\"C:\\dev\\x.commands\"", true, "form-data",
       {{"name", "commands"}, {"filename", "C:\\dev\\x.commands"}}},
      {"form-data; filename=\"a\\\"b\\\\c\"", true, "form-data", {{"filename", "a\"b\\c"}}},
      {"form-data; name=a; name=b", false, "", {}},
      {"form-data; name=", false, "", {}},
      {"form-data; name=\"open", false, "", {}},
      {"form-data; =x", false, "", {}},
      {"text/", false, "", {}},
      {"a/b/c", false, "", {}},
      {"", false, "", {}},
  };
  for (const auto& c : cases) {
    auto mt = ParseMediaType(c.in);
    // An assertion rather than an expectation, because the lines below read the value.
    ASSERT_EQ(mt.has_value(), c.ok) << c.in;
    if (!mt) continue;
    EXPECT_EQ(mt->Type, c.type) << c.in;
    EXPECT_EQ(mt->Params, c.params) << c.in;
  }
}

// Three results are told apart: a boundary, nullopt for a request that is not form-data, and an
// error for form-data without a usable boundary. The 71-byte boundary is one over the limit. A
// repeated parameter makes the whole header malformed, which gives nullopt.
TEST(Multipart, FormDataBoundary) {
  const struct {
    std::string content_type;
    std::optional<std::string> boundary;
    std::string error;
  } cases[] = {
      {"multipart/form-data; boundary=----x", "----x", ""},
      {"", std::nullopt, ""},
      {"application/json", std::nullopt, ""},
      {"multipart/mixed; boundary=x", std::nullopt, ""},
      {"multipart/form-data; boundary=\"x\"; boundary=y", std::nullopt, ""},  // malformed: not multipart
      {"multipart/form-data", std::nullopt, "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", std::nullopt, "multipart: invalid boundary"},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt, "multipart: invalid boundary"},
  };
  for (const auto& c : cases) {
    auto r = FormDataBoundary(c.content_type);
    // A success counts as the empty error text, so one comparison covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.content_type;
    if (r) {
      EXPECT_EQ(*r, c.boundary) << c.content_type;
    }
  }
}

// A trailing separator does not empty the result, and a name made of a single backslash gives "/",
// not an empty string.
TEST(Multipart, UploadBaseName) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"..\\..\\AB12CD34.commands", "AB12CD34.commands"},
      {"../../AB12CD34.commands", "AB12CD34.commands"},
      {"C:\\Users\\ana/x.commands", "x.commands"},
      {"x.commands\\", "x.commands"},
      {"plain", "plain"},
      {"\\", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadBaseName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mizo::localaudit
