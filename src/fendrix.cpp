#include "fendrix.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include "address.h"
#include "backend.h"
#include "ban_list_file.h"
#include "ban_store.h"
#include "clock.h"
#include "exec.h"
#include "failures.h"
#include "message.h"
#include "nft_netlink.h"
#include "white_list.h"

namespace velkor {

namespace {

using internal::ban_key;
using internal::ban_target;
using internal::rule_answer;

constexpr unsigned sweep_period = 60;  // seconds
// How long a stopping worker's last sweep may lift bans.
constexpr std::chrono::seconds last_sweep_budget{5};
// A wall clock that differs from the monotonic reckoning by more than this
// was stepped.
constexpr time_t clock_step = 2;
constexpr std::size_t max_history = 65536;
constexpr std::size_t minimum_memory = std::size_t{64} << 10;

// Sleeps in one-second steps until `seconds` have passed on the monotonic
// clock or `condition` turns false; always sleeps at least once.
void sleep_if(unsigned seconds, const std::atomic<bool>& condition) {
  // The condition is looked at after each second, so a stopping destructor waits about a second
  // for the worker to wake, not a whole period.
  const long long start = internal::monotonic_seconds();
  do {
    sleep(1);
  } while (internal::monotonic_seconds() - start < seconds && condition);
}

// Written as a negated comparison so that NaN, which compares false with everything, is refused
// too; infinity passes the comparison and is caught by isfinite().
void check_growth(double growth) {
  if (!(growth >= 1) || !std::isfinite(growth))
    throw std::runtime_error("ban_growth must be 1 or more");
}

const options& checked(const options& opts) {
  if (opts.ipv6_prefix < 1 || opts.ipv6_prefix > 128)
    throw std::runtime_error("ipv6_prefix must be 1 to 128");
  check_growth(opts.ban_growth);
  if (opts.fail_memory < minimum_memory)
    throw std::runtime_error("fail_memory must be 64 KiB or more");
  if (opts.ban_memory < minimum_memory)
    throw std::runtime_error("ban_memory must be 64 KiB or more");
  return opts;
}

ban_target target_of(const internal::stored_ban& ban, time_t now) {
  return {ban.key, internal::to_text(ban.key),
          std::max<time_t>(ban.banned_at + ban.duration - now, 1), internal::ports_of(ban.ports)};
}

// The ports of an address banned both with `held` and with `asked`: every
// port ("") when either closes every port, else both lists.
std::string joined_ports(const std::string& held, const std::string& asked) {
  if (held.empty() || asked.empty()) return "";
  std::vector<std::uint16_t> both = internal::ports_of(held);
  const std::vector<std::uint16_t> more = internal::ports_of(asked);
  both.insert(both.end(), more.begin(), more.end());
  return internal::ports_text(both);
}

}  // namespace

// A ban on its way through a batch.
struct fendrix::pending_ban {
  ban_key key;
  ban_request request;
  // Points into the outcomes vector of the ban() call that made the item. That vector is sized
  // once and not resized, so another thread leading the batch can write through the pointer.
  ban_outcome* outcome;
  // True when the store already held the key as apply_bans() looked; it decides whose rule an
  // unchanged answer means and whether a refused ban is forgotten.
  bool renewal = false;
  bool restored = false;
  // Set by apply_bans() and copied back by commit(), so that ban() can tell in its events when the
  // ban ends.
  time_t banned_at = 0;
};

// One caller's share of a batch; done once the leader has applied it.
struct fendrix::ticket {
  // Lives on the stack of its caller while the queue holds a bare pointer to it, so commit() must
  // not return before done is set.
  std::vector<pending_ban> items;
  bool done = false;  // guarded by queue_mtx
};

// A registered service: its failure records, counted with its own limits.
struct fendrix::service_state {
  std::unique_ptr<internal::failure_table> failed;
};

// What is remembered of an address's bans, for the length of its next one.
struct fendrix::history {
  std::uint32_t bans = 0;
  time_t duration = 0;  // of the last ban
  time_t due = 0;       // when the last ban ends
};

fendrix::fendrix(const unsigned& ban_minutes, const unsigned& fail_minutes,
                 const unsigned& fail_limit, const std::string& db_file)
    : fendrix(ban_minutes, fail_minutes, fail_limit, db_file, options{}) {}

fendrix::fendrix(const unsigned& ban_minutes, const unsigned& fail_minutes,
                 const unsigned& fail_limit, const std::string& db_file, const options& o)
    : opts(checked(o)),
      db_file(db_file),
      db_lock(std::make_unique<internal::file_lock>(db_file)),
      ban_duration(static_cast<std::uint32_t>(ban_minutes * 60u)),
      past(std::make_unique<std::unordered_map<std::string, history>>()),
      unenforced(std::make_unique<std::unordered_set<std::string>>()),
      ban_growth(opts.ban_growth),
      max_ban_seconds(static_cast<time_t>(opts.max_ban_minutes) * 60),
      failed(internal::failure_table::for_memory(fail_limit, fail_minutes * 60u, opts.fail_memory)),
      services(std::make_unique<std::unordered_map<std::string, service_state>>()),
      white_list(std::make_unique<internal::white_list>()) {
  wall_base = time(nullptr);
  mono_base = internal::monotonic_seconds();
  const time_t start = wall_base.load();
  store = std::make_unique<internal::ban_store>(
      db_file, ban_duration.load(), start, start + sweep_period,
      opts.ban_memory / internal::ban_store::bytes_per_ban);
  if (store->future() > 0) {
    internal::print_line("[WARNING] ban list " + db_file + ": " + std::to_string(store->future()) +
                         " bans stamped in the future are taken as made now");
  }
  if (store->dropped() > 0) {
    internal::print_line("[WARNING] ban list " + db_file + ": " + std::to_string(store->dropped()) +
                         " lines that name no ban were dropped");
  }
  backend = internal::make_backend(opts, db_file);
  enforce_loaded(start);
  leave_other_firewall();
  if (opts.backend == firewall::nftables) {
    try {
      watcher = std::make_unique<internal::nft_watch>(
          [this](const internal::nft_change& change) { repair(change); });
    } catch (const std::runtime_error& e) {
      internal::print_line(std::string("[WARNING] ") + e.what() +
                           "; the table is checked once a minute");
    }
  }
  load_state();
  worker = std::async(std::launch::async, [this] { expire(); });
}

void fendrix::enforce_loaded(time_t start) {
  // ufw keeps its rules across a restart; restore() checks them.
  if (backend->batch_limit() == 1) {
    std::string error;
    backend->start({}, error);
    return;
  }
  // The kernel gets the bans a chunk at a time, so that the commands that
  // carry them never cost more memory than one chunk's; the firewall's text
  // of an address is not needed for it.
  const std::size_t chunk = backend->batch_limit();
  std::vector<ban_target> targets;
  std::string error;
  if (store->size() <= chunk) {
    for (const internal::stored_ban& ban : store->all()) {
      if (ban.banned_at + ban.duration > start) targets.push_back(target_of(ban, start));
    }
    // One transaction: the sets hold exactly the file's bans.
    if (!backend->start(targets, error) && !error.empty()) throw std::runtime_error(error);
    return;
  }
  // Too many for one transaction: each chunk is added to what the sets hold,
  // so that no ban already there is missing meanwhile. An element the file
  // does not name (a line removed by hand) then ends at its own timeout.
  targets.reserve(chunk);
  const auto flush = [&] {
    const std::vector<internal::target_answer> answers = backend->add(targets);
    targets.clear();
    if (!answers.empty() && answers.front().answer == rule_answer::refused)
      throw std::runtime_error(answers.front().message);
  };
  store->for_each([&](const ban_key& key, time_t due) {
    if (due <= start) return;
    targets.push_back({key, {}, due - start});
    if (targets.size() == chunk) flush();
  });
  if (!targets.empty()) flush();
}

fendrix::~fendrix() {
  // The watcher's repairs use every member: it goes first.
  watcher.reset();
  run = false;
  // wait(), unlike get(), leaves an exception that ended the task inside the future.
  worker.wait();
  try {
    save_state();
  } catch (...) {
    // The state is a convenience: without it a restart forgets failures.
  }
}

// Time that does not jump with the wall clock: with a wall base of 5000 and a monotonic base of
// 100, a monotonic reading of 160 gives 5060, whatever the wall clock says, until check_clock()
// moves the base.
time_t fendrix::now() const {
  // No lock: fail() reads it for every failure. The base moves only when the
  // wall clock was stepped, and a reading across that moment is off by the
  // step for one failure at most.
  return wall_base.load(std::memory_order_relaxed) +
         static_cast<time_t>(internal::monotonic_seconds() - mono_base);
}

bool fendrix::ban(const std::string& ip) {
  ban_request request;
  request.ip = ip;
  return ban(request).ok();
}

ban_outcome fendrix::ban(const ban_request& request) {
  return ban(std::vector<ban_request>{request}).front();
}

std::vector<bool> fendrix::ban(const std::vector<std::string>& ips) {
  std::vector<ban_request> requests(ips.size());
  for (std::size_t i = 0; i < ips.size(); ++i)
    requests[i].ip = ips[i];
  std::vector<bool> answers;
  for (const ban_outcome& outcome : ban(requests))
    answers.push_back(outcome.ok());
  return answers;
}

// Asks about both the text as given and the key it would be banned under, since either may be what
// was listed. A key with a slash is a network, which is also refused when it merely overlaps a
// listed entry.
bool fendrix::white_listed(const std::string& ip, const std::string& key) const {
  if (white_list_size.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(white_list_mtx);
  if (white_list->contains(ip) || white_list->contains(key)) return true;
  return key.find('/') != std::string::npos && white_list->overlaps(key);
}

std::vector<ban_outcome> fendrix::ban(const std::vector<ban_request>& requests) {
  std::vector<ban_outcome> outcomes(requests.size());
  ticket t;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ban_request& request = requests[i];
    ban_outcome& outcome = outcomes[i];
    const std::string ip = internal::unmapped(request.ip);
    const std::optional<ban_key> key = internal::parse_ban_key(ip, opts.ipv6_prefix);
    outcome.ip = key ? internal::to_text(*key) : ip;
    if (white_listed(ip, outcome.ip)) {
      outcome.status = ban_status::white_listed;
      outcome.message = "white-listed";
    } else if (!key) {
      outcome.status = ban_status::not_an_address;
      outcome.message = "not one IPv4 or IPv6 address";
    } else {
      t.items.push_back({*key, request, &outcome});
      continue;
    }
    ++count_refused;
  }
  if (!t.items.empty()) commit(t);
  std::vector<time_t> stamps(requests.size());
  for (const pending_ban& item : t.items)
    stamps[static_cast<std::size_t>(item.outcome - outcomes.data())] = item.banned_at;
  std::vector<ban_event> events;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const ban_outcome& outcome = outcomes[i];
    ban_event event;
    event.ip = outcome.ip;
    event.origin = requests[i].origin;
    event.service = requests[i].service;
    if (outcome.ok()) {
      event.what = ban_event::banned;
      event.duration = outcome.duration;
      event.due = stamps[i] + outcome.duration;
      event.reason = requests[i].reason;
    } else {
      event.what = ban_event::refused;
      event.reason = outcome.message;
    }
    events.push_back(event);
  }
  emit(events);
  return outcomes;
}

