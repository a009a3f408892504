/*
 * Drives the sign pipeline from request to stored invoice through the fixture's service, card
 * session and scripted wire, and checks what each outcome leaves behind. A typical test breaks one
 * thing, calls SignSale, then compares the error kind with three traces on disk: the intent, the
 * audit package and the last-invoice record. The intent is the pivot: it is saved before the card
 * is asked, moves on as the result is captured and stored, and goes last, so its state tells
 * recovery how far a sign got. The table test covers the ways out, and later tests look closer at
 * single steps, error texts and stored bytes. Counters matter throughout: the number of the coming
 * invoice is CardCounter() + 1, and must be read before signing.
 */
#include "internal/fiscalization/sign.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

#include "internal/audit/package.h"
#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/card/errors.h"
#include "internal/storage/atomic.h"
#include "internal/fiscalization/signing_fixture_test.h"

namespace mizo::fiscalization {
namespace {

using namespace testfixture;
using mizo::testing::Hex;
using mizo::testing::ScriptStep;

// True if the error is of this kind or wraps one, since base::As also looks at causes:
// AmbiguousSignBlocksTheCard gets a ProtocolError out of an AmbiguousResultError that way. An
// instantiation such as IsKind<StorageError> is a plain function, so it fits the table's kind
// column.
template <typename Kind>
bool IsKind(const base::Error& err) {
  return base::As<Kind>(err) != nullptr;
}

// Adds nothing to the shared fixture; it gives these tests their suite name and the setup lambdas
// below a type to take.
class SignPipeline : public SigningTest {};

// The JSON text sealed in a stored audit package, opened as TaxCore opens
// it: the private key yields the AES key and IV, which yield the payload.
std::string OpenPackage(EVP_PKEY* taxcore, std::string_view stored) {
  auto package = audit::DecodePackage(stored);
  EXPECT_TRUE(package);
  if (!package) return {};
  // Undoes the RSA step for one base64 field. Text that is not base64 becomes an empty string, the
  // decryption then fails, and the caller gets an empty result next to a recorded test failure.
  const auto unseal = [taxcore](std::string_view b64) {
    const std::string sealed = base::Base64Decode(b64).value_or("");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(taxcore, nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::string out(512, '\0');
    // EVP_PKEY_decrypt reads n as the room in the buffer and writes back the real length. 512
    // bytes are enough for RSA keys up to 4096 bits; the 2048-bit test key needs 256.
    size_t n = out.size();
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const bool ok = ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in,
                                     sealed.size()) == 1;
    EXPECT_TRUE(ok);
    out.resize(ok ? n : 0);
    return out;
  };
  const std::string key = unseal(package->Key), iv = unseal(package->IV);
  // OpenSSL takes the key and the IV as bare pointers and reads 32 and 16 bytes for AES-256-CBC,
  // so shorter strings must not get past this point. A failed unseal is empty and ends here too;
  // the caller then sees an empty text.
  if (key.size() != 32 || iv.size() != 16) return {};
  const std::string payload = base::Base64Decode(package->Payload).value_or("");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // EVP_DecryptUpdate may write up to one block more than it is given, hence the 16 spare bytes.
  // The string is cut to its true length at the end.
  std::string plain(payload.size() + 16, '\0');
  int n = 0, tail = 0;
  // The chain stops at the first call that fails. Update holds back the last block until Final has
  // checked and removed its padding, so Final writes behind the first n bytes. For a payload of 48
  // bytes, Update yields 32 and Final between 0 and 15, and the text is n + tail long.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(payload.data()),
                        static_cast<int>(payload.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  EXPECT_TRUE(ok);
  plain.resize(ok ? static_cast<size_t>(n + tail) : 0);
  return plain;
}

// Where a sign stops decides what stays on disk: one row per way out.
TEST_F(SignPipeline, EveryStopLeavesTheIntentPackageAndRecordAsDocumented) {
  using Setup = std::function<void(SignPipeline&)>;
  // One way out of Sign: setup breaks something in a fresh fixture, kind recognises the error, and
  // the last three fields say what must be on disk afterwards.
  struct Row {
    std::string name;
    Setup setup;
    std::function<bool(const base::Error&)> kind;  // null: success
    std::optional<std::string> intent;             // state afterwards; nothing: no file
    // Whether a package exists under the number the card would give next, read before the sign.
    bool package;
    // Whether the card has any last-invoice record, not whether it is this sign's: the row with
    // the clock behind is true because its setup wrote one.
    bool record;
  };
  // The first three are states a stopped sign can leave behind. The terminal one is only planted
  // by a setup; no row expects it afterwards.
  const std::string kStarted(IntentSignStarted), kCaptured(IntentSignResultCaptured),
      kPersisted(IntentAuditPersisted), kTerminal(IntentFailedTerminal);
  auto none = [](SignPipeline&) {};
  // A folder standing where a file must go makes the write fail whatever the user's rights are,
  // which file permissions would not do for root. A failed ASSERT leaves only this lambda, so the
  // loop below checks for failures after each setup.
  auto make_dir = [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; };

  // The rows follow the pipeline. A refusal before the exchange, or a clear status word from the
  // card, leaves no intent. From a doubtful exchange onwards the intent stays in the last state
  // that was saved, because the card may have used up a number that only recovery can account for.
  const std::vector<Row> rows = {
      {"success", none, nullptr, std::nullopt, true, true},
      {"identity unresolved", [](SignPipeline& t) { t.session_->SetIdentityState(card::IdentityState::Unresolved); },
       IsKind<CardStateError>, std::nullopt, false, false},
      {"certificate expired",
       [](SignPipeline& t) {
         // UID, TIN and dates are carried over from the snapshot, so the state alone causes the
         // refusal, not a date out of range.
         card::SessionSnapshot s = t.session_->Snapshot();
         t.session_->SetCertificate({.UID = s.UID, .TIN = s.TIN, .NotBefore = s.CertificateNotBefore,
                                     .NotAfter = s.CertificateNotAfter,
                                     .CertificateState = card::CertificateState::Expired});
       },
       IsKind<CertificateError>, std::nullopt, false, false},
      {"PIN verifying", [](SignPipeline& t) { t.session_->SetPinState(card::PinState::Verifying); },
       IsKind<PinNotVerifiedError>, std::nullopt, false, false},
      {"clock behind the last invoice",
       [](SignPipeline& t) {
         FiscalResponse last;
         // Far ahead of the system clock, so the sale would be dated before the invoice recorded
         // here.
         last.SDCDateTime = "2999-01-01T00:00:00.000Z";
         last.TotalCounter = 7;
         ASSERT_TRUE(t.svc_.Completed.Record(kCardUID, "old", "", last));
       },
       IsKind<SDCTimeError>, std::nullopt, false, true},
      {"time outside the certificate",
       [](SignPipeline& t) { t.svc_.Now = [] { return base::NowUTC().AddDate(2, 0, 0); }; },
       IsKind<CertificateError>, std::nullopt, false, false},
      {"disk critical",
       [](SignPipeline& t) {
         // Fakes 1 KiB free of 1 GiB. DiskGuardStates shows that even 1 MiB counts as CRITICAL.
         t.svc_.AuditDiskGuard.Stat = [](const std::string&) {
           return base::Result<diskfree::Stats>(diskfree::Stats{.FreeBytes = 1024, .TotalBytes = 1 << 30,
                                                                .FreeInodes = 100, .TotalInodes = 1000});
         };
       },
       IsKind<StorageError>, std::nullopt, false, false},
      {"no tax group in force",
       [](SignPipeline& t) {
         // The card has a tax group, but it starts in 2999. The case is therefore groups without
         // one in force, not an empty store.
         tax::Group later = Group();
         later.ValidFrom = base::Date(2999, 1, 1, 0, 0, 0, 0, base::Location::UTC());
         ASSERT_TRUE(t.svc_.Rates.Save(kCardUID, t.svc_.Environment, {later}));
       },
       IsKind<NoTaxGroupError>, std::nullopt, false, false},
      {"old terminal intent, card refuses",
       [&](SignPipeline& t) {
         // A FAILED_TERMINAL intent does not block, so the sign reaches the card. 6A80 is a clear
         // refusal: nothing was signed, and no intent may remain, neither the new one nor the old.
         Intent old{.UID = std::string(kCardUID), .State = kTerminal, .Request = "{}"};
         ASSERT_TRUE(t.svc_.SignIntents->SaveIntent(old));
         t.wire_->AnswerSW(0x6A80);
       },
       IsKind<secureelement::APDUError>, std::nullopt, false, false},
      {"intent not saved",
       [](SignPipeline& t) { t.UseFaultyIntents()->FailSave = 1; }, IsKind<StorageError>, std::nullopt, false,
       false},
      {"card asks for the PIN", [](SignPipeline& t) { t.wire_->AnswerSW(0x6301); },
       IsKind<secureelement::APDUError>, std::nullopt, false, false},
      {"transport failed before the card",
       [](SignPipeline& t) { t.wire_->Fail(base::New("reader unplugged")); }, IsKind<AmbiguousResultError>,
       kStarted, false, false},
      {"card signed, answer lost",
       [](SignPipeline& t) { t.wire_->ForwardThenFail(base::New("reader unplugged")); },
       IsKind<AmbiguousResultError>, kStarted, false, false},
      {"answer of one byte", [](SignPipeline& t) { t.wire_->Push(ScriptStep{.answer = {0x90}}); },
       IsKind<AmbiguousResultError>, kStarted, false, false},
      {"signed answer of the wrong length", [](SignPipeline& t) { t.wire_->Answer(card::Bytes(100, 1), 0x9000); },
       IsKind<secureelement::ProtocolError>, kStarted, false, false},
      {"captured result not saved", [](SignPipeline& t) { t.UseFaultyIntents()->FailSave = 2; },
       IsKind<PersistenceError>, kStarted, false, false},
      {"captured result not saved, on the signing thread",
       [](SignPipeline& t) {
         // The same fault as in the row before, but with no Side in the service: the outcome must
         // not depend on where the save runs.
         t.svc_.Side = nullptr;
         // A sign saves its intent three times: 1 is SIGN_STARTED, 2 the captured result, 3
         // AUDIT_PERSISTED. Failing the second one therefore strikes after the card has signed,
         // and the file still says SIGN_STARTED.
         t.UseFaultyIntents()->FailSave = 2;
       },
       IsKind<PersistenceError>, kStarted, false, false},
      {"saving the captured result throws",
       [](SignPipeline& t) {
         auto store = t.UseFaultyIntents();
         store->FailSave = 2;
         // The store throws instead of returning an error. Sign must turn that into a
         // PersistenceError, since nothing around SignSale here catches an exception.
         store->ThrowOnFail = true;
       },
       IsKind<PersistenceError>, kStarted, false, false},
      {"response not built",
       [](SignPipeline& t) {
         card::SessionSnapshot s = t.session_->Snapshot();
         // Seven characters where the card's own UID has eight. The checks before the card let it
         // pass, and the sign fails only when the response is built, with the result already
         // captured.
         t.session_->SetCertificate({.UID = "TEST001", .TIN = s.TIN, .NotBefore = s.CertificateNotBefore,
                                     .NotAfter = s.CertificateNotAfter});
         // Rates are kept per UID, so the changed one needs its own; otherwise the sign would stop
         // at the tax step and never reach the card.
         t.StoreRates("TEST001");
       },
       IsKind<PersistenceError>, kCaptured, false, false},
      {"no TaxCore key", [](SignPipeline& t) { t.svc_.TaxCorePublicKey = nullptr; }, IsKind<PersistenceError>,
       kCaptured, false, false},
      {"package not saved",
       [&](SignPipeline& t) {
         // mkdir makes one level at a time, so the parents come first.
         make_dir(t.dir_ + "/audits");
         make_dir(t.dir_ + "/audits/TEST0001");
         make_dir(t.PackagePath(t.CardCounter() + 1));  // a folder where the package file goes
       },
       IsKind<PersistenceError>, kCaptured, false, false},
      {"record not written",
       [&](SignPipeline& t) { make_dir(t.svc_.Completed.path(kCardUID)); }, IsKind<PersistenceError>, kPersisted,
       true, false},
      {"record not written after the last intent save failed",
       [&](SignPipeline& t) {
         // Two faults in one sign. The package is already on disk while the intent still says
         // SIGN_RESULT_CAPTURED, so recovery cannot conclude from that state that no package
         // exists.
         t.UseFaultyIntents()->FailSave = 3;
         make_dir(t.svc_.Completed.path(kCardUID));
       },
       IsKind<PersistenceError>, kCaptured, true, false},
      {"intent not removed", [](SignPipeline& t) { t.UseFaultyIntents()->FailClear = true; },
       IsKind<PersistenceError>, kPersisted, true, true},
      {"the stored invoice's hook throws",
       [](SignPipeline& t) { t.svc_.OnStored = [](const SignedInvoice&) { throw std::runtime_error("log full"); }; },
       IsKind<PersistenceError>, kPersisted, true, true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // GoogleTest runs SetUp once per test, so the loop renews the fixture by hand for each row;
    // otherwise an intent left by one row would block the next. The framework's own TearDown pairs
    // with the last SetUp.
    TearDown();
    SetUp();
    // Read before signing, because a successful exchange moves the card's counter on.
    const uint32_t next = CardCounter() + 1;
    row.setup(*this);
    // Catches an ASSERT that failed inside the setup. HasFailure covers the whole test, so a
    // failed EXPECT in an earlier row also ends the table here.
    if (HasFailure()) return;
    // Taken after the setup, which may have changed it: the row whose response is not built signs
    // as TEST001, and its files lie under that name.
    const std::string uid = session_->Snapshot().UID;

    auto signed_ = SignSale();
    if (!row.kind) {
      ASSERT_TRUE(signed_) << signed_.error().Message();
    } else {
      ASSERT_FALSE(signed_);
      EXPECT_TRUE(row.kind(signed_.error())) << signed_.error().Message();
    }
    // Both sides are optional: an empty one means no intent file, so a file that should be gone
    // fails as surely as a wrong state.
    EXPECT_EQ(IntentState(uid), row.intent);
    EXPECT_EQ(HasPackage(next, uid), row.package);
    EXPECT_EQ(Record(uid).has_value(), row.record);
  }
}

// OnStored is where the caller writes the invoice's fiscal event: only for
// an invoice whose package and record are stored, and while its intent is
// still there for recovery to find, should the process stop right after.
TEST_F(SignPipeline, OnStoredSeesTheStoredInvoiceBeforeItsIntentGoes) {
  // What the hook finds on disk at the moment it runs. It has to be noted there, since the intent
  // is removed right after and could not be checked once Sign returns.
  struct Seen {
    std::string invoice;
    std::optional<std::string> intent;
    bool package;
    std::optional<uint32_t> record;  // its total counter
  };
  struct Case {
    std::string name;
    bool record_fails;
  };
  for (const Case& c : {Case{"stored", false}, Case{"record not written", true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const uint32_t next = CardCounter() + 1;
    if (c.record_fails) {
      // A folder in the record file's place lets the package be stored but not the record, which
      // is the last step before the hook.
      ASSERT_EQ(mkdir(svc_.Completed.path(kCardUID).c_str(), 0700), 0);
    }
    std::vector<Seen> seen;
    svc_.OnStored = [&](const SignedInvoice& invoice) {
      auto record = Record();
      // Reads the stores, not the invoice it is handed, so the values prove what is already on
      // disk.
      seen.push_back({invoice.Response.InvoiceNumber, IntentState(), HasPackage(next),
                      record ? std::optional(record->Response.TotalCounter) : std::nullopt});
    };
    auto signed_ = SignSale();
    if (c.record_fails) {
      ASSERT_FALSE(signed_);
      EXPECT_TRUE(seen.empty()) << "not stored, not handed on";
      continue;
    }
    ASSERT_TRUE(signed_) << signed_.error().Message();
    // Once per invoice: a second call would have the caller write the fiscal event twice.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].invoice, signed_->Response.InvoiceNumber);
    EXPECT_EQ(seen[0].intent, std::string(IntentAuditPersisted));
    EXPECT_TRUE(seen[0].package);
    // The counter shows that the record is already this invoice's and not an earlier one.
    EXPECT_EQ(seen[0].record, next);
    EXPECT_EQ(IntentState(), std::nullopt);
  }
}

// A package file is never replaced: another one under the invoice's name
// fails the sign after the card has signed, and recovery keeps both.
TEST_F(SignPipeline, ExistingPackageFileIsKeptAndFailsTheSign) {
  const uint32_t next = CardCounter() + 1;
  // Occupies the name the next invoice's package will get, so the clash comes up only after the
  // card has given out that number.
  ASSERT_TRUE(storage::WriteAtomic(PackagePath(next), "an earlier package", 0600));

  auto signed_ = SignSale("pos-1");
  ASSERT_FALSE(signed_);
  ASSERT_TRUE(IsKind<PersistenceError>(signed_.error())) << signed_.error().Message();
  EXPECT_EQ(base::As<PersistenceError>(signed_.error())->Err.Message(),
            PackagePath(next) + " already exists with other content");
  EXPECT_EQ(base::ReadFile(PackagePath(next)).value_or(""), "an earlier package");
  // The captured result is the only copy of the new invoice now, so the intent must survive for
  // Reconcile to finish from it.
  EXPECT_EQ(IntentState(), std::string(IntentSignResultCaptured));
  EXPECT_FALSE(Record());

  // Recovery starts from a newly opened session on the same card, which has already counted the
  // signed invoice.
  OpenCard(card_);
  auto settled = svc_.Reconcile(ctx_, session_, profile_, nullptr, fiscallog::Logger());
  ASSERT_TRUE(settled) << settled.error().Message();
  EXPECT_TRUE(settled->Resolved);
  EXPECT_EQ(IntentState(), std::nullopt);
  EXPECT_EQ(base::ReadFile(PackagePath(next)).value_or(""), "an earlier package");
  // The earlier file keeps its place, and the package rebuilt by recovery goes to quarantine, in
  // the card's folder and under the invoice number. With next = 5 it would be
  // TEST0001-TEST0001-5.json.
  auto aside = base::ReadFile(base::JoinPath({dir_, "quarantine", kCardUID, fmt::format("TEST0001-TEST0001-{}.json", next)}));
  ASSERT_TRUE(aside);
  EXPECT_TRUE(audit::DecodePackage(*aside));
  // Recovery also wrote the record that the failed sign never reached.
  EXPECT_EQ(Record()->Response.TotalCounter, next);
  EXPECT_TRUE(SignSale("pos-2")) << "signing goes on";
}

TEST_F(SignPipeline, SimulatedCardSignsOneInvoiceAfterAnother) {
  // The invoice numbers below are fixed texts, so the card must start counting from zero: the
  // first sale gets 1, the second 2.
  UseFreshCard();
  SignTiming timing;
  // The timing travels inside the context, so the service fills it without a parameter of its own.
  auto first = svc_.Sign(WithSignTiming(ctx_, &timing), session_, profile_, Sale("pos-1"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Response.InvoiceNumber, "TEST0001-TEST0001-1");
  EXPECT_EQ(first->Response.TotalCounter, 1u);
  EXPECT_EQ(first->Response.SignedBy, "TEST0001");
  EXPECT_EQ(first->Response.TIN, "100000001");
  EXPECT_EQ(first->Response.BusinessName, "MIZO Test doo");
  EXPECT_TRUE(HasPackage(1));
  EXPECT_EQ(IntentState(), std::nullopt);
  auto record = Record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->RequestID, "pos-1");
  // The digest equals that of a sale with an empty RequestId, though this one was sent as pos-1:
  // the identifier is not part of what is digested.
  EXPECT_EQ(record->Digest, CanonicalDigest(Sale("")).value());
  EXPECT_EQ(record->Response.InvoiceNumber, "TEST0001-TEST0001-1");

  // Every step of the pipeline was timed, the PNG fields of no step were.
  for (auto field : {&SignTiming::Preflight, &SignTiming::TaxCalculation, &SignTiming::PayloadBuild,
                     &SignTiming::IntentBuild, &SignTiming::IntentPreSave, &SignTiming::APDUBuild,
                     &SignTiming::APDUTransmit, &SignTiming::APDUEnvelopeParse, &SignTiming::APDUResultParse,
                     &SignTiming::IntentCaptureSave, &SignTiming::ResponseBuild, &SignTiming::AuditBuild,
                     &SignTiming::AuditSave, &SignTiming::IntentFinalSave, &SignTiming::CompletedSave,
                     &SignTiming::IntentClear}) {
    // A step that did not run keeps its zero, so a positive time shows that the step was reached
    // and measured.
    EXPECT_GT((timing.*field).Nanoseconds(), 0);
  }
  EXPECT_EQ(timing.QRCodePNGEncode.Nanoseconds() + timing.QRCodePNGCompress.Nanoseconds() +
                timing.QRCodePNGDecode.Nanoseconds(),
            0);

  auto second = SignSale("pos-2");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Response.InvoiceNumber, "TEST0001-TEST0001-2");
  EXPECT_TRUE(HasPackage(2));
  EXPECT_EQ(Record()->RequestID, "pos-2");
  EXPECT_EQ(IntentState(), std::nullopt);

  // The SIGN INVOICE command went to the card once per invoice.
  int signs = 0;
  // 88 13 are the class and instruction bytes that open the command; the size is tested first
  // because both are indexed. Each match adds one. A count above two would mean a repeated
  // exchange, which could sign an invoice nobody asked for.
  for (const card::Bytes& apdu : wire_->Sent()) signs += apdu.size() > 2 && apdu[0] == 0x88 && apdu[1] == 0x13;
  EXPECT_EQ(signs, 2);
}

// A TaxCore key pair whose private half the tests hold, in place of the
// card's TaxCore key, so that they can open the packages.
EVP_PKEY* UseOwnTaxCoreKey(Service& svc) {
  // Made once and kept for the whole run, since generating an RSA key is slow. Tests that use it
  // share the same pair.
  static EVP_PKEY* const taxcore = EVP_RSA_gen(2048);
  EXPECT_NE(taxcore, nullptr);
  // The shared_ptr below frees one reference when the service lets go of the key. The extra one
  // taken here keeps the static key alive, so the returned pointer is borrowed and must not be
  // freed by the caller.
  if (taxcore == nullptr || EVP_PKEY_up_ref(taxcore) != 1) return nullptr;
  svc.TaxCorePublicKey = std::shared_ptr<EVP_PKEY>(taxcore, EVP_PKEY_free);
  return taxcore;
}

// One encoding serves the answer, the audit package and the last-invoice
// record: all three hold the same bytes, journal and QR image included.
TEST_F(SignPipeline, PackageAndRecordHoldTheAnswerBytes) {
  EVP_PKEY* const taxcore = UseOwnTaxCoreKey(svc_);
  ASSERT_NE(taxcore, nullptr);
  const uint32_t next = CardCounter() + 1;

  auto signed_ = SignSale("pos-1");
  ASSERT_TRUE(signed_) << signed_.error().Message();
  const std::string& answer = signed_->JSON;
  EXPECT_EQ(answer, EncodeFiscalResponse(signed_->Response).value());
  // Empty fields would let the comparisons below pass without covering the journal and the image.
  ASSERT_FALSE(signed_->Response.Journal.empty());
  ASSERT_FALSE(signed_->Response.VerificationQRCode.empty());

  const std::string sealed = OpenPackage(taxcore, base::ReadFile(PackagePath(next)).value_or(""));
  auto package = base::json::Parse(sealed);
  ASSERT_TRUE(package) << sealed;
  ASSERT_NE(package->Find("result"), nullptr);
  // Raw() gives the text as it stands in the document, so this compares bytes and not merely equal
  // JSON values.
  EXPECT_EQ(package->Find("result")->Raw(), answer);

  // The file is read directly rather than through Record(), which would hand back a decoded
  // response and hide a difference in the encoding.
  auto file = base::ReadFile(svc_.Completed.path(kCardUID));
  ASSERT_TRUE(file);
  auto record = base::json::Parse(*file);
  ASSERT_TRUE(record);
  ASSERT_NE(record->Find("response"), nullptr);
  EXPECT_EQ(record->Find("response")->Raw(), answer);
}

// The package embeds the writer's texts as they are; checking and compacting
// them as outside text would seal the very same bytes, even where the
// invoice holds what JSON escapes (<, >, &, U+2028, U+2029).
TEST_F(SignPipeline, PackageSealsWhatCheckedTextsWould) {
  EVP_PKEY* const taxcore = UseOwnTaxCoreKey(svc_);
  ASSERT_NE(taxcore, nullptr);
  const uint32_t next = CardCounter() + 1;
  Request sale = Sale("pos-1");
  sale.Cashier = "Марко & <Ана>";
  // The byte escapes are U+2028 and U+2029 in UTF-8. A hex escape runs on as long as hex digits
  // follow; here a Cyrillic letter and a space come next, so each ends after two digits.
  sale.Items[0].Name = "Хлеб \xe2\x80\xa8бели\xe2\x80\xa9 <500г> & со";

  auto signed_ = svc_.Sign(ctx_, session_, profile_, sale);
  ASSERT_TRUE(signed_) << signed_.error().Message();
  const std::string sealed = OpenPackage(taxcore, base::ReadFile(PackagePath(next)).value_or(""));
  // Raw literals: the sealed text must hold the six-character escapes themselves, not the
  // characters. Without these two checks the comparison below could pass on a text with nothing to
  // escape.
  ASSERT_NE(sealed.find(R"(\u0026 \u003cАна\u003e)"), std::string::npos) << sealed;
  ASSERT_NE(sealed.find(R"(\u2028бели\u2029)"), std::string::npos) << sealed;

  auto checked = audit::Build(kCardUID, EncodeRequest(sale).value(), signed_->JSON, taxcore, {}, {});
  ASSERT_TRUE(checked) << checked.error().Message();
  // The opened texts are compared, not the packages: the padding of the RSA step is random, so
  // sealing the same text twice gives different bytes.
  EXPECT_EQ(OpenPackage(taxcore, audit::EncodePackage(*checked)), sealed);
}

TEST_F(SignPipeline, WithoutASessionNothingIsRead) {
  svc_.SignIntents = nullptr;  // would fail if it were reached
  auto r = svc_.Sign(ctx_, nullptr, profile_, Sale("r"));
  ASSERT_FALSE(r);
  // The reason is checked as well as the kind, because an unresolved identity is also a
  // CardStateError.
  const auto* e = base::As<CardStateError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Reason, "no active card session");
}

// An intent left behind blocks the card, in every state but FAILED_TERMINAL.
TEST_F(SignPipeline, LeftoverIntentBlocksSigning) {
  struct Row {
    std::string content;  // file content; JSON of an intent or anything else
    bool blocks;
    // The expected message; empty when only the error kind matters.
    std::string text;
  };
  // The request identifier contains quotes, so the expected texts also show that the message
  // escapes it.
  auto intent_json = [](std::string_view state) {
    return EncodeIntent(Intent{.UID = "TEST0001", .RequestID = "r-\"7\"", .State = std::string(state),
                               .Request = "{}"})
        .value();
  };
  // A file that cannot be parsed blocks as well, with empty state and request in the message: it
  // may stand for an invoice the card has signed. The terminal row comes last because it signs,
  // and its intent is gone afterwards.
  const std::vector<Row> rows = {
      {intent_json(IntentSignStarted), true,
       R"(fiscalization: card TEST0001 has an unresolved sign intent (SIGN_STARTED, request "r-\"7\""); fiscal signing is blocked until it is reconciled)"},
      {intent_json(IntentSignResultCaptured), true, ""},
      {intent_json(IntentAuditPersisted), true, ""},
      {intent_json(IntentAmbiguous), true,
       R"(fiscalization: card TEST0001 has an unresolved sign intent (AMBIGUOUS, request "r-\"7\""); fiscal signing is blocked until it is reconciled)"},
      {"not json", true,
       R"(fiscalization: card TEST0001 has an unresolved sign intent (, request ""); fiscal signing is blocked until it is reconciled)"},
      {intent_json(IntentFailedTerminal), false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content);
    ASSERT_TRUE(storage::WriteAtomic(storage::Layout{dir_}.Intent(kCardUID), row.content, 0600));
    auto r = SignSale();
    if (!row.blocks) {
      ASSERT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(IsKind<RecoveryRequiredError>(r.error())) << r.error().Message();
    if (!row.text.empty()) {
      EXPECT_EQ(r.error().Message(), row.text);
    }
    // A refused sign must leave the file byte for byte, since recovery has nothing else to work
    // from.
    EXPECT_EQ(*base::ReadFile(storage::Layout{dir_}.Intent(kCardUID)), row.content) << "the file is not touched";
  }
}

TEST_F(SignPipeline, OnlyAVerifiedPinSigns) {
  using card::PinState;
  // All states run on one session, with Verified last. A refusal that left an intent behind would
  // block that final sign, so its success also shows that the refusals left none.
  for (PinState state : {PinState::Unverified, PinState::Verifying, PinState::Rejected, PinState::Blocked,
                         PinState::Ambiguous, PinState::Verified}) {
    SCOPED_TRACE(card::String(state));
    session_->SetPinState(state);
    auto r = SignSale();
    if (state == PinState::Verified) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsKind<PinNotVerifiedError>(r.error())) << r.error().Message();
      EXPECT_EQ(r.error().Message(), "PIN is not verified");
    }
  }
}

TEST_F(SignPipeline, SDCTimeIsCutToMillisecondsAndNeverGoesBack) {
  const base::Time second = base::NowUTC().Truncate(base::Duration(std::chrono::seconds(1)));
  // A clock standing at .9999 of a second tells cutting from rounding: cut to milliseconds it is
  // .999, rounded it would be the next full second.
  svc_.Now = [second] { return second.Add(base::Duration(999'900'000)); };
  struct Row {
    std::string last;
    bool refused;
  };
  const std::string at_999 = second.Add(base::Duration(999'000'000)).Format("2006-01-02T15:04:05.000Z07:00");
  const std::string next = second.Add(base::Duration(std::chrono::seconds(1))).Format("2006-01-02T15:04:05.000Z07:00");
  // The previous invoice's time is compared after the cut. An equal time passes, one a single
  // millisecond later is refused, and a text that is no time is not held against the new invoice.
  for (const Row& row : {Row{at_999, false}, Row{next, true}, Row{"not a time", false}}) {
    SCOPED_TRACE(row.last);
    FiscalResponse last;
    last.SDCDateTime = row.last;
    // Written anew for each row, because the first row signs and puts its own invoice in the
    // record.
    ASSERT_TRUE(svc_.Completed.Record(kCardUID, "old", "", last));
    auto r = SignSale();
    if (!row.refused) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Response.SDCDateTime, at_999);
      continue;
    }
    ASSERT_FALSE(r);
    const auto* e = base::As<SDCTimeError>(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    // The error carries the cut time, .999 and not .9999, though its text below shows whole
    // seconds only.
    EXPECT_TRUE(e->Now.Equal(second.Add(base::Duration(999'000'000))));
    EXPECT_EQ(r.error().Message(),
              fmt::format("fiscalization: SDC time {} is earlier than the previous invoice {}; fix the computer clock",
                          second.FormatRFC3339(), second.Add(base::Duration(std::chrono::seconds(1))).FormatRFC3339()));
  }
}

