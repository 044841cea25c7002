#include "ban_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "ban_list_file.h"

namespace velkor::internal {

namespace {

// The finaliser of splitmix64, so that the low bits that pick a bucket depend
// on every byte of the key.
std::uint64_t mix(std::uint64_t value) {
  value = (value ^ value >> 30) * 0xbf58476d1ce4e5b9;
  value = (value ^ value >> 27) * 0x94d049bb133111eb;
  return value ^ value >> 31;
}

std::uint64_t hash_of(const ban_key& key) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.bytes.data(), 8);
  std::memcpy(&low, key.bytes.data() + 8, 8);
  return mix(high ^ mix(low ^ (std::uint64_t{key.prefix} << 1 | key.v4)));
}

// Reasons and origins are written as single words: anything but letters,
// digits and ".:_-" becomes "_", and an empty one "-".
std::string word(const std::string& text) {
  if (text.empty()) return "-";
  std::string out = text.substr(0, 64);
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == ':' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return out;
}

std::string unword(const std::string& text) {
  return text == "-" ? "" : text;
}

// Ports as written: ascending TCP ports 1-65535, comma-separated. A word
// that is anything else reads as every port ("-"): a ban closes more, never
// less, than a damaged file could say.
std::string ports_word(const std::string& ports) {
  if (ports.empty()) return "-";
  long last = 0;
  std::size_t start = 0;
  while (start <= ports.size()) {
    std::size_t end = ports.find(',', start);
    if (end == std::string::npos) end = ports.size();
    const std::string number = ports.substr(start, end - start);
    if (number.empty() || number.size() > 5 ||
        number.find_first_not_of("0123456789") != std::string::npos)
      return "-";
    const long port = std::stol(number);
    if (port <= last || port > 65535) return "-";
    last = port;
    start = end + 1;
  }
  return ports;
}

// The meta line's words after the origin: the service, then the ports, each
// only when it or what follows it is there.
std::string last_words(const std::string& service, const std::string& ports) {
  const std::string tcp = ports_word(ports);
  if (tcp != "-") return ' ' + word(service) + ' ' + tcp;
  return service.empty() ? "" : ' ' + word(service);
}

std::string write_error(const std::string& path) {
  return "cannot write ban list " + path + ": " + std::strerror(errno);
}

long long file_size(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Up to `most` words of `line`, split at blanks; how many there were.
std::size_t split_words(std::string_view line, std::string_view* words, std::size_t most) {
  std::size_t count = 0;
  for (std::size_t start = 0; start < line.size();) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) {
      if (count < most) words[count] = line.substr(start, end - start);
      ++count;
    }
    start = end + 1;
  }
  return count;
}

// The key of plain dotted decimal (four numbers 0-255 without leading
// zeros, the form every IPv4 line is written in), read without a copy;
// nothing for any other text, which parse_ban_key() reads instead.
std::optional<ban_key> dotted_key(std::string_view text) {
  ban_key key;
  key.v4 = true;
  key.prefix = 32;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (at == text.size() || text[at++] != '.')) return std::nullopt;
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9')
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    const std::size_t digits = at - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    key.bytes[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return key;
}

// Makes room for one more element: each table grows by a quarter when full,
// so that a list grown by ban() holds at most 5/4 of what a loaded one does
// (bytes_per_ban), for about four copies of each element over its growth.
template <typename T>
void make_room(std::vector<T>& table) {
  if (table.size() == table.capacity()) table.reserve(table.capacity() + table.capacity() / 4 + 16);
}

std::size_t lines_in(std::string_view text) {
  std::size_t lines = 0;
  if (text.empty()) return 0;  // an empty view may have no data at all
  for (const char *p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))));
       ++p) {
    ++lines;
  }
  return lines;
}

}  // namespace