// If A leads while B and C queue up, A's finish wakes both; whichever gets the lock first leads
// with both tickets, and the other then finds its own done.
void fendrix::commit(ticket& t) {
  // Group commit: one caller at a time leads, taking every batch queued
  // meanwhile into one file write and one firewall change.
  std::unique_lock<std::mutex> lock(queue_mtx);
  queue.push_back(&t);
  // A ticket that is not done is either still in the queue or in the hands of the current leader.
  // So when nobody leads, this caller's own ticket is among those it takes.
  while (!t.done) {
    if (leading) {
      batch_done.wait(lock);
      continue;
    }
    // Set before the lock is released, so that callers arriving during the slow file and firewall
    // work queue up and wait instead of applying beside it.
    leading = true;
    std::vector<ticket*> taken;
    taken.swap(queue);
    lock.unlock();
    std::vector<pending_ban> items;
    for (ticket* each : taken)
      for (pending_ban& item : each->items)
        items.push_back(item);
    apply_bans(items);
    // The stamps go back to their callers, whose events tell when each ban ends.
    std::size_t next = 0;
    // The items were copied out in this same nested order, so one running index matches them up
    // again. Outcomes need no copying, as they were written through their pointers.
    for (ticket* each : taken)
      for (pending_ban& item : each->items)
        item.banned_at = items[next++].banned_at;
    lock.lock();
    // Once the lock is released after this, the owners may return and their tickets vanish; the
    // pointers in taken must not be used any more.
    for (ticket* each : taken)
      each->done = true;
    leading = false;
    batch_done.notify_all();
  }
}

