// Errors as values, with Go's semantics.
//
// An Error is a cheap, immutable, shareable handle to an error record. A
// default-constructed Error is "nil" (no error); test it with `if (err)`.
// A record's C++ type is its kind: callers find a kind anywhere in the chain
// of causes with As<Kind>(err), and a sentinel value by identity with
// Is(err, sentinel). Wrapf is Go's fmt.Errorf with %w: the message of each
// Error argument is inserted into the text and the Error stays reachable as
// a cause.
//
// Error handles are safe to copy and read from several threads.
#pragma once

#include <cerrno>
#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace mizo::base {

class Error;

// Base of every error record. Derive a kind from it and override Message;
// override Unwrap when the record wraps causes.
class ErrorRecord {
 public:
  virtual ~ErrorRecord() = default;
  virtual std::string Message() const = 0;
  // Direct causes, outermost first. Most records have none or one.
  virtual std::vector<Error> Unwrap() const;
};

class Error {
 public:
  Error() = default;  // nil
  explicit Error(std::shared_ptr<const ErrorRecord> rec) : rec_(std::move(rec)) {}

  explicit operator bool() const { return rec_ != nullptr; }
  // Message text; "<nil>" for a nil error, as Go prints it.
  std::string Message() const;
  const ErrorRecord* Record() const { return rec_.get(); }
  std::vector<Error> Unwrap() const;

  // Identity, as Go compares error values.
  friend bool operator==(const Error& a, const Error& b) { return a.rec_ == b.rec_; }

 private:
  std::shared_ptr<const ErrorRecord> rec_;
};

// Builds an error of kind T from T's constructor arguments.
template <typename T, typename... Args>
  requires std::derived_from<T, ErrorRecord>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A plain error with a fixed text (Go's errors.New). Each call makes a new
// identity, so sentinels are made once and kept.
Error New(std::string text);

// A record with text and causes; the kind behind New, Errorf, Wrapf and Join.
class TextError : public ErrorRecord {
 public:
  TextError(std::string text, std::vector<Error> causes = {})
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

namespace detail {
inline void CollectCauses(std::vector<Error>&) {}
template <typename A, typename... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::same_as<std::remove_cvref_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  CollectCauses(out, rest...);
}
}  // namespace detail

// Go's fmt.Errorf without %w: the text only, no cause kept.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// Go's fmt.Errorf with %w: every non-nil Error argument becomes a cause.
template <typename... Args>
Error Wrapf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Make<TextError>(std::move(text), std::move(causes));
}

// Go's errors.Join: nil errors are dropped; nil when all are nil; the texts
// joined by a line feed.
Error Join(const std::vector<Error>& errs);

// Go's errors.Is: identity anywhere in the chain (depth first, as Go walks it).
bool Is(const Error& err, const Error& target);

// Go's errors.As: the first record of kind T in the chain, or null. The
// pointer lives as long as any handle of err.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.Record())) return t;
  for (const Error& c : err.Unwrap()) {
    if (auto* t = As<T>(c)) return t;
  }
  return nullptr;
}

// An operating-system failure on a path (Go's *fs.PathError): "op path: reason".
class PathError : public ErrorRecord {
 public:
  PathError(std::string op, std::string path, int err_no)
      : op(std::move(op)), path(std::move(path)), err_no(err_no) {}
  std::string Message() const override;
  std::string op;
  std::string path;
  int err_no;
};

// An operating-system failure without a path (Go's *os.SyscallError): "op: reason".
class SyscallError : public ErrorRecord {
 public:
  SyscallError(std::string op, int err_no) : op(std::move(op)), err_no(err_no) {}
  std::string Message() const override;
  std::string op;
  int err_no;
};

// Errors from errno, the current one when err_no is omitted.
Error PathErr(std::string op, std::string path, int err_no = errno);
Error SyscallErr(std::string op, int err_no = errno);

// The errno carried by err's chain, or 0.
int Errno(const Error& err);
// Go's errors.Is(err, fs.ErrNotExist).
bool IsNotExist(const Error& err);
// Go's errors.Is(err, fs.ErrExist).
bool IsExist(const Error& err);

// Results. Result<void> is the result of an operation without a value.
// Nodiscard: an error dropped without a word is a fault; a caller that really
// does not care says so with a cast to void.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}

  // std::expected's own comparisons, taken as exact matches: through the
  // base class they would tie with their reversed forms, or take the other
  // Result as a value and recurse.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, Error>&>(a) == static_cast<const std::expected<T, Error>&>(b);
  }
  template <typename U>
  friend bool operator==(const Result& a, const U& value) {
    return static_cast<const std::expected<T, Error>&>(a) == value;
  }
};

inline Result<void> Ok() { return {}; }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace mizo::base

template <>
struct fmt::formatter<mizo::base::Error> : fmt::formatter<std::string_view> {
  auto format(const mizo::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

// Early return on failure (g++ 12 has no monadic members on std::expected).
//   auto value = MIZO_TRY(Parse(text));   // returns the error from this function
//   MIZO_TRY_VOID(Write(file));
#define MIZO_TRY(expr)                                                  \
  __extension__({                                                       \
    auto mizo_try_result_ = (expr);                                     \
    if (!mizo_try_result_) return ::std::unexpected(std::move(mizo_try_result_).error()); \
    std::move(*mizo_try_result_);                                       \
  })

#define MIZO_TRY_VOID(expr)                                             \
  do {                                                                  \
    auto mizo_try_result_ = (expr);                                     \
    if (!mizo_try_result_) return ::std::unexpected(std::move(mizo_try_result_).error()); \
  } while (0)