TEST_F(SignPipeline, CertificateValidityCountsFromApplet328) {
  // Two years on lies outside the certificate's validity. Both versions get this same clock, so
  // only the profile can make the difference.
  svc_.Now = [] { return base::NowUTC().AddDate(2, 0, 0); };
  for (auto [version, refused] : {std::pair{secureelement::Version{3, 2, 7}, false},
                                  std::pair{secureelement::Version{3, 2, 8}, true}}) {
    SCOPED_TRACE(version.Patch);
    auto r = svc_.Sign(ctx_, session_, secureelement::Capabilities(version), Sale("r"));
    if (!refused) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "SDC datetime falls outside certificate validity");
  }
}

TEST_F(SignPipeline, DiskGuardStates) {
  struct Row {
    uint64_t free;
    uint64_t inodes;
    std::string error;  // empty: signs
  };
  svc_.AuditDiskGuard.WarnFreeBytes = 4 * svc_.AuditDiskGuard.MinimumFreeBytes;
  // With 1 GiB in total, 1 MiB free is 1048576 / 1073741824, about 0.098 percent, which the
  // message rounds to 0.10%.
  const uint64_t mib = 1 << 20;
  for (const Row& row : {Row{20 * mib, 1000, ""},
                         Row{mib, 1000,
                             "audit storage is not safe for signing: audit storage is CRITICAL (free=1048576 bytes, "
                             "0.10%, inodes=1000)"},
                         Row{0, 1000,
                             "audit storage is not safe for signing: audit storage is NO_SPACE (free=0 bytes, 0.00%, "
                             "inodes=1000)"}}) {
    SCOPED_TRACE(row.free);
    // The row is copied into the lambda because the service keeps it after this turn of the loop.
    svc_.AuditDiskGuard.Stat = [row](const std::string&) {
      return base::Result<diskfree::Stats>(diskfree::Stats{
          .FreeBytes = row.free, .TotalBytes = uint64_t{1} << 30, .FreeInodes = row.inodes, .TotalInodes = 5000});
    };
    auto r = SignSale();
    if (row.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsKind<StorageError>(r.error()));
      EXPECT_EQ(r.error().Message(), row.error);
    }
  }
}

