/*
 * Shows the tray icon and its menu by exporting two D-Bus objects on the session bus and
 * announcing them to the desktop's watcher. The setters change state under mu_, queue a change and
 * wake the thread inside Run. That thread alone serves the bus: it answers property and layout
 * requests from the shared state and turns queued changes into signals, which prompt the host to
 * ask again. Clicks travel the other way, from a menu event to the task blocked in WaitClick. Quit
 * ends both kinds of waiting.
 */
#include "cmd/mizo-tray/sni.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include "internal/base/log.h"

namespace mizo::tray {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Props = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Props, std::vector<sdbus::Variant>>;

// The menu's root, whose children are the items.
constexpr int32_t kRoot = 0;

}  // namespace

// No bus work happens before Run; changes made earlier collect in posted_. The descriptor is
// non-blocking because Serve reads it after each poll, including those that ended for another
// reason, when a blocking read would hang.
SNIPlatform::SNIPlatform(std::string id, std::string title) : id_(std::move(id)), title_(std::move(title)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SNIPlatform::~SNIPlatform() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// quit_ changes under mu_, so a task between testing its condition and going to sleep cannot miss
// the notification. Two wake-ups are needed: cv_ reaches WaitClick and the fallback waits, while
// the eventfd reaches the poll in Serve. Both the flag and the eventfd count persist, so a Quit
// before Serve starts still works.
void SNIPlatform::Quit() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// The change is queued before the eventfd is written. Serve does the reverse, emptying the eventfd
// before it takes the queue, so a change arriving at any moment is either taken in this turn or
// wakes the next one. Several writes just add up: three posts leave a count of 3, which one read
// clears.
void SNIPlatform::Post(Change change, ItemID item) {
  {
    std::lock_guard lk(mu_);
    posted_.emplace_back(change, item);
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// Pixels and size change under one lock, so the IconPixmap getter cannot pair the pixels of one
// image with the size of another.
void SNIPlatform::SetIcon(const Icon& icon) {
  {
    std::lock_guard lk(mu_);
    pixmap_ = ARGB32(icon.image);
    pixmap_size_ = icon.image.size;
  }
  Post(Change::kIcon);
}

void SNIPlatform::SetTooltip(std::string_view text) {
  {
    std::lock_guard lk(mu_);
    tooltip_ = std::string(text);
  }
  Post(Change::kTooltip);
}

TrayPlatform::ItemID SNIPlatform::AddItem(std::string_view title, std::string_view tooltip) {
  ItemID id;
  {
    std::lock_guard lk(mu_);
    // An id is the item's position plus one, since 0 is the menu's root. Separators take ids as
    // well: an item, a separator and an item get 1, 2 and 3, and id 3 is items_[2]. Lookups
    // elsewhere index by id - 1, so removing or reordering entries would break them.
    id = static_cast<ItemID>(items_.size()) + 1;
    items_.push_back({id, false, std::string(title), std::string(tooltip), true});
    // Indexing creates the empty click slot; an id without one cannot be waited for or clicked.
    clicks_[id];
    ++revision_;
  }
  Post(Change::kLayout);
  return id;
}

// Gets an id but no click slot, so WaitClick on it returns false at once and Click ignores it.
void SNIPlatform::AddSeparator() {
  {
    std::lock_guard lk(mu_);
    ItemID id = static_cast<ItemID>(items_.size()) + 1;
    items_.push_back({id, true, "", "", true});
    ++revision_;
  }
  Post(Change::kLayout);
}

// An id out of range changes nothing and sends no signal. Post locks mu_ itself, so it is called
// after the block has released it.
void SNIPlatform::SetItemTitle(ItemID id, std::string_view title) {
  {
    std::lock_guard lk(mu_);
    if (id < 1 || id > static_cast<ItemID>(items_.size())) return;
    items_[static_cast<std::size_t>(id - 1)].label = std::string(title);
    ++revision_;
  }
  Post(Change::kLayout, id);
}

void SNIPlatform::SetItemDisabled(ItemID id, bool disabled) {
  {
    std::lock_guard lk(mu_);
    if (id < 1 || id > static_cast<ItemID>(items_.size())) return;
    items_[static_cast<std::size_t>(id - 1)].enabled = !disabled;
    ++revision_;
  }
  Post(Change::kLayout, id);
}

bool SNIPlatform::WaitClick(ItemID id) {
  std::unique_lock lk(mu_);
  auto it = clicks_.find(id);
  if (it == clicks_.end()) return false;
  // The wait below releases mu_, and AddItem may insert into clicks_ meanwhile, so this reference
  // relies on a map whose insertions leave other elements in place.
  ClickSlot& slot = it->second;
  slot.waiting = true;
  // waiting is a single flag and is cleared by whoever leaves first, so a slot serves one waiter
  // at a time. Quit wins over a click that is pending at the same moment.
  cv_.wait(lk, [&] { return quit_ || slot.pending > 0; });
  slot.waiting = false;
  if (quit_) return false;
  --slot.pending;
  return true;
}

// Handed over only to a task that waits for it; otherwise lost.
void SNIPlatform::Click(ItemID id) {
  {
    std::lock_guard lk(mu_);
    auto it = clicks_.find(id);
    // waiting stays true until the woken task gets the lock, so the pending test is what drops a
    // second click in that gap. A double click thus runs the action once.
    if (it == clicks_.end() || !it->second.waiting || it->second.pending > 0) return;
    it->second.pending = 1;
  }
  cv_.notify_all();
}

// Blocks until Quit. on_ready is called with or without a bus, so the rest of the program works
// even when no icon can be shown. It runs on this thread before Serve, so bus requests go
// unanswered until it returns, and the changes it makes are sent in Serve's first turn.
void SNIPlatform::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  const bool connected = Connect();
  on_ready();
  if (connected) {
    Serve();
  } else {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return quit_; });
  }
  if (on_exit) on_exit();
  try {
    // The proxies and objects were created on *conn_, so they go before the connection does.
    watcher_.reset();
    bus_.reset();
    item_obj_.reset();
    menu_obj_.reset();
    if (conn_ && !bus_name_.empty()) conn_->releaseName(bus_name_);
    conn_.reset();
  } catch (...) {
    // Leaving the bus as the process ends: nothing left to tell.
  }
}

