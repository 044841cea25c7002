/*
 * Keeps the history of bans as a log of "ban" and "end" lines and replays it into records.
 * read_history() does the replay, for readers without a store and for history_store's constructor.
 * The store changes records_ and active_ first and then appends the matching line; when the file
 * would grow too large, or ended bans are due to age out, compact_locked() rewrites it from
 * records_. active_ holds positions in records_, so each rewrite rebuilds it. Public members take
 * mutex_, and the private helpers rely on it being held.
 */
#include "history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "text.h"

namespace console {
namespace {

// Accepts plain digits only, so a sign or a space is refused. The limit of 18 digits keeps `value`
// within a long long.
bool read_time(const std::string& text, time_t& t) {
  if (text.empty() || text.size() > 18) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  t = static_cast<time_t>(value);
  return true;
}

// Writes the seven tab-separated fields that read_history() checks for; a change to their number
// or order must be made in both places. Text fields are escaped so that a tab or newline in a
// reason cannot split the line.
std::string ban_line(const ban_record& r) {
  return "ban\t" + std::to_string(r.start) + "\t" + std::to_string(r.length) + "\t" +
         escape_field(r.address) + "\t" + escape_field(r.service) + "\t" + escape_field(r.reason) +
         "\t" + escape_field(r.origin) + "\n";
}

std::string end_line(const std::string& address, time_t when, const std::string& why) {
  return "end\t" + std::to_string(when) + "\t" + escape_field(address) + "\t" + escape_field(why) +
         "\n";
}

// Gives a record's full form in the file, one line while active and two once ended.
// compact_locked() both measures and writes with it, so its byte counts match the content.
std::string lines_of(const ban_record& r) {
  std::string text = ban_line(r);
  if (!r.active()) text += end_line(r.address, r.end, r.ended_by);
  return text;
}

}  // namespace

// An "end" line closes the open ban of its address, and one with no open ban is ignored, as are
// malformed lines. A missing file is an empty history and a success. After a read error, `records`
// may hold the part read so far.
bool read_history(const std::string& path, std::vector<ban_record>& records, std::string& error) {
  records.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::unordered_map<std::string, std::size_t> open;  // address -> index of its active ban
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split_tabs(line);
    if (f.size() == 7 && f[0] == "ban") {
      ban_record r;
      if (!read_time(f[1], r.start) || !read_time(f[2], r.length)) continue;
      r.address = unescape_field(f[3]);
      r.service = unescape_field(f[4]);
      r.reason = unescape_field(f[5]);
      r.origin = unescape_field(f[6]);
      const auto before = open.find(r.address);
      // A second "ban" line for an address closes the first, so at most one ban per address stays
      // open. Bans at 100 and 200 with no "end" between them leave the first ended at 200 as
      // "renewed".
      if (before != open.end()) {
        records[before->second].end = r.start;
        records[before->second].ended_by = "renewed";
      }
      // An index is stored rather than a pointer, because push_back may move the records.
      open[r.address] = records.size();
      records.push_back(std::move(r));
    } else if (f.size() == 4 && f[0] == "end") {
      time_t when = 0;
      if (!read_time(f[1], when)) continue;
      const auto before = open.find(unescape_field(f[2]));
      if (before == open.end()) continue;
      ban_record& r = records[before->second];
      // A clock set back must not end a ban before it began: a start of 500 and an end of 450 are
      // kept as 500.
      r.end = std::max(when, r.start);
      r.ended_by = unescape_field(f[3]);
      open.erase(before);
    }
  }
  if (in.bad()) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The first compaction prunes by age, builds active_ and sets bytes_ and compact_at_, on which
// append() depends. A file that cannot be read or rewritten makes construction fail.
history_store::history_store(std::string path, history_limits limits, time_t now)
    : path_(std::move(path)), limits_(limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ban_record> loaded;
  if (!read_history(path_, loaded, error_)) throw std::runtime_error(error_);
  records_.assign(std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
  if (!compact_locked(now, limits_.max_bytes)) throw std::runtime_error(error_);
}

void history_store::index_active() {
  active_.clear();
  for (std::size_t i = 0; i < records_.size(); ++i)
    if (records_[i].active()) active_[records_[i].address] = i;
}

// The caller must have changed records_ and active_ already, since a rewrite takes its content
// from them and not from `line`. Such a rewrite may also move or drop records, so indexes and
// references into records_ must not be used after this call.
bool history_store::append(const std::string& line) {
  // A file that grew past its cap is rewritten instead; the line is in
  // memory already.
  if (bytes_ + line.size() > compact_at_) return compact_locked(0, limits_.max_bytes * 3 / 4);
  const int fd =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = path_ + ": " + std::strerror(errno);
    return false;
  }
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close(), which may overwrite errno.
  const int write_error = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    error_ = path_ + ": " + (n < 0 ? std::strerror(write_error) : "short write");
    return false;
  }
  bytes_ += line.size();
  return true;
}