TEST_F(SignPipeline, TaxErrors) {
  // An unknown label passes unchanged; a referent document is taxed by the
  // group in force at its time.
  Request unknown = Sale("r");
  unknown.Items[0].Labels = std::vector<std::string>{"Ш"};
  auto r = svc_.Sign(ctx_, session_, profile_, unknown);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind<tax::UnknownLabelError>(r.error())) << r.error().Message();
  // Told apart so that a caller can react to a label missing from the rates differently than to a
  // malformed request.
  EXPECT_FALSE(IsKind<ValidationError>(r.error()));

  Request refund = Sale("r");
  refund.TransactionType = TransactionType::Refund;
  // The sale itself falls under a group in force today; only the referent document's date leads to
  // the error.
  refund.ReferentDocumentNumber = "TEST0001-TEST0001-1";
  refund.ReferentDocumentDT = base::Date(2023, 6, 1, 0, 0, 0, 0, base::Location::UTC());
  r = svc_.Sign(ctx_, session_, profile_, refund);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind<NoTaxGroupError>(r.error())) << "no group was in force in 2023";
  EXPECT_EQ(r.error().Message(), "no effective tax rate group is available");

  // Clears the rates the fixture saved and puts a cut-off JSON text in their place. A file that
  // cannot be read must fail the sign with its own message, not look like a card without rates.
  ASSERT_TRUE(base::RemoveAll(dir_ + "/state"));
  ASSERT_EQ(mkdir((dir_ + "/state").c_str(), 0700), 0);
  ASSERT_TRUE(storage::WriteAtomic(dir_ + "/state/TEST0001/tax-rates-sandbox.json", "{", 0600));
  r = SignSale();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("loading tax rate groups: ")) << r.error().Message();
  EXPECT_FALSE(IsKind<ValidationError>(r.error()));
}

