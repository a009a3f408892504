/*
 * Splits a multipart/form-data body into parts while it arrives, and parses the header values this
 * needs. FormDataBoundary takes the boundary from a Content-Type, which is what a MultipartParser
 * is built with. Feed appends to buf_ and runs Step until a state can do no more with the bytes
 * held: Preamble finds the first boundary line, Head collects header lines in head_, BeginPart
 * announces the part, Body passes its content on, and BoundaryLine decides between another Head
 * and the Epilogue. Finish judges by the state reached whether the body was complete.
 */
#include "internal/localaudit/multipart.h"

#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace mizo::localaudit {
namespace {

// Longest boundary line (padding blanks included) that is looked at whole.
constexpr std::size_t MaxBoundaryLine = 1024;

// Built on first use and never destroyed, so the reference stays valid even while the program
// shuts down.
const base::Error& ErrTooLarge() {
  static const base::Error& err = *new base::Error(base::New("multipart: message too large"));
  return err;
}

bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

// The cast matters where char is signed: bytes from 0x80 up would be negative and are to be
// refused like control characters.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  return s;
}

// Takes the longest run of token characters off the front of v. An empty result means none was
// there, and v is then unchanged.
std::string_view ConsumeToken(std::string_view& v) {
  std::size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  std::string_view tok = v.substr(0, n);
  v.remove_prefix(n);
  return tok;
}

// A token or a quoted string; nullopt (v unchanged) when neither is there.
std::optional<std::string> ConsumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    std::string_view tok = ConsumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  // v is moved only once the closing quote is found, so a failure on the way leaves it as it was.
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // The backslash is dropped only before a special character: a\"b gives a"b, while C:\dev keeps
    // its backslash because d is not special.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view SkipBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

// Works in two passes: the type before the first ";" is checked as a token or token/token, then
// the parameters are taken one by one from the rest. A bare token is accepted because dispositions
// such as form-data have no slash.
std::optional<MediaType> ParseMediaType(std::string_view value) {
  const std::size_t semi = value.find(';');
  const std::string_view base_part = value.substr(0, semi);
  MediaType mt;
  mt.Type = Lower(base::TrimSpace(base_part));
  {
    std::string_view t = mt.Type;
    if (ConsumeToken(t).empty()) return std::nullopt;
    if (!t.empty()) {
      if (t.front() != '/') return std::nullopt;
      t.remove_prefix(1);
      // Both halves must be tokens and nothing may follow: "text/" fails on the empty second half,
      // "a/b/c" on the "/c" left over.
      if (ConsumeToken(t).empty() || !t.empty()) return std::nullopt;
    }
  }
  // The untrimmed length is used, so v starts exactly at the ";", or is empty when there is none.
  std::string_view v = value.substr(base_part.size());
  while (true) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    // ";" name "=" value
    std::string_view rest = v;
    if (rest.front() != ';') return std::nullopt;
    rest = TrimLeftSpace(rest.substr(1));
    const std::string name = Lower(ConsumeToken(rest));
    if (name.empty()) {
      if (TrimLeftSpace(v.substr(1)).empty()) break;  // trailing semicolons
      return std::nullopt;
    }
    rest = TrimLeftSpace(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = TrimLeftSpace(rest.substr(1));
    std::optional<std::string> val = ConsumeValue(rest);
    if (!val) return std::nullopt;
    if (!mt.Params.emplace(name, std::move(*val)).second) return std::nullopt;  // duplicate
    v = rest;
  }
  return mt;
}

base::Result<std::optional<std::string>> FormDataBoundary(std::string_view content_type) {
  std::optional<MediaType> mt = ParseMediaType(content_type);
  // A header that does not parse is treated like another media type, not as an error; only a
  // well-formed form-data type can fail below.
  if (!mt || mt->Type != "multipart/form-data") return std::optional<std::string>();
  auto b = mt->Params.find("boundary");
  if (b == mt->Params.end()) return base::Fail(base::New("no multipart boundary param in Content-Type"));
  // The upper bound also keeps a boundary line far below MaxBoundaryLine: dashes, 70 bytes,
  // closing dashes and line break come to 76. The parser's constructor does not check the length
  // itself.
  if (b->second.empty() || b->second.size() > 70) return base::Fail(base::New("multipart: invalid boundary"));
  return std::optional<std::string>(b->second);
}