ban_store::ban_store(const std::string& path, time_t default_duration, time_t now, time_t latest,
                     std::size_t max_lines)
    : path_(path),
      meta_path_(path + ".meta"),
      default_duration_(default_duration),
      epoch_(now - (time_t{1} << 31)),
      labels_{{"", "", "", ""}} {
  label_ids_.emplace(std::string(1, '\0'), 0);
  const std::size_t whole = load(now, latest, max_lines);
  // A compact file (one line per live ban, and no line of the meta file to
  // spare) is appended to as it is: rewriting it would only cost the start.
  if (dead_lines_ == 0 && dropped_ == 0 && future_ == 0) {
    if (exists(path_)) reopen(main_fd_, path_);
    if (exists(meta_path_)) reopen(meta_fd_, meta_path_);
    if (main_fd_ >= 0 || !exists(path_)) return;
  }
  // A list that starts empty gets its file with its first ban. One that
  // cannot be rewritten (a read-only directory, a full disk) is appended to
  // as it is, without the line a crash cut short, or its bans are refused
  // with the reason: the object still starts, and lifts what is due.
  if ((exists(path_) || live_ > 0) && !compact()) {
    reopen(main_fd_, path_);
    if (main_fd_ >= 0 && ftruncate(main_fd_, static_cast<off_t>(whole)) != 0) {
      close(main_fd_);
      main_fd_ = -1;
    }
  }
}

ban_store::~ban_store() {
  close_journals();
}

ban_key ban_store::key_of(const record& r) const {
  ban_key key;
  key.bytes = r.bytes;
  key.prefix = r.prefix;
  key.v4 = (r.flags & v4_flag) != 0;
  return key;
}

std::uint32_t ban_store::due_offset(time_t due) const {
  // Compared before subtracting: a stamp read from the file may lie anywhere.
  const time_t most = std::numeric_limits<std::uint32_t>::max();
  if (due <= epoch_) return 0;
  if (due >= epoch_ + most) return static_cast<std::uint32_t>(most);
  return static_cast<std::uint32_t>(due - epoch_);
}

std::uint32_t ban_store::find(const ban_key& key) const {
  return find(key, hash32_of(key));
}

std::size_t ban_store::home_of(std::uint32_t hash) const {
  // The hash scaled to the index, which may have any size: it too grows by
  // a quarter.
  return static_cast<std::size_t>(std::uint64_t{hash} * index_.size() >> 32);
}

std::size_t ban_store::after(std::size_t bucket) const {
  return bucket + 1 == index_.size() ? 0 : bucket + 1;
}

std::uint32_t ban_store::find(const ban_key& key, std::uint32_t hash) const {
  if (index_.empty()) return none;
  // The hash kept beside each slot spares a look at records that differ.
  for (std::size_t i = home_of(hash);; i = after(i)) {
    const bucket b = index_[i];
    if (b.slot == none) return none;
    if (b.hash == hash && key_of(records_[b.slot]) == key) return b.slot;
  }
}

stored_ban ban_store::get(std::uint32_t slot) const {
  const record& r = records_[slot];
  const label& l = labels_[r.label];
  return {key_of(r), r.banned_at, r.duration, l.reason, l.origin, l.service, l.ports};
}

time_t ban_store::due_of(std::uint32_t slot) const {
  const record& r = records_[slot];
  const time_t latest = std::numeric_limits<time_t>::max();
  return r.banned_at > latest - r.duration ? latest : r.banned_at + r.duration;
}

std::uint16_t ban_store::label_of(const std::string& reason, const std::string& origin,
                                  const std::string& service, const std::string& ports) {
  if (reason.empty() && origin.empty() && service.empty() && ports.empty()) return 0;
  const std::string name =
      word(reason) + '\0' + word(origin) + '\0' + word(service) + '\0' + ports_word(ports);
  if (const auto found = label_ids_.find(name); found != label_ids_.end()) return found->second;
  // Labels are few (log forms, "manual", fleet hosts); past the limit a ban
  // keeps its place and length and loses only its label.
  if (labels_.size() > std::numeric_limits<std::uint16_t>::max()) return 0;
  labels_.push_back({unword(word(reason)), unword(word(origin)), unword(word(service)),
                     unword(ports_word(ports))});
  const auto id = static_cast<std::uint16_t>(labels_.size() - 1);
  label_ids_.emplace(name, id);
  return id;
}

void ban_store::set_record(std::uint32_t slot, const stored_ban& ban) {
  record& r = records_[slot];
  r.banned_at = ban.banned_at;
  r.bytes = ban.key.bytes;
  const time_t length =
      std::clamp<time_t>(ban.duration, 0, std::numeric_limits<std::uint32_t>::max());
  r.duration = static_cast<std::uint32_t>(length);
  r.label = label_of(ban.reason, ban.origin, ban.service, ban.ports);
  r.prefix = ban.key.prefix;
  r.flags = static_cast<std::uint8_t>(live_flag | (ban.key.v4 ? v4_flag : 0));
  // The load builds the heap once, at its end.
  if (!loading_) push_due(slot);
}

