// Failure records: for each address, the times of its latest failures, so
// that the limit'th failure inside any span of the window bans it.
//
// Not thread-safe: the ban manager guards every call with its failure mutex.

#pragma once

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
  enum class result { counted, at_limit };

  // Counts a failure of `key` at `now`. At the limit the record is forgotten.
  // `white_list_seen` is the record's mark for the white list's generation:
  // set to `generation` (see seen()).
  result add(const std::string& key, time_t now, std::uint32_t generation);

  // True when `key` has a record that was last checked against the white
  // list at `generation`.
  bool seen(const std::string& key, std::uint32_t generation) const;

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
  struct record {
    std::vector<time_t> times;  // oldest first, at most capacity_
    std::uint32_t white_list_seen = 0;
  };

  void make_room();
  std::size_t capacity() const { return limit_ - 1; }

  std::uint32_t limit_;
  std::uint32_t window_;
  const std::size_t max_records_;
  std::unordered_map<std::string, record> records_;
};

}  // namespace velkor::internal
