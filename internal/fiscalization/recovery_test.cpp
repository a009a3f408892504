/*
 * Drives Reconcile against a scripted card and real files in the fixture's directory. A test
 * plants a sign intent, or lets an interrupted sign leave one, prepares the card's answer and any
 * files in the way, calls Reconcile and then compares the result with what is left on disk: the
 * intent, the package, the quarantine, the last-invoice record and both logs. The table tests
 * share one fixture object, so each case undoes and repeats the setup itself before planting its
 * state. Cases that fail on purpose also check that the intent is still there, since the next
 * opening starts from it.
 */
#include "internal/fiscalization/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include <fmt/ranges.h>

#include "internal/audit/package.h"
#include "internal/fiscallog/fiscallog.h"
#include "internal/fiscalization/sign.h"
#include "internal/fiscalization/signing_fixture_test.h"
#include "internal/storage/atomic.h"

namespace mizo::fiscalization {
namespace {

using namespace testfixture;
using mizo::testing::ScriptStep;

// Adds a fiscal log on disk and captured diagnostic lines to the signing fixture. The members are
// public because the table rows reach them through a SignRecovery reference from inside a TEST_F
// body; that body belongs to a subclass, which could not use protected members through a reference
// to its base.
class SignRecovery : public SigningTest {
 public:
  // The base setup has to run first: the log's directory is built from dir_, which the base
  // fixture owns. A failed assertion here leaves only SetUp, so a test calling it by hand carries
  // on with the next statement.
  void SetUp() override {
    SigningTest::SetUp();
    auto opened = fiscallog::New(FiscalLogDir());
    ASSERT_TRUE(opened) << opened.error().Message();
    flog_ = *opened;
  }
  // Reverse order of SetUp: the fiscal log is closed before the base fixture is taken down. Table
  // tests call this by hand as well, each time followed by SetUp, so the framework's own final
  // call again finds an open log.
  void TearDown() override {
    (void)flog_.Close();
    SigningTest::TearDown();
  }

