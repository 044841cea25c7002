// The evidence behind bans: for each address, the last log lines that
// counted toward it, verbatim, so that an operator can read why it was
// banned. Kept beside the failure records in the state directory
// ("evidence": one "ADDRESS\tTIME\tSERVICE\tLINE" line per kept line, fields
// escaped with escape_field(), rewritten whole by save()).
//
// Bounded: at most `keep` lines an address (the service's fail_limit, at
// most max_lines), each cut to max_line_bytes, for at most max_addresses
// addresses and max_bytes of lines in all; past either, the half of the
// addresses whose newest line is oldest are dropped.
//
// Thread safety: every member may be called from any thread at once.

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

struct evidence_line {
  time_t when = 0;
  std::string service;
  std::string text;  // the line as read, cut to max_line_bytes
};

class evidence_store {
 public:
  static constexpr std::size_t max_lines = 64;
  static constexpr std::size_t max_line_bytes = 1024;
  static constexpr std::size_t max_addresses = 65536;
  static constexpr std::size_t max_bytes = 16u << 20;  // of lines, all addresses together

  // Reads `path` when it exists; lines it cannot read are skipped. Throws
  // std::runtime_error when it exists and cannot be read.
  explicit evidence_store(std::string path);

  // Keeps `line` as one that counted toward `address`, with at most `keep`
  // lines for it (older ones go). Costs O(1) amortised.
  void add(const std::string& address, const std::string& service, time_t when,
           const std::string& line, std::size_t keep);

  // Forgets the newest `count` lines of `address` (a login that succeeded
  // after them forgave those failures).
  void forgive(const std::string& address, std::size_t count);

  // The lines kept for `address`, oldest first.
  std::vector<evidence_line> lines(const std::string& address) const;

  // The failures counted for `address` since the start (since its lines were
  // read back, for an address kept in the file: their number), kept lines or
  // not. Costs O(1).
  std::uint64_t attempts(const std::string& address) const;

  std::size_t addresses() const;

  // Writes the file when something changed since the last save. False with
  // `error` set when it could not. Saves run one at a time.
  bool save(std::string& error);

 private:
  void drop_oldest();  // requires mutex_

  const std::string path_;
  // Lock order: save_mutex_, then mutex_.
  std::mutex save_mutex_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::deque<evidence_line>> lines_;  // guarded by mutex_
  std::unordered_map<std::string, std::uint64_t> attempts_;           // guarded by mutex_
  std::size_t bytes_ = 0;  // guarded by mutex_: the kept lines' text
  bool dirty_ = false;     // guarded by mutex_
};

}  // namespace console
