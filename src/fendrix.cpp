#include "fendrix.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "address.h"
#include "ban_list_file.h"
#include "exec.h"
#include "firewall.h"
#include "white_list.h"

namespace velkor {

namespace {

using internal::rule_answer;

constexpr unsigned sweep_period = 60;  // seconds
// How long a stopping worker's last sweep may lift bans.
constexpr std::chrono::seconds last_sweep_budget{5};

// Sleeps in one-second steps until `seconds` have passed by time() or
// `condition` turns false; always sleeps at least once.
void sleep_if(const unsigned& seconds, const std::atomic<bool>& condition) {
  const time_t start = time(nullptr);
  do {
    sleep(1);
  } while (difftime(time(nullptr), start) < seconds && condition);
}

}  // namespace

fendrix::fendrix(const unsigned& ban_minutes, const unsigned& fail_minutes,
                 const unsigned& fail_limit, const std::string& db_file)
    : ban_duration(static_cast<std::uint32_t>(ban_minutes * 60u)),
      fail_interval(fail_minutes * 60u),
      fail_limit(fail_limit),
      db_file(db_file),
      db_lock(std::make_unique<internal::file_lock>(db_file)),
      white_list(std::make_unique<internal::white_list>()) {
  load_db();
  worker = std::async(std::launch::async, [this] { expire(); });
}

fendrix::~fendrix() {
  run = false;
  // wait(), unlike get(), leaves an exception that ended the task inside the future.
  worker.wait();
}

bool fendrix::ban(const std::string& text) {
  const std::string ip = internal::unmapped(text);
  if (is_in_white_list(ip)) return false;
  if (!is_ip_literal(ip)) return false;
  std::unique_lock<std::mutex> lock(ban_mtx);
  settled.wait(lock, [&] { return !in_flight(ip); });
  if (const auto entry = find_ban(ip); entry != banned.end()) {
    entry->banned_at = time(nullptr);
    return update_db();
  }
  // The file learns of the ban before the rule exists, so that no crash can
  // leave a rule that nobody lifts.
  banned.push_back({ip, time(nullptr)});
  if (!update_db()) {
    banned.pop_back();
    return false;
  }
  pending.push_back(ip);
  lock.unlock();
  const rule_answer answer = internal::insert_rule(ip);
  lock.lock();
  settle(ip);
  if (answer == rule_answer::changed) return true;
  // A rule that was there already is not ours to lift. One whose command was
  // ended may exist, and one that an inactive ufw stored comes into force
  // when it is enabled: those keep their entry, so that the worker lifts them.
  if (answer != rule_answer::unknown && answer != rule_answer::stored) {
    erase_bans(ip);
    update_db();
  }
  return false;
}

bool fendrix::unban(std::unique_lock<std::mutex>& lock, const std::string& ip) {
  if (!is_ip_literal(ip)) {
    // Text from the file that is no address: no rule can exist for it.
    erase_bans(ip);
    return true;
  }
  pending.push_back(ip);
  lock.unlock();
  const rule_answer answer = internal::delete_rule(ip);
  lock.lock();
  settle(ip);
  if (answer != rule_answer::changed && answer != rule_answer::unchanged) return false;
  erase_bans(ip);
  return true;
}

bool fendrix::lift(const std::string& text) {
  const std::string ip = internal::unmapped(text);
  std::unique_lock<std::mutex> lock(ban_mtx);
  settled.wait(lock, [&] { return !in_flight(ip); });
  if (find_ban(ip) == banned.end() || !unban(lock, ip)) return false;
  update_db();
  return true;
}

bool fendrix::is_banned(const std::string& text) const {
  const std::string ip = internal::unmapped(text);
  std::lock_guard<std::mutex> lock(ban_mtx);
  return std::any_of(banned.begin(), banned.end(),
                     [&](const _ban& entry) { return entry.ip == ip; });
}

std::vector<_ban>::iterator fendrix::find_ban(const std::string& ip) {
  return std::find_if(banned.begin(), banned.end(),
                      [&](const _ban& entry) { return entry.ip == ip; });
}

bool fendrix::in_flight(const std::string& ip) const {
  return std::find(pending.begin(), pending.end(), ip) != pending.end();
}

void fendrix::settle(const std::string& ip) {
  pending.erase(std::find(pending.begin(), pending.end(), ip));
  settled.notify_all();
}

void fendrix::erase_bans(const std::string& ip) {
  banned.erase(std::remove_if(banned.begin(), banned.end(),
                              [&](const _ban& entry) { return entry.ip == ip; }),
               banned.end());
}

bool fendrix::fail(const std::string& ip) {
  std::optional<bool> ban_result;
  return fail(ip, ban_result);
}

bool fendrix::fail(const std::string& ip, std::optional<bool>& ban_result) {
  // Only IPv6 text can be IPv4-mapped: IPv4, the common case, is not copied.
  if (!internal::may_be_v6(ip)) return count_failure(ip, ban_result);
  return count_failure(internal::unmapped(ip), ban_result);
}

bool fendrix::count_failure(const std::string& ip, std::optional<bool>& ban_result) {
  ban_result.reset();
  std::lock_guard<std::mutex> lock(fail_mtx);
  auto record = failed.find(ip);
  const std::size_t listed = white_list_size.load(std::memory_order_relaxed);
  const auto listed_low = static_cast<std::uint32_t>(listed);
  const bool seen = record != failed.end() && record->second.white_list_seen == listed_low;
  if (listed != 0 && !seen && white_list->contains(ip)) return false;
  if (record == failed.end()) {
    make_room_for_failure();
    failed.emplace(ip, window_record{time(nullptr), 1, listed_low});
    return true;
  }
  record->second.white_list_seen = listed_low;
  if (++record->second.count >= fail_limit) {
    ban_result = ban(ip);
    failed.erase(ip);
  }
  return true;
}

void fendrix::make_room_for_failure() {
  if (failed.size() < max_fail_records) return;
  // An attacker who rotates through many addresses leaves one failure each;
  // those go first, so that an address near its limit keeps its count.
  std::vector<std::pair<std::uint32_t, time_t>> ranks;
  ranks.reserve(failed.size());
  for (const auto& [ip, record] : failed)
    ranks.emplace_back(record.count, record.first_fail);
  const auto middle = ranks.begin() + static_cast<std::ptrdiff_t>(ranks.size() / 2);
  std::nth_element(ranks.begin(), middle, ranks.end());
  const std::pair<std::uint32_t, time_t> cut = *middle;
  std::size_t to_drop = ranks.size() / 2;
  for (auto it = failed.begin(); it != failed.end() && to_drop > 0;) {
    if (std::make_pair(it->second.count, it->second.first_fail) <= cut) {
      it = failed.erase(it);
      --to_drop;
    } else {
      ++it;
    }
  }
}

bool fendrix::unfail(const std::string& ip) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  return failed.erase(internal::unmapped(ip)) > 0;
}

