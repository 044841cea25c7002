// Failure records: for each address, the times of its latest failures, so
// that the limit'th failure inside any span of the window bans it.
//
// The records are bounded in number. Past them, addresses are counted in a
// table of hashed counters instead (a count-min sketch: 3 rows, each address
// one counter per row, picked by a hash keyed at random per table), each
// counter holding the failures of the window period now and of the one
// before (periods as long as the window). An address's count there is the
// smallest of its three counters, and it is never smaller than its true count
// inside the window: an address counted there needs no extra failure and is
// banned at its limit'th failure inside a window at the latest (a limit above
// 4095, a counter's most, counts as 4095). It may be banned sooner, since
//   - a failure counts for one to two windows, not one;
//   - other addresses' failures in its counters count as its own: with F
//     failures counted there in the last two windows and C counters a row,
//     an address with k failures of its own reaches a limit L early with a
//     probability of at most (F / (C * (L - k)))^3 (Markov's bound in each
//     row). 64 MiB gives C = 4 * 2^20: 10^6 addresses failing 5 times each,
//     k = 1, L = 5: at most 0.03, and about 4 * 10^-5 for hashes that spread
//     evenly.
// An address counted there cannot be forgotten or forgiven (unfail, a
// login), and after its ban its next failure inside the window bans it
// again; its counts are not saved. The counters are allocated when the
// records first run out and freed two windows after their last failure.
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
  // as 2. At most `max_records` records are kept; past them, addresses are
  // counted in `counters` hashed counters (at least 3).
  failure_table(std::uint32_t limit, std::uint32_t window, std::size_t max_records,
                std::size_t counters = 3 * 1024);
  ~failure_table();
  failure_table(const failure_table&) = delete;
  failure_table& operator=(const failure_table&) = delete;

  // About what one record costs: the record, its key (IPv4 text fits inside
  // it), the hash map's node and bucket and the allocator's header.
  static constexpr std::size_t record_bytes = 192;
  static constexpr std::size_t counter_bytes = 4;

  // A table that spends about `bytes` of memory: a quarter on records, the
  // rest on counters.
  static std::unique_ptr<failure_table> for_memory(std::uint32_t limit, std::uint32_t window,
                                                   std::size_t bytes);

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
      // An address the counters have seen stays there, so that no failure
      // of it is lost when a record frees up.
      if (records_.size() >= max_records_ || sketch_.seen(key, now))
        return sketch_.add(key, now, limit_) ? result::at_limit : result::counted;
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

  // Records kept; addresses in the counters are not among them.
  std::size_t size() const { return records_.size(); }

  // Bytes the counters hold now (0 until the records first ran out).
  std::size_t counter_memory() const { return sketch_.memory(); }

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

  // The hashed counters past the records.
  class sketch {
   public:
    explicit sketch(std::size_t counters);
    ~sketch();
    sketch(const sketch&) = delete;
    sketch& operator=(const sketch&) = delete;

    // True when `key` has a failure counted in its window period or the one before.
    bool seen(const std::string& key, time_t now) const;
    // Counts a failure of `key`; true when its count reached `limit`.
    bool add(const std::string& key, time_t now, std::uint32_t limit);
    // Clears the counters of periods before the last two, and frees them all
    // when none is left.
    void expire(time_t now);
    void shift(time_t seconds) { offset_ += seconds; }
    void set_period(std::uint32_t window);
    std::size_t memory() const { return cells_ == nullptr ? 0 : 3 * row_ * counter_bytes; }

   private:
    std::uint32_t* cell(const std::string& key, std::size_t row) const;
    std::uint64_t period_of(time_t now) const;

    std::size_t row_;                 // counters in each of the 3 rows
    std::uint32_t* cells_ = nullptr;  // 3 * row_, zeroed pages from calloc
    std::uint64_t seed_;
    time_t period_ = 1;       // seconds: the window, at least 1
    time_t offset_ = 0;       // the clock steps since the counters began
    std::uint64_t last_ = 0;  // the period of the newest failure counted
  };

  // Adds a failure at `now` to `r`; true when it reached the limit.
  bool count(record& r, time_t now);
  void fold(record& r, std::size_t keep);
  std::size_t capacity() const { return std::min<std::size_t>(limit_ - 1, kept); }

  std::uint32_t limit_;
  std::uint32_t window_;
  const std::size_t max_records_;
  std::unordered_map<std::string, record> records_;
  sketch sketch_;
};

}  // namespace velkor::internal