std::uint32_t ban_store::insert_record(const stored_ban& ban) {
  // Grown before the record is live: grow_index() indexes every live record,
  // and this one would then be indexed twice.
  if ((live_ + 2) * 4 > index_.size() * 3) grow_index();
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(records_.size());
    make_room(records_);
    records_.emplace_back();
  }
  set_record(slot, ban);
  ++live_;
  index_insert(slot);
  return slot;
}

void ban_store::drop_record(std::uint32_t slot) {
  index_erase(slot);
  records_[slot].flags = 0;
  free_.push_back(slot);
  --live_;
}

void ban_store::push_due(std::uint32_t slot) {
  make_room(due_);
  due_.push_back({due_offset(due_of(slot)), slot});
  const auto later = [](const due_entry& a, const due_entry& b) { return a.due > b.due; };
  std::push_heap(due_.begin(), due_.end(), later);
  // Entries of restarted or lifted bans pile up; past twice the live ones
  // the heap is made anew.
  if (due_.size() > 2 * live_ + 1024) rebuild_due();
}

void ban_store::rebuild_due() {
  due_.clear();
  due_.reserve(live_);
  for (std::uint32_t slot = 0; slot < records_.size(); ++slot) {
    if (records_[slot].flags & live_flag) due_.push_back({due_offset(due_of(slot)), slot});
  }
  const auto later = [](const due_entry& a, const due_entry& b) { return a.due > b.due; };
  std::make_heap(due_.begin(), due_.end(), later);
}

std::vector<ban_key> ban_store::due(time_t now, std::size_t max) {
  const auto later = [](const due_entry& a, const due_entry& b) { return a.due > b.due; };
  std::vector<ban_key> keys;
  std::vector<due_entry> kept;
  std::unordered_set<std::uint32_t> taken;  // slots of `kept`
  const std::uint32_t limit = due_offset(now);
  while (!due_.empty() && due_.front().due <= limit && keys.size() < max) {
    const due_entry top = due_.front();
    std::pop_heap(due_.begin(), due_.end(), later);
    due_.pop_back();
    const record& r = records_[top.slot];
    // A lifted ban's slot may hold another ban now, and a restarted ban has
    // an entry of its new due time: only the entry that matches counts, and
    // only once (a restart within the same second leaves two that match).
    if (!(r.flags & live_flag) || due_offset(due_of(top.slot)) != top.due) continue;
    if (!taken.insert(top.slot).second) continue;
    keys.push_back(key_of(r));
    kept.push_back(top);
  }
  // The caller lifts them or not; until erased they stay due.
  for (const due_entry& entry : kept) {
    due_.push_back(entry);
    std::push_heap(due_.begin(), due_.end(), later);
  }
  return keys;
}

std::vector<stored_ban> ban_store::all() const {
  std::vector<stored_ban> bans;
  bans.reserve(live_);
  for (std::uint32_t slot = 0; slot < records_.size(); ++slot) {
    if (records_[slot].flags & live_flag) bans.push_back(get(slot));
  }
  return bans;
}

std::uint32_t ban_store::hash32_of(const ban_key& key) {
  return static_cast<std::uint32_t>(hash_of(key));
}

void ban_store::index_insert(std::uint32_t slot) {
  index_insert(bucket{slot, hash32_of(key_of(records_[slot]))});
}

void ban_store::index_insert(bucket entry) {
  std::size_t i = home_of(entry.hash);
  while (index_[i].slot != none)
    i = after(i);
  index_[i] = entry;
}

void ban_store::index_erase(std::uint32_t slot) {
  std::size_t hole = home_of(hash32_of(key_of(records_[slot])));
  while (index_[hole].slot != slot)
    hole = after(hole);
  // Backward shift: every later entry of the run that may move into the hole
  // does, so that no lookup stops early at it.
  for (std::size_t next = after(hole); index_[next].slot != none; next = after(next)) {
    const std::size_t home = home_of(index_[next].hash);
    const bool between =
        hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (between) continue;
    index_[hole] = index_[next];
    hole = next;
  }
  index_[hole] = {none, 0};
}

void ban_store::grow_index() {
  // The hashes kept in the buckets place them anew without a record read.
  const std::vector<bucket> old = std::move(index_);
  index_.assign(old.size() + old.size() / 4 + 16, {none, 0});
  for (const bucket entry : old) {
    if (entry.slot != none) index_insert(entry);
  }
}

