// The PC/SC client library, loaded at run time.
//
// libpcsclite is never linked: a machine without it still runs the service,
// without card access. The few types and constants of the PC/SC API that we
// use are declared here from its documented interface (on Linux, DWORD is
// unsigned long and LONG is long).
//
// Failures of PC/SC calls are Error records: "pcsc: <function>: <meaning>
// (0x%08x)", or "pcsc: <function> failed (0x%08x)" for a code without a known
// meaning; callers test the Code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/errors.h"

namespace mizo::card::pcsc {

namespace native {

using DWORD = unsigned long;
using LONG = long;
using SCARDCONTEXT = LONG;
using SCARDHANDLE = LONG;

inline constexpr DWORD kMaxATRSize = 33;

struct ReaderStateRecord {
  const char* reader;
  void* user_data;
  DWORD current_state;
  DWORD event_state;
  DWORD atr_len;
  unsigned char atr[kMaxATRSize];
};

struct IORequest {
  unsigned long protocol;
  unsigned long pci_length;
};

inline constexpr DWORD kScopeSystem = 2;
inline constexpr DWORD kShareShared = 2;
inline constexpr DWORD kProtocolT0 = 1;
inline constexpr DWORD kProtocolT1 = 2;
inline constexpr DWORD kLeaveCard = 0;
inline constexpr DWORD kInfinite = 0xFFFFFFFF;

inline constexpr DWORD kStateUnaware = 0x0000;
inline constexpr DWORD kStateChanged = 0x0002;
inline constexpr DWORD kStateUnknown = 0x0004;
inline constexpr DWORD kStateUnavailable = 0x0008;
inline constexpr DWORD kStatePresent = 0x0020;

inline constexpr LONG kSuccess = 0;
inline constexpr std::uint32_t kErrCancelled = 0x80100002;
inline constexpr std::uint32_t kErrUnknownReader = 0x80100009;
inline constexpr std::uint32_t kErrInsufficientBuffer = 0x80100008;
inline constexpr std::uint32_t kErrTimeout = 0x8010000A;
inline constexpr std::uint32_t kErrNoSmartcard = 0x8010000C;
inline constexpr std::uint32_t kErrNoService = 0x8010001D;
inline constexpr std::uint32_t kErrServiceStopped = 0x8010001E;
inline constexpr std::uint32_t kErrNoReadersAvailable = 0x8010002E;
inline constexpr std::uint32_t kWarnRemovedCard = 0x80100069;

// The pseudo-reader whose change means that a reader was plugged in or out.
inline constexpr const char* kPnPNotification = "\\\\?PnP?\\Notification";

}  // namespace native

// The client library's entry points. Immutable once loaded; the PC/SC calls
// themselves are safe from several threads as the library documents them.
struct Library {
  using DWORD = native::DWORD;
  using LONG = native::LONG;
  LONG (*EstablishContext)(DWORD scope, const void* r1, const void* r2, native::SCARDCONTEXT* ctx);
  LONG (*ReleaseContext)(native::SCARDCONTEXT ctx);
  LONG (*ListReaders)(native::SCARDCONTEXT ctx, const char* groups, char* readers, DWORD* len);
  LONG (*GetStatusChange)(native::SCARDCONTEXT ctx, DWORD timeout, native::ReaderStateRecord* states,
                          DWORD count);
  LONG (*Connect)(native::SCARDCONTEXT ctx, const char* reader, DWORD share, DWORD protocols,
                  native::SCARDHANDLE* card, DWORD* active_protocol);
  LONG (*Disconnect)(native::SCARDHANDLE card, DWORD disposition);
  LONG (*Status)(native::SCARDHANDLE card, char* reader, DWORD* reader_len, DWORD* state, DWORD* protocol,
                 unsigned char* atr, DWORD* atr_len);
  LONG (*Transmit)(native::SCARDHANDLE card, const native::IORequest* send_pci, const unsigned char* send,
                   DWORD send_len, native::IORequest* recv_pci, unsigned char* recv, DWORD* recv_len);
  LONG (*Cancel)(native::SCARDCONTEXT ctx);

  void* handle = nullptr;  // of dlopen; never closed
};

// The library or the error of loading it.
using LibraryResult = base::Result<std::shared_ptr<const Library>>;

// The name the process loads.
inline constexpr const char* kLibraryName = "libpcsclite.so.1";

// Loads the named library. Failure: "pcsc: unavailable: load native library:
// <loader's error>".
LibraryResult LoadLibrary(const std::string& name);

// The process's library, kLibraryName loaded once at the first call (a
// failure is kept too). Safe from several threads.
LibraryResult DefaultLibrary();

// A failed PC/SC call.
class Error : public base::ErrorRecord {
 public:
  Error(std::string function, std::uint32_t code) : Function(std::move(function)), Code(code) {}
  std::string Message() const override;
  std::string Function;  // "SCardTransmit"
  std::uint32_t Code;    // the return code, as PC/SC defines it
};

// A transport without a connected card; compared with base::Is.
inline const base::Error& ErrNotConnected = *new base::Error(base::New("pcsc: not connected"));

// The meaning of a return code, empty when unknown.
std::string CodeMeaning(std::uint32_t code);

// Nil for success, else an Error for function.
base::Error Check(const char* function, native::LONG rc);

// The return code carried by err's chain, or 0.
std::uint32_t ErrorCode(const base::Error& err);

}  // namespace mizo::card::pcsc
