// The history of bans: every ban this host made or took from the fleet, with
// its start, its end (or that it is still active), service, reason, origin
// and length, kept in one file of the state directory so that it outlives
// restarts.
//
// The file is appended to, one line per ban and one per end:
//   "ban\tSTART\tLENGTH\tADDRESS\tSERVICE\tREASON\tORIGIN"
//   "end\tEND\tADDRESS\tWHY"
// (times in seconds since the epoch, fields escaped with escape_field()). An
// end closes the newest open ban of its address. Lines that cannot be read
// (a crash in the middle of an append) are skipped.
//
// It is bounded: ended bans older than `days` are dropped, and when the file
// grows past `max_bytes` the oldest ended bans are dropped until it is at
// three quarters of it. Active bans are never dropped: when they alone need
// more than three quarters, the file grows to what they need plus a quarter
// of the cap before it is rewritten again. Dropping rewrites the
// file through a temporary file and a rename, so a crash leaves the old file
// or the new one, each with every ban inside the bound.
//
// Thread safety: every member may be called from any thread at once (the
// library tells its events on the thread that made them).

#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace console {

struct ban_record {
  std::string address;
  time_t start = 0;
  time_t end = 0;     // 0 while active
  time_t length = 0;  // seconds the ban was made for
  std::string service;
  std::string reason;    // "failed-password", "manual", "fleet", ...
  std::string origin;    // the fleet host it came from; "" for this host's own
  std::string ended_by;  // "due", "manual", "renewed", "gone"; "" while active
  bool active() const { return end == 0; }
};

struct history_limits {
  unsigned days = 90;
  std::uintmax_t max_bytes = 32u << 20;
};

class history_store {
 public:
  // Reads `path` (none is an empty history) and drops what lies outside
  // `limits` at `now`. Throws std::runtime_error when the file cannot be read
  // or written, naming it. Costs O(lines).
  history_store(std::string path, history_limits limits, time_t now);

  // Records a new ban (its `end` and `ended_by` are ignored). An active ban of
  // the same address is ended first, "renewed": the library restarts a ban
  // that is banned again. False with error() set when the append failed (the
  // ban is still in memory). Costs O(1) amortised.
  bool banned(const ban_record& ban, time_t now);

  // Ends the active ban of `address` at `when`; `why` is "due", "manual", ...
  // False when it had none, or the append failed.
  bool lifted(const std::string& address, time_t when, const std::string& why);

  // At a start: ends, "gone", every active ban not among `active_addresses`
  // (lifted while no daemon ran), at its due time when that has passed, else
  // at `now`. Returns how many were ended.
  std::size_t reconcile(const std::vector<std::string>& active_addresses, time_t now);

  // The bans that started at or after `since` (and those still active), of
  // `service` ("" for all), oldest first.
  std::vector<ban_record> records(time_t since = 0, const std::string& service = "") const;

  // The service of the active ban of `address`; "" when it has none. Costs
  // O(1).
  std::string active_service(const std::string& address) const;

  // The bans of `address`, oldest first.
  std::vector<ban_record> of(const std::string& address) const;

  // Drops what lies outside the bound at `now` and rewrites the file.
  bool compact(time_t now);
  // As compact(), when an hour has passed since the last one.
  bool prune(time_t now);

  std::size_t size() const;
  std::uintmax_t file_bytes() const;
  std::string error() const;

 private:
  void index_active();                                     // requires mutex_
  bool append(const std::string& line);                    // requires mutex_
  bool compact_locked(time_t now, std::uintmax_t target);  // requires mutex_
  bool end_locked(const std::string& address, time_t when, const std::string& why);

  const std::string path_;
  const history_limits limits_;
  mutable std::mutex mutex_;
  std::deque<ban_record> records_;                       // guarded by mutex_, in start order
  std::unordered_map<std::string, std::size_t> active_;  // guarded by mutex_: address -> index
  std::uintmax_t bytes_ = 0;                             // guarded by mutex_: the file's size
  std::uintmax_t compact_at_ = 0;  // guarded by mutex_: the size that starts a rewrite
  time_t last_pruned_ = 0;         // guarded by mutex_
  std::string error_;              // guarded by mutex_
};

// The records of the history file at `path` as a history_store would hold
// them, without changing the file (for the commands that only read, while
// the daemon appends). None is an empty history; false with `error` set when
// it cannot be read.
bool read_history(const std::string& path, std::vector<ban_record>& records, std::string& error);

// One ban record as the text line that history and explain print.
std::string record_line(const ban_record& r);
// One ban record as a JSON object.
std::string record_json(const ban_record& r);

}  // namespace console
