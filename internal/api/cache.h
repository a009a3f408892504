// The bounded response cache behind the invoice lookup: values by key, the
// oldest key dropped first beyond the bound, and the entry under "" (the
// latest value) never dropped. Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mizo::api {

template <typename V>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t bound) : bound_(bound < 1 ? 1 : bound) {}

  // Stores value under key (a new key becomes the newest; a known key keeps
  // its place), then drops the oldest keys other than "" while more than
  // the bound are held.
  void Put(const std::string& key, V value) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second.value = std::move(value);
      return;
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), std::prev(order_.end())});
    while (entries_.size() > bound_) {
      auto oldest = order_.begin();
      if (oldest->empty()) ++oldest;  // the latest entry stays
      if (oldest == order_.end()) break;
      entries_.erase(*oldest);
      order_.erase(oldest);
    }
  }

  const V* Find(std::string_view key) const {
    auto it = entries_.find(std::string(key));
    return it == entries_.end() ? nullptr : &it->second.value;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    V value;
    std::list<std::string>::iterator pos;
  };
  std::size_t bound_;
  std::list<std::string> order_;  // oldest first
  std::map<std::string, Entry> entries_;
};

}  // namespace mizo::api
