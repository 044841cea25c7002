#include "session.h"

#include <unordered_set>

#include "text.h"

namespace console {

std::string history_path(const std::string& state_directory) {
  return state_directory + "/history";
}

std::string evidence_path(const std::string& state_directory) {
  return state_directory + "/evidence";
}

session::session(const console_settings& settings, const std::string& state_directory, time_t now)
    : settings_(settings),
      history_(std::make_unique<history_store>(
          history_path(state_directory),
          history_limits{settings.history_days,
                         static_cast<std::uintmax_t>(settings.history_max_megabytes) << 20},
          now)),
      evidence_(std::make_unique<evidence_store>(evidence_path(state_directory))),
      hooks_(std::make_unique<hook_runner>(std::chrono::seconds(settings.hook_timeout_seconds))) {}

void session::started(const std::vector<velkor::_ban>& bans, time_t now) {
  std::vector<std::string> addresses;
  for (const velkor::_ban& b : bans)
    addresses.push_back(b.ip);
  history_->reconcile(addresses, now);
  std::unordered_set<std::string> recorded;
  for (const ban_record& r : history_->records())
    if (r.active()) recorded.insert(r.address);
  for (const velkor::_ban& b : bans) {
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
    r.start = e.due != 0 ? e.due - e.duration : now;
    r.length = e.duration;
    r.service = e.service;
    r.reason = e.reason;
    r.origin = e.origin;
    history_->banned(r, now);
  } else {
    // A lift names no service; the ban it ends does.
    const std::vector<ban_record> past = history_->of(e.ip);
    if (service.empty() && !past.empty()) service = past.back().service;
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
  hooks_->run(expand_hook(hook, values), values);
}

void session::counted(const std::string& address, const std::string& service,
                      const std::string& line, std::size_t keep, time_t now) {
  evidence_->add(address, service, now, line, keep);
}

void session::forgiven(const std::string& address, std::size_t count) {
  evidence_->forgive(address, count);
}

bool session::sweep(time_t now, std::string& error) {
  bool ok = evidence_->save(error);
  if (!history_->prune(now)) {
    error = history_->error();
    ok = false;
  }
  return ok;
}

}  // namespace console
