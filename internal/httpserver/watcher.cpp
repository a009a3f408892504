#include "internal/httpserver/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace mizo::httpserver {

Watcher::Watcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Watcher::~Watcher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  ::close(wake_);
}

uint64_t Watcher::Add(int fd, std::function<void()> on_gone) {
  std::lock_guard lk(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  uint64_t id = ++next_;
  entries_[id] = Entry{fd, std::move(on_gone)};
  Wake();
  return id;
}

void Watcher::Remove(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lk(mu_);
  entries_.erase(id);
  Wake();
}

void Watcher::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Watcher::Run() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    Turn();
  }
}

void Watcher::Turn() {
  std::vector<pollfd> fds{pollfd{wake_, POLLIN, 0}};
  std::vector<uint64_t> ids{0};
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, e] : entries_) {
      fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
      ids.push_back(id);
    }
  }
  int n = ::poll(fds.data(), fds.size(), -1);
  if (n < 0) return;
  if (fds[0].revents & POLLIN) {
    uint64_t v;
    (void)!::read(wake_, &v, sizeof v);
  }
  std::lock_guard lk(mu_);
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
    auto it = entries_.find(ids[i]);
    if (it == entries_.end()) continue;  // the handler has returned; fd may be reused
    char c;
    ssize_t k = ::recv(it->second.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (k <= 0 && it->second.on_gone) it->second.on_gone();
    entries_.erase(it);
  }
}

}  // namespace mizo::httpserver