// Rewrites the file from records_, aiming for `target` bytes. A `now` of 0 skips pruning by age
// and leaves last_pruned_ alone, for append(), which has no time to pass. Otherwise ended bans
// older than limits_.days go first: with 30 days, those that ended more than 2592000 seconds ago.
// An active ban is kept whatever its age or size.
bool history_store::compact_locked(time_t now, std::uintmax_t target) {
  if (now != 0) last_pruned_ = now;
  const time_t cutoff = now - static_cast<time_t>(limits_.days) * 86400;
  std::deque<ban_record> kept;
  std::uintmax_t bytes = 0;
  for (ban_record& r : records_) {
    if (now != 0 && !r.active() && r.end < cutoff) continue;
    bytes += lines_of(r).size();
    kept.push_back(std::move(r));
  }
  // Past the target, the oldest ended bans go first; active ones stay.
  for (std::size_t i = 0; bytes > target && i < kept.size(); ++i) {
    if (kept[i].active() || kept[i].address.empty()) continue;
    bytes -= lines_of(kept[i]).size();
    kept[i].address.clear();  // marks it dropped
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(bytes));
  records_.clear();
  for (ban_record& r : kept) {
    // An empty address is the mark of a dropped record, so this leaves it out of both the file and
    // records_.
    if (r.address.empty()) continue;
    content += lines_of(r);
    records_.push_back(std::move(r));
  }
  index_active();
  // With max_bytes 1000, a rewrite down to 750 bytes puts the next one at max(1000, 750 + 250) =
  // 1000, which leaves 250 bytes for appends. If active bans alone take 1200, it comes at 1450.
  bytes_ = content.size();
  // Active bans alone may need more than the cap; the next rewrite then waits
  // for a quarter of the cap more, so that appends stay O(1) amortised.
  compact_at_ = std::max(limits_.max_bytes, bytes_ + limits_.max_bytes / 4);
  return write_file_atomically(path_, content, error_);
}

// Returns false when the address has no active ban, as well as when the line cannot be written.
// `address` must not refer to a key inside active_, because it is used again after that entry is
// erased.
bool history_store::end_locked(const std::string& address, time_t when, const std::string& why) {
  const auto open = active_.find(address);
  if (open == active_.end()) return false;
  ban_record& r = records_[open->second];
  r.end = std::max(when, r.start);
  r.ended_by = why;
  // Erased before append(), which may rebuild active_ and so invalidate `open`.
  active_.erase(open);
  return append(end_line(address, r.end, why));
}

// A ban on an address already banned first ends the old one at the new one's start, as "renewed".
// The record is stored as active whatever end the caller's copy holds.
bool history_store::banned(const ban_record& ban, time_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool ok = true;
  if (active_.count(ban.address) != 0) ok = end_locked(ban.address, ban.start, "renewed");
  ban_record r = ban;
  r.end = 0;
  r.ended_by.clear();
  // The size is read only after end_locked(), whose append may have compacted records_.
  active_[r.address] = records_.size();
  records_.push_back(r);
  // append() stands first so that the new ban is written even when ending the old one failed; `ok`
  // still reports that failure.
  ok = append(ban_line(r)) && ok;
  // Ended bans age out of the bound once an hour, not at every ban.
  if (now - last_pruned_ >= 3600) ok = compact_locked(now, limits_.max_bytes * 3 / 4) && ok;
  return ok;
}

