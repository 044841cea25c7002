// Where ssh_watch reads sshd's log: a stream (standard input, or a file read
// once from its start), a file followed across rotation as `tail -F` does, or
// the systemd journal. Every wait ends as soon as a stop descriptor becomes
// readable, and the descriptor is looked at before every line or entry as
// well, so a signal stops the tool at once however much is queued. A line (or
// journal message) longer than 64 KiB is no line of sshd's: it is skipped and
// counted, and no more than 64 KiB of it is ever held.
//
// Thread safety: a source is used by one thread at a time.

#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace ssh_watch {

// One piece of the log: a text line without its line end, or a journal entry.
struct log_entry {
  std::string text;           // the line, or the journal entry's MESSAGE
  bool from_journal = false;  // when true, `pid` and `when` are the entry's own
  long pid = 0;               // _PID
  time_t when = 0;            // the entry's time, seconds since the epoch
};

enum class next_result {
  entry,    // `entry` holds the next piece of the log
  stopped,  // the stop descriptor became readable
  ended,    // a stream reached its end
  failed,   // reading failed; error() says why
};

class log_source {
 public:
  virtual ~log_source() = default;

  // Waits for the next piece of the log, or for `stop_fd` (a descriptor that
  // becomes readable when the tool must stop; -1 for none) to become readable.
  // `stopped` as soon as it is readable, before any entry still queued; the
  // check costs one poll() per entry.
  virtual next_result next(log_entry& entry, int stop_fd) = 0;

  // How many lines or journal messages were longer than 64 KiB and skipped;
  // 0 for a source that never skips one.
  virtual std::size_t long_lines() const { return 0; }

  // Why next() failed, or why the source could not be opened.
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// Reads `path` ("-" for standard input) once, line by line, to its end. The
// error() of the result is set when the file cannot be opened.
std::unique_ptr<log_source> open_stream(const std::string& path);

// Follows the file at `path` from its end (from its start when `from_start`):
// when the file is renamed or removed and another one appears at `path`, reads
// what is left of the old one and then the new one from its start; when it is
// truncated in place (shorter than what was read, or no longer holding the
// last bytes read where they were, as after a truncation and a burst of new
// lines within one poll), reads it again from its start. Looks for new lines
// and rotation every `poll_ms` milliseconds. The file is opened without
// following a symbolic link and must be a regular file, at start and after
// every rotation (a refused new file is reported once on standard error, and
// the old one kept). The error() of the result is set when the file cannot be
// opened at start.
std::unique_ptr<log_source> open_followed_file(const std::string& path, bool from_start,
                                               int poll_ms = 250);

// Reads the local systemd journal's entries of the units ssh.service and
// sshd.service whose process is sshd or sshd-session (fields that journald
// sets itself, which no client can forge). Starts after the entry named in
// `cursor_file` when it names one, else at the journal's end, and writes the
// cursor of the last entry read there whenever the journal has no more to give
// for now, and on destruction. The error() of the result is set when there is
// no journal to read. A `directory` of journal files (a copy of a journal) is
// read instead of the local journal when given, from its start when the
// cursor file names no entry.
std::unique_ptr<log_source> open_journal(const std::string& cursor_file,
                                         const std::string& directory = "");

// As open_journal(), for the entries of the one systemd unit `unit`
// ("dovecot.service"), whatever their process.
std::unique_ptr<log_source> open_unit_journal(const std::string& unit,
                                              const std::string& cursor_file);

}  // namespace ssh_watch
