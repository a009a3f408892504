// Recovery of an interrupted sign: what Reconcile (a Service operation,
// service.h) decided for the sign intent of a card that has just been opened.
//
// From the intent and the card's last signed invoice Reconcile decides,
// without guessing, one of three outcomes:
//   not signed   the intent is dropped;
//   signed       response, audit package and last-invoice record are rebuilt
//                and the intent is dropped; a package file the interrupted
//                sign left under the invoice's name is never replaced, and
//                a package known to have been stored whose name is free
//                since was settled by the uploader and is not rebuilt
//                (recovery.cpp says what is kept where);
//   undecidable  the intent is rewritten as AMBIGUOUS and left to the
//                operator; signing on the card stays blocked until the file
//                is removed by hand.
// It never sends SIGN INVOICE and never retries a command. It writes the
// diagnostic log's SIGN_RECOVERY_NOT_SIGNED, SIGN_RECOVERY_RECONSTRUCTED
// (warnings) and SIGN_AMBIGUOUS (error), and for each invoice it completes
// the fiscal-log event EventInvoiceRecovered, unless the fiscal log already
// names the invoice: both that event and Sign's caller's EventInvoiceSigned
// are written before the intent is removed, so the fiscal log names every
// invoice the card signed exactly once wherever the process stopped.
#pragma once

#include <string>
#include <string_view>

#include "internal/secureelement/status.h"

namespace mizo::fiscalization {

// The fiscal event of an invoice signed before an interruption and
// completed by recovery: WARN, FISCAL, with the card UID, the request id and
// the invoice number, and a message saying how the invoice and its audit
// package were settled.
inline constexpr std::string_view EventInvoiceRecovered = "INVOICE_RECOVERED";
// The fiscal event of an invoice that Sign stored, written by Sign's caller
// from Service::OnStored (INFO, FISCAL, the request id, the card UID from
// the response's SignedBy and its invoice number).
inline constexpr std::string_view EventInvoiceSigned = "INVOICE_SIGNED";

struct ReconcileResult {
  std::string UID{};
  bool Resolved = false;        // no intent is left to settle (none, or removed)
  bool Ambiguous = false;       // the outcome cannot be told
  std::string InvoiceNumber{};  // of a rebuilt invoice
  std::string Detail{};

  friend bool operator==(const ReconcileResult&, const ReconcileResult&) = default;
};

// The status words with which a card says it has never signed an invoice:
// 6A82, 6A83 and 6A88.
bool noLastInvoiceSW(secureelement::StatusWord sw);

}  // namespace mizo::fiscalization
