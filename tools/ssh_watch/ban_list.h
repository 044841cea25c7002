// What ssh_watch reports: the ban list file as the ban manager writes it
// (read without the manager, so that --list works on the file), the bans as
// --list prints them, and the statistics as --stats and the metrics file
// give them.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "fendrix.h"

namespace ssh_watch {

// What reading the ban list file gave.
struct ban_list {
  std::vector<velkor::_ban> bans;      // in file order
  std::vector<std::size_t> bad_lines;  // 1-based numbers of lines that are not "ADDRESS-SECONDS"
  std::string error;                   // why the file could not be read; "" when it could
};

// Reads `path` as the ban manager journals it: "ADDRESS-SECONDS" lines, a
// later line of an address restarting its ban and "ADDRESS-0" lifting it,
// and the lengths, reasons and origins of "PATH.meta" (a ban it does not
// name has duration 0: the manager's own length). A missing file, or one in
// a missing directory, sets `error` naming the path, as does any other
// failure to open or read it. Lines that are not one address (or IPv6
// network), a hyphen and a whole number are left out and counted in
// `bad_lines`.
ban_list read_ban_list(const std::string& path);

// The bans as the control socket sends them: one
// "ADDRESS\tBANNED_AT\tDURATION\tREASON\tORIGIN[\tSERVICE]\n" line each, in
// seconds, the service only for a ban that has one.
std::string encode_bans(const std::vector<velkor::_ban>& bans);
// The bans of encode_bans() text; lines that do not read are left out.
std::vector<velkor::_ban> decode_bans(const std::string& text);

// One "ADDRESS\tSINCE\tDUE\tREASON\tORIGIN\n" line per ban, both times local
// "YYYY-MM-DD HH:MM:SS", due at banned_at + duration (`ban_minutes` when the
// duration is 0); "-" for an empty reason or origin.
std::string format_bans(const std::vector<velkor::_ban>& bans, unsigned ban_minutes);

// The same as one JSON array of objects {"address", "since", "due",
// "duration", "reason", "origin"[, "service"]}, times in seconds since the
// epoch, "service" for a ban that has one.
std::string format_bans_json(const std::vector<velkor::_ban>& bans, unsigned ban_minutes);

// A time in UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_time(time_t t);

// Counters of the tool itself, kept beside the ban manager's; any thread may
// add to them.
struct tool_counters {
  std::atomic<std::uint64_t> lines{0};     // log entries read
  std::atomic<std::uint64_t> attempts{0};  // failed attempts counted
  // Ban requests by outcome, indexed by velkor::ban_status.
  std::array<std::atomic<std::uint64_t>, 7> outcomes{};

  void count(velkor::ban_status status) { ++outcomes[static_cast<std::size_t>(status)]; }
};

// One figure of the statistics.
struct stat_figure {
  std::string name;  // e.g. "bans", "refused_file_error"
  std::string
      metric;  // its Prometheus name and labels, e.g. ssh_watch_refused_total{reason="file_error"}
  const char* type;  // "counter" or "gauge"
  const char* help;
  std::uint64_t value;
};

// Every figure, from the ban manager's counters and the tool's.
std::vector<stat_figure> statistics_of(const velkor::statistics& manager,
                                       const tool_counters& tool);

// "NAME VALUE\n" per figure, as --stats prints them.
std::string stats_text(const std::vector<stat_figure>& figures);

// The figures in Prometheus' text exposition format.
std::string prometheus_text(const std::vector<stat_figure>& figures);

// Writes `text` to `path` atomically (a temporary file beside it, synced and
// renamed over it), mode 0644. False with `error` naming the path otherwise.
bool write_atomically(const std::string& path, const std::string& text, std::string& error);

// --list on the file `db`: prints its bans (the table, or JSON) on standard
// output and each line it cannot read on standard error. Returns the exit
// status: 1 when the file cannot be read.
int list_bans_of_file(const std::string& db, unsigned ban_minutes, bool json);

}  // namespace ssh_watch