time_t fendrix::length_for(const std::string& key, const std::string& service, time_t asked,
                           time_t now) {
  const auto of_service =
      service.empty() ? service_ban_seconds.end() : service_ban_seconds.find(service);
  const time_t base =
      of_service != service_ban_seconds.end() ? of_service->second : ban_duration.load();
  if (asked > 0) return asked;
  if (ban_growth == 1) return base;
  const auto found = past->find(key);
  const time_t remembered = static_cast<time_t>(opts.remember_minutes) * 60;
  if (found == past->end() || now - found->second.due > remembered) return base;
  const double grown = static_cast<double>(found->second.duration) * ban_growth;
  const double cap = static_cast<double>(max_ban_seconds);
  return std::max(base, static_cast<time_t>(std::min(grown, cap)));
}

void fendrix::refuse_for_file(std::vector<pending_ban>& items, const std::string& error) {
  for (pending_ban& item : items) {
    item.outcome->status = ban_status::file_error;
    item.outcome->message = error;
  }
  count_refused += items.size();
  internal::print_line("[ERROR] " + error);
}

void fendrix::undo_bans(std::vector<pending_ban>& items, const std::vector<ban_target>& targets,
                        int error) {
  // The lines may not be on the disk: the new bans go again, from the
  // kernel and the store, so that the file knows every element there is.
  std::vector<ban_target> fresh;
  std::vector<ban_key> keys;
  std::unordered_set<std::string> renewed;
  for (const pending_ban& item : items) {
    if (item.renewal) renewed.insert(internal::to_text(item.key));
  }
  for (const ban_target& target : targets) {
    if (renewed.count(target.text) != 0) continue;
    fresh.push_back(target);
    keys.push_back(target.key);
  }
  backend->remove(fresh);
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    store->erase(keys);
  }
  refuse_for_file(items, "cannot write ban list " + db_file + ": " + std::strerror(error));
}

void fendrix::apply_bans(std::vector<pending_ban>& items) {
  std::lock_guard<std::mutex> apply(apply_mtx);
  const time_t at = now();
  const bool sync_beside = opts.backend == firewall::nftables;
  int journal = -1;
  std::vector<internal::stored_ban> records;
  std::vector<ban_target> targets;
  // The port rules of bans that now close every port, taken out once the
  // whole address is closed.
  std::vector<ban_target> widened;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    for (pending_ban& item : items) {
      const std::uint32_t slot = store->find(item.key);
      item.renewal = slot != internal::ban_store::none;
      item.banned_at = at;
      const std::string text = internal::to_text(item.key);
      time_t length = item.request.duration;
      internal::stored_ban record{
          item.key, at, 0, item.request.reason, item.request.origin, item.request.service};
      if (!item.request.service.empty()) {
        const auto ports = service_ports.find(item.request.service);
        if (ports != service_ports.end()) record.ports = ports->second;
      }
      if (item.renewal) {
        const internal::stored_ban old = store->get(slot);
        // A restart keeps the ban's length unless the request names one.
        record.duration = length > 0 ? length : old.duration;
        if (item.request.reason.empty() && item.request.origin.empty()) {
          record.reason = old.reason;
          record.origin = old.origin;
        }
        if (item.request.service.empty()) record.service = old.service;
        // A ban never opens what the address's ban closes already.
        record.ports = joined_ports(old.ports, record.ports);
        if (record.ports.empty() && !old.ports.empty())
          widened.push_back({item.key, text, 0, internal::ports_of(old.ports)});
        if (!item.request.origin.empty()) {
          // Another host's ban only ever lengthens the one held here: the
          // later end wins, and the ban keeps its start, reason and origin.
          const time_t old_end =
              old.banned_at + (old.duration > 0 ? old.duration : ban_duration.load());
          const time_t end = std::max(old_end, at + record.duration);
          const auto ports = record.ports;
          record = old;
          record.ports = ports;
          record.duration = end - old.banned_at;
          item.outcome->duration = end - at;
          records.push_back(record);
          targets.push_back({item.key, text, end - at, internal::ports_of(record.ports)});
          continue;
        }
      } else {
        record.duration = length_for(text, item.request.service, length, at);
      }
      item.outcome->duration = record.duration;
      records.push_back(record);
      targets.push_back({item.key, text, record.duration, internal::ports_of(record.ports)});
    }
    std::string error;
    if (!store->put(records, error, !sync_beside)) {
      refuse_for_file(items, error);
      return;
    }
    journal = sync_beside ? store->journal() : -1;
  }
  // The line's sync runs while the kernel adds the elements: a ban alone
  // then costs about the longer of the two, not their sum.
  std::future<int> synced;
  if (journal >= 0) {
    synced =
        std::async(std::launch::async, [journal] { return fdatasync(journal) == 0 ? 0 : errno; });
  }
  // Several requests for one address in a batch: the firewall hears of it once.
  std::vector<ban_target> unique_targets;
  std::vector<std::size_t> which(items.size());
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto [place, added] = seen.emplace(targets[i].text, unique_targets.size());
    if (added) {
      unique_targets.push_back(targets[i]);
    } else {
      unique_targets[place->second] = targets[i];
    }
    which[i] = place->second;
  }
  const std::vector<internal::target_answer> answers = backend->add(unique_targets);
  if (synced.valid()) {
    if (const int failed_sync = synced.get(); failed_sync != 0) {
      undo_bans(items, unique_targets, failed_sync);
      return;
    }
  }
  if (!widened.empty()) {
    // Only where the whole address is closed now: else the port rules stay
    // what holds the ban.
    std::vector<ban_target> done;
    for (const ban_target& target : widened) {
      const internal::target_answer& a = answers[seen.at(target.text)];
      if (a.answer == rule_answer::changed || a.answer == rule_answer::unchanged)
        done.push_back(target);
    }
    backend->remove(done);
  }

  std::vector<ban_key> dropped;
  std::lock_guard<std::mutex> lock(ban_mtx);
  for (std::size_t i = 0; i < items.size(); ++i) {
    pending_ban& item = items[i];
    const internal::target_answer& a = answers[which[i]];
    ban_outcome& outcome = *item.outcome;
    outcome.message = a.message;
    switch (a.answer) {
      case rule_answer::changed:
        outcome.status = ban_status::banned;
        break;
      case rule_answer::unchanged:
        // A rule already there is ours when the file named the ban; else it
        // is an operator's, which the library never lifts.
        outcome.status = item.renewal ? ban_status::banned : ban_status::operator_rule;
        if (!item.renewal) outcome.message = "already blocked by a rule of the operator";
        break;
      case rule_answer::stored:
        backend_enforces = false;
        outcome.status = ban_status::kept_unenforced;
        break;
      case rule_answer::unknown:
        outcome.status = ban_status::kept_unenforced;
        break;
      case rule_answer::refused:
        outcome.status = ban_status::refused;
        break;
    }
    if (readers > 0) made_while_reading.insert(outcome.ip);
    if (outcome.status == ban_status::kept_unenforced) {
      unenforced->insert(outcome.ip);
    } else if (item.renewal || outcome.ok()) {
      unenforced->erase(outcome.ip);
    }
    const bool forget = !item.renewal && (outcome.status == ban_status::operator_rule ||
                                          outcome.status == ban_status::refused);
    if (forget) dropped.push_back(item.key);
    if (outcome.ok()) {
      ++count_bans;
      outcome.message.clear();
      // Without growth nothing reads the history: it costs no memory then.
      if (!item.renewal && ban_growth != 1) {
        history& h = (*past)[outcome.ip];
        h = {h.bans + 1, outcome.duration, item.banned_at + outcome.duration};
        state_dirty = true;
      }
    } else {
      ++count_refused;
    }
  }
  store->erase(dropped);
  if (past->size() > max_history) {
    // The oldest quarter goes: an address not seen for longest is the least
    // likely to come back.
    std::vector<time_t> dues;
    for (const auto& [key, h] : *past)
      dues.push_back(h.due);
    std::nth_element(dues.begin(), dues.begin() + static_cast<std::ptrdiff_t>(dues.size() / 4),
                     dues.end());
    const time_t cut = dues[dues.size() / 4];
    for (auto it = past->begin(); it != past->end();)
      it = it->second.due <= cut ? past->erase(it) : std::next(it);
  }
}

