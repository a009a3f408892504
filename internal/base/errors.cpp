/*
 * Builds error records and searches the tree of causes under them. An Error forwards Message and
 * Unwrap to its record and answers for nil itself, so callers need no null check. Is and Errno
 * walk the causes depth first through Unwrap, and IsNotExist and IsExist only compare the number
 * that Errno finds.
 */
#include "internal/base/errors.h"

#include <cstring>

namespace mizo::base {

std::vector<Error> ErrorRecord::Unwrap() const { return {}; }

std::string Error::Message() const { return rec_ ? rec_->Message() : std::string("<nil>"); }

std::vector<Error> Error::Unwrap() const { return rec_ ? rec_->Unwrap() : std::vector<Error>{}; }

Error New(std::string text) { return Make<TextError>(std::move(text)); }

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const Error& e : errs) {
    if (!e) continue;
    // Tests kept rather than text, so an error with an empty message still gets its own line.
    if (!kept.empty()) text += '\n';
    text += e.Message();
    kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Make<TextError>(std::move(text), std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  // Two nils match; a nil never matches a real error.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const Error& c : err.Unwrap()) {
    if (Is(c, target)) return true;
  }
  return false;
}

namespace {
std::string ErrnoText(int err_no) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* s = strerror_r(err_no, buf, sizeof buf);
  std::string text(s);
  // Go's texts are lower case ("no such file or directory").
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    // "No such file" becomes "no such file"; a text that starts with two capitals stays as it is.
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}
}  // namespace

std::string PathError::Message() const { return op + " " + path + ": " + ErrnoText(err_no); }

std::string SyscallError::Message() const { return op + ": " + ErrnoText(err_no); }

Error PathErr(std::string op, std::string path, int err_no) {
  return Make<PathError>(std::move(op), std::move(path), err_no);
}

Error SyscallErr(std::string op, int err_no) { return Make<SyscallError>(std::move(op), err_no); }

int Errno(const Error& err) {
  if (!err) return 0;
  if (auto* p = dynamic_cast<const PathError*>(err.Record())) return p->err_no;
  if (auto* s = dynamic_cast<const SyscallError*>(err.Record())) return s->err_no;
  for (const Error& c : err.Unwrap()) {
    // A cause without a number gives 0, so the search moves on to the next one.
    if (int n = Errno(c)) return n;
  }
  return 0;
}

bool IsNotExist(const Error& err) { return Errno(err) == ENOENT; }

bool IsExist(const Error& err) {
  int n = Errno(err);
  return n == EEXIST || n == ENOTEMPTY;
}

}  // namespace mizo::base
