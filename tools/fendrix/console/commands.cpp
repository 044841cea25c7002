/*
 * Answers the console's questions by reading the state directory's files afresh on each call and
 * keeping nothing between calls. The three commands check their arguments first, so a usage error
 * costs no file access, then fetch the ban records through load() and build the whole answer
 * before writing it, so a failed read leaves `out` untouched. explain_command() and
 * fill_status_from_files() also open the evidence store: the first fails without it, while the
 * second carries on with less.
 */
#include "commands.h"

#include <unistd.h>

#include <fstream>

#include "evidence.h"
#include "history.h"
#include "report.h"
#include "session.h"
#include "text.h"

namespace console {
namespace {

// A span back from now: "90s", "30m", "24h", "7d".
bool read_span(const std::string& text, time_t& seconds) {
  // The upper bound leaves at most 11 digits before the unit, so std::stoll cannot go out of
  // range. "24h" gives n = 24 and 24 * 3600 = 86400 seconds.
  if (text.size() < 2 || text.size() > 12) return false;
  const char unit = text.back();
  const std::string digits = text.substr(0, text.size() - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const time_t n = static_cast<time_t>(std::stoll(digits));
  switch (unit) {
    case 's':
      seconds = n;
      return true;
    case 'm':
      seconds = n * 60;
      return true;
    case 'h':
      seconds = n * 3600;
      return true;
    case 'd':
      seconds = n * 86400;
      return true;
    default:
      return false;
  }
}

bool load(const command_context& c, std::vector<ban_record>& records, std::ostream& err) {
  std::string error;
  if (read_history(history_path(c.state_directory), records, error)) return true;
  err << "fendrix: " << error << "\n";
  return false;
}

}  // namespace

int history_command(const command_context& c, const std::vector<std::string>& args,
                    std::ostream& out, std::ostream& err) {
  time_t since = 0;
  std::string service;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else if ((args[i] == "--since" || args[i] == "--service") && i + 1 < args.size()) {
      // Taking the value moves `i` on, so the option's name is now at args[i - 1]. An option given
      // last has no value and falls through to the usage message.
      const std::string& value = args[++i];
      time_t back = 0;
      if (args[i - 1] == "--service") {
        service = value;
      } else if (read_span(value, back)) {
        since = c.now - back;
      } else if (!parse_iso_time(value, since)) {
        err << "fendrix: --since: not a time with a zone, a date or a span: " << value << "\n";
        return 2;
      }
    } else {
      err << "usage: fendrix history [--since T] [--service S] [--json]\n";
      return 2;
    }
  }
  std::vector<ban_record> records;
  if (!load(c, records, err)) return 1;
  std::string text = json ? "[" : "";
  bool first = true;
  for (const ban_record& r : records) {
    // A ban still active is listed even when it began before `since`; the service filter applies
    // to it all the same.
    if (!(r.start >= since || r.active()) || (!service.empty() && r.service != service)) continue;
    text += json ? std::string(first ? "" : ",\n ") + record_json(r) : record_line(r) + "\n";
    first = false;
  }
  out << text << (json ? "]\n" : "");
  return 0;
}

int explain_command(const command_context& c, const std::vector<std::string>& args,
                    std::ostream& out, std::ostream& err) {
  std::string address;
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (address.empty() && !a.empty() && a[0] != '-') {
      address = a;
    } else {
      // A second address or an unknown option empties `address`, so that the check below reports
      // both as a usage error.
      address.clear();
      break;
    }
  }
  if (address.empty()) {
    err << "usage: fendrix explain ADDRESS [--json]\n";
    return 2;
  }
  explanation e;
  e.address = address;
  e.now = c.now;
  // The test of the function object comes first because calling an empty std::function throws.
  e.white_listed = c.white_listed && c.white_listed(address);
  std::vector<ban_record> records;
  if (!load(c, records, err)) return 1;
  // A ban may be recorded under the address itself or under its network, so both are matched
  // below; an empty network matches nothing.
  const std::string network = ipv6_network(address, c.ipv6_prefix);
  for (const ban_record& r : records)
    if (r.address == address || (!network.empty() && r.address == network)) e.history.push_back(r);
  // Records come in file order, so the last match is the latest ban. An active record past its due
  // time does not count as a ban: with start 1000 and length 600, it stops counting at 1600.
  if (!e.history.empty() && e.history.back().active() &&
      e.history.back().start + e.history.back().length > c.now) {
    e.banned = true;
    e.ban = e.history.back();
    e.growth_step = growth_step(e.history, c.remember_seconds);
  }
  try {
    e.lines = evidence_store(evidence_path(c.state_directory)).lines(address);
  } catch (const std::exception& x) {
    err << "fendrix: " << x.what() << "\n";
    return 1;
  }
  out << (json ? explain_json(e) : explain_text(e));
  return 0;
}

int report_command(const command_context& c, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err) {
  if (args.size() != 2 || args[0] != "--html") {
    err << "usage: fendrix report --html FILE\n";
    return 2;
  }
  report_input in;
  in.host = c.host;
  in.version = "fendrix " + c.version;
  in.now = c.now;
  if (!load(c, in.records, err)) return 1;
  const std::string html = render_report(in);
  if (args[1] == "-") {
    out << html;
    return 0;
  }
  std::ofstream file(args[1], std::ios::binary | std::ios::trunc);
  file << html;
  // Closing flushes the buffer, so the test that follows also catches a write that fails only at
  // the end, as on a full disk.
  file.close();
  if (!file) {
    err << "fendrix: " << args[1] << ": cannot be written\n";
    return 1;
  }
  out << "wrote " << args[1] << "\n";
  return 0;
}

// An unreadable history adds its error to source_note, after any note already there, and leaves
// the ban count and the offenders as the caller set them.
void fill_status_from_files(const command_context& c, status_report& s) {
  std::vector<ban_record> records;
  std::string error;
  if (!read_history(history_path(c.state_directory), records, error)) {
    s.source_note += (s.source_note.empty() ? "" : "; ") + error;
    return;
  }
  s.bans_enforced = 0;
  for (const ban_record& r : records)
    if (r.active() && r.start + r.length > c.now) ++s.bans_enforced;
  try {
    const evidence_store evidence(evidence_path(c.state_directory));
    s.top = top_offenders(records, &evidence);
  } catch (const std::exception& x) {
    // The ranking can be made from the records alone, so unreadable evidence does not fail the
    // status.
    s.top = top_offenders(records, nullptr);
  }
}

// For the journal, one readable directory, persistent or volatile, is enough; the unit after
// "journal:" is not checked. access() tests with the real user ID, not the effective one.
bool log_readable(const std::string& log) {
  if (log == "-") return true;
  if (log == "journal" || log.rfind("journal:", 0) == 0)
    return ::access("/var/log/journal", R_OK | X_OK) == 0 ||
           ::access("/run/log/journal", R_OK | X_OK) == 0;
  return ::access(log.c_str(), R_OK) == 0;
}

}  // namespace console
