/*
 * Keeps a card's pushed settings in one JSON file per environment and changes them by read, modify
 * and write. A single field list drives both decoding and encoding, so the two directions cannot
 * drift apart. An update takes the card lock, then a lock on the state folder, and holds both
 * across the load, the change and the save. Loading turns a missing or undecodable file into an
 * empty configuration, while other read errors go back to the caller.
 */
#include "internal/remote/deviceconfig.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/jsonrecord.h"
#include "internal/base/path.h"
#include "internal/storage/atomic.h"
#include "internal/storage/cardlock.h"
#include "internal/storage/regular.h"

namespace mizo::remote {

namespace json = base::json;

namespace {

// The members of the file, in file order.
constexpr auto kConfigFields = [](auto& c, auto& cfg) {
  c.Opt("verificationUrlPrefix", cfg.VerificationURLPrefix);
  c.Opt("timeServerUrl", cfg.TimeServerURL);
  // Written as nested JSON, not as a quoted string, so the text must itself be valid JSON.
  c.OptRaw("taxCoreConfiguration", cfg.TaxCoreConfiguration);
};

base::Result<DeviceConfig> Decode(std::string_view text) {
  DeviceConfig cfg;
  MIZO_TRY_VOID(json::ParseRecord(text, "deviceConfig", &cfg, kConfigFields));
  return cfg;
}

base::Result<std::string> Encode(const DeviceConfig& cfg) { return json::EncodeRecord(cfg, kConfigFields); }

// An exclusive advisory lock on a folder, released on destruction.
class FolderLock {
 public:
  // Creates the folder first, so a card's first update has something to lock. The lock sits on the
  // folder because the file may not exist yet and Load can rename it away.
  static base::Result<FolderLock> Take(const std::string& dir) {
    MIZO_TRY_VOID(base::MkdirAll(dir, 0700));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathErr("open", dir));
    // A signal can interrupt the wait, so EINTR tries again. Other errors close the descriptor,
    // with errno saved first because close may overwrite it.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int e = errno;
        ::close(fd);
        return base::Fail(base::PathErr("flock", dir, e));
      }
    }
    return FolderLock(fd);
  }
  // The source gives up its descriptor, or its destructor would close it and drop the lock early.
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

std::string ConfigStore::Path(std::string_view uid) const {
  return base::JoinPath({Layout.State(uid), "device-config-" + Environment + ".json"});
}

base::Result<DeviceConfig> ConfigStore::Load(std::string_view uid) const {
  const std::string path = Path(uid);
  auto data = storage::ReadRegular(path, 1 << 20);  // a few short texts
  if (!data) {
    if (base::IsNotExist(data.error())) return DeviceConfig{};
    return base::Fail(data.error());
  }
  auto cfg = Decode(*data);
  if (!cfg) {
    (void)std::rename(path.c_str(), (path + ".corrupt").c_str());
    if (OnCorrupt) OnCorrupt(path, cfg.error());
    return DeviceConfig{};
  }
  return cfg;
}

// Takes no lock, since update calls it with both already held.
base::Result<void> ConfigStore::Save(std::string_view uid, const DeviceConfig& cfg) const {
  auto data = MIZO_TRY(Encode(cfg));
  return storage::WriteAtomic(Path(uid), data, 0600);
}

base::Result<void> ConfigStore::update(std::string_view uid, const std::function<void(DeviceConfig&)>& change) const {
  // The card's writer lock orders the threads of this process (and the
  // card's other state files); the file lock, other processes.
  auto card = storage::LockCard(Layout, uid);
  auto lock = MIZO_TRY(FolderLock::Take(base::DirPath(Path(uid))));
  auto cfg = MIZO_TRY(Load(uid));
  change(cfg);
  return Save(uid, cfg);
}

std::string TaxCoreAPIEndpoint(std::string_view raw) {
  if (raw.empty()) return {};
  auto v = json::Parse(raw);
  if (!v) return {};
  std::string endpoint;
  json::ObjectReader endpoints("endpoints");
  endpoints.Field("taxCoreApi", &endpoint);
  json::ObjectReader doc("taxCoreConfiguration");
  doc.Field("endpoints", [&](const json::Value& e) { return endpoints.Read(e); });
  if (!doc.Read(*v)) return {};
  return endpoint;
}

}  // namespace mizo::remote