// Both objects are fully registered before the watcher hears of them, because a host may ask for
// their properties as soon as it does. The getters and methods set up here run later, inside
// processPendingRequest on Run's thread, and take mu_ where they read state the setters change.
bool SNIPlatform::Connect() {
  try {
    conn_ = sdbus::createSessionBusConnection();
    // For process 4321 this gives org.kde.StatusNotifierItem-4321-1. The number at the end is
    // fixed, so a second instance in the same process would ask for the same name.
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    conn_->requestName(bus_name_);

    item_obj_ = sdbus::createObject(*conn_, kItemPath);
    auto& o = *item_obj_;
    o.registerProperty("Category").onInterface(kItemIface).withGetter([] { return std::string("ApplicationStatus"); });
    o.registerProperty("Id").onInterface(kItemIface).withGetter([this] { return id_; });
    o.registerProperty("Title").onInterface(kItemIface).withGetter([this] { return title_; });
    o.registerProperty("Status").onInterface(kItemIface).withGetter([] { return std::string("Active"); });
    o.registerProperty("WindowId").onInterface(kItemIface).withGetter([] { return int32_t{0}; });
    o.registerProperty("IconThemePath").onInterface(kItemIface).withGetter([] { return std::string(); });
    o.registerProperty("IconName").onInterface(kItemIface).withGetter([] { return std::string(); });
    o.registerProperty("IconPixmap").onInterface(kItemIface).withGetter([this] {
      std::lock_guard lk(mu_);
      std::vector<Pixmap> out;
      // Until the first SetIcon the size is 0 and the host gets an empty list instead of a
      // zero-sized image.
      if (pixmap_size_ > 0) out.emplace_back(pixmap_size_, pixmap_size_, pixmap_);
      return out;
    });
    for (const char* name : {"OverlayIconName", "AttentionIconName", "AttentionMovieName"}) {
      o.registerProperty(name).onInterface(kItemIface).withGetter([] { return std::string(); });
    }
    for (const char* name : {"OverlayIconPixmap", "AttentionIconPixmap"}) {
      o.registerProperty(name).onInterface(kItemIface).withGetter([] { return std::vector<Pixmap>(); });
    }
    o.registerProperty("ToolTip").onInterface(kItemIface).withGetter([this] {
      std::lock_guard lk(mu_);
      return ToolTip(std::string(), std::vector<Pixmap>(), tooltip_, std::string());
    });
    o.registerProperty("ItemIsMenu").onInterface(kItemIface).withGetter([] { return true; });
    o.registerProperty("Menu").onInterface(kItemIface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });
    // The menu is the item's only action: clicks on the icon itself open it on
    // hosts that honour ItemIsMenu and do nothing elsewhere.
    o.registerMethod("ContextMenu").onInterface(kItemIface).implementedAs([](int32_t, int32_t) {});
    o.registerMethod("Activate").onInterface(kItemIface).implementedAs([](int32_t, int32_t) {});
    o.registerMethod("SecondaryActivate").onInterface(kItemIface).implementedAs([](int32_t, int32_t) {});
    o.registerMethod("Scroll").onInterface(kItemIface).implementedAs([](int32_t, const std::string&) {});
    // Signals have to be declared before finishRegistration. Of these, Emit sends NewIcon and
    // NewToolTip.
    for (const char* name : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
      o.registerSignal(name).onInterface(kItemIface);
    }
    o.registerSignal("NewStatus").onInterface(kItemIface).withParameters<std::string>("status");
    o.finishRegistration();

    menu_obj_ = sdbus::createObject(*conn_, kMenuPath);
    auto& m = *menu_obj_;
    // The properties of one item, all or those named.
    auto props_of = [](const Item& it, const std::vector<std::string>& names) {
      Props p;
      // An empty list of names asks for every property.
      auto want = [&](const char* n) { return names.empty() || std::find(names.begin(), names.end(), n) != names.end(); };
      // A separator has its type and nothing else, so a label or enabled state set on its id stays
      // unseen by the host.
      if (it.separator) {
        if (want("type")) p["type"] = sdbus::Variant(std::string("separator"));
        return p;
      }
      if (want("label")) p["label"] = sdbus::Variant(it.label);
      if (want("enabled")) p["enabled"] = sdbus::Variant(it.enabled);
      if (want("visible")) p["visible"] = sdbus::Variant(true);
      if (!it.tooltip.empty() && want("accessible-desc")) p["accessible-desc"] = sdbus::Variant(it.tooltip);
      return p;
    };
    m.registerMethod("GetLayout")
        .onInterface(kMenuIface)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([this, props_of](int32_t parent, int32_t depth, const std::vector<std::string>& names) {
          // One lock covers the items and revision_, so the number returned belongs to exactly
          // this layout.
          std::lock_guard lk(mu_);
          if (parent == kRoot) {
            Props root;
            root["children-display"] = sdbus::Variant(std::string("submenu"));
            std::vector<sdbus::Variant> children;
            // The menu is one level deep, so a depth of 0 leaves the children out and any other
            // value, negative ones included, gives the whole menu.
            if (depth != 0) {
              for (const Item& it : items_) children.emplace_back(Layout(it.id, props_of(it, names), std::vector<sdbus::Variant>()));
            }
            return std::make_tuple(revision_, Layout(kRoot, root, children));
          }
          if (parent < 1 || parent > static_cast<int32_t>(items_.size())) {
            throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownId", fmt::format("no menu item {}", parent));
          }
          // A single item is a valid parent too and is returned as a leaf.
          const Item& it = items_[static_cast<std::size_t>(parent - 1)];
          return std::make_tuple(revision_, Layout(it.id, props_of(it, names), std::vector<sdbus::Variant>()));
        });
    m.registerMethod("GetGroupProperties")
        .onInterface(kMenuIface)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([this, props_of](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
          std::lock_guard lk(mu_);
          std::vector<sdbus::Struct<int32_t, Props>> out;
          // Unknown ids are left out of the result, unlike in GetLayout, so one stale id does not
          // cost the host the rest.
          for (int32_t id : ids) {
            if (id >= 1 && id <= static_cast<int32_t>(items_.size())) {
              out.emplace_back(id, props_of(items_[static_cast<std::size_t>(id - 1)], names));
            }
          }
          return out;
        });
    m.registerMethod("GetProperty")
        .onInterface(kMenuIface)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([this, props_of](int32_t id, const std::string& name) {
          std::lock_guard lk(mu_);
          if (id >= 1 && id <= static_cast<int32_t>(items_.size())) {
            Props p = props_of(items_[static_cast<std::size_t>(id - 1)], {name});
            // A known item can lack the property, as a separator lacks a label or an item without
            // a tooltip lacks accessible-desc; that ends in the same error as an unknown id.
            if (auto it = p.find(name); it != p.end()) return it->second;
          }
          throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownProperty", fmt::format("no property {} of item {}", name, id));
        });
    m.registerMethod("Event")
        .onInterface(kMenuIface)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([this](int32_t id, const std::string& event, const sdbus::Variant&, uint32_t) {
          // Other events, such as hovering, are ignored. Click does not block on the action: it
          // marks the slot, and the waiting task does the work on its own thread.
          if (event == "clicked") Click(id);
        });
    m.registerMethod("EventGroup")
        .onInterface(kMenuIface)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs([this](const std::vector<sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>>& events) {
          for (const auto& e : events) {
            if (e.get<1>() == "clicked") Click(e.get<0>());
          }
          return std::vector<int32_t>();
        });
    // Changes are announced by signals as they happen, so a host need not reload the menu when
    // opening it.
    m.registerMethod("AboutToShow")
        .onInterface(kMenuIface)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](int32_t) { return false; });
    m.registerMethod("AboutToShowGroup")
        .onInterface(kMenuIface)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([](const std::vector<int32_t>&) { return std::make_tuple(std::vector<int32_t>(), std::vector<int32_t>()); });
    m.registerProperty("Version").onInterface(kMenuIface).withGetter([] { return uint32_t{3}; });
    m.registerProperty("TextDirection").onInterface(kMenuIface).withGetter([] { return std::string("ltr"); });
    m.registerProperty("Status").onInterface(kMenuIface).withGetter([] { return std::string("normal"); });
    m.registerProperty("IconThemePath").onInterface(kMenuIface).withGetter([] { return std::vector<std::string>(); });
    m.registerSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuIface)
        .withParameters<std::vector<sdbus::Struct<int32_t, Props>>, std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>(
            "updatedProps", "removedProps");
    m.registerSignal("LayoutUpdated").onInterface(kMenuIface).withParameters<uint32_t, int32_t>("revision", "parent");
    m.registerSignal("ItemActivationRequested").onInterface(kMenuIface).withParameters<int32_t, uint32_t>("id", "timestamp");
    m.finishRegistration();

    watcher_ = sdbus::createProxy(*conn_, kWatcherName, kWatcherPath);
    watcher_->finishRegistration();
    bus_ = sdbus::createProxy(*conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // A non-empty new owner means a watcher has just appeared, for instance after the desktop
    // panel restarted, and it knows nothing of this item. An empty owner means it went away, when
    // there is nobody to register with.
    bus_->uponSignal("NameOwnerChanged")
        .onInterface("org.freedesktop.DBus")
        .call([this](const std::string& name, const std::string&, const std::string& owner) {
          if (name == kWatcherName && !owner.empty()) RegisterWithWatcher();
        });
    bus_->finishRegistration();
    // Comes after the subscription, so a watcher starting in between is caught by one or the
    // other. With no watcher yet, the call fails with a warning and NameOwnerChanged brings the
    // next attempt.
    RegisterWithWatcher();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mizo-tray: no tray icon: session bus: %s\n", e.what());
    std::fflush(stderr);
    // Clears whatever was built before the failure, so Run finds no connection and skips releasing
    // the name.
    watcher_.reset();
    bus_.reset();
    item_obj_.reset();
    menu_obj_.reset();
    conn_.reset();
    return false;
  }
}

