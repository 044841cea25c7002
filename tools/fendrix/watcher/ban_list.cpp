/*
 * Reads the ban journal and its side file into ban records, passes such records through the
 * control socket as tab-separated lines, and renders them and the counters as text, JSON or
 * Prometheus metrics. The journal is replayed before the side file is read, because details are
 * matched to the bans that are left. encode_bans() and decode_bans() share one line format and
 * must change together. A ban holds its start and length; the time it is due is worked out when it
 * is shown.
 */
#include "ban_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "json_text.h"
#include "options.h"
#include "say.h"

namespace ssh_watch {
namespace {

// Takes digits alone, so a sign, a space or an empty text fails and leaves `seconds` as it was.
// Eighteen digits stay below 10^18, which a long long holds, so the sum cannot overflow.
bool read_seconds(const std::string& text, time_t& seconds) {
  if (text.empty() || text.size() > 18) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  seconds = static_cast<time_t>(value);
  return true;
}

// `t` in `format`, in UTC or local time; "?" when it cannot be shown.
std::string time_text(time_t t, bool utc, const char* format) {
  std::tm parts{};
  char text[32] = {};
  const std::tm* split = utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts);
  // The split is null when the year does not fit an int, and strftime() returns 0 when the text
  // does not fit the buffer.
  if (split == nullptr || std::strftime(text, sizeof text, format, &parts) == 0) return "?";
  return text;
}

std::string local_time(time_t t) {
  return time_text(t, false, "%Y-%m-%d %H:%M:%S");
}

// A duration of 0 means the ban has no length of its own and takes the default: banned at 1000
// with 10 minutes, it is due at 1600. The cast comes first so that the product is worked out in
// time_t, not in unsigned.
time_t due_of(const velkor::_ban& ban, unsigned ban_minutes) {
  return ban.banned_at + (ban.duration != 0 ? ban.duration : static_cast<time_t>(ban_minutes) * 60);
}

// Tabs and line ends would split a line of the socket's answer.
std::string one_field(const std::string& text) {
  std::string field = text;
  for (char& c : field) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return field;
}

}  // namespace

namespace {

// Lengths, reasons, origins and services from "FILE.meta": one "ADDRESS
// SECONDS LENGTH REASON ORIGIN [SERVICE]" line per ban line ("-" for an empty
// word); a line whose
// SECONDS is not the ban's own belongs to an older ban of the address.
void read_meta(const std::string& path, std::vector<velkor::_ban>& bans) {
  // Without the file the loop reads nothing and the bans keep their empty details.
  std::ifstream file(path);
  std::map<std::string, std::size_t> where;
  for (std::size_t i = 0; i < bans.size(); ++i)
    where[bans[i].ip] = i;
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string ip, stamp, length, reason, origin, service, extra;
    time_t banned_at = 0, duration = 0;
    // Five words are required and a sixth is the service; a seventh rejects the line. When the
    // sixth is missing, `service` stays empty and the line still counts.
    if (!(words >> ip >> stamp >> length >> reason >> origin) ||
        ((words >> service) && (words >> extra)) || !read_seconds(stamp, banned_at) ||
        !read_seconds(length, duration)) {
      continue;
    }
    const auto found = where.find(ip);
    if (found == where.end() || bans[found->second].banned_at != banned_at) continue;
    velkor::_ban& ban = bans[found->second];
    ban.duration = duration;
    ban.reason = reason == "-" ? "" : reason;
    ban.origin = origin == "-" ? "" : origin;
    ban.service = service == "-" ? "" : service;
  }
}

}  // namespace

// A missing file is an error here, not an empty list. A malformed line does not end the reading:
// its number, counted from 1, goes to bad_lines. After a read error the bans found so far are
// returned along with the error.
ban_list read_ban_list(const std::string& path) {
  ban_list list;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    list.error = path + ": " + std::strerror(errno);
    return list;
  }
  // Tested before the file is opened, since opening a FIFO for reading would wait for a writer.
  if (!S_ISREG(status.st_mode)) {
    list.error = path + ": not a regular file";
    return list;
  }
  std::ifstream file(path);
  if (!file) {
    list.error = path + ": " + std::strerror(errno);
    return list;
  }
  // The file is a journal: a later line of an address restarts its ban, and
  // "ADDRESS-0" lifts it.
  std::map<std::string, std::size_t> where;
  std::vector<velkor::_ban> journal;
  std::size_t number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    const std::size_t hyphen = line.rfind('-');
    velkor::_ban ban;
    const std::optional<std::string> target =
        hyphen == std::string::npos ? std::nullopt : ban_target(line.substr(0, hyphen));
    // Without a hyphen `target` is empty, and the test ends before the seconds are cut out.
    if (!target || !read_seconds(line.substr(hyphen + 1), ban.banned_at)) {
      list.bad_lines.push_back(number);
      continue;
    }
    ban.ip = *target;
    // emplace() leaves a known address alone, so `at` is its first place in the journal. A-100,
    // B-200, A-300 gives A at 300, then B at 200. A lifted address keeps its place with time 0, so
    // a later line can ban it again.
    const auto [at, added] = where.emplace(ban.ip, journal.size());
    if (added) journal.push_back(ban);
    journal[at->second] = ban;
  }
  if (file.bad()) list.error = path + ": read error";
  for (const velkor::_ban& ban : journal) {
    if (ban.banned_at != 0) list.bans.push_back(ban);
  }
  read_meta(path + ".meta", list.bans);
  return list;
}

