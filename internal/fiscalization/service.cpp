/*
 * Builds a Service whose stores share one data directory, and supplies the clock and the tax step
 * that Sign uses before it saves an intent. A tax failure therefore ends a sign with no new intent
 * on disk and no command sent to the card.
 */
#include "internal/fiscalization/service.h"

#include <utility>
#include <vector>

#include "internal/base/path.h"

namespace mizo::fiscalization {

namespace {
constexpr uint64_t kDefaultMinimumFreeBytes = 16 * 1024 * 1024;
}  // namespace

Service DefaultService(std::string_view data_dir, std::shared_ptr<EVP_PKEY> taxcore_key, ResponseConfig config) {
  const storage::Layout layout{std::string(data_dir)};
  Service s;
  s.AuditStore.Layout = layout;
  s.SignIntents = std::make_shared<FileIntentStore>(layout);
  s.AuditDiskGuard.Path = base::JoinPath({data_dir, "audits"});
  s.AuditDiskGuard.MinimumFreeBytes = kDefaultMinimumFreeBytes;
  s.TaxCorePublicKey = std::move(taxcore_key);
  s.Rates.Root = std::string(data_dir);
  s.Environment = "sandbox";
  s.Config = std::move(config);
  // A non-empty root here is what makes Sign compare its time with the last invoice's and record
  // the new one.
  s.Completed.Layout = layout;
  s.Side = std::make_shared<SideThread>();
  return s;
}

base::Time Service::CurrentTime() const { return (Now ? Now() : base::NowUTC()).UTC(); }

base::Result<tax::Result> Service::ResolveTaxes(std::string_view uid, const base::Time& sdc_time,
                                                const Request& request) const {
  auto groups = Rates.Shared(uid, Environment);
  if (!groups) return base::Fail(base::Wrapf("loading tax rate groups: {}", groups.error()));

  // A copy or refund is taxed as its referent document was.
  const base::Time at = request.ReferentDT().value_or(sdc_time);
  std::optional<tax::Group> group = tax::Active(**groups, at);
  if (!group) return base::Fail(base::Make<NoTaxGroupError>());

  std::vector<tax::Item> items;
  items.reserve(request.Items.size());
  for (const Item& item : request.Items) {
    // An item without labels is passed on with an empty list, leaving the verdict to the
    // calculation.
    items.push_back(tax::Item{.Labels = item.Labels.value_or(std::vector<std::string>{}),
                              .TotalAmount = item.TotalAmount,
                              .Quantity = item.Quantity});
  }
  auto result = tax::Calculate(*group, items);
  if (!result) {
    // Passed on unwrapped so that callers can still tell an unknown label from other invalid
    // input.
    if (base::As<tax::UnknownLabelError>(result.error())) return base::Fail(result.error());
    return base::Fail(base::Make<ValidationError>(result.error()));
  }
  return std::move(*result);
}

}  // namespace mizo::fiscalization
