/*
 * A mutex-guarded deque and a condition variable hand bans from pushing threads to popping ones;
 * close() ends the hand-over for good, since nothing sets closed_ back.
 */
#include "outbox.h"

namespace velkor::fleet {

void outbox::push(ban_message m) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(m));
  }
  // Notified after the lock is released, so the woken thread need not wait for it.
  ready_.notify_one();
}

std::optional<ban_message> outbox::pop(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait_for(lock, wait, [this] { return closed_ || !queue_.empty(); });
  // Closing wins over waiting entries: what is still queued is not handed out.
  if (closed_ || queue_.empty()) return std::nullopt;
  ban_message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void outbox::close() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::size_t outbox::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::uint64_t outbox::dropped() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

}  // namespace velkor::fleet