TEST_F(SignPipeline, InvalidRequestsAreValidationErrors) {
  Request empty = Sale("r");
  empty.Items.clear();
  Request buyer = Sale("r");
  buyer.BuyerID = "Купац";  // fine for the request, not for the card's payload
  // One request fails in its own checks, the other only when the card's payload is built. Both
  // come before the first intent save, so neither leaves a file that would block the card.
  for (const Request& request : {empty, buyer}) {
    auto r = svc_.Sign(ctx_, session_, profile_, request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsKind<ValidationError>(r.error())) << r.error().Message();
    EXPECT_EQ(IntentState(), std::nullopt);
  }
}

TEST_F(SignPipeline, PinRequestFromTheCardUnverifiesTheSession) {
  wire_->AnswerSW(0x6301);
  auto r = SignSale();
  ASSERT_FALSE(r);
  const auto* e = base::As<secureelement::APDUError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Command, "SIGN INVOICE");
  EXPECT_EQ(e->SW, 0x6301);
  EXPECT_EQ(session_->Snapshot().PinState, card::PinState::Unverified);
  // 6301 says clearly that nothing was signed, so the intent goes and the card is not blocked for
  // recovery.
  EXPECT_EQ(IntentState(), std::nullopt);
  // Nothing is scripted for this second sign: it must be refused by the session's PIN state before
  // any command is sent.
  r = SignSale();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind<PinNotVerifiedError>(r.error()));
}