std::string UploadBaseName(std::string_view file_name) {
  std::string name(file_name);
  // With one kind of separator left, BaseName handles mixed paths too: C:\Users\ana/x.commands
  // gives x.commands.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return base::BaseName(name);
}

MultipartParser::MultipartParser(std::string boundary, FormPartHandler& handler, MultipartLimits limits)
    : dash_boundary_("--" + std::move(boundary)), handler_(handler), limits_(limits) {}

// Remembers the error for later Feed and Finish calls and releases the buffer's memory, since
// nothing will be parsed after it.
base::Result<void> MultipartParser::Failed(base::Error err) {
  err_ = err;
  buf_.clear();
  buf_.shrink_to_fit();
  return base::Fail(std::move(err));
}

// One piece may hold several parts or only a fragment of a line. A step that leaves progressed
// false needs more bytes, so the loop ends and the remainder waits in buf_.
base::Result<void> MultipartParser::Feed(std::string_view data) {
  if (err_) return base::Fail(err_);
  if (state_ == State::Epilogue) return base::Ok();
  buf_.append(data);
  for (bool progressed = true; progressed && state_ != State::Epilogue;) {
    progressed = false;
    if (auto r = Step(&progressed); !r) return Failed(r.error());
  }
  // What followed the closing boundary in the same piece is epilogue and is dropped.
  if (state_ == State::Epilogue) buf_.clear();
  return base::Ok();
}

base::Result<void> MultipartParser::Finish() {
  if (err_) return base::Fail(err_);
  switch (state_) {
    case State::Epilogue:
      return base::Ok();
    case State::BoundaryLine:
      // The closing boundary may end the body without its line break.
      if (IsFinalLine(buf_)) {
        state_ = State::Epilogue;
        buf_.clear();
        return base::Ok();
      }
      return Failed(base::New("multipart: NextPart: EOF"));
    case State::Preamble:
      return Failed(base::New("multipart: NextPart: EOF"));
    case State::Head:
    case State::Body:
      break;
  }
  return Failed(base::New("unexpected EOF"));
}

base::Result<void> MultipartParser::Step(bool* progressed) {
  switch (state_) {
    case State::Preamble: return Preamble(progressed);
    case State::BoundaryLine: return BoundaryLine(progressed);
    case State::Head: return Head(progressed);
    case State::Body: return Body(progressed);
    case State::Epilogue: return base::Ok();
  }
  return base::Ok();
}

// The result is a view into line, valid only as long as the buffer behind it is unchanged. For
// "--XyZ \t\r\n" it is "\r\n".
std::optional<std::string_view> MultipartParser::DelimiterLineBreak(std::string_view line) const {
  if (!line.starts_with(dash_boundary_)) return std::nullopt;
  const std::string_view rest = SkipBlanks(line.substr(dash_boundary_.size()));
  if (rest != "\r\n" && rest != "\n") return std::nullopt;
  return rest;
}

bool MultipartParser::IsFinalLine(std::string_view line) const {
  if (!line.starts_with(dash_boundary_)) return false;
  line.remove_prefix(dash_boundary_.size());
  if (!line.starts_with("--")) return false;
  const std::string_view rest = SkipBlanks(line.substr(2));
  // The empty case serves Finish; the lines taken from buf_ by the other callers end in a line
  // feed.
  return rest.empty() || rest == nl_;
}

