// A streaming reader of multipart/form-data request bodies.
//
// The body is pushed in as it arrives (Feed, then Finish) and each part is
// handed to a FormPartHandler as its head, then its content in pieces, then
// its end; the parser itself keeps only what it needs to find the next
// boundary, so its memory stays bounded whatever the body holds. What to
// keep of a part, and how much, is the handler's decision.
//
// Framing follows RFC 2046 as browsers and curl send it, with the leniency
// of common servers: text before the first boundary and after the last is
// ignored, padding blanks after a boundary are allowed, and a body whose
// first boundary line ends in a bare line feed uses bare line feeds
// throughout. Part heads are bounded (MultipartLimits), and so is the number
// of parts. Content-Transfer-Encoding is not applied and RFC 2231 extended
// parameters (filename*=) are not decoded: browsers send neither.
//
// A parser is used by one thread; after an error every call returns it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace mizo::localaudit {

// A media type or disposition with its parameters (names lower-cased), as
// Content-Type and Content-Disposition carry them: "form-data; name=x".
struct MediaType {
  std::string Type;  // lower-cased
  std::map<std::string, std::string> Params;
};

// Parses such a value; nullopt when it is malformed (no type, a broken or
// duplicate parameter). A quoted value keeps a backslash that escapes no
// special character, as old browsers send Windows paths unescaped.
std::optional<MediaType> ParseMediaType(std::string_view value);

// The boundary of a multipart/form-data Content-Type; nullopt when the
// request is not multipart/form-data (absent or malformed header included),
// an error when the boundary is missing or not 1 to 70 bytes.
base::Result<std::optional<std::string>> FormDataBoundary(std::string_view content_type);

// What a part's head declares.
struct FormPart {
  std::string FormName;     // name of a "form-data" Content-Disposition; "" otherwise
  std::string FileName;     // its filename parameter as sent; "" when absent
  std::string ContentType;  // the part's Content-Type header, if any
  // A part with a non-empty file name is a file; others are plain values.
  bool IsFile() const { return !FileName.empty(); }
};

// The last element of an uploaded file's name, whether the client separated
// folders with "/" or "\" ("..\..\AB12CD34.commands" gives
// "AB12CD34.commands"); trailing separators are ignored.
std::string UploadBaseName(std::string_view file_name);

// Receives the parts in body order. An error from any call ends the parse
// and is what Feed or Finish returns.
class FormPartHandler {
 public:
  virtual ~FormPartHandler() = default;
  virtual base::Result<void> Begin(const FormPart& part) = 0;
  // The next piece of the part's content; never empty.
  virtual base::Result<void> Data(std::string_view piece) = 0;
  virtual base::Result<void> End() = 0;
};

struct MultipartLimits {
  std::size_t MaxParts = 1000;
  std::size_t MaxHeadBytes = 16 * 1024;  // one part's header lines together
};

class MultipartParser {
 public:
  // handler must outlive the parser.
  MultipartParser(std::string boundary, FormPartHandler& handler, MultipartLimits limits = {});
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // The next bytes of the body.
  base::Result<void> Feed(std::string_view data);
  // The body has ended: an error unless the closing boundary was seen (it
  // may lack its final line break).
  base::Result<void> Finish();

  // Bytes held between calls; never more than the head limit plus 1 KiB,
  // whatever was fed. For tests of that bound.
  std::size_t Buffered() const { return buf_.size() + head_.size(); }

 private:
  enum class State { Preamble, BoundaryLine, Head, Body, Epilogue };

  base::Result<void> Step(bool* progressed);
  base::Result<void> Preamble(bool* progressed);
  base::Result<void> BoundaryLine(bool* progressed);
  base::Result<void> Head(bool* progressed);
  base::Result<void> Body(bool* progressed);
  base::Result<void> BeginPart();
  // For a boundary line "--B", blanks and a line break (line includes its
  // line break): that line break.
  std::optional<std::string_view> DelimiterLineBreak(std::string_view line) const;
  // Whether line is the closing "--B--", blanks and the body's line break
  // or nothing.
  bool IsFinalLine(std::string_view line) const;
  base::Result<void> Failed(base::Error err);

  const std::string dash_boundary_;  // "--" + boundary
  FormPartHandler& handler_;
  const MultipartLimits limits_;
  State state_ = State::Preamble;
  std::string nl_ = "\r\n";  // line break of this body, set by its first boundary line
  std::string buf_;          // bytes not yet consumed
  bool skipping_line_ = false;  // in the preamble: inside a line too long to matter
  std::string head_;            // the current part's header lines
  std::size_t parts_ = 0;
  base::Error err_;
};

}  // namespace mizo::localaudit
