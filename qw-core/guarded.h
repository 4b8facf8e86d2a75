// A value behind a mutual-exclusion lock that carries a broken mark.
//
// A holder that ends abnormally (an exception unwinding through its guard) sets the mark when the guard is
// destroyed; from then on every attempt to take the lock, from any thread, gives the caller's "broken"
// text, for the life of the process. Taking the lock otherwise waits without a time limit. The guard
// compares std::uncaught_exceptions() at construction and destruction, so an exception that was already
// in flight when the lock was taken (a guard taken in a destructor during unwinding) does not set it.
#pragma once

#include <atomic>
#include <cassert>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "qw-core/result.h"

namespace qw {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The held lock. Movable; releasing it early (release()) is a normal end and never sets the mark.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), uncaught_(other.uncaught_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > uncaught_) owner_->broken_.store(true);
      owner_->mu_.unlock();
    }

    bool held() const { return owner_ != nullptr; }
    T& get() const {
      assert(owner_ != nullptr);
      return owner_->value_;
    }
    T* operator->() const { return &get(); }
    T& operator*() const { return get(); }

    // Gives the lock up now; the value must not be touched afterwards.
    void release() {
      if (owner_ == nullptr) return;
      std::exchange(owner_, nullptr)->mu_.unlock();
    }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), uncaught_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int uncaught_;
  };

  // Waits for the lock; when it carries the broken mark, releases it again at once and gives `broken_text`.
  Result<Guard> lock(std::string_view broken_text) {
    mu_.lock();
    if (broken_.load()) {
      mu_.unlock();
      return fail(std::string(broken_text));
    }
    return Guard(this);
  }

  bool broken() const { return broken_.load(); }

 private:
  std::mutex mu_;
  std::atomic<bool> broken_{false};
  T value_;
};

}  // namespace qw