  std::string FiscalLogDir() const { return base::JoinPath({dir_, "logs"}); }
  // The fiscal log, one "LEVEL EVENT card invoice request: message" a line.
  std::vector<std::string> FiscalLines() const {
    // A log file that cannot be read gives an empty list, the same as a log without events. Cases
    // that expect no fiscal event therefore pass whether or not the file was created.
    std::vector<std::string> out;
    auto text = base::ReadFile(base::JoinPath({FiscalLogDir(), std::string(fiscallog::DefaultName)}));
    if (!text) return out;
    for (std::string_view rest = *text; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      auto e = fiscallog::Decode(rest.substr(0, end));
      // A line that does not decode fails the test but does not stop the reading. A fatal
      // assertion is not possible here, because those need a function returning void.
      EXPECT_TRUE(e) << rest.substr(0, end);
      if (e) {
        out.push_back(fmt::format("{} {} {} {} {}: {}", e->Level, e->Event, e->CardUID, e->InvoiceNumber, e->RequestID,
                                  e->Message));
      }
      // The check for npos ends the loop on a last line without a newline: npos + 1 wraps to 0,
      // and substr(0) would give the same text again forever. After a final newline, end + 1
      // equals the size and the rest is empty, so no extra blank line is decoded.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
  }

  // The SDC time of the intents made here: inside the tax group's validity.
  static base::Time SDCTime() { return base::Date(2025, 3, 1, 10, 15, 30, 120000000, base::Location::UTC()); }

  // An intent as Sign leaves it, for request "pos-7".
  static Intent MakeIntent(std::string_view state, uint32_t pre_sign_counter) {
    // The time and the counter are fixed by hand so that the rebuilt invoice can be compared with
    // literal values. The state is free text, which lets a row plant one that Reconcile does not
    // know.
    Intent intent = requestIntent(kCardUID, 1, Sale("pos-7")).value();
    intent.State = std::string(state);
    intent.SDCTime = SDCTime();
    intent.PreSignTotalCounter = pre_sign_counter;
    return intent;
  }

  // The same, with the card's answer for `counter` captured.
  static Intent CapturedIntent(std::string_view state, uint32_t counter) {
    // The counter before signing is set one below the captured one, as a successful sign leaves
    // it: for 17 the intent holds 16. The requested state is written last, so it holds whatever
    // the capture did to the intent.
    Intent intent = MakeIntent(IntentSignStarted, counter - 1);
    card::Bytes answer = SignedAnswer(counter);
    // The last two bytes of a card answer are its status word; the parser is given only the data
    // before them. The span points into the local answer, which therefore has to be a named
    // variable that outlives the call.
    intent.captureResult(secureelement::ParseSignInvoiceResponse(
                             std::span(answer).first(answer.size() - 2), false)
                             .value());
    intent.State = std::string(state);
    return intent;
  }

  // A failed assertion returns from this helper only, and the calling test goes on with its next
  // statement.
  void Save(const Intent& intent) { ASSERT_TRUE(svc_.SignIntents->SaveIntent(intent)); }

  // A package as the interrupted sign would have stored it.
  static std::string StoredPackage() {
    // It has to decode as a package, since that is what makes recovery keep a file found under the
    // invoice's name. The payload is a fixed value so that a rebuilt package can be told from this
    // one.
    return audit::EncodePackage({.Payload = "c3RvcmVk", .Key = "a2V5", .IV = "aXY="});
  }
  // The file has the same name as in audits/, only under the card's quarantine folder;
  // settledPackage depends on this when it looks for a package that was moved. Counter 17 gives
  // quarantine/TEST0001/TEST0001-TEST0001-17.json.
  std::string QuarantinePath(uint32_t counter) const {
    return base::JoinPath({dir_, "quarantine", kCardUID, fmt::format("TEST0001-TEST0001-{}.json", counter)});
  }

  // Session, service and logs are read from the fixture at the time of the call, so a test may
  // change the service or reopen the card between two calls.
  base::Result<ReconcileResult> Reconcile(const secureelement::CapabilityProfile& profile) {
    return svc_.Reconcile(ctx_, session_, profile, log_.Logger(), flog_);
  }
  base::Result<ReconcileResult> Reconcile() { return Reconcile(profile_); }

  // SetUp does not empty this, so lines of one case would show up in the next. Table tests that
  // compare the lines call Clear between cases.
  LogLines log_;
  fiscallog::Logger flog_;
};

struct Row {
  std::string name;
  std::function<void(SignRecovery&)> setup;
  ReconcileResult want;             // UID is always the card's
  std::optional<std::string> after;  // the intent's state afterwards; nothing: removed
  std::vector<std::string> log;
  std::vector<std::string> fiscal{};  // FiscalLines
  // With 0 the package and the record are not looked at. The row whose counter wraps really ends
  // at 0, so it leaves this unset and is checked through its result and log lines alone.
  uint32_t package = 0;               // the counter of the rebuilt package, 0 for none
};

// Each row pairs an intent state with what the card answers, and covers one way through Reconcile.
// States other than SIGN_STARTED are settled from the intent alone, so their rows script no
// answer.
TEST_F(SignRecovery, OutcomesByIntentAndCard) {
  const std::string uid(kCardUID);
  // The expected text is taken from the same error type the card layer raises, so these rows check
  // how Reconcile wraps the message and not its wording.
  const std::string refused_6a88 =
      base::Make<secureelement::APDUError>("GET LAST SIGNED INVOICE", 0x6A88).Message();
  // The inner function runs long after this call has returned, so it captures by copy. Without an
  // answer nothing is scripted for the card, which suits the states that Reconcile settles without
  // asking it.
  auto with = [](std::string_view state, uint32_t pre, std::optional<card::Bytes> answer) {
    return [=](SignRecovery& t) {
      t.Save(MakeIntent(state, pre));
      if (answer) t.wire_->Push(ScriptStep{.answer = *answer});
    };
  };
  const card::Bytes sw_6a88 = mizo::testing::Hex("6A 88");
  const std::string not_signed = "WARN SIGN_RECOVERY_NOT_SIGNED uid=TEST0001 requestId=pos-7";
  const auto recovered = [](uint32_t counter, std::string_view how, std::string_view package) {
    return fmt::format(
        "WARN INVOICE_RECOVERED TEST0001 TEST0001-TEST0001-{} pos-7: račun potpisan pre prekida rada {}; {}", counter,
        how, package);
  };
  const std::string from_card = "obnovljen iz poslednjeg potpisanog računa na kartici";
  const std::string from_intent = "dovršen iz odgovora kartice sačuvanog pre prekida";
  const std::string rebuilt = "audit paket ponovo sastavljen";

  // The counter rows all go through one comparison. From 41, an answer of 41 means not signed and
  // 42 means signed; 44 and 40 cannot be attributed and turn ambiguous. From 4294967295 the sum
  // before + 1 wraps to 0 in 32 bits, so an answer of 0 still counts as one higher. A refusal with
  // 6A88 settles the intent only when its own counter is 0, because a card that had signed 5
  // invoices cannot truthfully have none.
  const std::vector<Row> rows = {
      {"no intent", [](SignRecovery&) {}, {.Resolved = true, .Detail = "no pending intent"}, std::nullopt, {}},
      {"started, card never signed", with(IntentSignStarted, 0, sw_6a88),
       {.Resolved = true, .Detail = "card reports no signed invoice"}, std::nullopt, {not_signed}},
      {"started, card without signatures but the record has some", with(IntentSignStarted, 5, sw_6a88),
       {.Ambiguous = true, .Detail = "Get Last Signed Invoice failed: " + refused_6a88},
       std::string(IntentAmbiguous),
       {"ERROR SIGN_AMBIGUOUS uid=TEST0001 requestId=pos-7 detail=" +
        base::Quote("Get Last Signed Invoice failed: " + refused_6a88)}},
      {"started, the question failed",
       [](SignRecovery& t) {
         // A failed transfer is not a refusal by the card, and the intent already counts 41
         // invoices, so neither condition for dropping it holds.
         t.Save(MakeIntent(IntentSignStarted, 41));
         t.wire_->Fail(base::New("reader unplugged"));
       },
       {.Ambiguous = true, .Detail = "Get Last Signed Invoice failed: reader unplugged"},
       std::string(IntentAmbiguous),
       {R"(ERROR SIGN_AMBIGUOUS uid=TEST0001 requestId=pos-7 detail="Get Last Signed Invoice failed: reader unplugged")"}},
      {"started, counter unchanged", with(IntentSignStarted, 41, SignedAnswer(41)),
       {.Resolved = true, .Detail = "sign did not reach the card (counter unchanged)"}, std::nullopt, {not_signed}},
      {"started, counter one higher", with(IntentSignStarted, 41, SignedAnswer(42)),
       {.Resolved = true,
        .InvoiceNumber = "TEST0001-TEST0001-42",
        .Detail = "reconstructed via Get Last Signed Invoice (counter+1)"},
       std::nullopt,
       {R"x(WARN SIGN_RECOVERY_RECONSTRUCTED uid=TEST0001 requestId=pos-7 invoiceNumber=TEST0001-TEST0001-42 via="Get Last Signed Invoice (counter+1)" auditPackage=rebuilt)x"},
       {recovered(42, from_card, rebuilt)},
       42},
      {"started, counter one higher across the wrap", with(IntentSignStarted, 4294967295u, SignedAnswer(0)),
       {.Resolved = true,
        .InvoiceNumber = "TEST0001-TEST0001-0",
        .Detail = "reconstructed via Get Last Signed Invoice (counter+1)"},
       std::nullopt,
       {R"x(WARN SIGN_RECOVERY_RECONSTRUCTED uid=TEST0001 requestId=pos-7 invoiceNumber=TEST0001-TEST0001-0 via="Get Last Signed Invoice (counter+1)" auditPackage=rebuilt)x"},
       {recovered(0, from_card, rebuilt)}},
      {"started, counter further ahead", with(IntentSignStarted, 41, SignedAnswer(44)),
       {.Ambiguous = true, .Detail = "counter jumped 41\u219244; cannot attribute"}, std::string(IntentAmbiguous),
       {"ERROR SIGN_AMBIGUOUS uid=TEST0001 requestId=pos-7 detail=\"counter jumped 41\u219244; cannot attribute\""}},
      {"started, counter behind", with(IntentSignStarted, 41, SignedAnswer(40)),
       {.Ambiguous = true, .Detail = "counter jumped 41\u219240; cannot attribute"}, std::string(IntentAmbiguous),
       {"ERROR SIGN_AMBIGUOUS uid=TEST0001 requestId=pos-7 detail=\"counter jumped 41\u219240; cannot attribute\""}},
      {"started, applet cannot tell",
       [](SignRecovery& t) {
         t.Save(MakeIntent(IntentSignStarted, 41));
         // The capabilities of this applet version lack the last-invoice command. No answer is
         // scripted, because Reconcile gives up before sending anything.
         t.profile_ = secureelement::Capabilities(secureelement::Version{3, 1, 0});
       },
       {.Ambiguous = true, .Detail = "Get Last Signed Invoice unsupported; cannot prove outcome"},
       std::string(IntentAmbiguous),
       {R"(ERROR SIGN_AMBIGUOUS uid=TEST0001 requestId=pos-7 detail="Get Last Signed Invoice unsupported; cannot prove outcome")"}},
      {"result captured", [](SignRecovery& t) { t.Save(CapturedIntent(IntentSignResultCaptured, 17)); },
       {.Resolved = true, .InvoiceNumber = "TEST0001-TEST0001-17", .Detail = "reconstructed via captured result"},
       std::nullopt,
       {R"x(WARN SIGN_RECOVERY_RECONSTRUCTED uid=TEST0001 requestId=pos-7 invoiceNumber=TEST0001-TEST0001-17 via="captured result" auditPackage=rebuilt)x"},
       {recovered(17, from_intent, rebuilt)},
       17},
      {"already persisted",
       [](SignRecovery& t) {
         t.Save(CapturedIntent(IntentAuditPersisted, 17));
         // The file has to be there: under AUDIT_PERSISTED a free name would be taken as a package
         // the uploader has already settled. With it in place the rebuild runs, finds its name
         // taken by a readable package, and that one is kept.
         ASSERT_TRUE(storage::WriteAtomic(t.PackagePath(17), StoredPackage(), 0600));
       },
       {.Resolved = true, .InvoiceNumber = "TEST0001-TEST0001-17", .Detail = "reconstructed via captured result"},
       std::nullopt,
       {R"x(WARN SIGN_RECOVERY_RECONSTRUCTED uid=TEST0001 requestId=pos-7 invoiceNumber=TEST0001-TEST0001-17 via="captured result" auditPackage="kept the one stored before the interruption")x"},
       {recovered(17, from_intent, "zadržan audit paket sačuvan pre prekida")},
       17},
      {"captured without signature",
       [](SignRecovery& t) {
         Intent intent = CapturedIntent(IntentSignResultCaptured, 17);
         // An incomplete result is noticed before the response is rebuilt, so this row leaves no
         // package, record or fiscal event behind, only the ambiguous intent.
         intent.Signature.clear();
         t.Save(intent);
       },
       {.Ambiguous = true, .Detail = "captured/replayed result is incomplete"}, std::string(IntentAmbiguous),
       {R"(ERROR SIGN_AMBIGUOUS uid=TEST0001 requestId=pos-7 detail="captured/replayed result is incomplete")"}},
      {"ambiguous", with(IntentAmbiguous, 41, std::nullopt), {.Ambiguous = true, .Detail = "AMBIGUOUS"},
       std::string(IntentAmbiguous), {}},
      {"failed terminal", with(IntentFailedTerminal, 41, std::nullopt), {.Detail = "FAILED_TERMINAL"},
       std::string(IntentFailedTerminal), {}},
      {"unknown state", with("SOMETHING_ELSE", 41, std::nullopt), {.Detail = "SOMETHING_ELSE"},
       std::string("SOMETHING_ELSE"), {}},
  };

  // The row is copied because its expected UID is filled in further down, while the table itself
  // is const.
  for (Row row : rows) {
    SCOPED_TRACE(row.name);
    // The framework has already run SetUp once before the body. Undoing that first and setting up
    // again keeps the calls paired, and leaves the last case for the framework's own TearDown.
    TearDown();
    log_.Clear();
    SetUp();
    row.setup(*this);
    // An assertion that fails inside the setup function only returns from that function, so the
    // loop has to ask. The check also sees failures of earlier rows: after a mismatch in one row,
    // the test stops at the next row's setup.
    if (HasFailure()) return;
    // Commands sent while the card was being opened are not Reconcile's, so only the difference
    // from this count is checked.
    const std::size_t sent = wire_->Sent().size();

    auto r = Reconcile();
    ASSERT_TRUE(r) << r.error().Message();
    row.want.UID = uid;
    EXPECT_EQ(*r, row.want);
    EXPECT_EQ(IntentState(), row.after);
    EXPECT_EQ(log_.Lines(), row.log);
    EXPECT_EQ(FiscalLines(), row.fiscal);
    // An answer left over would mean that the outcome was decided without asking the card.
    EXPECT_EQ(wire_->Remaining(), 0u) << "the scripted answer was asked for";
    // Rows completed from the card's last invoice spend that one command on the question, so their
    // package is sealed with the key the service already holds and not with one read from the
    // card.
    EXPECT_LE(wire_->Sent().size() - sent, 1u) << "at most one card command";
    if (row.package != 0) {
      auto file = base::ReadFile(PackagePath(row.package));
      ASSERT_TRUE(file) << file.error().Message();
      auto package = audit::DecodePackage(*file);
      ASSERT_TRUE(package) << *file;
      EXPECT_FALSE(package->Payload.empty());
      auto record = Record();
      ASSERT_TRUE(record);
      EXPECT_EQ(record->RequestID, "pos-7");
      // The intent was made for request "pos-7", yet the digest of a sale with an empty id
      // matches: the id is not part of what is hashed.
      EXPECT_EQ(record->Digest, CanonicalDigest(Sale("")).value());
      EXPECT_EQ(record->Response.TotalCounter, row.package);
      EXPECT_EQ(record->Response.InvoiceNumber, row.want.InvoiceNumber);
    }
  }
}

// Only a missing intent counts as nothing pending. Any other load error is passed on and the file
// stays as it is, because dropping it would lose the trace of a sign that may have happened.
TEST_F(SignRecovery, UnreadableIntentIsReturnedAndKept) {
  const std::string path = storage::Layout{dir_}.Intent(kCardUID);
  ASSERT_TRUE(storage::WriteAtomic(path, "not json", 0600));
  const std::size_t sent = wire_->Sent().size();
  auto r = Reconcile();
  EXPECT_FALSE(r);
  EXPECT_EQ(*base::ReadFile(path), "not json");
  EXPECT_EQ(wire_->Sent().size(), sent) << "no card command";
  // The same unreadable file also blocks signing, so no new invoice can be made on top of an
  // unknown outcome.
  auto sign = SignSale();
  ASSERT_FALSE(sign);
  EXPECT_TRUE(base::As<RecoveryRequiredError>(sign.error()));
  EXPECT_TRUE(log_.Lines().empty());
}

// The empty result is not the one for a card without an intent: Resolved stays false, since no
// card was looked at.
TEST_F(SignRecovery, WithoutSessionNothingHappens) {
  auto r = svc_.Reconcile(ctx_, nullptr, profile_, log_.Logger(), flog_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ReconcileResult{});
}

// The real sequence: a sign whose answer is lost, the card opened again.
TEST_F(SignRecovery, ReopenedCardSettlesAnInterruptedSign) {
  struct Case {
    std::string name;
    bool card_acted;
    std::string detail;
  };
  for (const Case& c : {Case{"answer lost", true, "reconstructed via Get Last Signed Invoice (counter+1)"},
                        Case{"never sent", false, "sign did not reach the card (counter unchanged)"}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // One completed sale comes first, so there is an earlier package and record for the case where
    // the card did not act to fall back on.
    ASSERT_TRUE(SignSale("pos-1"));
    const uint32_t before = CardCounter();
    if (c.card_acted) {
      // The card carries out the command and only its answer is lost; in the other branch the
      // command does not reach it. The caller sees the same error both times.
      wire_->ForwardThenFail(base::New("reader unplugged"));
    } else {
      wire_->Fail(base::New("reader unplugged"));
    }
    auto lost = SignSale("pos-2");
    ASSERT_FALSE(lost);
    ASSERT_TRUE(base::As<AmbiguousResultError>(lost.error()));
    // Both cases leave the same state behind, so the stored counter is the only thing that can
    // later tell them apart when compared with the card's.
    EXPECT_EQ(IntentState(), std::string(IntentSignStarted));
    EXPECT_EQ(LoadedIntent()->PreSignTotalCounter, before);

    OpenCard(card_);  // the session closed itself
    auto r = Reconcile();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Resolved);
    EXPECT_EQ(r->Detail, c.detail);
    EXPECT_EQ(IntentState(), std::nullopt);

    const uint32_t now = CardCounter();
    EXPECT_EQ(now, before + (c.card_acted ? 1 : 0));
    // If the card acted, the last invoice is the rebuilt "pos-2"; if not, it is still "pos-1",
    // whose package and record recovery must not disturb.
    EXPECT_EQ(Record()->Response.TotalCounter, now);
    EXPECT_EQ(Record()->RequestID, c.card_acted ? "pos-2" : "pos-1");
    EXPECT_TRUE(HasPackage(now));
    // When the command was not sent, this shows that no package was made up for the lost sale.
    EXPECT_FALSE(HasPackage(now + 1));

    // Signing goes on from the settled state.
    auto next = SignSale("pos-3");
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->Response.TotalCounter, now + 1);
  }
}

// Recovery builds the response from a snapshot holding only the UID and the request's TIN. The
// business name and address fields stay empty rather than being filled from whichever session is
// open now.
TEST_F(SignRecovery, RebuiltResponseNamesOnlyTheCard) {
  Save(CapturedIntent(IntentSignResultCaptured, 17));
  auto r = Reconcile();
  ASSERT_TRUE(r) << r.error().Message();
  auto record = Record();
  ASSERT_TRUE(record);
  const FiscalResponse& resp = record->Response;
  EXPECT_EQ(resp.RequestedBy, "TEST0001");
  EXPECT_EQ(resp.SignedBy, "TEST0001");
  EXPECT_EQ(resp.TIN, Sale("").TIN);
  EXPECT_EQ(resp.BusinessName, "");
  EXPECT_EQ(resp.LocationName, "");
  EXPECT_EQ(resp.Address, "");
  EXPECT_EQ(resp.District, "");
  // The time is the one kept in the intent, not the moment of recovery: 120000000 nanoseconds
  // appear as .120.
  EXPECT_EQ(resp.SDCDateTime, "2025-03-01T10:15:30.120Z");
  EXPECT_EQ(resp.InvoiceCounter, "17/17ПП");
  EXPECT_FALSE(resp.Signature.empty());

  // The rebuilt invoice is the card's last one for the clock check.
  svc_.Now = [] { return SDCTime().Add(base::Duration(-1'000'000)); };
  // The clock now stands just before the recovered invoice. The refusal shows that the record
  // written by recovery counts for the time check like one written by Sign.
  auto sign = SignSale();
  ASSERT_FALSE(sign);
  EXPECT_TRUE(base::As<SDCTimeError>(sign.error()));
}

TEST_F(SignRecovery, MissingTaxCoreKeyIsReadFromTheCard) {
  Save(CapturedIntent(IntentSignResultCaptured, 17));
  // Without a key in the service, as after a restart, sealing the package needs a card command.
  // The captured answer needs none, so the scripted failure hits exactly the key read.
  svc_.TaxCorePublicKey = nullptr;
  wire_->Fail(base::New("reader unplugged"));  // the key read fails first
  auto r = Reconcile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "reading the TaxCore public key for recovery: reader unplugged");
  // The key is read before the package, the record and the fiscal event are written. A failure
  // here leaves nothing half done, and the intent lets the next opening start over.
  EXPECT_EQ(IntentState(), std::string(IntentSignResultCaptured));
  EXPECT_FALSE(HasPackage(17));

