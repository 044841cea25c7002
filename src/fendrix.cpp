#include "fendrix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "exec.h"
#include "internal.h"

namespace velkor {

namespace {

constexpr unsigned sweep_period = 60;  // seconds

// Sleeps in one-second steps until `seconds` have passed by time() or
// `condition` turns false; always sleeps at least once.
void sleep_if(const unsigned& seconds, const std::atomic<bool>& condition) {
  const time_t start = time(nullptr);
  do {
    sleep(1);
  } while (difftime(time(nullptr), start) < seconds && condition);
}

// Reads a decimal long as std::stol does (leading white space, a sign, digits
// up to the first other character), without a copy and without the locale.
long parse_time(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
    ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (*text < '0' || *text > '9') throw std::invalid_argument("stol");
  // Counted below zero, where a long reaches one further than above it.
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const int digit = *text - '0';
    if (value < (LONG_MIN + digit) / 10) throw std::out_of_range("stol");
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == LONG_MIN) throw std::out_of_range("stol");
  return -value;
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_directory(const std::string& path) {
  const int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  return close(fd) == 0 && ok;
}

bool matches_any(const std::string& output, std::initializer_list<const char*> lines) {
  return std::find(lines.begin(), lines.end(), output) != lines.end();
}

// Runs a firewall command; the pipe error is printed and counts as failure.
bool run_firewall(const std::string& cmd, bool (*success)(const std::string&)) {
  std::string output;
  try {
    output = exec(cmd);
  } catch (std::string error) {
    std::cout << error << std::endl;
    return false;
  }
  return success(output);
}

}  // namespace

namespace internal {

_ban parse_ban_line(const std::string& line) {
  const std::size_t hyphen = line.find('-');
  if (hyphen == std::string::npos) return {line, parse_time(line.c_str())};
  // A copy of the address alone: IPv4 addresses fit in the string itself.
  return {line.substr(0, hyphen), parse_time(line.c_str() + hyphen + 1)};
}

std::string format_ban_list(const std::vector<_ban>& bans) {
  std::string text;
  for (const _ban& entry : bans) {
    text += entry.ip;
    text += '-';
    text += std::to_string(entry.banned_at);
    text += '\n';
  }
  return text;
}

bool replace_file(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, text) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return sync_directory(path);
}

bool is_insert_success(const std::string& output) {
  return matches_any(
      output, {"Rule added\n", "Rule inserted\n", "Rule added (v6)\n", "Rule inserted (v6)\n"});
}

bool is_delete_success(const std::string& output) {
  return matches_any(output, {"Rule deleted\n", "Rule deleted (v6)\n"});
}

}  // namespace internal

fendrix::fendrix(const unsigned& ban_minutes, const unsigned& fail_minutes,
                 const unsigned& fail_limit, const std::string& db_file)
    : ban_duration(static_cast<std::uint32_t>(ban_minutes * 60u)),
      fail_interval(fail_minutes * 60u),
      fail_limit(fail_limit),
      db_file(db_file) {
  load_db();
  worker = std::async(std::launch::async, [this] { expire(); });
}

fendrix::~fendrix() {
  run = false;
  // wait(), unlike get(), leaves an exception that ended the task inside the future.
  worker.wait();
}

bool fendrix::ban(const std::string& ip) {
  if (is_in_white_list(ip)) return false;
  if (!is_ip_literal(ip)) return false;
  bool ok = ufw_ban(ip);
  std::lock_guard<std::mutex> lock(ban_mtx);
  banned.push_back({ip, time(nullptr)});
  if (ok) ok = update_db();
  return ok;
}

bool fendrix::unban(std::size_t index) {
  std::string ip;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    ip = banned[index].ip;
  }
  bool ok = ufw_unban(ip);
  std::lock_guard<std::mutex> lock(ban_mtx);
  banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(index));
  if (ok) ok = update_db();
  return ok;
}