// Asynchronous, so that a watcher that asks back before it answers (for the
// item's properties) is never waited for by the task that must answer it.
void SNIPlatform::RegisterWithWatcher() {
  try {
    // The call passes just the bus name, so hosts look for the item at the protocol's standard
    // path, which kItemPath must match.
    watcher_->callMethodAsync("RegisterStatusNotifierItem")
        .onInterface(kWatcherName)
        .withArguments(bus_name_)
        .uponReplyInvoke([](const sdbus::Error* err) {
          if (err != nullptr) {
            base::DefaultLogger()->Warn("tray icon not registered", {{"err", err->getMessage()}});
          }
        });
  } catch (const std::exception& e) {
    base::DefaultLogger()->Warn("tray icon not registered", {{"err", e.what()}});
  }
}

// Called from Serve, on the thread that owns the connection. A queued change carries an id and no
// value, so the state current at this moment is sent: two title changes in a row both announce the
// second title.
void SNIPlatform::Emit(Change change, ItemID item) {
  switch (change) {
    case Change::kIcon:
      item_obj_->emitSignal("NewIcon").onInterface(kItemIface);
      return;
    case Change::kTooltip:
      item_obj_->emitSignal("NewToolTip").onInterface(kItemIface);
      return;
    case Change::kLayout: {
      uint32_t rev;
      std::vector<sdbus::Struct<int32_t, Props>> updated;
      {
        std::lock_guard lk(mu_);
        rev = revision_;
        // Values are copied under the lock and sent after it is released. Item 0 stands for the
        // menu as a whole and, like a separator, adds no property update, leaving just
        // LayoutUpdated.
        if (item >= 1 && item <= static_cast<ItemID>(items_.size()) && !items_[static_cast<std::size_t>(item - 1)].separator) {
          const Item& it = items_[static_cast<std::size_t>(item - 1)];
          updated.emplace_back(it.id, Props{{"label", sdbus::Variant(it.label)}, {"enabled", sdbus::Variant(it.enabled)}});
        }
      }
      if (!updated.empty()) {
        menu_obj_->emitSignal("ItemsPropertiesUpdated")
            .onInterface(kMenuIface)
            .withArguments(updated, std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>());
      }
      menu_obj_->emitSignal("LayoutUpdated").onInterface(kMenuIface).withArguments(rev, kRoot);
      return;
    }
  }
}

