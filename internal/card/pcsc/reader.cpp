/*
 * Lists the PC/SC readers with their states and card ATRs. ListReaders opens a context, has
 * Snapshot query it, releases it and sorts the result by name. Snapshot gets the names from
 * ListNames and then asks for all states in one call with a timeout of zero. Two bounded retry
 * rules cover readers that change between the calls and readers whose state is not known yet.
 */
#include "internal/card/pcsc/reader.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace mizo::card::pcsc {

namespace {

using namespace native;

// A reader that pcscd has only just seen reports an unknown or unavailable
// state until its driver has looked at the slot; ask again a few times.
constexpr int kSettleTries = 10;
// Together with kSettleTries this bounds the wait: 10 queries with 9 pauses between them, about
// 450 ms.
constexpr auto kSettlePause = std::chrono::milliseconds(50);
// Readers may come and go between listing and query; list again this often.
constexpr int kRelistTries = 10;

base::Result<std::vector<std::string>> ListNames(const Library& lib, SCARDCONTEXT ctx) {
  // The call with a null buffer gets the needed length, the second one fills the buffer. Attempts
  // 0 to 9 may start over when the buffer turned out too small; attempt 10 passes that error on to
  // Check.
  for (int attempt = 0;; ++attempt) {
    DWORD len = 0;
    LONG rc = lib.ListReaders(ctx, nullptr, nullptr, &len);
    if (static_cast<std::uint32_t>(rc) == kErrNoReadersAvailable) return std::vector<std::string>{};
    if (base::Error err = Check("SCardListReaders", rc)) return base::Fail(err);
    std::string buf(len, '\0');
    rc = lib.ListReaders(ctx, nullptr, buf.data(), &len);
    if (static_cast<std::uint32_t>(rc) == kErrNoReadersAvailable) return std::vector<std::string>{};
    // The list grew between the two calls.
    if (static_cast<std::uint32_t>(rc) == kErrInsufficientBuffer && attempt < kRelistTries) continue;
    if (base::Error err = Check("SCardListReaders", rc)) return base::Fail(err);
    // The second call updates len, so min keeps the parse inside buf whatever was reported.
    return detail::SplitMultiString(buf.data(), std::min<std::size_t>(len, buf.size()));
  }
}

}  // namespace

bool CardPresent(const ReaderInfo& info) { return (info.State & kStatePresent) != 0; }

namespace detail {

std::vector<std::string> SplitMultiString(const char* data, std::size_t len) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // An empty string ends the list: "A\0B\0\0" with len 5 gives A at 0, B at 2 and stops at i = 4.
  // The bound on i ends the loop when that terminator is missing.
  while (i < len && data[i] != '\0') {
    std::size_t end = i;
    while (end < len && data[end] != '\0') ++end;
    out.emplace_back(data + i, end - i);
    i = end + 1;
  }
  return out;
}

base::Result<std::vector<ReaderInfo>> Snapshot(const Library& lib, SCARDCONTEXT ctx) {
  std::vector<ReaderInfo> infos;
  // Neither counter is reset between rounds, so both limits hold for the whole call.
  for (int relist = 0, settle = 0;;) {
    std::vector<std::string> names = MIZO_TRY(ListNames(lib, ctx));
    if (names.empty()) return std::vector<ReaderInfo>{};
    std::vector<ReaderStateRecord> recs(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      recs[i] = ReaderStateRecord{};
      // The record only borrows the characters, so names must stay unchanged until GetStatusChange
      // has returned.
      recs[i].reader = names[i].c_str();
      recs[i].current_state = kStateUnaware;
    }
    LONG rc = lib.GetStatusChange(ctx, 0, recs.data(), static_cast<DWORD>(recs.size()));
    // A reader that vanished after the listing fails the query for all of them, so start from a
    // fresh list. The tenth such reply is returned as an error.
    if (static_cast<std::uint32_t>(rc) == kErrUnknownReader && ++relist < kRelistTries) continue;
    // Every state is new to an unaware caller, so a timeout still carries them.
    if (static_cast<std::uint32_t>(rc) != kErrTimeout) {
      if (base::Error err = Check("SCardGetStatusChange", rc)) return base::Fail(err);
    }
    infos.clear();
    bool settled = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
      ReaderInfo info;
      info.Name = names[i];
      info.State = static_cast<std::uint32_t>(recs[i].event_state & ~kStateChanged);
      // Bounds the copy by kMaxATRSize, whatever length the library reported.
      DWORD n = std::min<DWORD>(recs[i].atr_len, kMaxATRSize);
      if (n > 0) info.ATR.assign(recs[i].atr, recs[i].atr + n);
      if ((info.State & (kStateUnknown | kStateUnavailable)) != 0) settled = false;
      infos.push_back(std::move(info));
    }
    // When the tries run out, the last states are returned as they are, so a caller can still meet
    // an unknown or unavailable reader.
    if (settled || ++settle >= kSettleTries) return infos;
    std::this_thread::sleep_for(kSettlePause);
  }
}

}  // namespace detail

base::Result<std::vector<ReaderInfo>> ListReaders() { return ListReaders(DefaultLibrary()); }

base::Result<std::vector<ReaderInfo>> ListReaders(const LibraryResult& lib_result) {
  if (!lib_result) return base::Fail(lib_result.error());
  const Library& lib = **lib_result;
  SCARDCONTEXT ctx = 0;
  if (base::Error err = Check("SCardEstablishContext", lib.EstablishContext(kScopeSystem, nullptr, nullptr, &ctx))) {
    return base::Fail(err);
  }
  // The result is kept rather than returned at once on error, because the context has to be
  // released either way.
  auto infos = detail::Snapshot(lib, ctx);
  base::Error release = Check("SCardReleaseContext", lib.ReleaseContext(ctx));
  // A failed release fails the listing even when the snapshot succeeded; if both failed, the error
  // joins the two.
  if (!infos || release) return base::Fail(base::Join({infos ? base::Error{} : infos.error(), release}));
  std::sort(infos->begin(), infos->end(), [](const ReaderInfo& a, const ReaderInfo& b) { return a.Name < b.Name; });
  return std::move(*infos);
}

}  // namespace mizo::card::pcsc