bool ban_store::put(const std::vector<stored_ban>& bans, std::string& error, bool sync) {
  std::string lines;
  std::string meta;
  for (const stored_ban& ban : bans) {
    const std::string text = to_text(ban.key);
    lines += text + '-' + std::to_string(ban.banned_at) + '\n';
    if (ban.duration == default_duration_ && ban.reason.empty() && ban.origin.empty() &&
        ban.service.empty() && ban.ports.empty())
      continue;
    meta += text + ' ' + std::to_string(ban.banned_at) + ' ' + std::to_string(ban.duration) + ' ' +
            word(ban.reason) + ' ' + word(ban.origin) + last_words(ban.service, ban.ports) + '\n';
  }
  if (main_fd_ < 0) reopen(main_fd_, path_);
  if (main_fd_ < 0 || !append_synced(main_fd_, lines, file_size(main_fd_), sync)) {
    error = write_error(path_);
    return false;
  }
  // Without its meta line a ban takes the object's length: no sync for it.
  if (!meta.empty() && meta_fd_ < 0) reopen(meta_fd_, meta_path_);
  if (meta_fd_ >= 0) append_synced(meta_fd_, meta, file_size(meta_fd_), false);
  for (const stored_ban& ban : bans) {
    const std::uint32_t slot = find(ban.key);
    if (slot == none) {
      insert_record(ban);
    } else {
      set_record(slot, ban);
      ++dead_lines_;
    }
  }
  if (dead_lines_ > live_ + 4096) compact();
  return true;
}

void ban_store::erase(const std::vector<ban_key>& keys) {
  std::string lines;
  for (const ban_key& key : keys) {
    const std::uint32_t slot = find(key);
    if (slot == none) continue;
    drop_record(slot);
    lines += to_text(key) + "-0\n";
    dead_lines_ += 2;
  }
  if (lines.empty()) return;
  const bool written = main_fd_ >= 0 && append_synced(main_fd_, lines, file_size(main_fd_), true);
  // With no ban left the rewrite costs nothing, and leaves the file empty.
  if (!written || live_ == 0 || dead_lines_ > live_ + 4096) compact();
}

void ban_store::shift(time_t seconds) {
  epoch_ += seconds;
  for (record& r : records_) {
    // A stamp at either end of time, read from the file, stays there.
    if ((r.flags & live_flag) && __builtin_add_overflow(r.banned_at, seconds, &r.banned_at))
      r.banned_at =
          seconds < 0 ? std::numeric_limits<time_t>::min() : std::numeric_limits<time_t>::max();
  }
  compact();
}

std::size_t ban_store::load(time_t now, time_t latest, std::size_t max_lines) {
  const mapped_file file(path_);
  const std::string_view text = file.text();
  const std::size_t lines = lines_in(text);
  if (lines > max_lines) {
    throw std::runtime_error("ban list " + path_ + " has more than " + std::to_string(max_lines) +
                             " lines, the most its memory budget holds");
  }
  // Sized once for the whole file: no growth, no rehash, no slack.
  records_.reserve(lines);
  index_.assign(std::max<std::size_t>(16, ((lines + 2) * 4 + 2) / 3), {none, 0});
  loading_ = true;
  // Lines are parsed a few ahead of their lookup, whose bucket is fetched
  // meanwhile: at a million bans the index is far larger than the caches,
  // and a lookup that waits for memory costs more than the parse.
  constexpr std::size_t ahead = 16;
  std::array<parsed_line, ahead> ring;
  std::size_t parsed = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end =
        static_cast<const char*>(std::memchr(text.data() + start, '\n', text.size() - start));
    // A last line without its line end is a write that never finished.
    if (end == nullptr) {
      ++dropped_;
      break;
    }
    const std::size_t stop = static_cast<std::size_t>(end - text.data());
    parsed_line& next = ring[parsed % ahead];
    if (parsed >= ahead) apply_line(next);
    next = parse_line(text.substr(start, stop - start));
    if (next.key) __builtin_prefetch(&index_[home_of(next.hash)]);
    ++parsed;
    start = stop + 1;
  }
  for (std::size_t i = parsed > ahead ? parsed - ahead : 0; i < parsed; ++i)
    apply_line(ring[i % ahead]);
  loading_ = false;
  read_meta();
  for (std::uint32_t slot = 0; slot < records_.size(); ++slot) {
    record& r = records_[slot];
    if (!(r.flags & live_flag) || r.banned_at <= latest) continue;
    r.banned_at = now;
    ++future_;
  }
  rebuild_due();
  return start;
}

