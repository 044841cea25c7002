/*
 * Reads the ban list and prints it as text. list_bans() has read_ban_list() turn each journal line
 * into a ban, which add_meta() then completes from the companion ".meta" file. An unreadable list
 * ends the run with status 1 before anything is printed on standard output, while malformed lines
 * are only reported. format_bans() works out each due time and depends on no file, so the control
 * socket uses it for its answers too.
 */
#include "ban_list.h"

#include "exec.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace ssh_watch {
namespace {

bool read_seconds(const std::string& text, time_t& seconds) {
  // Eighteen digits at most keep value below 10^18, which fits a long long, so the loop cannot
  // overflow. Signs and blanks fail the digit test.
  if (text.empty() || text.size() > 18) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  seconds = static_cast<time_t>(value);
  return true;
}

std::string local_time(time_t t) {
  std::tm parts{};
  char text[32] = {};
  if (localtime_r(&t, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
    return "?";
  }
  return text;
}

// The lengths and origins of bans, from the manager's "FILE.meta" lines
// "ADDRESS SECONDS LENGTH REASON ORIGIN" ("-" for none), matched by address
// and time. A missing file names none.
void add_meta(const std::string& meta_path, std::vector<velkor::_ban>& bans) {
  std::ifstream meta(meta_path);
  std::map<std::pair<std::string, time_t>, velkor::_ban> found;
  velkor::_ban m;
  for (std::string line; std::getline(meta, line);) {
    std::istringstream words(line);
    // A line with fewer than five readable fields is skipped. Of two lines with the same address
    // and time, the later one wins.
    if (words >> m.ip >> m.banned_at >> m.duration >> m.reason >> m.origin) {
      found[{m.ip, m.banned_at}] = m;
    }
  }
  for (velkor::_ban& ban : bans) {
    const auto it = found.find({ban.ip, ban.banned_at});
    if (it == found.end()) continue;
    ban.duration = it->second.duration;
    if (it->second.origin != "-") ban.origin = it->second.origin;
  }
}

}  // namespace

ban_list read_ban_list(const std::string& path) {
  ban_list list;
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    list.error = path + ": not a regular file";
    return list;
  }
  std::ifstream file(path);
  if (!file) {
    if (errno != ENOENT) list.error = path + ": " + std::strerror(errno);
    return list;
  }
  std::size_t number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    const std::size_t hyphen = line.rfind('-');
    velkor::_ban ban;
    if (hyphen != std::string::npos) ban.ip = line.substr(0, hyphen);
    if (hyphen == std::string::npos || !velkor::is_ip_literal(ban.ip) ||
        !read_seconds(line.substr(hyphen + 1), ban.banned_at)) {
      list.bad_lines.push_back(number);
      continue;
    }
    list.bans.push_back(ban);
  }
  if (file.bad()) list.error = path + ": read error";
  add_meta(path + ".meta", list.bans);
  return list;
}

std::string format_bans(const std::vector<velkor::_ban>& bans, unsigned ban_minutes) {
  std::string text;
  for (const velkor::_ban& ban : bans) {
    // A ban without a length of its own lasts ban_minutes: 60 gives 3600 seconds. The cast comes
    // first so that the product is computed as time_t.
    const time_t length = ban.duration > 0 ? ban.duration : static_cast<time_t>(ban_minutes) * 60;
    const time_t due = ban.banned_at + length;
    text += ban.ip + "\t" + local_time(ban.banned_at) + "\t" + local_time(due);
    text += ban.origin.empty() ? "\n" : "\tfleet:" + ban.origin + "\n";
  }
  return text;
}

int list_bans(const std::string& db, unsigned ban_minutes) {
  const ban_list list = read_ban_list(db);
  if (!list.error.empty()) {
    std::cerr << "ssh_watch: " << list.error << std::endl;
    return 1;
  }
  for (std::size_t line : list.bad_lines) {
    std::cerr << "ssh_watch: " << db << ":" << line << ": not a ban, left out" << std::endl;
  }
  std::cout << format_bans(list.bans, ban_minutes) << std::flush;
  return 0;
}

}  // namespace ssh_watch