void fendrix::remove_bans(const std::vector<std::string>& texts, const char* why,
                          std::size_t* lifted) {
  std::vector<ban_event> events;
  std::size_t done = 0;
  {
    std::lock_guard<std::mutex> apply(apply_mtx);
    std::vector<ban_target> targets;
    std::vector<std::string> of_service;
    {
      std::lock_guard<std::mutex> lock(ban_mtx);
      for (const std::string& text : texts) {
        const std::optional<ban_key> key = internal::parse_ban_key(text, 0);
        const std::uint32_t slot = key ? store->find(*key) : internal::ban_store::none;
        if (slot == internal::ban_store::none) continue;
        const internal::stored_ban ban = store->get(slot);
        targets.push_back({*key, text, 0, internal::ports_of(ban.ports)});
        of_service.push_back(ban.service);
      }
    }
    const std::vector<internal::target_answer> answers = backend->remove(targets);
    // A ufw rule the switch to nftables could not delete goes with its ban.
    for (std::size_t i = 0; i < targets.size() && !ufw_left.empty(); ++i) {
      if (ufw_left.count(targets[i].text) == 0) continue;
      bool deleted = internal::delete_rule(targets[i].text) != rule_answer::refused;
      for (const std::uint16_t port : targets[i].ports)
        deleted =
            internal::delete_port_rule(targets[i].text, port) != rule_answer::refused && deleted;
      if (deleted) ufw_left.erase(targets[i].text);
    }
    std::vector<ban_key> gone;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (answers[i].answer != rule_answer::changed && answers[i].answer != rule_answer::unchanged)
        continue;
      gone.push_back(targets[i].key);
      ban_event event;
      event.what = ban_event::lifted;
      event.ip = targets[i].text;
      event.reason = why;
      event.service = of_service[i];
      events.push_back(event);
    }
    std::lock_guard<std::mutex> lock(ban_mtx);
    store->erase(gone);
    for (const ban_key& key : gone)
      unenforced->erase(internal::to_text(key));
    done = gone.size();
  }
  count_lifts += done;
  if (lifted != nullptr) *lifted += done;
  emit(events);
}

// Parses with the same unmapping and prefix as ban(), so the text leads to the key the ban was
// stored under. False covers text that is no address, an unknown ban and a rule that could not be
// removed.
bool fendrix::lift(const std::string& text) {
  const std::optional<ban_key> key =
      internal::parse_ban_key(internal::unmapped(text), opts.ipv6_prefix);
  if (!key) return false;
  std::size_t lifted = 0;
  remove_bans({internal::to_text(*key)}, "manual", &lifted);
  return lifted == 1;
}

std::size_t fendrix::lift_all() {
  return lift_all(nullptr);
}

std::size_t fendrix::lift_all(const std::function<void(std::size_t, std::size_t)>& progress) {
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    for (const internal::stored_ban& ban : store->all())
      texts.push_back(internal::to_text(ban.key));
  }
  std::size_t lifted = 0;
  const std::size_t step = backend->batch_limit() == 1 ? 1 : 10000;
  for (std::size_t i = 0; i < texts.size(); i += step) {
    const auto end = texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + step));
    remove_bans(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(i), end),
                "manual", &lifted);
    if (progress) progress(lifted, texts.size());
  }
  return lifted;
}

// Answers from the store, not the firewall: a ban past its end still counts until a sweep has
// lifted it.
bool fendrix::is_banned(const std::string& text) const {
  const std::optional<ban_key> key =
      internal::parse_ban_key(internal::unmapped(text), opts.ipv6_prefix);
  if (!key) return false;
  std::lock_guard<std::mutex> lock(ban_mtx);
  return store->find(*key) != internal::ban_store::none;
}

