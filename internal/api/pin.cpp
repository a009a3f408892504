// POST /api/v3/pin: the secure element's PIN, verified through the retry
// guard and kept as the session PIN.
#include <fmt/format.h>

#include <optional>

#include "internal/api/server_internal.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/card/manager.h"

namespace mizo::api {

namespace hs = httpserver;
namespace json = base::json;

// Tries three readings in turn: an object with a string member pin, a JSON string, then the raw
// text stripped of outer quotes and blanks. An object without the member gives an empty PIN and
// does not fall through.
std::string parsePIN(std::string_view body) {
  const std::string_view t = base::TrimSpace(body);
  if (t.starts_with("{")) {
    if (auto v = json::Parse(body); v && v->IsObject()) {
      std::string pin;
      if (json::ObjectReader().Field("pin", &pin).Read(*v)) return pin;
    }
  }
  // A bare 8067 parses as a number, not a string, so it goes on to the raw text below.
  if (auto v = json::Parse(body); v && v->IsString()) return v->Str();
  std::string_view s = t;
  const auto quote_or_blank = [](char c) { return c == '"' || c == ' '; };
  while (!s.empty() && quote_or_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote_or_blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void Server::Impl::verifyPIN(hs::ResponseWriter& w, hs::Request& r) {
  auto body = readBody(w, r);
  if (!body) return;
  const std::string pin = parsePIN(*body);
  auto session = settings_.Manager ? settings_.Manager->Current() : nullptr;
  if (!session) {
    writeCode(w, 400, "1300");
    return;
  }
  const card::SessionSnapshot snap = session->Snapshot();
  // Set inside the card operation and read after it, to tell a locked card from other failures.
  bool locked = false;
  auto result = onCard(r.ctx, "VERIFY PIN", [&](const base::Context& ctx) -> base::Result<void> {
    MIZO_TRY_VOID(se_.SelectSecureElement(ctx, *session));
    const secureelement::CapabilityProfile card_profile = profile();
    // Stays empty when the profile cannot report the count; the guard is then asked without one.
    std::optional<std::uint8_t> tries;
    if (card_profile.SupportsPinTriesLeft) {
      tries = MIZO_TRY(se_.PINTriesLeft(ctx, *session));
    }
    if (tries && *tries == 0) {
      locked = true;
      return base::Fail(base::New("card locked"));
    }
    // The guard is asked before the PIN is sent, so a refusal here costs no try on the card.
    MIZO_TRY_VOID(settings_.PIN.PermitAuto(snap.UID, pin, tries));
    // The result is held rather than returned at once, so the guard records a failure as well as a
    // success.
    auto verified = se_.VerifyPIN(ctx, *session, pin, card_profile);
    (void)settings_.PIN.Record(snap.UID, pin, tries, verified ? base::Error() : verified.error());
    return verified;
  });
  if (locked) {
    log().Log({.Level = std::string(fiscallog::LevelWarn),
               .Category = std::string(fiscallog::CategoryFiscal),
               .Event = "PIN_CARD_LOCKED",
               .CardUID = snap.UID,
               .ErrorCode = "2110"});
    writeCode(w, 400, "2110");
    return;
  }
  if (!result) {
    std::string code = officialCode(result.error()).second;
    // These two codes are reported as a failed PIN; others, such as 2230 for a refused select,
    // pass through.
    if (code == "1999" || code == "2220") code = "2100";
    std::string card_answer;
    // Only a status word from the card fills the message, for example "SW=63C2
    // retriesRemaining=2". A guard refusal leaves it empty.
    if (const auto* apdu = base::As<secureelement::APDUError>(result.error())) {
      card_answer = fmt::format("SW={:04X}", static_cast<std::uint16_t>(apdu->SW));
      if (auto left = apdu->SW.PINRetriesRemaining()) card_answer += fmt::format(" retriesRemaining={}", *left);
    }
    log().Log({.Level = std::string(fiscallog::LevelWarn),
               .Category = std::string(fiscallog::CategoryFiscal),
               .Event = "PIN_VERIFY_FAILED",
               .CardUID = snap.UID,
               .ErrorCode = code,
               .Message = std::move(card_answer)});
    writeCode(w, 400, code);
    return;
  }
  if (const auto hook = cardBinding().OnPINVerified) hook(pin);
  // The snapshot was taken before the exchange, so the PIN is tied to the session that was
  // verified, even if another card has been opened since.
  setSessionPIN(snap, pin);
  log().Log({.Level = std::string(fiscallog::LevelInfo),
             .Category = std::string(fiscallog::CategoryFiscal),
             .Event = "PIN_VERIFIED",
             .CardUID = snap.UID,
             .ErrorCode = "0100"});
  writeCode(w, 200, "0100");
}

}  // namespace mizo::api
