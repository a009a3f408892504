/*
 * Builds a card's command engine and proof-of-audit orchestrator from one settings value, giving
 * both the same data directory, client, gate and authentication hook.
 */
#include "internal/remote/cardwork.h"

#include "internal/proofofaudit/cycle.h"
#include "internal/remote/deviceconfig.h"
#include "internal/storage/layout.h"

namespace mizo::remote {

CardWork NewCardWork(const CardWorkSettings& settings) {
  const storage::Layout layout{settings.DataDir};
  CardWork work;
  POAOrchestrator& poa = work.POA;
  poa.Engine.Store = proofofaudit::Store{.Layout = layout, .Now = {}, .Fault = {}};
  poa.Client = settings.Client;
  poa.Threshold = settings.POAThreshold;
  poa.Gate = settings.Gate;
  poa.EnsureSEAuth = settings.EnsureSEAuth;

  CommandEngine& engine = work.Commands;
  engine.Journal = commands::Journal{
      .Layout = layout, .Now = {}, .OnCorrupt = settings.OnCorruptCommand, .Reported = settings.ReportedCorrupt};
  engine.Client = settings.Client;
  engine.Rates.Root = settings.DataDir;
  // With no corruption callback set here, a configuration file that fails to decode is set aside
  // without a report.
  engine.Config = ConfigStore{.Layout = layout, .Environment = settings.Environment, .OnCorrupt = {}};
  engine.Environment = settings.Environment;
  // Copies the orchestrator as it stands, so its fields must be set above; a later change to poa
  // would not reach the engine.
  engine.POA = poa;
  engine.Session = settings.Session;
  engine.ApplyVerificationURL = settings.ApplyVerificationURL;
  engine.Gate = settings.Gate;
  engine.EnsureSEAuth = settings.EnsureSEAuth;
  return work;
}

}  // namespace mizo::remote