bool fendrix::is_banned(const std::string& text, const std::string& service) const {
  const std::optional<ban_key> key =
      internal::parse_ban_key(internal::unmapped(text), opts.ipv6_prefix);
  if (!key) return false;
  std::lock_guard<std::mutex> lock(ban_mtx);
  const std::uint32_t slot = store->find(*key);
  if (slot == internal::ban_store::none) return false;
  const std::string held = store->get(slot).ports;
  if (held.empty() || service.empty()) return true;
  const auto wanted = service_ports.find(service);
  if (wanted == service_ports.end()) return false;
  return joined_ports(held, wanted->second) == held;
}

std::vector<_ban> fendrix::bans() const {
  std::vector<_ban> list;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    const bool enforces = backend_enforces;
    for (const internal::stored_ban& ban : store->all()) {
      std::string text = internal::to_text(ban.key);
      const bool enforced = enforces && unenforced->count(text) == 0;
      list.push_back({std::move(text), ban.banned_at, ban.duration, ban.reason, ban.origin,
                      ban.service, enforced});
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const _ban& a, const _ban& b) { return a.banned_at < b.banned_at; });
  return list;
}

std::size_t fendrix::restore() {
  // The firewall is read without a lock of ours, so that bans go on while a
  // large set is listed; only what differs is fixed under the locks, and a
  // ban made or restarted since the reading began is left alone.
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    ++readers;
  }
  std::vector<internal::held_form> present;
  std::string error;
  const bool read = backend->present(present, error);
  std::unordered_set<std::string> made;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    made = made_while_reading;
    if (--readers == 0) made_while_reading.clear();
  }
  if (!read) return 0;
  const auto less = [](const internal::held_form& a, const internal::held_form& b) {
    return std::tie(a.key.bytes, a.key.prefix, a.key.v4, a.port) <
           std::tie(b.key.bytes, b.key.prefix, b.key.v4, b.port);
  };
  std::sort(present.begin(), present.end(), less);
  const auto holds = [&](const ban_key& key, std::uint16_t port) {
    return std::binary_search(present.begin(), present.end(), internal::held_form{key, port}, less);
  };
  std::vector<ban_key> missing;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    for (const internal::stored_ban& ban : store->all()) {
      const std::string text = internal::to_text(ban.key);
      // A ban of some ports holds while each of its ports, or the whole
      // address, is closed.
      bool held = holds(ban.key, 0);
      if (!held && !ban.ports.empty()) {
        const std::vector<std::uint16_t> ports = internal::ports_of(ban.ports);
        held = !ports.empty() && std::all_of(ports.begin(), ports.end(),
                                             [&](std::uint16_t p) { return holds(ban.key, p); });
      }
      if (held) {
        unenforced->erase(text);
      } else if (made.count(text) == 0) {
        missing.push_back(ban.key);
      }
    }
  }
  std::vector<ban_event> events;
  const std::size_t restored = put_back(missing, events);
  emit(events);
  return restored;
}

std::size_t fendrix::put_back(const std::vector<ban_key>& keys, std::vector<ban_event>& events) {
  std::size_t restored = 0;
  const std::size_t step = backend->batch_limit();
  for (std::size_t i = 0; i < keys.size(); i += step) {
    std::lock_guard<std::mutex> apply(apply_mtx);
    const time_t at = now();
    std::vector<ban_target> targets;
    {
      std::lock_guard<std::mutex> lock(ban_mtx);
      for (std::size_t j = i; j < std::min(keys.size(), i + step); ++j) {
        const std::uint32_t slot = store->find(keys[j]);
        if (slot == internal::ban_store::none) continue;
        const internal::stored_ban ban = store->get(slot);
        if (ban.banned_at + ban.duration > at) targets.push_back(target_of(ban, at));
      }
    }
    if (targets.empty()) continue;
    const std::vector<internal::target_answer> answers = backend->add(targets);
    std::lock_guard<std::mutex> lock(ban_mtx);
    for (std::size_t j = 0; j < targets.size(); ++j) {
      if (answers[j].answer != rule_answer::changed) continue;
      unenforced->erase(targets[j].text);
      ban_event event;
      event.what = ban_event::restored;
      event.ip = targets[j].text;
      event.duration = targets[j].timeout;
      event.due = at + targets[j].timeout;
      events.push_back(event);
      ++restored;
    }
  }
  count_restored += restored;
  return restored;
}

void fendrix::repair(const internal::nft_change& change) {
  // Lost notifications are mostly this process's own (a large batch fills
  // the socket): the shape is checked at once, the elements at the hourly
  // reconcile.
  std::vector<ban_key> keys;
  if (change.structure || change.lost) {
    std::string repaired;
    bool emptied = false;
    std::string error;
    {
      std::lock_guard<std::mutex> apply(apply_mtx);
      error = backend->repair(repaired, emptied);
    }
    if (!error.empty()) {
      if (repaired.empty()) {
        internal::print_line("[ERROR] " + error);  // the table could not be read
      } else {
        internal::print_line("[ERROR] nftables: cannot put back " + repaired + ": " + error);
      }
      return;
    }
    if (!repaired.empty()) internal::print_line("[WARNING] nftables: put back " + repaired);
    if (emptied) {
      std::lock_guard<std::mutex> lock(ban_mtx);
      for (const internal::stored_ban& ban : store->all())
        keys.push_back(ban.key);
    }
  }
  if (keys.empty()) {
    std::lock_guard<std::mutex> lock(ban_mtx);
    for (const internal::nft_element& element : change.removed) {
      ban_key key;
      key.bytes = element.address.bytes;
      key.v4 = element.address.v4;
      key.prefix = element.prefix;
      // Only a form the ban still has: a ban that came to close every port
      // has had its port elements taken out on purpose.
      const std::uint32_t slot = store->find(key);
      if (slot == internal::ban_store::none) continue;
      const std::vector<std::uint16_t> ports = internal::ports_of(store->get(slot).ports);
      const bool held = element.port == 0
                            ? ports.empty()
                            : std::binary_search(ports.begin(), ports.end(), element.port);
      if (held) keys.push_back(key);
    }
    // A ban of several ports loses several elements; it is put back once.
    const auto less = [](const ban_key& a, const ban_key& b) {
      return std::tie(a.bytes, a.prefix, a.v4) < std::tie(b.bytes, b.prefix, b.v4);
    };
    std::sort(keys.begin(), keys.end(), less);
    keys.erase(std::unique(keys.begin(), keys.end(),
                           [](const ban_key& a, const ban_key& b) {
                             return a.bytes == b.bytes && a.prefix == b.prefix && a.v4 == b.v4;
                           }),
               keys.end());
  }
  if (keys.empty()) return;
  std::vector<ban_event> events;
  // Whatever the store holds now was meant to be there: a lift meanwhile has
  // left it, and a ban meanwhile has made its element itself.
  const std::size_t restored = put_back(keys, events);
  if (restored > 0) {
    internal::print_line("[WARNING] nftables: put back " + std::to_string(restored) +
                         (restored == 1 ? " ban whose element was" : " bans whose elements were") +
                         " gone");
  }
  emit(events);
}