  OpenCard(card_);
  // Cleared once more after the card was reopened, so that the second attempt also has to get the
  // key from the card.
  svc_.TaxCorePublicKey = nullptr;
  r = Reconcile();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->InvoiceNumber, "TEST0001-TEST0001-17");
  EXPECT_TRUE(HasPackage(17));
  EXPECT_EQ(IntentState(), std::nullopt);
}

TEST_F(SignRecovery, FailedRebuildKeepsTheIntentForTheNextOpening) {
  Save(CapturedIntent(IntentSignResultCaptured, 17));
  ASSERT_EQ(mkdir((dir_ + "/audits").c_str(), 0700), 0);
  // A plain file where the card's folder belongs makes the save fail for a reason other than a
  // taken name. That path leads straight to the error, without trying the quarantine.
  ASSERT_TRUE(storage::WriteAtomic(dir_ + "/audits/TEST0001", "a file where the card's folder goes", 0600));
  auto r = Reconcile();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::As<PersistenceError>(r.error())) << r.error().Message();
  EXPECT_EQ(IntentState(), std::string(IntentSignResultCaptured));
  // The package comes before the record and the log lines, so a failure to store it leaves neither
  // of them claiming a recovered invoice.
  EXPECT_FALSE(Record());
  EXPECT_TRUE(log_.Lines().empty());

  ASSERT_TRUE(base::RemoveAll(dir_ + "/audits/TEST0001"));
  r = Reconcile();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Resolved);
  EXPECT_TRUE(HasPackage(17));
}

