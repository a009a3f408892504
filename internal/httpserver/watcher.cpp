/*
 * Runs one thread that sleeps in poll on an eventfd and the watched sockets, and calls back for a
 * socket whose connection has failed. Add and Remove change the entry map under mu_ and then write
 * to the eventfd, so that a sleeping poll returns and the next turn builds its list afresh. A turn
 * copies the map into poll's arrays, waits without the lock, then takes it again and looks entries
 * up by id, since they may have been removed meanwhile.
 */
#include "internal/httpserver/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace mizo::httpserver {

Watcher::Watcher(std::shared_ptr<base::Logger> logger)
    : logger_(std::move(logger)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Watcher::~Watcher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  Wake();
  // Joined after mu_ is released: Run needs the lock to see stop_.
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
    try {
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
      }
      Turn();
    } catch (...) {
      // Keep watching: a stopped watcher would leave requests of departed
      // clients running to the end.
      base::LogPanic("http: client watcher fault", std::current_exception(), {}, logger_.get());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void Watcher::Turn() {
  std::vector<pollfd> fds{pollfd{wake_, POLLIN, 0}};
  std::vector<uint64_t> ids{0};
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, e] : entries_) {
      // With events 0, poll still reports POLLHUP and POLLERR; asking for POLLRDHUP again after a
      // half-close would make every later poll return at once.
      fds.push_back(pollfd{e.fd, static_cast<short>(e.input_ended ? 0 : POLLRDHUP), 0});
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
    const short ev = fds[i].revents;
    if (!(ev & (POLLRDHUP | POLLHUP | POLLERR))) continue;
    auto it = entries_.find(ids[i]);
    if (it == entries_.end()) continue;  // the handler has returned; fd may be reused
    Entry& e = it->second;
    bool gone = (ev & (POLLHUP | POLLERR)) != 0;
    if (!gone) {
      char c;
      // Peeks, so that a pipelined byte stays in the socket for the connection's own reader; 0
      // means end of input.
      ssize_t k = ::recv(e.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (k > 0) {
        entries_.erase(it);  // a pipelined request
        continue;
      }
      if (k == 0) {
        e.input_ended = true;
        continue;
      }
      gone = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      if (!gone) continue;
    }
    // Called with mu_ held, so once Remove has returned the callback is neither running nor still
    // to come.
    if (e.on_gone) e.on_gone();
    entries_.erase(it);
  }
}

}  // namespace mizo::httpserver
