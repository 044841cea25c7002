/*
 * Holds the log lines counted against each address in memory, with a file as their copy across
 * restarts. The constructor loads the file, add() and forgive() change the maps and mark the store
 * dirty, and save() writes it back only when dirty. lines_, attempts_ and bytes_ must change
 * together under mutex_, since the size limits are judged by bytes_ and an address dropped from
 * one map is dropped from the other.
 */
#include "evidence.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "text.h"

namespace console {

evidence_store::evidence_store(std::string path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return;
    throw std::runtime_error(path_ + ": " + std::strerror(errno));
  }
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = split_tabs(line);
    // At most 18 digits are let through, so std::stoll below cannot overflow.
    if (f.size() != 4 || f[1].empty() || f[1].size() > 18 ||
        f[1].find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::string address = unescape_field(f[0]);
    ++attempts_[address];
    std::deque<evidence_line>& kept = lines_[address];
    if (kept.size() == max_lines) {
      bytes_ -= kept.front().text.size();
      kept.pop_front();
    }
    kept.push_back({static_cast<time_t>(std::stoll(f[1])), unescape_field(f[2]),
                    unescape_field(f[3]).substr(0, max_line_bytes)});
    bytes_ += kept.back().text.size();
    if (lines_.size() > max_addresses || bytes_ > max_bytes) drop_oldest();
  }
}

void evidence_store::add(const std::string& address, const std::string& service, time_t when,
                         const std::string& line, std::size_t keep) {
  // A `keep` of 0 becomes 1 and one of 100 becomes 64, so the line just added survives the
  // trimming below.
  keep = std::min(std::max<std::size_t>(keep, 1), max_lines);
  std::lock_guard<std::mutex> lock(mutex_);
  ++attempts_[address];
  std::deque<evidence_line>& kept = lines_[address];
  kept.push_back({when, service, line.substr(0, max_line_bytes)});
  bytes_ += kept.back().text.size();
  // More than one line may have to go: an address read back with 64 lines and now added to with
  // `keep` 5 loses 60.
  while (kept.size() > keep) {
    bytes_ -= kept.front().text.size();
    kept.pop_front();
  }
  dirty_ = true;
  // This has to stay last, since drop_oldest() may erase the address that `kept` refers to.
  if (lines_.size() > max_addresses || bytes_ > max_bytes) drop_oldest();
}

void evidence_store::forgive(const std::string& address, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = lines_.find(address);
  if (found == lines_.end()) return;
  std::uint64_t& attempts = attempts_[address];
  // Subtracting no more than is there stops the unsigned count from wrapping: 3 attempts less 5
  // forgiven gives 0.
  attempts -= std::min<std::uint64_t>(attempts, count);
  for (; count != 0 && !found->second.empty(); --count) {
    bytes_ -= found->second.back().text.size();
    found->second.pop_back();
  }
  if (found->second.empty()) {
    lines_.erase(found);
    attempts_.erase(address);
  }
  dirty_ = true;
}

std::vector<evidence_line> evidence_store::lines(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = lines_.find(address);
  if (found == lines_.end()) return {};
  return {found->second.begin(), found->second.end()};
}

std::uint64_t evidence_store::attempts(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = attempts_.find(address);
  return found == attempts_.end() ? 0 : found->second;
}

std::size_t evidence_store::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

// Partitions the addresses around the median time of their newest line, which takes linear time on
// average where a full sort would not. Of 5 addresses, size / 2 = 2 are dropped; equal times are
// split by address. bytes_ is then counted anew from what is left.
void evidence_store::drop_oldest() {
  std::vector<std::pair<time_t, std::string>> newest;
  newest.reserve(lines_.size());
  for (const auto& [address, kept] : lines_)
    newest.emplace_back(kept.empty() ? 0 : kept.back().when, address);
  const auto middle = newest.begin() + static_cast<std::ptrdiff_t>(newest.size() / 2);
  std::nth_element(newest.begin(), middle, newest.end());
  for (auto it = newest.begin(); it != middle; ++it) {
    lines_.erase(it->second);
    attempts_.erase(it->second);
  }
  bytes_ = 0;
  for (const auto& [address, kept] : lines_)
    for (const evidence_line& l : kept)
      bytes_ += l.text.size();
}

bool evidence_store::save(std::string& error) {
  // Held through the file write, so that an older snapshot cannot replace a newer one. mutex_ is
  // held only while the snapshot is built, so add() does not wait for the disk.
  std::lock_guard<std::mutex> saving(save_mutex_);
  std::string content;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dirty_) return true;
    for (const auto& [address, kept] : lines_)
      for (const evidence_line& l : kept)
        content += escape_field(address) + "\t" + std::to_string(l.when) + "\t" +
                   escape_field(l.service) + "\t" + escape_field(l.text) + "\n";
    // Cleared together with the snapshot: a change made during the write sets it again and is
    // saved next time.
    dirty_ = false;
  }
  if (write_file_atomically(path_, content, error)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  // The snapshot never reached the file, so the next save() must try again even if nothing else
  // changes.
  dirty_ = true;
  return false;
}

}  // namespace console