void fendrix::add_white_list(const std::string& ip) {
  // Written under both locks, so that fail() reads it under its own alone.
  std::lock_guard<std::mutex> fail_lock(fail_mtx);
  std::lock_guard<std::mutex> lock(white_list_mtx);
  if (white_list->add(ip)) white_list_size.store(white_list->size(), std::memory_order_release);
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
  return white_list->contains(ip);
}

std::vector<_ban> fendrix::bans() const {
  std::lock_guard<std::mutex> lock(ban_mtx);
  return banned;
}

void fendrix::load_db() {
  banned = internal::load_ban_list(db_file);
}

bool fendrix::update_db() {
  return internal::replace_file(db_file, internal::format_ban_list(banned));
}

void fendrix::expire() {
  while (run) {
    sleep_if(sweep_period, run);
    sweep_bans();
    sweep_failures();
  }
}

void fendrix::sweep_bans() {
  const auto started = std::chrono::steady_clock::now();
  bool lifted = false;
  std::unique_lock<std::mutex> lock(ban_mtx);
  // The length is read afresh at each step, so a ban appended meanwhile is
  // looked at by this same sweep; after a lift the next entry has moved into
  // position i. The file is rewritten once, after the lifts: a crash before
  // that leaves entries whose rules are gone, which their next lift drops.
  // One clock reading for the whole sweep: a ban that falls due while it runs
  // is lifted by the next one.
  const time_t now = time(nullptr);
  for (std::size_t i = 0; i < banned.size();) {
    const _ban& entry = banned[i];
    if (difftime(now, entry.banned_at) < ban_duration || in_flight(entry.ip)) {
      ++i;
      continue;
    }
    if (!run && std::chrono::steady_clock::now() - started > last_sweep_budget) break;
    const std::string ip = entry.ip;
    if (unban(lock, ip)) {
      lifted = true;
    } else {
      ++i;
    }
  }
  if (lifted) update_db();
}

void fendrix::sweep_failures() {
  std::lock_guard<std::mutex> lock(fail_mtx);
  const time_t now = time(nullptr);
  for (auto it = failed.begin(); it != failed.end();) {
    if (difftime(now, it->second.first_fail) >= fail_interval) {
      it = failed.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velkor
