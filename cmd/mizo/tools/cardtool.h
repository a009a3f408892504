// The card session and the PIN entry of the command-line tools that work
// with the card (`pki inspect`, `pki qualify`, the `taxcore` tools). They do
// not go through the service: each opens its own session, with its own card
// manager, in the first PC/SC reader, and asks the operator for the PKI PIN
// where it needs one.
//
// The PIN is never taken from the command line, and nothing here echoes,
// logs or writes it anywhere.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/errors.h"
#include "internal/card/manager.h"
#include "internal/card/session.h"
#include "internal/secureelement/capabilities.h"

namespace mizo::cmd {

struct RealCardSession {
  std::shared_ptr<card::Session> session;
  secureelement::CapabilityProfile profile;
};

// Opens a session through manager on the card in the first PC/SC reader by
// name (other readers are never tried), selects the secure element, reads
// its version and resolves the card's identity. No card gate is taken: the
// session belongs to the tool's own manager, where it stays current; the
// caller closes it with Invalidate. Errors:
//   "no PC/SC reader available"   (a listing error's own text is dropped)
//   "no card present in reader NAME"
//   "open card: %w", "SE select/version: %w", "resolve identity: %w"
// After a failure past the opening, the session is closed again.
base::Result<RealCardSession> OpenRealCardSession(const base::Context& ctx, card::Manager& manager);

// What one PIN read gave: the line without white space at both ends, and
// the read's error (end of input without a line feed gives the text read so
// far and the error "EOF").
struct PINLine {
  std::string text;
  base::Error Err;
};

// The longest PIN line read; a longer one is an error with no text.
inline constexpr std::size_t MaxPINLine = 4096;

inline constexpr std::string_view PINPrompt = "Enter PKI PIN (hidden, not logged): ";
inline constexpr std::string_view PINRequiredLine = "PIN_REQUIRED: rerun interactively or with --pin-stdin.\n";

// Whether fd (standard input) is a character device; false when it cannot
// be examined.
bool IsTTY(int fd = 0);

// One line of fd, read up to and including its line feed and no further.
PINLine ReadPINLine(int fd = 0);

// Writes prompt to err_fd and reads one line of fd with the terminal's echo
// off. Echo is switched off through termios and restored on every way out:
// the line, end of input, a read error, and SIGINT, SIGTERM, SIGHUP or
// SIGQUIT while the read waits (the handler drops unread input, restores
// the terminal, writes the line feed and lets the signal end the process
// as it would have; a
// signal that is ignored or handled elsewhere is left alone, and the
// signals must not be blocked in this thread). A line feed goes to err_fd
// on every way out. When fd is not a terminal the line is read with echo as
// it is.
PINLine ReadPINHidden(std::string_view prompt, int fd = 0, int err_fd = 2);

// The PIN as the tools that may end without one take it: with pin_stdin
// one line of in_fd; otherwise, on a terminal, the hidden prompt; otherwise
// required_line on out and none, without reading anything. Read errors are
// dropped; the text may be empty.
std::optional<std::string> ObtainPIN(bool pin_stdin, std::string_view required_line, int in_fd = 0,
                                     std::FILE* out = stdout, int err_fd = 2);

// The PIN: with pin_stdin one line of standard input; otherwise, on a
// terminal, the hidden prompt; otherwise PINRequiredLine on out and an
// empty text, without reading anything. Read errors are dropped; an empty
// text means no PIN.
std::string PromptPIN(bool pin_stdin, int in_fd = 0, std::FILE* out = stdout, int err_fd = 2);

}  // namespace mizo::cmd
