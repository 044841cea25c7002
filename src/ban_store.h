// The active bans: a compact table in memory, looked up by address in O(1),
// ordered by the time each falls due, and journalled in the ban list file.
//
// The ban list file keeps the released format, one "ADDRESS-SECONDS\n" line
// per ban, so that an older release still reads it. It is appended to: a ban
// adds its line before its rule exists, a later line for the same address
// restarts that ban, and a lift adds "ADDRESS-0" (no ban is ever stamped 0).
// What a line cannot hold (the ban's length, reason and origin) goes to
// "FILE.meta", one "ADDRESS SECONDS LENGTH REASON ORIGIN [SERVICE]" line per ban line,
// written without a sync of its own: losing it after a crash gives a ban the
// object's length, never loses the ban. Both files are rewritten whole (a
// fresh file renamed over the old one) when the store is opened and whenever
// lines of lifted or restarted bans outnumber the live ones.
//
// Not thread-safe: the ban manager guards every call with its ban mutex.

#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address.h"

namespace velkor::internal {

// One ban as the store hands it out.
struct stored_ban {
  ban_key key;
  time_t banned_at = 0;
  time_t duration = 0;
  std::string reason;
  std::string origin;
  std::string service{};
  // The TCP ports it closes, ascending and comma-separated ("22,443"); ""
  // for every port.
  std::string ports{};
};

class ban_store {
 public:
  static constexpr std::uint32_t none = ~std::uint32_t{0};

  // Reads `path` and "path.meta" (none is an empty list) and rewrites both
  // compacted; a file that cannot be rewritten stays as it is, and put()
  // then appends to it or fails. Lines whose address is no ban key are
  // dropped, with `dropped` counting them; an unterminated last line (a write
  // that a crash cut short, whose rule was therefore never made) too. Bans
  // stamped later than `latest` are stamped `now`, with `future` counting
  // them. Throws std::runtime_error when a file cannot be read, is not a
  // regular file or is larger than 64 MiB; std::invalid_argument or
  // std::out_of_range for a line without a readable time.
  ban_store(const std::string& path, time_t default_duration, time_t now, time_t latest);
  ~ban_store();
  ban_store(const ban_store&) = delete;
  ban_store& operator=(const ban_store&) = delete;

  // The slot of the ban of `key`, or `none`.
  std::uint32_t find(const ban_key& key) const;
  stored_ban get(std::uint32_t slot) const;
  time_t due_of(std::uint32_t slot) const;
  std::size_t size() const { return live_; }

  // Records each ban in `bans` (new, or restarting the one of its key) in
  // the file with one write and one sync, then in memory. False, with
  // `error` naming the file and the cause and nothing changed, when the
  // write or the sync failed.
  bool put(const std::vector<stored_ban>& bans, std::string& error);

  // Drops the bans of `keys` from memory and records that in the file (one
  // write and sync). A failed write is made good by the next rewrite.
  void erase(const std::vector<ban_key>& keys);

  // Up to `max` bans due at `now` (due time not after it), earliest first.
  std::vector<ban_key> due(time_t now, std::size_t max);

  // Every ban.
  std::vector<stored_ban> all() const;

  // Moves every ban's stamp `seconds` on (the wall clock was stepped), so
  // that each lasts its length in real time, and rewrites the files.
  void shift(time_t seconds);

  std::size_t dropped() const { return dropped_; }
  std::size_t future() const { return future_; }

 private:
  struct record {
    time_t banned_at;
    std::array<std::uint8_t, 16> bytes;
    std::uint32_t duration;
    std::uint16_t label;  // index into labels_: reason, origin and service
    std::uint8_t prefix;
    std::uint8_t flags;  // live_flag, v4_flag
  };
  struct due_entry {
    std::uint32_t due;  // seconds after epoch_
    std::uint32_t slot;
  };

  ban_key key_of(const record& r) const;
  std::uint32_t due_offset(time_t due) const;
  std::uint32_t insert_record(const stored_ban& ban);
  void set_record(std::uint32_t slot, const stored_ban& ban);
  void drop_record(std::uint32_t slot);
  std::uint16_t label_of(const std::string& reason, const std::string& origin,
                         const std::string& service, const std::string& ports);
  void push_due(std::uint32_t slot);
  void rebuild_due();

  std::size_t bucket_of(const ban_key& key) const;
  void index_insert(std::uint32_t slot);
  void index_erase(std::uint32_t slot);
  void grow_index();

  std::size_t load(time_t now, time_t latest);  // the length of the file's whole lines
  void apply_line(const std::string& address, long stamp);
  void read_meta();
  bool compact();  // false: the file could not be rewritten; the old one stays
  void reopen(int& fd, const std::string& path);
  void close_journals();
  std::string line_of(const record& r) const;
  std::string meta_line_of(const record& r) const;

  const std::string path_;
  const std::string meta_path_;
  const time_t default_duration_;
  time_t epoch_;  // due_entry times count from here

  std::vector<record> records_;
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> index_;  // open addressing, `none` for an empty bucket
  std::vector<due_entry> due_;        // a min-heap; entries of changed bans are skipped
  struct label {
    std::string reason, origin, service, ports;
  };
  std::vector<label> labels_;
  std::unordered_map<std::string, std::uint16_t> label_ids_;
  std::size_t live_ = 0;
  std::size_t dead_lines_ = 0;  // lines of the file that no live ban needs
  std::size_t dropped_ = 0;
  std::size_t future_ = 0;
  int main_fd_ = -1;
  int meta_fd_ = -1;
};

}  // namespace velkor::internal
