// Reads OpenSSH's log lines and tells which of them are evidence of a failed
// login, from which address, and whether each is a new failed attempt or part
// of one already counted.
//
// Thread safety: a log_reader is used by one thread at a time.

#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ssh_log {

// Which messages count. normal: failed authentications and refused users.
// aggressive: also probes that never authenticate (no identification string,
// no matching key exchange, connections closed before authentication, ...).
enum class mode { normal, aggressive };

// One log line's evidence of a failed login, or of a login that forgives
// failed attempts.
struct evidence {
  std::string address;   // the connecting address; an IPv4-mapped one as IPv4
  const char* form;      // the name of the message form matched, e.g. "failed-password"
  std::size_t attempts;  // new failed attempts: 0 when part of one already counted,
                         // N for rsyslog's "message repeated N times", else 1
  std::size_t forgiven;  // on an accepted login ("Accepted password for U ..."): the attempts
                         // counted before for the same connection and user U, which the
                         // login forgives; failures under other user names are not among
                         // them. 0 on every other line.
  time_t when;           // the line's own time stamp, 0 when it has none
};

// What a reader did with the lines it was given.
struct line_counts {
  std::size_t read = 0;     // lines given to read_line and read_message
  std::size_t skipped = 0;  // of them, those left unread: another program's, or longer than
                            // sshd writes a line (a cut line may have lost sshd's end)
};

class log_reader {
 public:
  explicit log_reader(mode m = mode::normal);
  ~log_reader();
  log_reader(log_reader&&) noexcept;
  log_reader& operator=(log_reader&&) noexcept;

  // Reads one text line without its line end: a syslog line ("MMM dd
  // hh:mm:ss host sshd[pid]: ..." with the day as "05", " 5" or "5", or an
  // RFC 3339 time stamp, its "T" perhaps a blank, with or without the host,
  // a facility.level word after the host as BusyBox writes it, FreeBSD's
  // "<F.L>" before it, a tag "sshd[pid]" without its colon or "[sshd]"), an
  // RFC 5424 line ("<PRI>1 TIME HOST sshd PID MSGID SD MESSAGE"), a
  // `journalctl -o short` line, socklog's "TIME facility.level: MESSAGE", or
  // a bare message as `journalctl -o cat` prints it. A line whose program is
  // not sshd or sshd-session (or an old PAM's "sshd(pam_unix)") is never
  // evidence; a bare message, and socklog's, which name no program, are taken
  // as sshd's. Solaris's "[ID N auth.info] " and a kernel's "kernel: [ T] "
  // before sshd's words are passed over.
  // Without a pid, a connection is told by its address alone.
  // A message that names no address (a locked account, a PAM line naming a
  // host name) counts for its connection's address, told by a line of the
  // same pid before or after it (within 1000 lines and 10 minutes).
  // `now` places time stamps that carry no year: the latest such moment not
  // after `now` plus one day.
  std::optional<evidence> read_line(std::string_view line, time_t now);

  // Reads one message of sshd as the journal holds it: the MESSAGE field, the
  // process id (_PID; 0 or less when unknown) and the entry's time (seconds
  // since the epoch), which the evidence carries as its `when`.
  std::optional<evidence> read_message(std::string_view message, long pid, time_t when);

  // The lines given so far. Costs a copy of two counters.
  line_counts counts() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace ssh_log