// The fiscal log names a recovered invoice once, and before its intent is
// removed: a process stopped right after the removal has logged it, and an
// intent that could not be removed is settled again without a second line.
TEST_F(SignRecovery, RecoveredInvoiceIsLoggedOnceBeforeItsIntentIsRemoved) {
  Save(CapturedIntent(IntentSignResultCaptured, 17));
  auto faulty = UseFaultyIntents();
  // Recovery ignores a failed removal: the invoice is already stored and logged, so the result is
  // still a success and only the leftover intent shows the difference.
  faulty->FailClear = true;
  auto r = Reconcile();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->InvoiceNumber, "TEST0001-TEST0001-17");
  EXPECT_EQ(IntentState(), std::string(IntentSignResultCaptured));
  const auto fiscal = FiscalLines();
  ASSERT_EQ(fiscal.size(), 1u);
  EXPECT_TRUE(fiscal[0].starts_with("WARN INVOICE_RECOVERED TEST0001 TEST0001-TEST0001-17 pos-7: ")) << fiscal[0];

  faulty->FailClear = false;
  // The first pass finds the intent again, sees the event in the fiscal log, keeps the stored
  // package and removes the intent. The second finds nothing pending. Neither adds a fiscal line.
  for (int opening = 0; opening < 2; ++opening) {
    r = Reconcile();
    ASSERT_TRUE(r) << r.error().Message();
  }
  EXPECT_EQ(r->Detail, "no pending intent");
  EXPECT_EQ(FiscalLines(), fiscal);
  EXPECT_TRUE(HasPackage(17));
}