bool fendrix::fail(const std::string& ip) {
  std::optional<bool> ban_result;
  return fail(ip, ban_result);
}

bool fendrix::fail(const std::string& ip, std::optional<bool>& ban_result) {
  ban_result.reset();
  std::lock_guard<std::mutex> lock(fail_mtx);
  bool at_limit = false;
  if (!count_locked(ip, *failed, at_limit)) return false;
  if (at_limit) {
    ban_request request;
    request.ip = ip;
    request.reason = "failures";
    ban_result = ban(request).ok();
  }
  return true;
}

bool fendrix::count_failure(const std::string& ip, bool& at_limit) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  return count_locked(ip, *failed, at_limit);
}

bool fendrix::fail(const std::string& ip, const std::string& service) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  bool at_limit = false;
  if (!count_locked(ip, table_of(service), at_limit)) return false;
  if (at_limit) {
    ban_request request;
    request.ip = ip;
    request.reason = "failures";
    request.service = service;
    ban(request);
  }
  return true;
}

bool fendrix::count_failure(const std::string& ip, const std::string& service, bool& at_limit) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  return count_locked(ip, table_of(service), at_limit);
}

internal::failure_table& fendrix::table_of(const std::string& service) {
  if (service.empty()) return *failed;
  const auto found = services->find(service);
  if (found == services->end()) throw std::invalid_argument("service not registered: " + service);
  return *found->second.failed;
}

void fendrix::set_service(const std::string& name, unsigned ban_minutes, unsigned fail_minutes,
                          unsigned fail_limit, const std::vector<std::uint16_t>& ports) {
  if (name.empty()) throw std::invalid_argument("a service needs a name");
  if (std::find(ports.begin(), ports.end(), 0) != ports.end())
    throw std::invalid_argument("service " + name + ": port 0");
  {
    std::lock_guard<std::mutex> lock(fail_mtx);
    service_state& s = (*services)[name];
    if (s.failed) {
      s.failed->set_limits(fail_limit, fail_minutes * 60u);
    } else {
      s.failed = internal::failure_table::for_memory(fail_limit, fail_minutes * 60u, opts.fail_memory);
      const auto kept = unclaimed_state.find(name);
      if (kept != unclaimed_state.end()) {
        s.failed->load(kept->second, now());
        unclaimed_state.erase(kept);
      }
    }
  }
  std::lock_guard<std::mutex> lock(ban_mtx);
  service_ban_seconds[name] = static_cast<std::uint32_t>(ban_minutes * 60u);
  if (ports.empty()) {
    service_ports.erase(name);
  } else {
    service_ports[name] = internal::ports_text(ports);
  }
}

bool fendrix::count_locked(const std::string& ip, internal::failure_table& table, bool& at_limit) {
  at_limit = false;
  // IPv4 text, the common case, is counted as it is, without a copy.
  const bool plain = !internal::may_be_v6(ip);
  const std::string key = plain ? std::string() : internal::failure_key(ip, opts.ipv6_prefix);
  const std::string& name = plain ? ip : key;
  const std::uint32_t generation = white_list_generation.load(std::memory_order_acquire);
  const auto white_listed = [&] {
    if (white_list_size.load(std::memory_order_relaxed) == 0) return false;
    const std::string address = plain ? ip : internal::unmapped(ip);
    std::lock_guard<std::mutex> wl(white_list_mtx);
    return white_list->contains(address) || white_list->contains(name);
  };
  using result = internal::failure_table::result;
  const result counted = table.add(name, now(), generation, white_listed);
  if (counted == result::white_listed) return false;
  at_limit = counted == result::at_limit;
  if (!state_dirty.load(std::memory_order_relaxed)) state_dirty = true;
  return true;
}

bool fendrix::unfail(const std::string& ip) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  state_dirty = true;
  const std::string key = internal::failure_key(ip, opts.ipv6_prefix);
  bool forgot = failed->forget(key);
  for (auto& [name, s] : *services)
    forgot = s.failed->forget(key) || forgot;
  return forgot;
}

bool fendrix::forgive(const std::string& ip, const std::string& service, std::size_t attempts) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  const auto found = services->find(service);
  if (!service.empty() && found == services->end()) return false;
  state_dirty = true;
  internal::failure_table& table = service.empty() ? *failed : *found->second.failed;
  return table.forgive(internal::failure_key(ip, opts.ipv6_prefix), attempts);
}

// Takes back only the newest attempts, where unfail() drops the whole record.
bool fendrix::forgive(const std::string& ip, std::size_t attempts) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  state_dirty = true;
  return failed->forgive(internal::failure_key(ip, opts.ipv6_prefix), attempts);
}

void fendrix::add_white_list(const std::string& ip) {
  // Written under both locks, so that fail() reads it under its own alone.
  std::lock_guard<std::mutex> fail_lock(fail_mtx);
  std::lock_guard<std::mutex> lock(white_list_mtx);
  if (!white_list->add(ip)) return;
  // Makes the generation noted in the failure records stale, so the next failure of each address
  // asks the white list again. An entry that add() did not take in leaves those checks valid.
  white_list_generation.fetch_add(1, std::memory_order_release);
  white_list_size.store(white_list->size(), std::memory_order_release);
}

void fendrix::add_white_list(const std::vector<std::string>& ips) {
  for (const std::string& ip : ips)
    add_white_list(ip);
}

