// The bans waiting to be published: a bounded queue that drops its oldest
// entry when full, so that a fleet down for long costs bounded memory and
// the newest bans, the ones still worth sending, go first once it is back.
//
// An entry whose duration is 0 stands for a lift of its `ip` (see
// lift_message), sent in turn with the bans.
//
// Thread safety: every member may be called from any thread.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "message.h"

namespace velkor::fleet {

class outbox {
 public:
  explicit outbox(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Queues `m`, dropping the oldest entry when the queue is full. O(1).
  void push(ban_message m);

  // The oldest entry, waiting up to `wait` for one; nothing on a timeout or
  // after close().
  std::optional<ban_message> pop(std::chrono::milliseconds wait);

  // Wakes every pop() and makes later ones return at once.
  void close();

  std::size_t size() const;
  std::uint64_t dropped() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ban_message> queue_;  // guarded by mutex_
  std::uint64_t dropped_ = 0;      // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
};

}  // namespace velkor::fleet