TEST_F(SignPipeline, AmbiguousSignBlocksTheCard) {
  // Half a status word. It could be the start of 9000, so the card may have signed and the result
  // cannot be called a refusal.
  wire_->Push(ScriptStep{.answer = {0x90}});
  auto r = SignSale("pos-9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "fiscalization: sign outcome is ambiguous; do not retry");
  // The cause stays reachable inside the ambiguous error, so a log can still name the transport
  // problem.
  const auto* protocol = base::As<secureelement::ProtocolError>(r.error());
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol->Problem, "APDU response shorter than status word");

  auto again = SignSale("pos-10");
  ASSERT_FALSE(again);
  const auto* blocked = base::As<RecoveryRequiredError>(again.error());
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->State, "SIGN_STARTED");
  // The error names the request that caused the block, pos-9, not the one being refused.
  EXPECT_EQ(blocked->RequestID, "pos-9");
}

TEST_F(SignPipeline, AbandonedExchangeIsAmbiguous) {
  wire_->BlockUntilCanceled();
  // The wire answers nothing until the context ends, so the timeout cuts the exchange off after
  // the command has gone out. Whether the card signed is then unknown, and the intent must stay.
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(20));
  auto r = svc_.Sign(ctx, session_, profile_, Sale("r"));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsKind<AmbiguousResultError>(r.error())) << r.error().Message();
  EXPECT_EQ(IntentState(), std::string(IntentSignStarted));
  EXPECT_EQ(session_->Snapshot().TransportState, card::TransportState::Failed);
}