// A package stored before the interruption whose name is free since was
// settled by the uploader (accepted by TaxCore and deleted, or quarantined):
// rebuilding it would hand TaxCore the invoice twice. The invoice is still
// completed: its last-invoice record is right, its intent goes, and the
// fiscal log names it once, by the signing worker's event when that got
// written, else by recovery's.
TEST_F(SignRecovery, PackageSettledSinceItWasStoredIsNotRebuilt) {
  // Where the sign is stopped decides what it leaves: a failed record write gives AUDIT_PERSISTED
  // without a fiscal event; a failed removal gives AUDIT_PERSISTED with one; failing the advance
  // as well gives the captured state with an event.
  enum class Stop { kRecordNotWritten, kIntentNotRemoved, kIntentNeitherAdvancedNorRemoved };
  enum class Upload { kPending, kAccepted, kQuarantined };
  struct Case {
    std::string name;
    Stop stop;
    Upload upload;
    std::string intent;  // what the sign left
    std::string event;   // the invoice's one fiscal event
    std::string shown;   // how recovery's event ends; the quarantine path follows "{}"
  };
  const std::string signed_event(EventInvoiceSigned), recovered_event(EventInvoiceRecovered);
  const std::string persisted(IntentAuditPersisted), captured(IntentSignResultCaptured);
  const Case cases[] = {
      {"record not written, package accepted", Stop::kRecordNotWritten, Upload::kAccepted, persisted,
       recovered_event, "; audit paket sačuvan pre prekida je već prihvaćen, nije ponovo sastavljen"},
      {"record not written, package quarantined", Stop::kRecordNotWritten, Upload::kQuarantined, persisted,
       recovered_event, "; audit paket sačuvan pre prekida je već u karantinu, nije ponovo sastavljen: {}"},
      {"record not written, package pending", Stop::kRecordNotWritten, Upload::kPending, persisted, recovered_event,
       "; zadržan audit paket sačuvan pre prekida"},
      {"intent not removed, package accepted", Stop::kIntentNotRemoved, Upload::kAccepted, persisted, signed_event,
       ""},
      {"intent not removed, package quarantined", Stop::kIntentNotRemoved, Upload::kQuarantined, persisted,
       signed_event, ""},
      {"intent not removed, package pending", Stop::kIntentNotRemoved, Upload::kPending, persisted, signed_event, ""},
      // Only the fiscal event shows that the package was stored.
      {"intent neither advanced nor removed, package accepted", Stop::kIntentNeitherAdvancedNorRemoved,
       Upload::kAccepted, captured, signed_event, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    log_.Clear();
    SetUp();
    // As the API's fiscal worker does.
    svc_.OnStored = [this](const SignedInvoice& invoice) {
      flog_.Log({.Level = std::string(fiscallog::LevelInfo),
                 .Category = std::string(fiscallog::CategoryFiscal),
                 .Event = std::string(EventInvoiceSigned),
                 .RequestID = "r-1",
                 .CardUID = invoice.Response.SignedBy,
                 .InvoiceNumber = invoice.Response.InvoiceNumber});
    };
    std::shared_ptr<FaultyIntentStore> faulty;
    const std::string record_path = svc_.Completed.path(kCardUID);
    switch (c.stop) {
      case Stop::kRecordNotWritten:
        // A directory where the record file belongs makes its write fail after the package is
        // stored. It is removed again before recovery runs; for the other stops that rmdir meets
        // the record file, fails and leaves it alone.
        ASSERT_EQ(mkdir(record_path.c_str(), 0700), 0);
        break;
      case Stop::kIntentNeitherAdvancedNorRemoved:
        faulty = UseFaultyIntents();
        // Counts saves: the start and the captured answer still go through, and the third, which
        // would record the stored package, fails. Recovery then has only the fiscal event to tell
        // it that a package existed.
        faulty->FailSave = 3;
        faulty->FailClear = true;
        break;
      case Stop::kIntentNotRemoved:
        faulty = UseFaultyIntents();
        faulty->FailClear = true;
        break;
    }
    auto signed_ = SignSale("r-1");
    ASSERT_FALSE(signed_);
    ASSERT_TRUE(base::As<PersistenceError>(signed_.error())) << signed_.error().Message();
    ASSERT_EQ(IntentState(), c.intent);
    // The sale returned an error and so no invoice; the counter has to come from the intent it
    // left behind.
    const uint32_t counter = LoadedIntent()->TotalCounter;
    const std::string number = fmt::format("TEST0001-TEST0001-{}", counter);
    const std::string stored = base::ReadFile(PackagePath(counter)).value_or("");
    ASSERT_FALSE(stored.empty());

    // A second store on the same directory plays the uploader, so recovery learns of the package's
    // fate only from the files, as it would in a real run.
    audit::Store uploads{.Layout = storage::Layout{dir_}, .OnCorrupt = {}};
    switch (c.upload) {
      case Upload::kPending:
        break;
      case Upload::kAccepted:
        ASSERT_TRUE(uploads.Accepted(PackagePath(counter)));
        break;
      case Upload::kQuarantined:
        ASSERT_TRUE(uploads.Quarantine(PackagePath(counter), kCardUID, "INVALID_SIGNATURE"));
        break;
    }
    (void)rmdir(record_path.c_str());
    if (faulty) faulty->FailClear = false;
    svc_.TaxCorePublicKey = nullptr;  // as after a restart
    const std::size_t sent = wire_->Sent().size();

    auto r = Reconcile();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, (ReconcileResult{.UID = std::string(kCardUID),
                                   .Resolved = true,
                                   .InvoiceNumber = number,
                                   .Detail = "reconstructed via captured result"}));
    EXPECT_EQ(IntentState(), std::nullopt);
    // The package as the sign stored it, where the uploader left it, and
    // nowhere else.
    EXPECT_EQ(HasPackage(counter), c.upload == Upload::kPending);
    EXPECT_EQ(base::ReadFile(QuarantinePath(counter)).has_value(), c.upload == Upload::kQuarantined);
    const std::string now_at = c.upload == Upload::kPending ? PackagePath(counter) : QuarantinePath(counter);
    if (c.upload != Upload::kAccepted) {
      // The bytes must be those of the original sign. A rebuild uses a fresh key and IV and could
      // not match, so equality proves that no rebuilt package took its place.
      EXPECT_TRUE(base::ReadFile(now_at).value_or("") == stored) << now_at;
    }
    // The pending case is left out because there the key is read: the name is taken, so recovery
    // builds the package first and learns only on saving that the stored one stays.
    if (c.upload != Upload::kPending) {
      EXPECT_EQ(wire_->Sent().size(), sent) << "no key read: nothing to seal";
    }

    auto record = Record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->RequestID, "r-1");
    EXPECT_EQ(record->Response.InvoiceNumber, number);
    // Sign's own record carries the session's taxpayer fields; it is kept.
    EXPECT_EQ(record->Response.BusinessName.empty(), c.stop == Stop::kRecordNotWritten);

    std::vector<std::string> events;
    for (const std::string& line : FiscalLines()) {
      // The spaces around the number keep a shorter one from matching inside a longer: "-1" would
      // otherwise also be found in "-17".
      if (line.find(" " + number + " ") != std::string::npos) events.push_back(line);
    }
    ASSERT_EQ(events.size(), 1u) << fmt::format("{}", fmt::join(events, "\n"));
    EXPECT_TRUE(events[0].starts_with(fmt::format("{} {} TEST0001 {} r-1",
                                                  c.event == signed_event ? "INFO" : "WARN", c.event, number)))
        << events[0];
    if (!c.shown.empty()) {
      // The pattern is a run-time string, so it needs fmt::runtime. Endings without "{}" simply
      // ignore the path. Cases already logged by the signing side have no ending to check, since
      // recovery adds no line of its own.
      EXPECT_TRUE(events[0].ends_with(fmt::format(fmt::runtime(c.shown), QuarantinePath(counter)))) << events[0];
    }
  }
}

