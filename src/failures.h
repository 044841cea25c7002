// Failure records: for each address, the times of its latest failures, so
// that the limit'th failure inside any span of the window bans it.
//
// Not thread-safe: the ban manager guards every call with its failure mutex.

#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velkor::internal {

class failure_table {
 public:
  // `limit` failures inside `window` seconds reach the limit; 0 and 1 act
  // as 2. At most `max_records` records are kept.
  failure_table(std::uint32_t limit, std::uint32_t window, std::size_t max_records);

  // What add() found.
  enum class result { counted, at_limit, white_listed };

  // Counts a failure of `key` at `now`, with one lookup of the key. Unless
  // its record was last checked against the white list at `generation`,
  // `white_listed()` is asked first, and when it says true nothing is counted.
  // At the limit the record is forgotten.
  result add(const std::string& key, time_t now, std::uint32_t generation) {
    return add(key, now, generation, [] { return false; });
  }
  template <typename WhiteListed>
  result add(const std::string& key, time_t now, std::uint32_t generation,
             WhiteListed&& white_listed) {
    auto found = records_.find(key);
    const bool checked = found != records_.end() && found->second.white_list_seen == generation;
    if (!checked && white_listed()) return result::white_listed;
    if (found == records_.end()) {
      make_room();
      found = records_.emplace(key, record{}).first;
    }
    found->second.white_list_seen = generation;
    if (!count(found->second, now)) return result::counted;
    records_.erase(found);
    return result::at_limit;
  }

  bool forget(const std::string& key);

  // Forgets the newest `count` failures of `key`. True when it had a record.
  bool forgive(const std::string& key, std::size_t count);

  // Forgets every record with no failure inside the window at `now`.
  void expire(time_t now);

  // Moves every failure time `seconds` on (the wall clock was stepped), so
  // that each keeps its age.
  void shift(time_t seconds);

  // A new limit and window; records keep their newest failures.
  void set_limits(std::uint32_t limit, std::uint32_t window);

  std::size_t size() const { return records_.size(); }

  // Every record as "KEY T1 T2 ...\n" lines, oldest failure first.
  std::string save() const;

  // Adds the records of save()'s text that still have a failure inside the
  // window at `now`; lines that do not read are skipped.
  void load(const std::string& text, time_t now);

  // The time of each failure of `key`, oldest first; for tests and listing.
  std::vector<time_t> times(const std::string& key) const;

 private:
  // The newest failures exactly, at most `kept` of them; past that, the older
  // ones only as a count and the time of the first of them, which all count
  // until that first one leaves the window: never more failures than there
  // were, and no more memory for a limit in the millions.
  static constexpr std::size_t kept = 8;
  // Failure times in the record itself, oldest first: no allocation of its
  // own, and a record of a few failures is no larger than one of many.
  class recent_times {
   public:
    time_t* begin() { return at_.data(); }
    time_t* end() { return at_.data() + size_; }
    const time_t* begin() const { return at_.data(); }
    const time_t* end() const { return at_.data() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    time_t front() const { return at_[0]; }
    time_t back() const { return at_[size_ - 1]; }
    // Room for one more: the caller keeps size() below kept.
    void push_back(time_t t) { at_[size_++] = t; }
    void drop_oldest(std::size_t n) {
      if (n == 0) return;
      std::copy(begin() + n, end(), begin());
      size_ = static_cast<std::uint8_t>(size_ - n);
    }
    void drop_newest(std::size_t n) { size_ = static_cast<std::uint8_t>(size_ - n); }

   private:
    std::array<time_t, kept> at_{};
    std::uint8_t size_ = 0;
  };
  struct record {
    recent_times times;       // at most capacity()
    std::uint32_t older = 0;  // failures before times.front()
    time_t older_first = 0;   // the first of them
    std::uint32_t white_list_seen = 0;
  };

  // Adds a failure at `now` to `r`; true when it reached the limit.
  bool count(record& r, time_t now);
  void fold(record& r, std::size_t keep);
  void make_room();
  std::size_t capacity() const { return std::min<std::size_t>(limit_ - 1, kept); }

  std::uint32_t limit_;
  std::uint32_t window_;
  const std::size_t max_records_;
  std::unordered_map<std::string, record> records_;
};

}  // namespace velkor::internal
