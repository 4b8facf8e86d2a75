// An unbounded channel with many senders and one receiver, for messages to a worker thread that polls it
// (the capture thread's window commands).
//
// Thread-safety: senders and the receiver may live on different threads; each end is used by one thread at
// a time. Sending never blocks and never fails visibly: once the receiver is gone (its thread ended),
// sends are discarded, so a late sender needs no knowledge of the worker's life.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qw::danmu {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> queue;
  bool closed = false;  // the receiver is gone
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Queues `value` unless the receiver is gone or this sender was closed; then it is dropped.
  void send(T value) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) state_->queue.push_back(std::move(value));
  }
  // Lets go of the channel; later sends through this sender are discarded.
  void close() { state_.reset(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The oldest queued value, or nothing at once when the queue is empty.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->queue.clear();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace qw::danmu