void SNIPlatform::Serve() {
  for (;;) {
    try {
      // Messages may already have been read from the socket into the connection's own queue, where
      // poll would not see them, so the queue is emptied before going to sleep.
      while (conn_->processPendingRequest()) {
      }
      std::deque<std::pair<Change, ItemID>> posted;
      {
        std::lock_guard lk(mu_);
        // Tested after the pending requests and before the queue is taken, so changes still queued
        // at Quit are not sent.
        if (quit_) return;
        posted.swap(posted_);
      }
      // Several changes of one kind since the last turn need one signal.
      bool icon = false, tooltip = false, layout = false;
      // std::exchange returns the old flag while setting it, so the first icon or tooltip change
      // emits and later ones in the batch do not. Given icon, icon and layout of item 3, this
      // sends one NewIcon, then item 3's properties.
      for (auto [change, item] : posted) {
        if (change == Change::kIcon && !std::exchange(icon, true)) Emit(change, item);
        if (change == Change::kTooltip && !std::exchange(tooltip, true)) Emit(change, item);
        if (change == Change::kLayout) {
          layout = true;
          if (item != 0) Emit(change, item);
        }
      }
      // One announcement for the whole menu closes the batch and covers added items and
      // separators, which are posted with id 0.
      if (layout) Emit(Change::kLayout, 0);
      if (!posted.empty()) continue;  // the signals may be waiting to be written

      auto pd = conn_->getEventLoopPollData();
      // The connection chooses its own events, which can include waiting to write; the second
      // entry lets Post and Quit end the sleep.
      pollfd fds[2] = {{pd.fd, static_cast<short>(pd.events), 0}, {wake_fd_, POLLIN, 0}};
      int timeout = -1;
      // Microseconds are rounded up to poll's milliseconds: 1500 becomes 2 and 1 becomes 1.
      // Rounding down would wake before the deadline and spin with a timeout of 0. Without a
      // deadline, -1 sleeps until an event.
      if (auto rel = pd.getRelativeTimeout()) timeout = static_cast<int>((rel->count() + 999) / 1000);
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) {
        base::DefaultLogger()->Error("tray bus poll failed", {{"err", std::strerror(errno)}});
        // The bus can no longer be served, but returning now would make Run call on_exit, so this
        // waits for Quit first.
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return quit_; });
        return;
      }
      uint64_t drained = 0;
      (void)!::read(wake_fd_, &drained, sizeof drained);
    } catch (...) {
      base::LogPanic("tray bus task", std::current_exception());
    }
  }
}

}  // namespace mizo::tray
