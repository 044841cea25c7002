#include "failures.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace velkor::internal {

failure_table::failure_table(std::uint32_t limit, std::uint32_t window, std::size_t max_records)
    : limit_(std::max<std::uint32_t>(limit, 2)), window_(window), max_records_(max_records) {}

bool failure_table::count(record& r, time_t now) {
  if (r.older > 0 && now - r.older_first > window_) r.older = 0;
  // Failures that left the window can no longer make up a limit with this one.
  const auto inside =
      std::find_if(r.times.begin(), r.times.end(), [&](time_t t) { return now - t <= window_; });
  r.times.drop_oldest(static_cast<std::size_t>(inside - r.times.begin()));
  if (r.times.size() + r.older + 1 >= limit_) return true;
  fold(r, capacity() - 1);
  r.times.push_back(now);
  return false;
}

void failure_table::fold(record& r, std::size_t keep) {
  if (r.times.size() <= keep) return;
  const std::size_t n = r.times.size() - keep;
  if (r.older == 0) r.older_first = r.times.front();
  r.older += static_cast<std::uint32_t>(n);
  r.times.drop_oldest(n);
}

bool failure_table::forget(const std::string& key) {
  return records_.erase(key) > 0;
}

bool failure_table::forgive(const std::string& key, std::size_t count) {
  const auto found = records_.find(key);
  if (found == records_.end()) return false;
  record& r = found->second;
  const std::size_t newest = std::min(count, r.times.size());
  r.times.drop_newest(newest);
  r.older -= static_cast<std::uint32_t>(std::min<std::size_t>(count - newest, r.older));
  if (r.times.empty() && r.older == 0) records_.erase(found);
  return true;
}

void failure_table::expire(time_t now) {
  for (auto it = records_.begin(); it != records_.end();) {
    const recent_times& times = it->second.times;
    if (times.empty() || now - times.back() >= window_) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

void failure_table::shift(time_t seconds) {
  for (auto& [key, r] : records_) {
    for (time_t& t : r.times)
      t += seconds;
    r.older_first += seconds;
  }
}

void failure_table::set_limits(std::uint32_t limit, std::uint32_t window) {
  limit_ = std::max<std::uint32_t>(limit, 2);
  window_ = window;
  for (auto& [key, r] : records_)
    fold(r, capacity());
}

void failure_table::make_room() {
  if (records_.size() < max_records_) return;
  // An attacker who rotates through many addresses leaves one failure each;
  // those go first, so that an address near its limit keeps its count.
  std::vector<std::pair<std::size_t, time_t>> ranks;
  ranks.reserve(records_.size());
  for (const auto& [key, r] : records_)
    ranks.emplace_back(r.times.size(), r.times.empty() ? 0 : r.times.back());
  const auto middle = ranks.begin() + static_cast<std::ptrdiff_t>(ranks.size() / 2);
  std::nth_element(ranks.begin(), middle, ranks.end());
  const std::pair<std::size_t, time_t> cut = *middle;
  std::size_t to_drop = ranks.size() / 2;
  for (auto it = records_.begin(); it != records_.end() && to_drop > 0;) {
    const record& r = it->second;
    if (std::make_pair(r.times.size(), r.times.empty() ? 0 : r.times.back()) <= cut) {
      it = records_.erase(it);
      --to_drop;
    } else {
      ++it;
    }
  }
}

std::string failure_table::save() const {
  std::string text;
  for (const auto& [key, r] : records_) {
    // Keys go into a line of words: one with a blank or a line end is not
    // an address, and only addresses are worth keeping.
    if (key.find_first_of(" \n") != std::string::npos || r.times.empty()) continue;
    text += key;
    if (r.older > 0) text += ' ' + std::to_string(r.older_first) + '*' + std::to_string(r.older);
    for (time_t t : r.times)
      text += ' ' + std::to_string(t);
    text += '\n';
  }
  return text;
}

void failure_table::load(const std::string& text, time_t now) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    // Each word is a time, or "T*N": the N older failures from T on.
    record r;
    std::vector<time_t> times;
    for (std::string word; words >> word;) {
      char* end = nullptr;
      const long long t = std::strtoll(word.c_str(), &end, 10);
      const bool older = *end == '*';
      const unsigned long n = older ? std::strtoul(end + 1, &end, 10) : 1;
      if (*end != '\0' || now - t > window_ || t > now) continue;
      if (!older) {
        times.push_back(static_cast<time_t>(t));
      } else if (n > 0 && n < limit_) {
        r.older = static_cast<std::uint32_t>(n);
        r.older_first = static_cast<time_t>(t);
      }
    }
    if (key.empty() || (times.empty() && r.older == 0) || records_.size() >= max_records_) {
      continue;
    }
    std::sort(times.begin(), times.end());
    // Counted in turn, as they came; a hand-edited line past the limit stops short of it.
    for (time_t t : times) {
      if (count(r, t)) break;
    }
    records_[key] = r;
  }
}

std::vector<time_t> failure_table::times(const std::string& key) const {
  const auto found = records_.find(key);
  if (found == records_.end()) return {};
  return std::vector<time_t>(found->second.times.begin(), found->second.times.end());
}

}  // namespace velkor::internal