bool history_store::lifted(const std::string& address, time_t when, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  return end_locked(address, when, why);
}

// Ends the bans that are active here but absent from `active_addresses`. The result counts them
// whether or not their "end" lines could be written.
std::size_t history_store::reconcile(const std::vector<std::string>& active_addresses, time_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::unordered_map<std::string, bool> present;
  for (const std::string& a : active_addresses)
    present[a] = true;
  // The addresses are copied out first, because end_locked() erases from active_ and may rebuild
  // it, which would break a loop over it.
  std::vector<std::string> gone;
  for (const auto& [address, index] : active_)
    if (present.count(address) == 0) gone.push_back(address);
  for (const std::string& address : gone) {
    const ban_record& r = records_[active_[address]];
    // A ban missing after its due time is taken to have ended when due, otherwise now. With start
    // 1000 and length 600, it ends at 1600 when `now` is 5000 and at 1200 when `now` is 1200. This
    // is computed before end_locked(), which may leave `r` dangling.
    const time_t due = r.start + r.length;
    end_locked(address, due < now ? due : now, "gone");
  }
  return gone.size();
}

// Active bans pass even when they began before `since`, and an empty `service` matches every
// service. The result is a copy, so it stays valid after the lock is released.
std::vector<ban_record> history_store::records(time_t since, const std::string& service) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ban_record> found;
  for (const ban_record& r : records_)
    if ((r.start >= since || r.active()) && (service.empty() || r.service == service))
      found.push_back(r);
  return found;
}

std::vector<ban_record> history_store::of(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ban_record> found;
  for (const ban_record& r : records_)
    if (r.address == address) found.push_back(r);
  return found;
}

std::string history_store::active_service(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto open = active_.find(address);
  return open == active_.end() ? std::string() : records_[open->second].service;
}

bool history_store::compact(time_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  return compact_locked(now, limits_.max_bytes * 3 / 4);
}

// Does nothing and reports success within an hour of the last pruning by age, so it can be called
// often; compact() rewrites at once.
bool history_store::prune(time_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (now - last_pruned_ < 3600) return true;
  return compact_locked(now, limits_.max_bytes * 3 / 4);
}

std::size_t history_store::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

std::uintmax_t history_store::file_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::string history_store::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

// An empty service or reason is shown as "-", while an empty origin is left out. "active" is
// padded to fill the place of an end time.
std::string record_line(const ban_record& r) {
  std::string text = iso_time(r.start) + "  " +
                     (r.active() ? std::string("active              ") : iso_time(r.end)) + "  " +
                     r.address + "  service=" + (r.service.empty() ? "-" : r.service) +
                     " reason=" + (r.reason.empty() ? "-" : r.reason) +
                     " length=" + span_text(r.length);
  if (!r.origin.empty()) text += " origin=" + r.origin;
  if (!r.active()) text += " ended=" + r.ended_by;
  return text;
}

// Gives one object without a newline, so the caller adds the separators. Every key is present in
// each record; "end" is null while the ban is active.
std::string record_json(const ban_record& r) {
  return "{\"address\":" + json_string(r.address) + ",\"start\":" + json_string(iso_time(r.start)) +
         ",\"end\":" + (r.active() ? std::string("null") : json_string(iso_time(r.end))) +
         ",\"active\":" + (r.active() ? "true" : "false") +
         ",\"length_seconds\":" + std::to_string(r.length) +
         ",\"service\":" + json_string(r.service) + ",\"reason\":" + json_string(r.reason) +
         ",\"origin\":" + json_string(r.origin) + ",\"ended_by\":" + json_string(r.ended_by) + "}";
}

}  // namespace console
