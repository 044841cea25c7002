// The ban list file: one "ADDRESS-SECONDS\n" line per ban, read once at
// construction and replaced whole after each change, and the lock that lets
// only one live ban manager use one file.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "fendrix_types.h"

namespace velkor::internal {

// A larger ban list is refused rather than read into memory.
constexpr std::size_t max_ban_list_bytes = std::size_t{64} << 20;

// Reads one line of the ban list file (without its line feed): the address is
// the text before the first '-' (the whole line when there is none), the time
// the text after it (again the whole line when there is none), read as
// std::stol reads it. Throws std::invalid_argument when the time has no digit,
// std::out_of_range when it does not fit a long.
_ban parse_ban_line(std::string_view line);

// The ban list file's text for `bans`: one "ADDRESS-TIME\n" line each.
std::string format_ban_list(const std::vector<_ban>& bans);

// The bans in the file at `path`, in file order; none when there is no file.
// The file is opened without following a symbolic link and without blocking,
// and read from the descriptor that was checked. Throws std::runtime_error
// when it cannot be read, is not a regular file or is larger than
// max_ban_list_bytes; parse_ban_line's exceptions for a bad line.
std::vector<_ban> load_ban_list(const std::string& path);

// The whole text of the file at `path`, checked as load_ban_list() checks it;
// "" when there is no file. Throws as load_ban_list() does.
std::string read_ban_list_text(const std::string& path);

// Appends `text` to the open file `fd` and syncs its data. False when a write
// or the sync failed; the file is then cut back to `size`, its length before.
bool append_synced(int fd, const std::string& text, long long size, bool sync);

// Replaces the file at `path` with `text` through a fresh temporary file
// beside it (created exclusively, mode 0600, synced), then a rename and a sync
// of the directory, so that a crash or a full disk leaves the old file or the
// new one. False when a step fails: before the rename that leaves the old
// file untouched and no temporary behind; after it, the directory's sync
// failed.
bool replace_file(const std::string& path, const std::string& text);

// An exclusive lock on "PATH.lock" for as long as the object lives.
class file_lock {
 public:
  // Throws std::runtime_error when the lock file cannot be opened, or another
  // holder (in this process or another) still has it after a second.
  explicit file_lock(const std::string& path);
  ~file_lock();
  file_lock(const file_lock&) = delete;
  file_lock& operator=(const file_lock&) = delete;

 private:
  int fd_;
};

}  // namespace velkor::internal
