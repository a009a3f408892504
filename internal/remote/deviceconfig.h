// The device configuration store: per card and signing environment, the
// settings that TaxCore pushes through commands (verification URL prefix,
// time server, TaxCore's configuration document).
//
// File: <data>/state/<uid>/device-config-<Environment>.json, compact JSON,
// empty fields left out, written whole through storage::WriteAtomic (0600).
// A file that does not decode is moved aside to its name + ".corrupt",
// reported once through OnCorrupt, and read as an empty configuration, so a
// damaged file never stops the service.
//
// The store keeps nothing in memory. `update` holds the card's writer lock
// (storage/cardlock.h) and an exclusive lock on the card's state folder from
// its read to its write, so concurrent updates of one card (from threads or
// other processes) never lose a change.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/errors.h"
#include "internal/storage/layout.h"

namespace mizo::remote {

struct DeviceConfig {
  std::string VerificationURLPrefix{};  // "verificationUrlPrefix"
  std::string TimeServerURL{};          // "timeServerUrl"
  std::string TaxCoreConfiguration{};   // "taxCoreConfiguration": raw JSON as the command carried it

  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// A value record; copies share nothing.
struct ConfigStore {
  storage::Layout Layout;
  std::string Environment;
  // Called with the file's full path and the decode error when a stored
  // file cannot be decoded; may be empty.
  std::function<void(const std::string& path, const base::Error& err)> OnCorrupt;

  std::string Path(std::string_view uid) const;

  // The card's configuration; empty, without error, when there is no file
  // or the file was corrupt (and has now been set aside).
  base::Result<DeviceConfig> Load(std::string_view uid) const;
  // Writes the whole configuration.
  base::Result<void> Save(std::string_view uid, const DeviceConfig& cfg) const;
  // Load, change, Save, under the card's lock; on a load error nothing is
  // changed and the error returned.
  base::Result<void> update(std::string_view uid, const std::function<void(DeviceConfig&)>& change) const;
};

// The text at "endpoints" → "taxCoreApi" of TaxCore's configuration
// document; "" for an empty or undecodable document or a missing key.
std::string TaxCoreAPIEndpoint(std::string_view raw);

}  // namespace mizo::remote
