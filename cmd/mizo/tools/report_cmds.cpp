/*
 * Gathers the state of the service, the data folder or the card and writes it to standard output.
 * Each command collects its data first and hands it to a separate function that turns it into
 * text, so the wording can be checked without a service, disk or card. The status command and the
 * live part of a snapshot go through the loopback client, and an answer is used only after
 * CheckServiceAnswer accepts it. Storage reports read the data folder directly, and card
 * inspection opens a PC/SC reader itself and ends the process with its own exit status.
 */
#include "cmd/mizo/tools/report_cmds.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/mizo/buildinfo.h"
#include "cmd/mizo/fatal.h"
#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/path.h"
#include "internal/card/pcsc/reader.h"
#include "internal/card/pcsc/transport.h"
#include "internal/config/config.h"
#include "internal/diag/snapshot.h"
#include "internal/inspection/format.h"
#include "internal/loopback/client.h"
#include "internal/loopback/service.h"
#include "internal/storage/atomic.h"

namespace mizo::cmd {

namespace {

config::Config LoadConfig() { return config::Load().config; }

// The second value, the warning level, is four times the blocking level: a minimum of 1000 bytes
// gives "block<1000 warn<4000".
diag::Thresholds StorageThresholds(const config::Config& c) {
  return {c.MinimumFreeBytes, 4 * c.MinimumFreeBytes};
}

// Writes by length, so the view needs no terminating zero and a percent sign in the text is not
// taken as a format.
void Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Ends a report command with status, its output flushed.
[[noreturn]] void Exit(int status) {
  // _exit skips the usual flushing of stdio buffers, so without these calls a report sent to a
  // pipe or file could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

std::string_view YesNo(bool b) { return b ? "da" : "ne"; }

}  // namespace

std::string StatusText(const api::UIState& s) {
  // The connection is tested first, so a name left over from a disconnected reader is not shown. A
  // connected reader without a name becomes "povezan".
  std::string reader = !s.Reader.Connected ? "nije povezan" : s.Reader.Name.empty() ? "povezan" : s.Reader.Name;
  // The arguments fill the placeholders strictly by position, so a new line in the text needs its
  // argument at the same place in the list.
  return fmt::format(
      "{} — {}\n"
      "Version:        {}\n"
      "Reader:         {}\n"
      "Card:           {} {}\n"
      "PIN:            {}\n"
      "Ready to sign:  {}\n"
      "Audit required: {} (pending {})\n"
      "Storage:        {}\n"
      "TaxCore:        {}\n"
      "Queue:          {} / {}\n",
      s.Overall.Code, s.Overall.Label, s.Version, reader, s.Card.Present ? "present" : "absent", s.Card.UID,
      s.Pin.State, YesNo(s.ReadyToSign), YesNo(s.Audit.Required), s.Audit.Pending, s.Storage.Tier,
      s.TaxCore.Status, s.Queue.Depth, s.Queue.Capacity);
}

void StatusCLI() {
  const config::Config cfg = LoadConfig();
  const loopback::Client client({.Total = StatusTimeout, .MaxBody = StatusMaxBody});
  auto r = client.Get(loopback::URL(cfg.BindAddress, "/api/v3/ui"));
  // No answer at all is reported separately from a wrong answer, so the operator can tell a
  // stopped service from another program on its port.
  if (!r) fatal(fmt::format("MIZO service is not reachable at {} ({})", cfg.BindAddress, r.error().Message()));
  // Another program on the port could answer a document saying READY; only
  // the service's own 200 is summarised.
  if (auto ours = loopback::CheckServiceAnswer(cfg.BindAddress, *r); !ours) fatal(ours.error().Message());
  auto doc = base::json::Parse(r->Body, {.first_value = true});
  if (!doc) fatal("cannot parse MIZO status: " + doc.error().Message());
  // Valid JSON is not enough: the document must also decode into the UI state. Both failures carry
  // the same prefix and differ in the detail.
  auto state = api::DecodeUIState(*doc);
  if (!state) fatal("cannot parse MIZO status: " + state.error().Message());
  Print(StatusText(*state));
}

// t has to be the thresholds that r was judged by, or the last line would not explain the state
// shown above it. FreePercent is already a percentage: 12.5 prints as "12.50%".
std::string StorageText(const diag::StorageReport& r, const diag::Thresholds& t) {
  std::string out = fmt::format(
      "Data root:        {}\n"
      "Storage state:    {}\n"
      "Free:             {} bytes ({:.2f}% of {})\n"
      "Audit pending:    {}\n",
      r.Root, r.State, r.FreeBytes, r.FreePercent, r.TotalBytes, r.AuditPending);
  // One indented line per UID goes directly under the total; without pending audits by UID nothing
  // is added.
  for (const auto& [uid, n] : r.AuditPerUID) out += fmt::format("  {}: {}\n", uid, n);
  out += fmt::format(
      "Quarantine:       {}\n"
      "Sign intents:     {} {}\n"
      "Temp files:       {}\n"
      "Log bytes:        {}\n"
      "Thresholds:       block<{} warn<{}\n",
      r.QuarantineCount, r.IntentCount, base::FormatList(r.IntentUIDs), r.TempFiles, r.LogBytes,
      t.MinimumFreeBytes, t.WarnFreeBytes);
  return out;
}

void StorageInspect() {
  const config::Config cfg = LoadConfig();
  const diag::Thresholds t = StorageThresholds(cfg);
  Print(StorageText(diag::Inspect(cfg.DataDir, t), t));
}

std::string SnapshotOutDir(const std::vector<std::string>& words) {
  const char* tmp = std::getenv("TMPDIR");
  std::string out = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // Steps over whole pairs. {"--out", "/a", "--out", "/b"} gives /b, while a lone "--out" has no
  // partner and changes nothing, as does "--out" in second place, where it counts as a value.
  // Writing i + 1 < size also keeps an empty list from wrapping the unsigned arithmetic.
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    if (words[i] == "--out") out = words[i + 1];
  }
  return out;
}

base::Result<void> CaptureLiveState(std::string_view bind_address, std::string_view path) {
  const loopback::Client client({.Total = LiveStateTimeout, .MaxBody = LiveStateMaxBytes});
  auto r = client.Get(loopback::URL(bind_address, "/api/v3/state"));
  // No answer counts as success, since a snapshot is also wanted when the service is not running.
  if (!r) return {};
  // Returns the error at once, so a foreign or failed answer never reaches the write below.
  MIZO_TRY_VOID(loopback::CheckServiceAnswer(bind_address, *r));
  // Replaced whole, so a reader never sees half a document.
  (void)storage::WriteAtomic(path, r->Body, 0600);
  return {};
}

void SupportSnapshot(const std::vector<std::string>& words) {
  const config::Config cfg = LoadConfig();
  const diag::Thresholds t = StorageThresholds(cfg);
  auto dir = diag::WriteSnapshot(SnapshotOutDir(words), cfg.DataDir, Version, Commit, BuildTime,
                                 t.MinimumFreeBytes, t.WarnFreeBytes);
  if (!dir) fatal("support snapshot: " + dir.error().Message());
  // Needs the folder made above, because the live state is stored inside it.
  auto live = CaptureLiveState(cfg.BindAddress, base::JoinPath({*dir, "live-state.json"}));
  // Printed before the live-state error is looked at: fatal does not return, and the operator
  // would otherwise not learn where the folder is.
  Print(fmt::format("Support snapshot written to: {}\n", *dir));
  // The folder stays: what it holds is still of use to support, and the
  // operator learns why the live state is missing.
  if (!live) fatal("support snapshot: live state not saved: " + live.error().Message());
}

// Carries the same transport label as a real inspection, so a reader of the JSON gets one document
// shape whether or not a card was found.
inspection::Report UnavailableReport(std::string_view message) {
  inspection::Report r;
  r.Transport = "REAL PC/SC";
  r.ReadOnly = true;
  r.Error = std::string(message);
  return r;
}

namespace {

// Never returns, and CardInspect depends on that: it dereferences the reader list and the chosen
// reader right after these calls. Plain mode ends through fatal; JSON mode puts the message into a
// report on standard output and exits with 1.
[[noreturn]] void InspectionUnavailable(bool json, std::string_view message) {
  if (!json) fatal(message);
  auto text = inspection::JSON(UnavailableReport(message));
  if (!text) fatal(text.error().Message());
  Print(*text + "\n");
  Exit(1);
}

}  // namespace

void CardInspect(bool json) {
  namespace pcsc = card::pcsc;
  auto readers = pcsc::ListReaders();
  if (!readers) InspectionUnavailable(json, "REAL HARDWARE NOT AVAILABLE: list PC/SC readers: " + readers.error().Message());
  if (readers->empty()) InspectionUnavailable(json, "REAL HARDWARE NOT AVAILABLE: no PC/SC readers");
  // Points into the readers list, which therefore must stay unchanged until the inspection has
  // run.
  const pcsc::ReaderInfo* chosen = nullptr;
  for (const pcsc::ReaderInfo& r : *readers) {
    // The ATR is what a card sends after a reset, so an empty one means no card. With an empty
    // first reader and a card in the second, the second is chosen.
    if (!r.ATR.empty()) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr) {
    InspectionUnavailable(json,
                          fmt::format("REAL HARDWARE NOT AVAILABLE: {} reader(s), no card present", readers->size()));
  }

  inspection::Report report;
  // The report is filled through the pointer and is printed even when the run fails, with the
  // error added to it.
  auto run = inspection::Run(base::Background(), pcsc::New(chosen->Name), "REAL PC/SC", &report);
  if (!run) report.Error = run.error().Message();
  if (json) {
    auto text = inspection::JSON(report);
    if (!text) fatal(text.error().Message());
    Print(*text + "\n");
  } else {
    // The count covers every reader found, including those without a card.
    Print(fmt::format("Readers discovered: {}\n\n{}", readers->size(), inspection::Text(report)));
    if (!run) Print("Error: " + report.Error + "\n");
  }
  Exit(run ? 0 : 1);
}

}  // namespace mizo::cmd