TEST_F(SignPipeline, IntentHoldsTheCanonicalRequestAndTheCapturedResult) {
  svc_.TaxCorePublicKey = nullptr;  // stops right after the capture
  FiscalResponse last;
  last.SDCDateTime = "2000-01-01T00:00:00Z";
  // Deliberately a number of its own: the intent's PreSignTotalCounter comes from this record
  // (41), while TotalCounter below is the one the card returned.
  last.TotalCounter = 41;
  ASSERT_TRUE(svc_.Completed.Record(kCardUID, "old", "", last));
  const uint32_t next = CardCounter() + 1;

  auto r = SignSale("pos-1");
  ASSERT_FALSE(r);
  ASSERT_TRUE(IsKind<PersistenceError>(r.error()));
  EXPECT_EQ(base::As<PersistenceError>(r.error())->Err.Message(), "audit: TaxCore RSA public key is required");
  auto intent = LoadedIntent();
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->State, "SIGN_RESULT_CAPTURED");
  EXPECT_EQ(intent->UID, "TEST0001");
  EXPECT_EQ(intent->SessionID, 1u);
  EXPECT_EQ(intent->RequestID, "pos-1");
  // Saved as sorted out for the digest, without the identifier: it equals the encoding of a sale
  // with an empty RequestId, and pos-1 is kept in its own field.
  EXPECT_EQ(intent->Request, EncodeRequest(Sale("")).value());
  EXPECT_EQ(intent->RequestHash, CanonicalDigest(Sale("")).value());
  EXPECT_EQ(intent->PreSignTotalCounter, 41u);
  EXPECT_EQ(intent->TotalCounter, next);
  EXPECT_EQ(intent->TransactionCounter, next);
  EXPECT_EQ(intent->InternalDataLength, 256);
  // Rebuilds the card's result from the saved intent alone, which is what recovery needs to finish
  // the invoice without asking the card to sign again.
  secureelement::SignInvoiceResult captured = intent->signResult();
  EXPECT_EQ(captured.Signature.size(), 256u);
  EXPECT_EQ(captured.EncryptedInternalData.size(), 256u);
  // Whole milliseconds only, so the saved time and the text printed in the response cannot differ:
  // 123 ms is 123'000'000 ns, with remainder 0.
  EXPECT_EQ(intent->SDCTime.Nanosecond() % 1'000'000, 0);
}