// An enforced ban without a service ends after the origin. An unenforced one without a service
// still gets an empty service field, so that "unenforced" stays the seventh.
std::string encode_bans(const std::vector<velkor::_ban>& bans) {
  std::string text;
  for (const velkor::_ban& ban : bans) {
    text += ban.ip + "\t" + std::to_string(ban.banned_at) + "\t" + std::to_string(ban.duration) +
            "\t" + one_field(ban.reason) + "\t" + one_field(ban.origin) +
            (ban.service.empty() && ban.enforced ? "" : "\t" + one_field(ban.service)) +
            (ban.enforced ? "\n" : "\tunenforced\n");
  }
  return text;
}

// The address and both times are required, and a line without them is skipped. The later fields
// may be missing.
std::vector<velkor::_ban> decode_bans(const std::string& text) {
  std::vector<velkor::_ban> bans;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    velkor::_ban ban;
    std::string since, duration;
    if (!std::getline(fields, ban.ip, '\t') || !std::getline(fields, since, '\t') ||
        !std::getline(fields, duration, '\t') || !read_seconds(since, ban.banned_at) ||
        !read_seconds(duration, ban.duration)) {
      continue;
    }
    std::string state;
    std::getline(fields, ban.reason, '\t');
    std::getline(fields, ban.origin, '\t');
    std::getline(fields, ban.service, '\t');
    std::getline(fields, state);
    // A line without a seventh field counts as enforced, which is how encode_bans() writes an
    // enforced ban.
    ban.enforced = state != "unenforced";
    bans.push_back(ban);
  }
  return bans;
}

// An empty reason or origin becomes "-", so the columns keep their places.
std::string format_bans(const std::vector<velkor::_ban>& bans, unsigned ban_minutes) {
  std::string text;
  for (const velkor::_ban& ban : bans) {
    text += ban.ip + "\t" + local_time(ban.banned_at) + "\t" +
            local_time(due_of(ban, ban_minutes)) + "\t" + (ban.reason.empty() ? "-" : ban.reason) +
            "\t" + (ban.origin.empty() ? "-" : ban.origin) +
            (ban.enforced ? "\n" : "\trecorded, not enforced\n");
  }
  return text;
}

// Times are plain seconds here, and the duration is taken from the due time, so a ban without a
// length of its own shows the default in seconds instead of 0.
std::string format_bans_json(const std::vector<velkor::_ban>& bans, unsigned ban_minutes,
                             bool enforcement_known) {
  std::string text = "[";
  for (const velkor::_ban& ban : bans) {
    const time_t due = due_of(ban, ban_minutes);
    // `text` starts as "[", so a size above 1 means an object is already there and needs a comma
    // after it.
    text += std::string(text.size() > 1 ? ",\n " : "") + "{\"address\":" + json_string(ban.ip) +
            ",\"since\":" + std::to_string(ban.banned_at) + ",\"due\":" + std::to_string(due) +
            ",\"duration\":" + std::to_string(due - ban.banned_at) +
            ",\"reason\":" + json_string(ban.reason) + ",\"origin\":" + json_string(ban.origin) +
            (ban.service.empty() ? "" : ",\"service\":" + json_string(ban.service)) +
            (!enforcement_known ? ""
             : ban.enforced     ? ",\"enforced\":true"
                                : ",\"enforced\":false") +
            "}";
  }
  return text + "]\n";
}

std::string utc_time(time_t t) {
  return time_text(t, true, "%Y-%m-%dT%H:%M:%SZ");
}