ban_store::parsed_line ban_store::parse_line(std::string_view line) {
  const ban_line split = split_ban_line(line);
  parsed_line parsed;
  parsed.key = dotted_key(split.ip);
  if (!parsed.key) parsed.key = parse_ban_key(std::string(split.ip), 0);
  parsed.stamp = split.banned_at;
  if (!parsed.key) return parsed;
  parsed.hash = hash32_of(*parsed.key);
  // Dotted decimal that inet_pton read is written as it was read; another
  // spelling of an address is a line a rewrite makes plain.
  parsed.plain = split.ip.find(':') == std::string_view::npos || to_text(*parsed.key) == split.ip;
  return parsed;
}

void ban_store::apply_line(const parsed_line& line) {
  if (!line.key) {
    ++dropped_;
    return;
  }
  const std::uint32_t slot = find(*line.key, line.hash);
  if (slot != none) ++dead_lines_;
  if (!line.plain) ++dead_lines_;
  if (line.stamp == 0) {
    ++dead_lines_;
    if (slot != none) drop_record(slot);
    return;
  }
  stored_ban ban{*line.key, line.stamp, default_duration_, "", "", ""};
  if (slot == none) {
    insert_record(ban);
  } else {
    set_record(slot, ban);
  }
}

void ban_store::read_meta() {
  std::optional<mapped_file> file;
  try {
    file.emplace(meta_path_);
  } catch (const std::runtime_error&) {
    // Lengths and labels only: without them every ban keeps the default.
    return;
  }
  const std::string_view text = file->text();
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    // A line that names no live ban, or not its stamp, is one a rewrite drops.
    ++dead_lines_;
    // A sixth word, the service, is written only for a ban that has one or
    // has ports, the seventh, its ports, only for a ban that has them.
    std::string_view words[7];
    const std::size_t count = split_words(text.substr(start, end - start), words, 7);
    if (count < 5 || count > 7) continue;
    const std::optional<ban_key> key = parse_ban_key(std::string(words[0]), 0);
    if (!key) continue;
    const std::uint32_t slot = find(*key);
    if (slot == none) continue;
    record& r = records_[slot];
    const std::string stamp_text(words[1]), length_text(words[2]);
    char* stop = nullptr;
    const long long stamp = std::strtoll(stamp_text.c_str(), &stop, 10);
    const unsigned long length = std::strtoul(length_text.c_str(), &stop, 10);
    if (stamp != r.banned_at || length > std::numeric_limits<std::uint32_t>::max()) continue;
    r.duration = static_cast<std::uint32_t>(length);
    r.label = label_of(unword(std::string(words[3])), unword(std::string(words[4])),
                       count >= 6 ? unword(std::string(words[5])) : "",
                       count == 7 ? std::string(words[6]) : "");
    --dead_lines_;
  }
}

std::string ban_store::line_of(const record& r) const {
  return to_text(key_of(r)) + '-' + std::to_string(r.banned_at) + '\n';
}

std::string ban_store::meta_line_of(const record& r) const {
  const label& l = labels_[r.label];
  return to_text(key_of(r)) + ' ' + std::to_string(r.banned_at) + ' ' + std::to_string(r.duration) +
         ' ' + word(l.reason) + ' ' + word(l.origin) + last_words(l.service, l.ports) + '\n';
}

bool ban_store::compact() {
  std::string lines;
  std::string meta;
  lines.reserve(live_ * 26);
  for (const record& r : records_) {
    if (!(r.flags & live_flag)) continue;
    lines += line_of(r);
    if (r.duration != default_duration_ || r.label != 0) meta += meta_line_of(r);
  }
  // A failed rewrite leaves the old file, and its journal, in place.
  if (!replace_file(path_, lines)) return false;
  reopen(main_fd_, path_);
  if (meta.empty() && !exists(meta_path_)) {
    if (meta_fd_ >= 0) close(meta_fd_);
    meta_fd_ = -1;
  } else if (replace_file(meta_path_, meta)) {
    reopen(meta_fd_, meta_path_);
  }
  dead_lines_ = 0;
  return main_fd_ >= 0;
}

void ban_store::reopen(int& fd, const std::string& path) {
  if (fd >= 0) close(fd);
  fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void ban_store::close_journals() {
  if (main_fd_ >= 0) close(main_fd_);
  if (meta_fd_ >= 0) close(meta_fd_);
  main_fd_ = meta_fd_ = -1;
}

}  // namespace velkor::internal
