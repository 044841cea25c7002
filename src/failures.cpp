#include "failures.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string_view>

namespace velkor::internal {

namespace {

constexpr std::size_t rows = 3;
constexpr std::uint32_t most = 4095;  // a counter's largest count

// A counter: the failures of its period (bits 0-11), of the period before
// (bits 12-23), and the low 8 bits of its period (bits 24-31).
std::uint32_t now_part(std::uint32_t c) {
  return c & most;
}
std::uint32_t before_part(std::uint32_t c) {
  return c >> 12 & most;
}
std::uint32_t tag_of(std::uint32_t c) {
  return c >> 24;
}
std::uint32_t counter(std::uint32_t now, std::uint32_t before, std::uint64_t period) {
  return static_cast<std::uint32_t>((period & 0xff) << 24) | before << 12 | now;
}

// The finaliser of splitmix64.
std::uint64_t mix(std::uint64_t value) {
  value = (value ^ value >> 30) * 0xbf58476d1ce4e5b9;
  value = (value ^ value >> 27) * 0x94d049bb133111eb;
  return value ^ value >> 31;
}

}  // namespace

failure_table::failure_table(std::uint32_t limit, std::uint32_t window, std::size_t max_records,
                             std::size_t counters)
    : limit_(std::max<std::uint32_t>(limit, 2)),
      window_(window),
      max_records_(max_records),
      sketch_(counters) {
  sketch_.set_period(window);
}

failure_table::~failure_table() = default;

std::unique_ptr<failure_table> failure_table::for_memory(std::uint32_t limit, std::uint32_t window,
                                                         std::size_t bytes) {
  return std::make_unique<failure_table>(limit, window, bytes / 4 / record_bytes,
                                         bytes / 4 * 3 / counter_bytes);
}

failure_table::sketch::sketch(std::size_t counters)
    : row_(std::max<std::size_t>(counters / rows, 1)), seed_(std::random_device{}()) {
  // Keyed at random, so that no one can choose addresses that share counters.
  seed_ = mix(seed_ << 32 ^ std::random_device{}());
}

failure_table::sketch::~sketch() {
  std::free(cells_);
}

void failure_table::sketch::set_period(std::uint32_t window) {
  const time_t period = std::max<time_t>(window, 1);
  if (period == period_) return;
  // Counts of periods of another length mean nothing in the new ones.
  std::free(cells_);
  cells_ = nullptr;
  period_ = period;
}

std::uint64_t failure_table::sketch::period_of(time_t now) const {
  const time_t t = now - offset_;
  return t < 0 ? 0 : static_cast<std::uint64_t>(t / period_);
}

std::uint32_t* failure_table::sketch::cell(const std::string& key, std::size_t row) const {
  const std::uint64_t h = mix(std::hash<std::string_view>{}(key) ^ seed_);
  // One hash, three indices: its two halves combined (Kirsch and Mitzenmacher).
  const std::uint64_t index = (h & 0xffffffff) + row * ((h >> 32) | 1);
  return cells_ + row * row_ + mix(index) % row_;
}

bool failure_table::sketch::seen(const std::string& key, time_t now) const {
  if (cells_ == nullptr) return false;
  const std::uint64_t period = period_of(now);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::uint32_t c = *cell(key, row);
    const std::uint32_t tag = tag_of(c);
    const bool counts = tag == (period & 0xff) || tag == ((period - 1) & 0xff);
    if (!counts || now_part(c) + (tag == (period & 0xff) ? before_part(c) : 0) == 0) return false;
  }
  return true;
}

bool failure_table::sketch::add(const std::string& key, time_t now, std::uint32_t limit) {
  if (cells_ == nullptr) {
    // calloc's large blocks are fresh zero pages: memory is spent as they are used.
    cells_ = static_cast<std::uint32_t*>(std::calloc(rows * row_, sizeof(std::uint32_t)));
    if (cells_ == nullptr) throw std::bad_alloc();
  }
  const std::uint64_t period = period_of(now);
  last_ = period;
  std::uint32_t least = most * 2;
  for (std::size_t row = 0; row < rows; ++row) {
    std::uint32_t& c = *cell(key, row);
    std::uint32_t count_now = 1, before = 0;
    if (tag_of(c) == (period & 0xff)) {
      count_now = std::min(now_part(c) + 1, most);
      before = before_part(c);
    } else if (tag_of(c) == ((period - 1) & 0xff)) {
      before = now_part(c);
    }
    c = counter(count_now, before, period);
    least = std::min(least, count_now + before);
  }
  return least >= std::min(limit, most);
}

void failure_table::sketch::expire(time_t now) {
  if (cells_ == nullptr) return;
  const std::uint64_t period = period_of(now);
  if (period >= last_ + 2) {
    std::free(cells_);
    cells_ = nullptr;
    return;
  }
  // A counter untouched for 256 periods would look current again.
  for (std::size_t i = 0; i < rows * row_; ++i) {
    const std::uint32_t tag = tag_of(cells_[i]);
    if (cells_[i] != 0 && tag != (period & 0xff) && tag != ((period - 1) & 0xff)) cells_[i] = 0;
  }
}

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
  sketch_.expire(now);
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
  sketch_.shift(seconds);
  for (auto& [key, r] : records_) {
    for (time_t& t : r.times)
      t += seconds;
    r.older_first += seconds;
  }
}

void failure_table::set_limits(std::uint32_t limit, std::uint32_t window) {
  limit_ = std::max<std::uint32_t>(limit, 2);
  window_ = window;
  sketch_.set_period(window);
  for (auto& [key, r] : records_)
    fold(r, capacity());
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