void fendrix::add_white_list(std::initializer_list<std::string> ips) {
  for (const std::string& ip : ips)
    add_white_list(ip);
}

// The new list is built before the locks are taken, and the old one, now in fresh, is freed after
// they are released, because fresh was declared first. Bans already made are not lifted.
void fendrix::set_white_list(const std::vector<std::string>& ips) {
  auto fresh = std::make_unique<internal::white_list>();
  for (const std::string& ip : ips)
    fresh->add(ip);
  std::lock_guard<std::mutex> fail_lock(fail_mtx);
  std::lock_guard<std::mutex> lock(white_list_mtx);
  white_list.swap(fresh);
  white_list_generation.fetch_add(1, std::memory_order_release);
  white_list_size.store(white_list->size(), std::memory_order_release);
}

bool fendrix::is_in_white_list(const std::string& ip) const {
  // An address added before this call began is seen: its size was stored
  // with release order before add_white_list() returned.
  if (white_list_size.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(white_list_mtx);
  return white_list->contains(ip);
}

// Bans already stored keep their length, and a renewal that names none keeps it too; the new
// length applies to later bans. Failure records are folded to the new limit, not dropped.
void fendrix::set_limits(unsigned ban_minutes, unsigned fail_minutes, unsigned fail_limit) {
  ban_duration = static_cast<std::uint32_t>(ban_minutes * 60u);
  std::lock_guard<std::mutex> lock(fail_mtx);
  failed->set_limits(fail_limit, fail_minutes * 60u);
}

// Checked before anything is changed, so a bad growth throws and leaves the old settings. Both
// values change under the lock length_for() runs under, so it sees them as a pair.
void fendrix::set_ban_growth(double growth, unsigned max_ban_minutes) {
  check_growth(growth);
  std::lock_guard<std::mutex> lock(ban_mtx);
  ban_growth = growth;
  max_ban_seconds = static_cast<time_t>(max_ban_minutes) * 60;
}

void fendrix::on_event(std::function<void(const ban_event&)> l) {
  std::lock_guard<std::mutex> lock(event_mtx);
  listener = std::move(l);
}

// The listener is copied and called without event_mtx, so it may replace itself; a batch under way
// still goes to the old one. For a ban made through fail(), fail_mtx is held here, so the listener
// must not call back into functions that take it.
void fendrix::emit(const std::vector<ban_event>& events) {
  if (events.empty()) return;
  std::function<void(const ban_event&)> call;
  {
    std::lock_guard<std::mutex> lock(event_mtx);
    call = listener;
  }
  if (!call) return;
  for (const ban_event& event : events)
    call(event);
}

statistics fendrix::stats() const {
  statistics s;
  s.bans = count_bans;
  s.lifts = count_lifts;
  s.refused = count_refused;
  s.restored = count_restored;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    s.active = store->size();
    s.unenforced = backend_enforces ? unenforced->size() : s.active;
  }
  std::lock_guard<std::mutex> lock(fail_mtx);
  s.failures = failed->size();
  for (const auto& [name, service] : *services)
    s.failures += service.failed->size();
  return s;
}

std::string fendrix::enforcing() const {
  std::string why = backend->enforcing();
  backend_enforces = why.empty();
  return why;
}

void fendrix::load_state() {
  if (opts.state_file.empty()) return;
  const std::string text = internal::read_ban_list_text(opts.state_file);
  const time_t at = now();
  std::istringstream lines(text);
  std::string failures;
  std::unordered_map<std::string, std::string> service_failures;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("f ", 0) == 0) {
      failures += line.substr(2) + '\n';
    } else if (line.rfind("s ", 0) == 0) {
      // "s SERVICE KEY T1 T2 ...": a service's record, which 0.3.0 skips.
      const std::size_t blank = line.find(' ', 2);
      if (blank != std::string::npos)
        service_failures[line.substr(2, blank - 2)] += line.substr(blank + 1) + '\n';
    } else if (line.rfind("h ", 0) == 0) {
      std::istringstream words(line.substr(2));
      std::string key;
      history h;
      if (words >> key >> h.bans >> h.duration >> h.due && past->size() < max_history)
        (*past)[key] = h;
    }
  }
  std::lock_guard<std::mutex> lock(fail_mtx);
  failed->load(failures, at);
  unclaimed_state = std::move(service_failures);
}

void fendrix::save_state() {
  if (opts.state_file.empty()) return;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(fail_mtx);
    if (!state_dirty.exchange(false)) return;
    std::istringstream lines(failed->save());
    for (std::string line; std::getline(lines, line);)
      text += "f " + line + '\n';
    for (const auto& [name, s] : *services) {
      std::istringstream records(s.failed->save());
      for (std::string line; std::getline(records, line);)
        text += "s " + name + ' ' + line + '\n';
    }
    // Records of a service this run did not register wait for a run that does.
    for (const auto& [name, kept] : unclaimed_state) {
      std::istringstream records(kept);
      for (std::string line; std::getline(records, line);)
        text += "s " + name + ' ' + line + '\n';
    }
  }
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    const time_t at = now();
    const time_t remembered = static_cast<time_t>(opts.remember_minutes) * 60;
    for (const auto& [key, h] : *past) {
      if (at - h.due > remembered) continue;
      text += "h " + key + ' ' + std::to_string(h.bans) + ' ' + std::to_string(h.duration) + ' ' +
              std::to_string(h.due) + '\n';
    }
  }
  if (!internal::replace_file(opts.state_file, text)) {
    internal::print_line("[ERROR] cannot write state " + opts.state_file);
  }
}

void fendrix::check_clock() {
  const time_t wall = time(nullptr);
  time_t skew = 0;
  {
    std::lock_guard<std::mutex> lock(clock_mtx);
    const time_t reckoned =
        wall_base.load() + static_cast<time_t>(internal::monotonic_seconds() - mono_base);
    skew = wall - reckoned;
    if (skew >= -clock_step && skew <= clock_step) return;
  }
  // Each ban keeps its length in real time, and its stamp follows the new
  // wall clock, so that the file agrees with it after a restart; each
  // failure keeps its age.
  {
    std::lock_guard<std::mutex> fail_lock(fail_mtx);
    failed->shift(skew);
    for (auto& [name, s] : *services)
      s.failed->shift(skew);
    std::lock_guard<std::mutex> apply(apply_mtx);
    std::lock_guard<std::mutex> lock(ban_mtx);
    store->shift(skew);
    for (auto& [key, h] : *past)
      h.due += skew;
    std::lock_guard<std::mutex> clock(clock_mtx);
    wall_base += skew;
  }
  internal::print_line("[WARNING] the wall clock moved " + std::to_string(skew) +
                       " s; bans keep their length");
}

