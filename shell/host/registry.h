// The state registry: values shared with the page commands, one per type. The first value registered for a
// type stays; a later one is dropped.
//
// Thread-safety: any thread; the lock is held only while the map is read or written.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace qw::shell::host {

class StateRegistry {
 public:
  // Registers `value` under its type; false (and `value` dropped) when that type has a value already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // A new reference to the value of type T, or null when none is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qw::shell::host