// Joins the manager's figures with the tool's own counters. Figures of one metric family must
// stand side by side, because prometheus_text() writes a new header whenever the family changes.
std::vector<stat_figure> statistics_of(const velkor::statistics& manager,
                                       const tool_counters& tool) {
  // The status's numeric value is the index, so `outcomes` needs a place for each status asked for
  // here.
  const auto outcome = [&](velkor::ban_status s) {
    return tool.outcomes[static_cast<std::size_t>(s)].load();
  };
  const auto refused = [&](const char* reason, velkor::ban_status s) {
    return stat_figure{std::string("refused_") + reason,
                       std::string("ssh_watch_refused_total{reason=\"") + reason + "\"}", "counter",
                       "Ban requests of this tool that ended in no ban, by reason.", outcome(s)};
  };
  using velkor::ban_status;
  std::vector<stat_figure> figures = {
      {"lines_read", "ssh_watch_lines_read_total", "counter", "Log entries read.", tool.lines},
      {"attempts_counted", "ssh_watch_attempts_total", "counter", "Failed attempts counted.",
       tool.attempts},
      {"bans", "ssh_watch_bans_total", "counter", "Bans made (new or restarted).", manager.bans},
      {"lifts", "ssh_watch_lifts_total", "counter", "Bans lifted, when due or by hand.",
       manager.lifts},
      {"refused", "ssh_watch_refused_all_total", "counter",
       "Ban requests that ended in no ban, white list included.", manager.refused},
      refused("white_listed", ban_status::white_listed),
      refused("not_an_address", ban_status::not_an_address),
      refused("file_error", ban_status::file_error),
      refused("operator_rule", ban_status::operator_rule),
      refused("firewall", ban_status::refused),
      refused("kept_unenforced", ban_status::kept_unenforced),
      {"restored", "ssh_watch_restored_total", "counter",
       "Rules or elements put back because the firewall had lost them.", manager.restored},
  };
  // The counters and fleet_refusal_names run in parallel, so both need the same order. Hyphens
  // turn into underscores: "a-b" is shown as fleet_refused_a_b.
  for (std::size_t i = 0; i < tool.fleet_refused.size(); ++i) {
    std::string name = fleet_refusal_names[i];
    std::replace(name.begin(), name.end(), '-', '_');
    figures.push_back({"fleet_refused_" + name,
                       "ssh_watch_fleet_refused_total{reason=\"" + name + "\"}", "counter",
                       "Fleet messages refused, by reason.", tool.fleet_refused[i].load()});
  }
  figures.insert(figures.end(), {
                                    {"active_bans", "ssh_watch_active_bans", "gauge",
                                     "Active bans now.", manager.active},
                                    {"unenforced_bans", "ssh_watch_unenforced_bans", "gauge",
                                     "Active bans recorded but not enforced now (ufw inactive, a "
                                     "command that timed out).",
                                     manager.unenforced},
                                    {"failure_records", "ssh_watch_failure_records", "gauge",
                                     "Addresses with failures now.", manager.failures},
                                });
  return figures;
}

// Compares with the names as listed, hyphens included; a reason that is not among them counts
// nothing.
void tool_counters::count_fleet_refusal(const std::string& reason) {
  for (std::size_t i = 0; i < fleet_refused.size(); ++i) {
    if (reason == fleet_refusal_names[i]) ++fleet_refused[i];
  }
}

std::string stats_text(const std::vector<stat_figure>& figures) {
  std::string text;
  for (const stat_figure& f : figures)
    text += f.name + " " + std::to_string(f.value) + "\n";
  return text;
}

std::string prometheus_text(const std::vector<stat_figure>& figures) {
  std::string text;
  std::string last;
  for (const stat_figure& f : figures) {
    // Cuts the labels off: ssh_watch_refused_total{reason="firewall"} belongs to
    // ssh_watch_refused_total. Without a brace, find() gives npos and the whole name is kept.
    const std::string family = f.metric.substr(0, f.metric.find('{'));
    if (family != last) {
      text += "# HELP " + family + " " + f.help + "\n# TYPE " + family + " " + f.type + "\n";
      last = family;
    }
    text += f.metric + " " + std::to_string(f.value) + "\n";
  }
  return text;
}

// Writes a temporary file and renames it over `path`, so a reader finds the old text or the new
// one, not a part. On failure `path` keeps its old content, the temporary file is unlinked, and
// both `error` and errno tell the cause.
bool write_atomically(const std::string& path, const std::string& text, std::string& error) {
  // A fresh file of a name nobody could have guessed, made by this call
  // (O_EXCL): in a directory other accounts may write, a fixed name could be
  // theirs already, or a link of theirs. Its name has no ".prom", so that the
  // textfile collector never reads it half written.
  const std::size_t slash = path.rfind('/');
  // The temporary file goes in the same directory, as rename() cannot cross file systems: "d/x" is
  // written as "d/.x." and six random characters.
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string temporary = path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    // write() may take only a part, so the next round goes on from `done`.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // mkostemp() creates the file as 0600, so others can read it only after fchmod(). fsync() comes
  // before the rename, so that a crash does not leave the new name on text that never reached the
  // disk.
  written = written && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // close() and unlink() can change errno, so the first failure is kept apart.
  int saved = errno;
  if (close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
  if (written) saved = errno;
  unlink(temporary.c_str());
  errno = saved;
  error = path + ": " + std::strerror(saved);
  return false;
}

// Lines that are no bans are named on standard error, but the listing still goes out and the
// status stays 0.
int list_bans_of_file(const std::string& db, unsigned ban_minutes, bool json) {
  const ban_list list = read_ban_list(db);
  if (!list.error.empty()) {
    say(std::cerr, program_name() + ": " + list.error);
    return 1;
  }
  for (std::size_t line : list.bad_lines) {
    say(std::cerr,
        program_name() + ": " + db + ":" + std::to_string(line) + ": not a ban, left out");
  }
  // The file does not tell whether the firewall holds a ban, so the JSON leaves "enforced" out.
  std::cout << (json ? format_bans_json(list.bans, ban_minutes, false)
                     : format_bans(list.bans, ban_minutes))
            << std::flush;
  return 0;
}

}  // namespace ssh_watch