bool fendrix::fail(const std::string& ip) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  if (is_in_white_list(ip)) return false;
  _fail& record = failed[ip];
  if (record.count == 0) {
    record.count = 1;
    record.first_fail = time(nullptr);
    return true;
  }
  if (++record.count >= fail_limit) {
    ban(ip);
    failed.erase(ip);
  }
  return true;
}

bool fendrix::fail(const std::string& ip, std::optional<bool>& ban_result) {
  ban_result.reset();
  std::lock_guard<std::mutex> lock(fail_mtx);
  if (is_in_white_list(ip)) return false;
  _fail& record = failed[ip];
  if (record.count == 0) {
    record.count = 1;
    record.first_fail = time(nullptr);
    return true;
  }
  if (++record.count >= fail_limit) {
    ban_result = ban(ip);
    failed.erase(ip);
  }
  return true;
}

bool fendrix::lift(const std::string& ip) {
  bool lifted = false;
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(ban_mtx);
      while (index < banned.size() && banned[index].ip != ip)
        ++index;
      if (index == banned.size()) return lifted;
    }
    lifted = unban(index) || lifted;
  }
}

bool fendrix::is_banned(const std::string& ip) const {
  std::lock_guard<std::mutex> lock(ban_mtx);
  return std::any_of(banned.begin(), banned.end(), [&](const _ban& entry) { return entry.ip == ip; });
}

bool fendrix::unfail(const std::string& ip) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  return failed.erase(ip) > 0;
}

void fendrix::add_white_list(const std::string& ip) {
  std::lock_guard<std::mutex> lock(white_list_mtx);
  if (std::find(white_list.begin(), white_list.end(), ip) == white_list.end()) {
    white_list.push_back(ip);
    white_list_size.store(white_list.size(), std::memory_order_release);
  }
}

void fendrix::add_white_list(const std::vector<std::string>& ips) {
  for (const std::string& ip : ips)
    add_white_list(ip);
}

void fendrix::add_white_list(std::initializer_list<std::string> ips) {
  for (const std::string& ip : ips)
    add_white_list(ip);
}

bool fendrix::is_in_white_list(const std::string& ip) const {
  // An address added before this call began is seen: its size was stored
  // with release order before add_white_list() returned.
  if (white_list_size.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(white_list_mtx);
  return std::find(white_list.begin(), white_list.end(), ip) != white_list.end();
}

std::vector<_ban> fendrix::bans() const {
  std::lock_guard<std::mutex> lock(ban_mtx);
  return banned;
}

void fendrix::load_db() {
  std::ifstream file(db_file);
  for (std::string line; std::getline(file, line);)
    banned.push_back(internal::parse_ban_line(line));
}

bool fendrix::update_db() {
  return internal::replace_file(db_file, internal::format_ban_list(banned));
}

bool fendrix::ufw_ban(const std::string& ip) const {
  if (!is_ip_literal(ip)) return false;
  return run_firewall("sudo ufw prepend deny from " + ip + " to any", internal::is_insert_success);
}

bool fendrix::ufw_unban(const std::string& ip) const {
  if (!is_ip_literal(ip)) return false;
  return run_firewall("sudo ufw delete deny from " + ip + " to any", internal::is_delete_success);
}

void fendrix::expire() {
  while (run) {
    sleep_if(sweep_period, run);
    sweep_bans();
    sweep_failures();
  }
}

void fendrix::sweep_bans() {
  // The length is read afresh at each step, so a ban appended meanwhile is
  // looked at by this same sweep; after a lift the next entry has moved into
  // position i.
  for (std::size_t i = 0;;) {
    std::unique_lock<std::mutex> lock(ban_mtx);
    if (i >= banned.size()) return;
    if (difftime(time(nullptr), banned[i].banned_at) < ban_duration) {
      ++i;
      continue;
    }
    lock.unlock();
    unban(i);
  }
}

void fendrix::sweep_failures() {
  std::lock_guard<std::mutex> lock(fail_mtx);
  for (auto it = failed.begin(); it != failed.end();) {
    if (difftime(time(nullptr), it->second.first_fail) >= fail_interval) {
      it = failed.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velkor