base::Result<void> MultipartParser::Preamble(bool* progressed) {
  std::size_t lf = buf_.find('\n');
  // Without a line feed yet, the bytes held so far count as the line's length, so the limit
  // applies before the line is complete.
  if (!skipping_line_ && (lf == std::string::npos ? buf_.size() : lf + 1) > MaxBoundaryLine) {
    // A line this long is no boundary line: skip it without keeping it.
    skipping_line_ = true;
  }
  if (skipping_line_) {
    if (lf == std::string::npos) {
      // The flag outlives this clearing, so the line's remainder in a later piece is not mistaken
      // for the start of a new line, even if it reads like a boundary.
      buf_.clear();
      return base::Ok();
    }
    skipping_line_ = false;
    buf_.erase(0, lf + 1);
    *progressed = true;
    return base::Ok();
  }
  if (lf == std::string::npos) return base::Ok();
  const std::string_view line(buf_.data(), lf + 1);
  if (auto nl = DelimiterLineBreak(line)) {
    // The first boundary line sets the body's line break.
    nl_ = *nl;
    state_ = State::Head;
  } else if (IsFinalLine(line)) {
    state_ = State::Epilogue;  // a form without parts
  }
  // line and nl point into buf_, so the erase has to come after their last use; nl_ holds its own
  // copy.
  buf_.erase(0, lf + 1);
  *progressed = true;
  return base::Ok();
}

// Body leaves buf_ starting at the "--" of the boundary. Unlike in the preamble, a line that does
// not fit is an error here, because Body has already ended the part.
base::Result<void> MultipartParser::BoundaryLine(bool* progressed) {
  const std::size_t lf = buf_.find('\n');
  if ((lf == std::string::npos ? buf_.size() : lf + 1) > MaxBoundaryLine) {
    return base::Fail(base::Errorf("multipart: expecting a new Part; got a line of more than {} bytes",
                                   MaxBoundaryLine));
  }
  if (lf == std::string::npos) return base::Ok();
  const std::string_view line(buf_.data(), lf + 1);
  if (IsFinalLine(line)) {
    state_ = State::Epilogue;
  } else if (DelimiterLineBreak(line) == nl_) {
    state_ = State::Head;
  } else {
    return base::Fail(base::Errorf("multipart: expecting a new Part; got line {}", base::Quote(line)));
  }
  buf_.erase(0, lf + 1);
  *progressed = true;
  return base::Ok();
}

// Moves each complete line from buf_ to head_, with its line break reduced to "\n". A line not yet
// complete stays in buf_.
base::Result<void> MultipartParser::Head(bool* progressed) {
  // Header lines end in "\n" (or "\r\n"); the head ends with an empty line.
  while (true) {
    const std::size_t lf = buf_.find('\n');
    if (lf == std::string::npos) {
      // Refused as soon as the line begun would not fit (a lone "\r" may
      // yet be the head's closing empty line).
      std::string_view begun = buf_;
      if (begun.ends_with('\r')) begun.remove_suffix(1);
      if (!begun.empty() && head_.size() + begun.size() + 1 > limits_.MaxHeadBytes) return base::Fail(ErrTooLarge());
      // No progress is reported: the loop has already taken every complete line, and only more
      // bytes can help.
      return base::Ok();
    }
    std::string_view line(buf_.data(), lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      buf_.erase(0, lf + 1);
      *progressed = true;
      return BeginPart();
    }
    // The 1 is for the "\n" stored with each line, so the limit covers exactly what head_ will
    // hold.
    if (head_.size() + line.size() + 1 > limits_.MaxHeadBytes) return base::Fail(ErrTooLarge());
    head_.append(line);
    head_.push_back('\n');
    buf_.erase(0, lf + 1);
  }
}

