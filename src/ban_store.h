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
#include <optional>
#include <string>
#include <string_view>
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

  // Reads `path` and "path.meta" (none is an empty list), parsed where they
  // are mapped, and rewrites both compacted unless they are compact already
  // (one line per live ban, each meta line naming one); a file that cannot
  // be rewritten stays as it is, and put() then appends to it or fails.
  // Lines whose address is no ban key are dropped, with `dropped` counting
  // them; an unterminated last line (a write that a crash cut short, whose
  // rule was therefore never made) too. Bans stamped later than `latest` are
  // stamped `now`, with `future` counting them. Throws std::runtime_error
  // when a file cannot be read or is not a regular file, or when the ban
  // list has more than `max_lines` lines; std::invalid_argument or
  // std::out_of_range for a line without a readable time. Costs O(lines),
  // and bytes_per_ban of memory for each ban.
  ban_store(const std::string& path, time_t default_duration, time_t now, time_t latest,
            std::size_t max_lines);

  // The most memory one ban costs: its record (32 bytes), its share of the
  // index (8-byte buckets, at most 3/4 full: 10.7 bytes) and its entry in the
  // due heap (8 bytes), 51 bytes once loaded; each grows by a quarter when
  // full, so a list grown by ban() holds at most 5/4 of that. A ban restarted
  // leaves an entry in the heap until the heap holds twice the bans.
  static constexpr std::size_t bytes_per_ban = 64;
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
  bool put(const std::vector<stored_ban>& bans, std::string& error) {
    return put(bans, error, true);
  }

  // As put(bans, error), but with `sync` false leaves the sync of the lines
  // to the caller, on journal(): for a firewall whose rules die with the
  // machine (nftables), what a crash of the machine takes from the file it
  // takes from the firewall too, so the sync may run while the rules are made.
  bool put(const std::vector<stored_ban>& bans, std::string& error, bool sync);

  // The descriptor the lines go to (-1: none), until the next call that
  // changes the store.
  int journal() const { return main_fd_; }

  // Drops the bans of `keys` from memory and records that in the file (one
  // write and sync). A failed write is made good by the next rewrite.
  void erase(const std::vector<ban_key>& keys);

  // Up to `max` bans due at `now` (due time not after it), earliest first.
  std::vector<ban_key> due(time_t now, std::size_t max);

  // Every ban.
  std::vector<stored_ban> all() const;

  // Calls `visit(key, due)` for every ban, without a copy of the list.
  template <typename Visit>
  void for_each(Visit&& visit) const {
    for (std::uint32_t slot = 0; slot < records_.size(); ++slot) {
      if (records_[slot].flags & live_flag) visit(key_of(records_[slot]), due_of(slot));
    }
  }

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
  static constexpr std::uint8_t live_flag = 1;
  static constexpr std::uint8_t v4_flag = 2;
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

  // A bucket of the index: the slot (`none`: empty) and its key's hash,
  // which picks its home bucket.
  struct bucket {
    std::uint32_t slot;
    std::uint32_t hash;
  };
  static std::uint32_t hash32_of(const ban_key& key);
  std::size_t home_of(std::uint32_t hash) const;
  std::size_t after(std::size_t bucket) const;  // the next bucket, around the end
  std::uint32_t find(const ban_key& key, std::uint32_t hash) const;  // hash: hash32_of(key)
  void index_insert(std::uint32_t slot);
  void index_insert(bucket entry);
  void index_erase(std::uint32_t slot);
  void grow_index();

  // The length of the file's whole lines.
  std::size_t load(time_t now, time_t latest, std::size_t max_lines);
  struct parsed_line {
    std::optional<ban_key> key;  // none: the address is no ban key
    long stamp = 0;
    std::uint32_t hash = 0;
    bool plain = true;  // written as to_text() writes it
  };
  parsed_line parse_line(std::string_view line);
  void apply_line(const parsed_line& line);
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
  std::vector<bucket> index_;         // open addressing, linear probing
  std::vector<due_entry> due_;        // a min-heap; entries of changed bans are skipped
  struct label {
    std::string reason, origin, service, ports;
  };
  std::vector<label> labels_;
  std::unordered_map<std::string, std::uint16_t> label_ids_;
  std::size_t live_ = 0;
  std::size_t dead_lines_ = 0;  // lines of the files that no live ban needs
  bool loading_ = false;        // the due heap is built after the load
  std::size_t dropped_ = 0;
  std::size_t future_ = 0;
  int main_fd_ = -1;
  int meta_fd_ = -1;
};

}  // namespace velkor::internal