// A file already under the rebuilt invoice's name is never replaced. A
// package there is the invoice's own, whatever the intent's state (package
// files are written whole, under a name that carries the card's counter):
// it is kept alone. The rebuild goes to the quarantine only when that file
// is not a package.
TEST_F(SignRecovery, PackageFileOfTheInvoiceNameIsNeverReplaced) {
  const std::string not_a_package = "not a package";
  struct Case {
    std::string name;
    std::string state;      // of the intent; SIGN_STARTED: the card then answers counter 18
    std::string planted;    // in audits/ under the invoice's name
    bool quarantine_taken;  // another file already in the quarantine under that name
    std::string outcome;    // the log's auditPackage; "" when recovery fails
  };
  const std::string aside = "name taken; rebuilt package quarantined as ";
  const std::string kept = "kept the one stored before the interruption";
  const Case cases[] = {
      {"persisted, its package there", std::string(IntentAuditPersisted), StoredPackage(), false, kept},
      {"persisted, something else there", std::string(IntentAuditPersisted), not_a_package, false, aside},
      // Killed after the package's rename, before the intent's.
      {"captured, its package there", std::string(IntentSignResultCaptured), StoredPackage(), false, kept},
      {"captured, something else there", std::string(IntentSignResultCaptured), not_a_package, false, aside},
      {"started and signed, a package there", std::string(IntentSignStarted), StoredPackage(), false, kept},
      {"captured, the quarantine's name taken too", std::string(IntentSignResultCaptured), not_a_package, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    log_.Clear();
    SetUp();
    // The started case plants 17 as the counter before signing and lets the card answer 18, one
    // higher; the others carry the captured answer for 17.
    const uint32_t counter = c.state == IntentSignStarted ? 18 : 17;
    if (c.state == IntentSignStarted) {
      Save(MakeIntent(IntentSignStarted, 17));
      wire_->Push(ScriptStep{.answer = SignedAnswer(18)});
    } else {
      Save(CapturedIntent(c.state, 17));
    }
    ASSERT_TRUE(storage::WriteAtomic(PackagePath(counter), c.planted, 0600));
    if (c.quarantine_taken) {
      // With both names occupied there is no place left for the rebuilt package. Recovery then has
      // to fail and keep the intent, because going on would lose the package.
      ASSERT_TRUE(storage::WriteAtomic(QuarantinePath(counter), "earlier", 0600));
    }

    auto r = Reconcile();
    // Checked before the cases part, so it also covers the one where recovery fails.
    EXPECT_EQ(base::ReadFile(PackagePath(counter)).value_or("<gone>"), c.planted);
    if (c.outcome.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::As<PersistenceError>(r.error())) << r.error().Message();
      EXPECT_EQ(IntentState(), c.state) << "kept for the next opening";
      EXPECT_EQ(base::ReadFile(QuarantinePath(counter)).value_or("<gone>"), "earlier");
      EXPECT_FALSE(Record());
      EXPECT_TRUE(FiscalLines().empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->Resolved);
    EXPECT_EQ(IntentState(), std::nullopt);
    ASSERT_TRUE(Record());
    EXPECT_EQ(Record()->Response.TotalCounter, counter);
    ASSERT_EQ(log_.Lines().size(), 1u);
    const auto fiscal = FiscalLines();
    ASSERT_EQ(fiscal.size(), 1u);
    EXPECT_TRUE(
        fiscal[0].starts_with(fmt::format("WARN INVOICE_RECOVERED TEST0001 TEST0001-TEST0001-{} pos-7: ", counter)))
        << fiscal[0];
    // The table holds only the fixed beginning of this outcome; the path depends on the directory
    // of the current setup and is appended here.
    if (c.outcome == aside) {
      EXPECT_TRUE(fiscal[0].ends_with("; pod imenom audit paketa je fajl koji nije paket; ponovo sastavljen paket "
                                      "izdvojen u karantin: " + QuarantinePath(counter)))
          << fiscal[0];
      EXPECT_TRUE(log_.Lines()[0].ends_with(base::Quote(aside + QuarantinePath(counter)))) << log_.Lines()[0];
      auto rebuilt = base::ReadFile(QuarantinePath(counter));
      ASSERT_TRUE(rebuilt);
      auto decoded = audit::DecodePackage(*rebuilt);
      ASSERT_TRUE(decoded) << *rebuilt;
      EXPECT_NE(decoded->Payload, "c3RvcmVk");
      // The quarantined package carries a state of its own with the reason, which tells the
      // operator that the name was taken and not that the package was rejected.
      auto state = audit::Store{.Layout = storage::Layout{dir_}, .OnCorrupt = {}}.metadata(QuarantinePath(counter));
      EXPECT_EQ(state.Metadata.State, "QUARANTINED");
      EXPECT_EQ(state.Metadata.Reason, "PACKAGE_NAME_TAKEN");
    } else {
      EXPECT_TRUE(log_.Lines()[0].ends_with(base::Quote(c.outcome))) << log_.Lines()[0];
      EXPECT_TRUE(fiscal[0].ends_with("; zadržan audit paket sačuvan pre prekida")) << fiscal[0];
      EXPECT_FALSE(base::ReadFile(QuarantinePath(counter))) << "nothing set aside";
      EXPECT_FALSE(base::ReadFile(QuarantinePath(counter) + ".state")) << "nothing set aside";
    }
  }
}

// A FIFO under the invoice's name is no package: its open would wait for a
// writer forever, with the card's opening stuck behind it.
TEST_F(SignRecovery, FIFOUnderTheInvoiceNameIsNoPackage) {
  Save(CapturedIntent(std::string(IntentSignResultCaptured), 17));
  // mkfifo does not create missing parent folders, and nothing has been stored for this card yet.
  std::filesystem::create_directories(std::filesystem::path(PackagePath(17)).parent_path());
  ASSERT_EQ(::mkfifo(PackagePath(17).c_str(), 0600), 0);
  // Recovery runs on a thread of its own so that a blocked open can be noticed. The future's
  // destructor waits for that thread, so on a timeout the reader has to be released first or the
  // test would hang while reporting its failure.
  auto pending = std::async(std::launch::async, [&] { return Reconcile(); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Free the waiting reader so that the test can end.
    const int fd = ::open(PackagePath(17).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    pending.wait();
    FAIL() << "recovery waited on the FIFO";
  }
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Resolved);
  EXPECT_EQ(IntentState(), std::nullopt);
  struct stat st {};
  // lstat looks at the name without opening it, so the check itself cannot block on the FIFO.
  ASSERT_EQ(::lstat(PackagePath(17).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left in place";
  auto rebuilt = base::ReadFile(QuarantinePath(17));
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(audit::DecodePackage(*rebuilt));
}

TEST_F(SignRecovery, AmbiguousStateThatCannotBeSavedIsReported) {
  auto faulty = UseFaultyIntents();
  // The second save is the one that would mark the intent ambiguous.
  faulty->FailSave = 2;  // the first save is this test's own
  Save(MakeIntent(IntentSignStarted, 41));
  wire_->Push(ScriptStep{.answer = SignedAnswer(44)});
  auto r = Reconcile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "injected: intent not saved");
  // The intent stays SIGN_STARTED and no diagnostic line is written, because that line follows the
  // save. The next opening asks the card again instead of finding a half-recorded decision.
  EXPECT_EQ(IntentState(), std::string(IntentSignStarted));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SignRecovery, AmbiguousIntentBlocksUntilRemovedByHand) {
  Save(MakeIntent(IntentSignStarted, 41));
  wire_->Push(ScriptStep{.answer = SignedAnswer(44)});
  ASSERT_TRUE(Reconcile());
  // An intent already marked ambiguous is reported without asking the card or saving again, so
  // repeated openings give the same answer. No further answer is scripted, and the log keeps its
  // single line.
  for (int opening = 0; opening < 2; ++opening) {
    auto sign = SignSale();
    ASSERT_FALSE(sign);
    EXPECT_EQ(sign.error().Message(),
              "fiscalization: card TEST0001 has an unresolved sign intent (AMBIGUOUS, request \"pos-7\"); fiscal "
              "signing is blocked until it is reconciled");
    auto again = Reconcile();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->Ambiguous);
  }
  EXPECT_EQ(log_.Lines().size(), 1u) << "reported again without a new log line";

  // Deleting the file is the operator's decision that the matter is settled; without an intent the
  // next sale goes through.
  ASSERT_EQ(unlink(storage::Layout{dir_}.Intent(kCardUID).c_str()), 0);
  EXPECT_TRUE(SignSale());
}

TEST(SignRecoveryStatusWords, NoLastInvoice) {
  for (uint16_t sw : {0x6A82, 0x6A83, 0x6A88}) EXPECT_TRUE(noLastInvoiceSW(sw)) << sw;
  // Besides success, the list has direct neighbours of the accepted codes, such as 6A84 next to
  // 6A83, so a match on the 6A class or on a range would be caught.
  for (uint16_t sw : {0x9000, 0x6A80, 0x6A84, 0x6301}) EXPECT_FALSE(noLastInvoiceSW(sw)) << sw;
}

}  // namespace
}  // namespace mizo::fiscalization