void fendrix::expire() {
  while (run) {
    sleep_if(sweep_period, run);
    check_clock();
    check_firewall();
    sweep_bans();
    sweep_failures();
    save_state();
  }
}

void fendrix::sweep_bans() {
  const auto started = std::chrono::steady_clock::now();
  // One clock reading for the whole sweep: a ban that falls due while it runs
  // is lifted by the next one.
  const time_t at = now();
  std::vector<ban_key> due;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    due = store->due(at, std::numeric_limits<std::size_t>::max());
  }
  const std::size_t step = backend->batch_limit() == 1 ? 1 : 10000;
  for (std::size_t i = 0; i < due.size(); i += step) {
    // The budget counts only while stopping and is checked between batches, so a batch already
    // begun is finished. Bans left over stay in the store for the next start.
    if (!run && std::chrono::steady_clock::now() - started > last_sweep_budget) break;
    std::vector<std::string> texts;
    {
      // A ban restarted since the reading is no longer due.
      std::lock_guard<std::mutex> lock(ban_mtx);
      for (std::size_t j = i; j < std::min(due.size(), i + step); ++j) {
        const std::uint32_t slot = store->find(due[j]);
        if (slot != internal::ban_store::none && store->due_of(slot) <= at)
          texts.push_back(internal::to_text(due[j]));
      }
    }
    if (!texts.empty()) remove_bans(texts, "due", nullptr);
  }
}

void fendrix::leave_other_firewall() {
  const auto named = [this](const ban_key& key) {
    std::lock_guard<std::mutex> lock(ban_mtx);
    return store->find(key) != internal::ban_store::none;
  };
  std::size_t moved = 0;
  if (opts.backend == firewall::nftables) {
    // The rules a ufw configuration before left; start() has made their
    // elements. Rules of bans this list does not name may be another
    // manager's: they stay.
    if (!internal::ufw_may_hold_own_rules()) return;
    bool ok = false;
    std::size_t others = 0;
    // A ban of several ports has a rule each: it is one ban moved.
    std::unordered_set<std::string> moved_bans;
    for (const internal::own_rule& rule : internal::list_own_port_rules(ok)) {
      const std::optional<ban_key> key = internal::parse_ban_key(rule.source, 0);
      if (!key || !named(*key)) {
        ++others;
      } else if ((rule.port == 0 ? internal::delete_rule(rule.source)
                                 : internal::delete_port_rule(rule.source, rule.port)) ==
                 rule_answer::changed) {
        moved_bans.insert(internal::to_text(*key));
      } else {
        ufw_left.insert(internal::to_text(*key));
      }
    }
    moved = moved_bans.size();
    if (others > 0) {
      internal::print_line("[WARNING] ufw holds " + std::to_string(others) +
                           " rules with comment fendrix that ban list " + db_file +
                           " does not name: left in place");
    }
  } else {
    std::string error;
    moved = internal::leave_table(
        db_file,
        [&](const internal::nft_element& element) {
          ban_key key;
          key.bytes = element.address.bytes;
          key.v4 = element.address.v4;
          key.prefix = element.prefix;
          return named(key);
        },
        [this](const std::vector<internal::nft_element>&) { restore(); }, error);
    if (!error.empty()) internal::print_line("[ERROR] " + error);
  }
  if (moved > 0) {
    internal::print_line(
        "[WARNING] moved " + std::to_string(moved) + (moved == 1 ? " ban" : " bans") + " from " +
        (opts.backend == firewall::nftables ? "ufw to nftables" : "nftables to ufw"));
  }
}

void fendrix::check_firewall() {
  ++sweeps_since_reconcile;
  if (opts.backend == firewall::nftables) {
    // The backstop of the notifications: the table's shape each sweep (four
    // netlink requests); the elements, costly to read at a large size (the
    // kernel's dump grows with the square of a set), hourly, or each five
    // minutes without the watcher.
    internal::nft_change structure;
    structure.structure = true;
    repair(structure);
    const unsigned period = watcher ? 60 : 5;
    if (sweeps_since_reconcile < period) return;
  } else {
    // ufw tells nothing: its saved rules are looked at, and listed when
    // changed (a rule deleted by hand, a reset), or while bans are not
    // known to hold (an inactive ufw, a command that timed out).
    bool doubtful = !backend_enforces;
    {
      std::lock_guard<std::mutex> lock(ban_mtx);
      doubtful = doubtful || !unenforced->empty();
    }
    std::lock_guard<std::mutex> apply(apply_mtx);
    if (!backend->may_have_changed() && !doubtful) return;
  }
  if (opts.backend == firewall::ufw) {
    // An inactive ufw enforces nothing that could be put back; a status that
    // cannot be read (an older sudoers entry) leaves the listing to tell.
    const std::string why = backend->enforcing();
    if (why == "ufw is inactive") {
      backend_enforces = false;
      return;
    }
    if (why.empty()) backend_enforces = true;
  }
  sweeps_since_reconcile = 0;
  const std::size_t restored = restore();
  if (restored > 0) {
    internal::print_line(std::string("[WARNING] ") +
                         (opts.backend == firewall::ufw ? "ufw" : "nftables") + ": put back " +
                         std::to_string(restored) + (restored == 1 ? " ban" : " bans") +
                         " the firewall had lost");
  }
}

void fendrix::sweep_failures() {
  std::lock_guard<std::mutex> lock(fail_mtx);
  const time_t at = now();
  const std::size_t before = failed->size();
  failed->expire(at);
  bool changed = failed->size() != before;
  for (auto& [name, s] : *services) {
    const std::size_t had = s.failed->size();
    s.failed->expire(at);
    changed = changed || s.failed->size() != had;
  }
  if (changed) state_dirty = true;
}

}  // namespace velkor
