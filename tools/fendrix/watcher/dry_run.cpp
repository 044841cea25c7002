/*
 * Replays a log against an in-memory ban rule and prints what would follow. Entries from the log
 * source pass through the log reader; each line that is evidence is printed at once, tallied by
 * address and, unless its address is white-listed or already marked as banned, handed to the
 * failure counter. The bans and the summary are printed only once the source has ended, so a
 * source that fails midway gives status 1 without them.
 */
#include "dry_run.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "say.h"
#include "source.h"
#include "ssh_log.h"
#include "watch.h"

namespace ssh_watch {

// The cast comes before the multiplication, so a large minute count is not multiplied in unsigned
// arithmetic, where it could wrap.
failure_counter::failure_counter(unsigned fail_minutes, unsigned fail_limit)
    : span_(static_cast<time_t>(fail_minutes) * 60), limit_(std::max(fail_limit, 2U)) {}

bool failure_counter::fail(const std::string& ip, time_t when) {
  std::deque<time_t>& times = times_[ip];
  times.push_back(when);
  // Drops the failure that arrived first, which need not be the earliest. With a limit of 3 and 10
  // minutes, failures at 0, 500 and 700 s span 700 > 600 and do not ban; one at 900 pushes out 0,
  // and 400 s does.
  if (times.size() > limit_) times.pop_front();
  // Logs are not always in order: the span is measured from the earliest.
  const auto [earliest, latest] = std::minmax_element(times.begin(), times.end());
  if (times.size() < limit_ || *latest - *earliest > span_) return false;
  // Ends the life of `times`, a reference into the map; nothing may use it after this.
  times_.erase(ip);
  return true;
}

void failure_counter::forgive(const std::string& ip, std::size_t attempts) {
  const auto found = times_.find(ip);
  if (found == times_.end()) return;
  std::deque<time_t>& times = found->second;
  // Newest means last to arrive. The min() keeps the start inside the deque when a login forgives
  // more than is still held.
  times.erase(times.end() - static_cast<long>(std::min(attempts, times.size())), times.end());
  if (times.empty()) times_.erase(found);
}

namespace {

// What the dry run met of one address.
struct address_tally {
  std::size_t attempts = 0;
  std::size_t forgiven = 0;
  bool white_listed = false;
};

// The closing summary: the lines, then each address met, most attempts first.
void print_summary(const ssh_log::line_counts& lines, std::size_t evidence,
                   const std::map<std::string, address_tally>& addresses, std::ostream& out) {
  out << "lines: " << lines.read << " read, " << evidence << " evidence, " << lines.skipped
      << " skipped (another program's, or too long)\n";
  std::vector<std::pair<std::string, address_tally>> sorted(addresses.begin(), addresses.end());
  // Stable, so addresses with equal attempts keep the map's text order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second.attempts > b.second.attempts;
  });
  for (const auto& [ip, tally] : sorted) {
    out << "attempts " << ip << ' ' << tally.attempts;
    if (tally.forgiven > 0) out << ", " << tally.forgiven << " forgiven";
    if (tally.white_listed) out << " (white-listed)";
    out << '\n';
  }
}

}  // namespace

int dry_run(const options& opts, std::ostream& out, std::ostream& err, bool input_is_terminal) {
  const std::unique_ptr<log_source> source = open_stream(opts.dry_run_file);
  if (!source->error().empty()) {
    err << program_name() << ": " << source->error() << std::endl;
    return 1;
  }
  if (opts.dry_run_file == "-" && input_is_terminal)
    err << program_name() << ": --dry-run: reading the log from standard input (end it with Ctrl-D)"
        << std::endl;
  std::vector<network> white_list;
  for (const std::string& text : white_list_of(opts, out)) {
    if (const std::optional<network> n = parse_network(text)) white_list.push_back(*n);
  }
  const auto white_listed = [&](const std::string& ip) {
    for (const network& n : white_list) {
      if (n.contains(ip)) return true;
    }
    return false;
  };

  failure_counter counter(opts.fail_minutes, opts.fail_limit);
  std::set<std::string> banned;
  std::vector<std::string> ban_order;
  ssh_log::log_reader reader(opts.mode);
  log_entry entry;
  std::size_t line = 0;
  std::size_t evidence_lines = 0;
  std::map<std::string, address_tally> addresses;
  for (next_result r; (r = source->next(entry, -1)) != next_result::ended;) {
    if (r != next_result::entry) {
      err << program_name() << ": " << source->error() << std::endl;
      return 1;
    }
    // Entries that are no evidence count too, so the printed number is the entry's place in the
    // log.
    ++line;
    const time_t now = time(nullptr);
    const std::optional<ssh_log::evidence> evidence = reader.read_line(entry.text, now);
    if (!evidence) continue;
    ++evidence_lines;
    const std::string& ip = evidence->address;
    out << line << '\t' << ip << '\t' << evidence->form << '\t';
    if (evidence->forgiven > 0) {
      out << "forgives " << evidence->forgiven << '\n';
    } else {
      out << (evidence->attempts > 0 ? "new" : "same") << '\n';
    }
    address_tally& tally = addresses[ip];
    tally.attempts += evidence->attempts;
    tally.forgiven += evidence->forgiven;
    tally.white_listed = white_listed(ip);
    // Comes after the tally, so the summary still includes attempts made after the ban.
    if (tally.white_listed || banned.count(ip) > 0) continue;
    if (evidence->forgiven > 0) counter.forgive(ip, evidence->forgiven);
    const time_t when = evidence->when != 0 ? evidence->when : now;
    for (std::size_t i = 0; i < evidence->attempts; ++i) {
      if (counter.fail(ip, when)) {
        banned.insert(ip);
        ban_order.push_back(ip);
        // A line may carry several attempts. With a limit of 3 and 6 attempts, the third bans and
        // clears the record; without the break the sixth would list the address twice.
        break;
      }
    }
  }
  for (const std::string& ip : ban_order)
    out << "would ban " << ip << '\n';
  print_summary(reader.counts(), evidence_lines, addresses, out);
  out << std::flush;
  return 0;
}

}  // namespace ssh_watch