base::Result<void> MultipartParser::BeginPart() {
  // Counted before anything is parsed, so with a limit of 4 the fifth part fails without a Begin
  // call.
  if (++parts_ > limits_.MaxParts) return base::Fail(ErrTooLarge());
  // Header lines, with folded continuation lines joined to the one before.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view head = head_;
  // Each line in head_ is non-empty and ends in "\n", as Head stores them; front() and the lf + 1
  // below rely on that.
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    const std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (IsBlank(line.front())) {
      if (fields.empty()) {
        return base::Fail(base::Errorf("malformed MIME header initial line: {}", base::Quote(line)));
      }
      fields.back().second += " ";
      fields.back().second += TrimBlanks(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    std::string_view key = line.substr(0, colon);
    std::string_view k = key;
    // The name must consist of token characters up to the colon, so a blank before the colon is
    // refused too.
    if (colon == std::string_view::npos || key.empty() || ConsumeToken(k).size() != key.size()) {
      return base::Fail(base::Errorf("malformed MIME header line: {}", base::Quote(line)));
    }
    fields.emplace_back(Lower(key), std::string(TrimBlanks(line.substr(colon + 1))));
  }
  head_.clear();

  FormPart part;
  bool have_disposition = false;
  bool have_type = false;
  for (const auto& [key, value] : fields) {
    // The first header of a name counts and repeats are ignored. A disposition that does not
    // parse, or is not form-data, leaves both names empty, and the part is still delivered.
    if (key == "content-disposition" && !have_disposition) {
      have_disposition = true;
      std::optional<MediaType> d = ParseMediaType(value);
      if (d && d->Type == "form-data") {
        if (auto n = d->Params.find("name"); n != d->Params.end()) part.FormName = n->second;
        if (auto f = d->Params.find("filename"); f != d->Params.end()) part.FileName = f->second;
      }
    } else if (key == "content-type" && !have_type) {
      have_type = true;
      part.ContentType = value;
    }
  }
  state_ = State::Body;
  return handler_.Begin(part);
}

base::Result<void> MultipartParser::Body(bool* progressed) {
  // The part ends at a line break followed by "--" and the boundary, when
  // what follows that is a blank, a line break or "--"; anything else is
  // content.
  const std::string delim = nl_ + dash_boundary_;
  // Matches starting before this position were found to be content.
  std::size_t from = 0;
  while (true) {
    const std::size_t at = buf_.find(delim, from);
    if (at == std::string::npos) {
      // A delimiter may begin in the last bytes: keep them for the next feed.
      const std::size_t keep = std::min(buf_.size(), delim.size() - 1);
      const std::size_t emit = std::max(buf_.size() - keep, from);
      // Skipping an empty piece keeps the handler's promise that Data is never empty.
      if (emit > 0) MIZO_TRY_VOID(handler_.Data(std::string_view(buf_).substr(0, emit)));
      buf_.erase(0, emit);
      return base::Ok();
    }
    const std::size_t after = at + delim.size();
    enum { Yes, No, Undecided } ends = No;
    // The bytes that decide have not arrived: the delimiter, or the delimiter and one "-", ends
    // the buffer.
    if (after == buf_.size()) {
      ends = Undecided;
    } else if (const char c = buf_[after]; c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ends = Yes;
    } else if (c == '-') {
      // One dash settles nothing: "--XyZ--" closes the form, while "--XyZ-x" is content.
      ends = after + 1 == buf_.size() ? Undecided : buf_[after + 1] == '-' ? Yes : No;
    }
    if (ends == No) {
      from = at + 1;
      continue;
    }
    // What precedes the match is content whichever way the decision falls, so it need not wait.
    if (at > 0) MIZO_TRY_VOID(handler_.Data(std::string_view(buf_).substr(0, at)));
    if (ends == Undecided) {
      // buf_ now begins with the delimiter, so the next feed finds it again at 0 and decides with
      // more bytes.
      buf_.erase(0, at);
      return base::Ok();
    }
    MIZO_TRY_VOID(handler_.End());
    // Content and line break go, and the "--" stays because BoundaryLine checks the line from its
    // start.
    buf_.erase(0, at + nl_.size());  // the boundary line starts at "--"
    state_ = State::BoundaryLine;
    *progressed = true;
    return base::Ok();
  }
}

}  // namespace mizo::localaudit