TEST_F(SignPipeline, SwitchedOffRecordStoreRecordsNothing) {
  // An empty root switches off this store alone; the package and the intent have their own places
  // and must work as before.
  svc_.Completed.Layout.Root.clear();
  auto r = SignSale();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(base::ReadFile(storage::Layout{dir_}.State(kCardUID) + "/last-invoice.json"));
  // The sign is over, so the card's counter is already this invoice's number and needs no + 1.
  EXPECT_TRUE(HasPackage(CardCounter()));
  EXPECT_EQ(IntentState(), std::nullopt);
}

TEST(SignErrors, Texts) {
  const base::Error cause = base::New("cause");
  const base::Time now = base::Date(2025, 3, 1, 10, 15, 30, 500000000, base::Location::UTC());
  // 11:15:31 at +01:00 is 10:15:31 UTC, half a second after now. The expected text shows that each
  // time is printed in its own zone and without the fraction.
  const base::Time prev = base::Date(2025, 3, 1, 11, 15, 31, 0, base::Location::Fixed("", 3600));
  struct Row {
    base::Error err;
    std::string text;
    // Whether base::Is finds the cause through the error. The kinds that wrap one must keep it
    // reachable even where the message does not mention it, as with the ambiguous result.
    bool wraps;
  };
  for (const Row& row : std::vector<Row>{
           {base::Make<ValidationError>(cause), "cause", true},
           {base::Make<CardStateError>("no active card session"), "no active card session", false},
           {base::Make<PinNotVerifiedError>(), "PIN is not verified", false},
           {base::Make<CertificateError>("certificate is not valid"), "certificate is not valid", false},
           {base::Make<NoTaxGroupError>(), "no effective tax rate group is available", false},
           {base::Make<StorageError>(cause), "audit storage is not safe for signing: cause", true},
           {base::Make<AmbiguousResultError>(cause), "fiscalization: sign outcome is ambiguous; do not retry", true},
           {base::Make<PersistenceError>(cause), "fiscalization: signed invoice may not be durably stored", true},
           {base::Make<SDCTimeError>(now, prev),
            "fiscalization: SDC time 2025-03-01T10:15:30Z is earlier than the previous invoice "
            "2025-03-01T11:15:31+01:00; fix the computer clock",
            false},
       }) {
    EXPECT_EQ(row.err.Message(), row.text);
    EXPECT_EQ(base::Is(row.err, cause), row.wraps) << row.text;
  }
}

}  // namespace
}  // namespace mizo::fiscalization
