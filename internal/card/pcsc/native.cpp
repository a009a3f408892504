/*
 * Loads the PC/SC client library by name, fills a table with its functions and turns its return
 * codes into readable errors. LoadLibrary yields a table only when all the symbols resolve, and
 * DefaultLibrary keeps the outcome of one such attempt. Check makes an Error of a failed call,
 * Message looks its code up in the table of meanings, and ErrorCode takes the code out of an error
 * again.
 */
#include "internal/card/pcsc/native.h"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

namespace mizo::card::pcsc {

namespace {

struct Meaning {
  std::uint32_t code;
  const char* text;
};

// The return codes of the PC/SC API, in our own words.
constexpr Meaning kMeanings[] = {
    {0x80100001, "internal error"},
    {0x80100002, "the action was cancelled"},
    {0x80100003, "invalid handle"},
    {0x80100004, "invalid parameter"},
    {0x80100005, "invalid target"},
    {0x80100006, "not enough memory"},
    {0x80100007, "an internal wait took too long"},
    {0x80100008, "the buffer is too small"},
    {0x80100009, "unknown reader"},
    {0x8010000A, "timeout"},
    {0x8010000B, "the card is used by another connection"},
    {0x8010000C, "no smart card in the reader"},
    {0x8010000D, "unknown card"},
    {0x8010000E, "the card cannot be disposed of as asked"},
    {0x8010000F, "protocol mismatch"},
    {0x80100010, "the reader or card is not ready"},
    {0x80100011, "invalid value"},
    {0x80100012, "the action was cancelled by the system"},
    {0x80100013, "internal communication error"},
    {0x80100014, "unknown internal error"},
    {0x80100015, "invalid answer to reset"},
    {0x80100016, "transaction failed"},
    {0x80100017, "the reader is unavailable"},
    {0x80100018, "the operation was aborted"},
    {0x80100019, "the PCI receive buffer is too small"},
    {0x8010001A, "the reader driver does not support the reader"},
    {0x8010001B, "duplicate reader"},
    {0x8010001C, "unsupported card"},
    {0x8010001D, "the PC/SC service is not running"},
    {0x8010001E, "the PC/SC service was stopped"},
    {0x8010001F, "unexpected card error"},
    {0x8010002E, "no readers available"},
    {0x8010002F, "communication data lost"},
    {0x80100065, "the card's answer to reset is not supported"},
    {0x80100066, "the card does not respond"},
    {0x80100067, "the card is not powered"},
    {0x80100068, "the card was reset"},
    {0x80100069, "the card was removed"},
};

// F is deduced from the table's field, so the symbol is stored with that field's signature. The
// cast checks nothing: the declared signature must match the library's. On failure fn is left as
// it was and missing gets the symbol's name.
template <typename F>
bool Resolve(void* handle, const char* symbol, F& fn, std::string& missing) {
  void* p = dlsym(handle, symbol);
  if (p == nullptr) {
    missing = symbol;
    return false;
  }
  fn = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

std::string CodeMeaning(std::uint32_t code) {
  for (const Meaning& m : kMeanings) {
    if (m.code == code) return m.text;
  }
  // Message takes the empty text as the sign to print the code alone.
  return "";
}

std::string Error::Message() const {
  std::string meaning = CodeMeaning(Code);
  // The code is padded to eight lower-case digits, so 1 is printed as 0x00000001.
  if (meaning.empty()) return fmt::format("pcsc: {} failed (0x{:08x})", Function, Code);
  return fmt::format("pcsc: {}: {} (0x{:08x})", Function, meaning, Code);
}

base::Error Check(const char* function, native::LONG rc) {
  if (rc == native::kSuccess) return {};
  // Where LONG has 64 bits, a code may arrive as 0x80100069 or sign-extended as
  // 0xFFFFFFFF80100069; keeping the low 32 bits gives 0x80100069 for both.
  return base::Make<Error>(function, static_cast<std::uint32_t>(rc));
}

std::uint32_t ErrorCode(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e != nullptr ? e->Code : 0;
}

LibraryResult LoadLibrary(const std::string& name) {
  // RTLD_NOW binds the library's functions at load, so an unresolved one fails here and not in a
  // later call; RTLD_LOCAL keeps its symbols out of the lookup of other libraries.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Reading dlerror clears it, so it is called once and its answer kept.
    const char* why = dlerror();
    return base::Fail(base::Errorf("pcsc: unavailable: load native library: {}", why != nullptr ? why : "unknown"));
  }
  auto lib = std::make_shared<Library>();
  lib->handle = handle;
  std::string missing;
  // The chain stops at the first absent symbol, which is the one that missing names.
  bool ok = Resolve(handle, "SCardEstablishContext", lib->EstablishContext, missing) &&
            Resolve(handle, "SCardReleaseContext", lib->ReleaseContext, missing) &&
            Resolve(handle, "SCardListReaders", lib->ListReaders, missing) &&
            Resolve(handle, "SCardGetStatusChange", lib->GetStatusChange, missing) &&
            Resolve(handle, "SCardConnect", lib->Connect, missing) &&
            Resolve(handle, "SCardDisconnect", lib->Disconnect, missing) &&
            Resolve(handle, "SCardStatus", lib->Status, missing) &&
            Resolve(handle, "SCardTransmit", lib->Transmit, missing) &&
            Resolve(handle, "SCardCancel", lib->Cancel, missing);
  if (!ok) {
    // The partly filled table is never handed out, so its pointers cannot be used after this
    // unload.
    dlclose(handle);
    return base::Fail(base::Errorf("pcsc: unavailable: load native library: {}: missing symbol {}", name, missing));
  }
  return std::shared_ptr<const Library>(std::move(lib));
}

LibraryResult DefaultLibrary() {
  static std::once_flag once;
  static LibraryResult* result = nullptr;  // never destroyed: threads may use it during exit
  // Threads that arrive during the first load wait in call_once, so result is set when they read
  // it.
  std::call_once(once, [] { result = new LibraryResult(LoadLibrary(kLibraryName)); });
  return *result;
}

}  // namespace mizo::card::pcsc
