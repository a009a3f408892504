// Durations of the steps of one sign, for diagnostics.
//
// The caller of a sign makes one SignTiming, attaches it to the sign's
// context with WithSignTiming and reads it after the sign has returned. Each
// step that finds the record (TimingFor) stores its own duration, measured
// on steady_clock; a context without a record measures nothing. The record
// is written only by the task that runs the sign and must outlive it.
#pragma once

#include "internal/base/context.h"
#include "internal/base/duration.h"

namespace mizo::fiscalization {

// Every field is zero until its step sets it. QRCodePNGEncode,
// QRCodePNGCompress and QRCodePNGDecode belong to no step of this engine and
// stay zero; they are kept so that the record has its full known shape.
struct SignTiming {
  base::Duration Preflight;
  base::Duration TaxCalculation;
  base::Duration PayloadBuild;
  base::Duration IntentBuild;
  base::Duration IntentPreSave;
  base::Duration APDUBuild;
  base::Duration APDUTransmit;
  base::Duration APDUEnvelopeParse;
  base::Duration APDUResultParse;
  base::Duration ResultCapture;
  base::Duration IntentCaptureSave;
  base::Duration ResponseBuild;
  base::Duration ResponseBaseBuild;
  base::Duration VerificationURL;
  base::Duration QRCodeBuild;
  base::Duration QRCodePNGEncode;
  base::Duration QRCodeMatrixBuild;
  base::Duration QRCodeRasterBuild;
  base::Duration QRCodePNGCompress;
  base::Duration QRCodePNGDecode;
  base::Duration QRCodeGIFEncode;
  base::Duration QRCodeBase64;
  base::Duration JournalBuild;
  base::Duration AuditBuild;
  base::Duration AuditSave;
  base::Duration IntentFinalSave;
  base::Duration CompletedSave;
  base::Duration IntentClear;

  friend bool operator==(const SignTiming&, const SignTiming&) = default;
};

// A child of ctx that carries `timing` (not owned; null carries none).
base::Context WithSignTiming(const base::Context& ctx, SignTiming* timing);

// The record ctx carries, or null.
SignTiming* TimingFor(const base::Context& ctx);

}  // namespace mizo::fiscalization
