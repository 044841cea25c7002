/*
 * Connects the ban library's events and the log readers' lines to the history, the evidence store
 * and the hooks. started() first brings the history in line with the bans in force, and event()
 * then records each ban or lift and queues the matching hook. Counted attempts go to the evidence
 * store, which a saver thread writes out on its own schedule. save_mutex_ guards only the two
 * flags that steer that thread.
 */
#include "session.h"

#include <algorithm>
#include <iostream>
#include <unordered_set>

#include "fendrix.h"
#include "ssh_log.h"
#include "text.h"

namespace console {

std::string history_path(const std::string& state_directory) {
  return state_directory + "/history";
}

std::string evidence_path(const std::string& state_directory) {
  return state_directory + "/evidence";
}

// save_loop() uses evidence_ and the save members as soon as saver_ starts, so saver_ has to be
// declared after them. The megabytes are widened before the shift to bytes: 32 becomes 33554432.
session::session(const console_settings& settings, const std::string& state_directory, time_t now)
    : settings_(settings),
      history_(std::make_unique<history_store>(
          history_path(state_directory),
          history_limits{settings.history_days,
                         static_cast<std::uintmax_t>(settings.history_max_megabytes) << 20},
          now)),
      evidence_(std::make_unique<evidence_store>(evidence_path(state_directory))),
      hooks_(std::make_unique<hook_runner>(std::chrono::seconds(settings.hook_timeout_seconds))),
      sshd_(std::make_unique<ssh_log::log_reader>()),
      saver_(&session::save_loop, this) {}

// The join waits for a final save, so evidence_ must still exist until then.
session::~session() {
  {
    std::lock_guard<std::mutex> lock(save_mutex_);
    stopping_ = true;
  }
  save_wake_.notify_all();
  saver_.join();
}

// Saves about once a minute, or a second after a ban. The stop flag is tested by both waits, so a
// shutdown cuts either short.
void session::save_loop() {
  std::unique_lock<std::mutex> lock(save_mutex_);
  for (;;) {
    // A ban's lines reach the file within a second, for explain to read.
    save_wake_.wait_for(lock, std::chrono::seconds(60),
                        [this] { return stopping_ || banned_since_save_; });
    // The extra second lets a burst of bans and their lines share one save.
    if (banned_since_save_ && !stopping_)
      save_wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    // Cleared before saving, while locked, so that a ban arriving during the save sets it again
    // and gets a save of its own.
    banned_since_save_ = false;
    // Read before the save: if the stop comes while saving, the loop goes round once more and
    // writes what was added meanwhile.
    const bool last = stopping_;
    // event() takes this mutex, and must not wait for the disk.
    lock.unlock();
    std::string error;
    if (!evidence_->save(error)) std::cerr << "fendrix: " << error << std::endl;
    lock.lock();
    if (last) return;
  }
}

// Watching a service again replaces its settings but leaves its line and attempt counters running.
void session::watch(const std::string& service, const std::string& log, bool readable,
                    std::size_t keep) {
  tally& t = services_[service];
  t.log = log;
  t.readable = readable;
  t.keep = keep;
}

void session::line_read(const std::string& service) {
  const auto found = services_.find(service);
  // Lines of a service that was never passed to watch() are not counted.
  if (found != services_.end()) ++found->second.lines;
}

void session::sshd_message(const std::string& text, bool from_journal, long pid, time_t when,
                           time_t now) {
  const auto e = from_journal ? sshd_->read_message(text, pid, when) : sshd_->read_line(text, now);
  if (!e) return;
  // Forgiveness comes before the attempts of the same message, so it cannot take away evidence
  // that the message itself adds.
  if (e->forgiven != 0) forgiven(e->address, e->forgiven);
  // One message may stand for several attempts, and each is counted and stored with the same text.
  for (std::size_t i = 0; i < e->attempts; ++i)
    counted(e->address, "sshd", text, now);
}

void session::started(const std::vector<velkor::_ban>& bans, time_t now) {
  std::vector<std::string> addresses;
  for (const velkor::_ban& b : bans)
    addresses.push_back(b.ip);
  // Has to precede the read of records() below, so that only bans really in force are still active
  // there.
  history_->reconcile(addresses, now);
  std::unordered_set<std::string> recorded;
  for (const ban_record& r : history_->records())
    if (r.active()) recorded.insert(r.address);
  for (const velkor::_ban& b : bans) {
    // banned() would end an active record as "renewed" and add a second one, so bans the history
    // already holds are skipped.
    if (recorded.count(b.ip) != 0) continue;
    ban_record r;
    r.address = b.ip;
    r.start = b.banned_at;
    r.length = b.duration;
    r.service = b.service;
    r.reason = b.reason;
    r.origin = b.origin;
    history_->banned(r, now);
  }
}

void session::event(const velkor::ban_event& e, time_t now) {
  if (e.what != velkor::ban_event::banned && e.what != velkor::ban_event::lifted) return;
  const bool ban = e.what == velkor::ban_event::banned;
  std::string service = e.service;
  if (ban) {
    ban_record r;
    r.address = e.ip;
    // The start is worked out from the due time: due 5000 with a duration of 600 gives 4400. With
    // no due time, now is the best known start.
    r.start = e.due != 0 ? e.due - e.duration : now;
    r.length = e.duration;
    r.service = e.service;
    r.reason = e.reason;
    r.origin = e.origin;
    history_->banned(r, now);
    {
      std::lock_guard<std::mutex> lock(save_mutex_);
      banned_since_save_ = true;
    }
    save_wake_.notify_all();
  } else {
    // A lift names no service; the ban it ends does.
    if (service.empty()) service = history_->active_service(e.ip);
    // Must follow the active_service() lookup, because once the ban is ended it no longer has an
    // active service to report.
    history_->lifted(e.ip, now, e.reason);
  }
  const std::vector<std::string>& hook = settings_.hook(ban, service);
  if (hook.empty()) return;
  const hook_values values{{"event", ban ? "ban" : "lift"},
                           {"address", e.ip},
                           {"service", service},
                           {"duration", std::to_string(e.duration)},
                           {"due", e.due != 0 ? iso_time(e.due) : ""},
                           {"reason", e.reason},
                           {"origin", e.origin}};
  // The values go in twice, into the arguments and as environment variables. A dropped hook shows
  // only in the counters, as the result is not used here.
  hooks_->run(expand_hook(hook, values), values);
}

// A service that is not watched still leaves evidence, with a keep of 5, but has no attempt
// counter to raise.
void session::counted(const std::string& address, const std::string& service,
                      const std::string& line, time_t now) {
  std::size_t keep = 5;
  const auto found = services_.find(service);
  if (found != services_.end()) {
    keep = found->second.keep;
    ++found->second.attempts;
  }
  evidence_->add(address, service, now, line, keep);
}

void session::forgiven(const std::string& address, std::size_t count) {
  evidence_->forgive(address, count);
}

// Pruning is tried even when the save failed. If both fail, the history's error replaces the
// evidence store's.
bool session::sweep(time_t now, std::string& error) {
  bool ok = evidence_->save(error);
  if (!history_->prune(now)) {
    error = history_->error();
    ok = false;
  }
  return ok;
}

status_report session::status(const velkor::fendrix& manager, status_report base) const {
  base.from_daemon = true;
  base.services.clear();
  for (const auto& [name, t] : services_)
    base.services.push_back({name, t.log, t.readable, t.lines.load(), t.attempts.load()});
  const velkor::statistics counted = manager.stats();
  // The minimum keeps the subtraction below from passing zero: 3 active and 5 unenforced give 3
  // unenforced and 0 enforced.
  base.bans_unenforced = std::min(counted.unenforced, counted.active);
  base.bans_enforced = counted.active - base.bans_unenforced;
  // Taken once, so that the top offenders and the last fleet message come from the same state of
  // the history.
  const std::vector<ban_record> records = history_->records();
  base.top = top_offenders(records, evidence_.get());
  // The newest ban that came from the fleet is the last message it heard.
  for (const ban_record& r : records)
    if (!r.origin.empty()) base.fleet.last_message = std::max(base.fleet.last_message, r.start);
  base.hooks = hooks_->counters();
  return base;
}

}  // namespace console
