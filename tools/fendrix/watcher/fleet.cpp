#include "fleet.h"

#include <iostream>
#include <mutex>

#include "ban_list.h"
#include "fleet_link.h"
#include "say.h"
#include "watch.h"

namespace ssh_watch {
namespace {

// The manager takes one address; an IPv6 network stands for its first one,
// which the manager bans as its /ipv6_prefix network.
std::string address_of(const std::string& target) {
  return target.substr(0, target.find('/'));
}

// What a message says of why: the log form, "manual", or "unknown" for a
// reason that is not one word of the fleet's charset.
std::string fleet_reason(const std::string& reason) {
  return velkor::fleet::valid_reason(reason) ? reason : "unknown";
}

// What the link does with a message once the manager answered its ban:
// done with it, or (the firewall or the file failed) send it again.
velkor::fleet::ban_result result_of(velkor::ban_status s) {
  switch (s) {
    case velkor::ban_status::banned:
    case velkor::ban_status::operator_rule:
    case velkor::ban_status::kept_unenforced:
      return velkor::fleet::ban_result::held;
    case velkor::ban_status::white_listed:
    case velkor::ban_status::not_an_address:
      return velkor::fleet::ban_result::refused;
    case velkor::ban_status::file_error:
    case velkor::ban_status::refused:
      break;
  }
  return velkor::fleet::ban_result::retry;
}

}  // namespace

velkor::fleet::settings link_settings(const fleet_settings& s) {
  velkor::fleet::settings config;
  config.urls = s.urls;
  config.id = s.id.empty() ? velkor::fleet::default_host_id() : s.id;
  config.creds = s.creds;
  config.tls_ca = s.tls_ca;
  config.tls_cert = s.tls_cert;
  config.tls_key = s.tls_key;
  config.max_per_minute = s.max_per_minute;
  config.max_active = s.max_active;
  config.min_origins = s.min_origins;
  config.batch_bans = s.batch;
  return config;
}

// What the listener reaches: the link while the member lives. Lock order:
// mutex alone.
struct publisher_slot {
  std::mutex mutex;
  velkor::fleet::link* link = nullptr;  // guarded by mutex
  std::string id;
};

// The link, and the slot through which the manager's listener feeds it,
// emptied before the link goes.
class fleet_member {
 public:
  fleet_member() : slot_(std::make_shared<publisher_slot>()) {}
  ~fleet_member() {
    {
      const std::lock_guard<std::mutex> lock(slot_->mutex);
      slot_->link = nullptr;
    }
    link_.reset();
  }
  fleet_member(const fleet_member&) = delete;
  fleet_member& operator=(const fleet_member&) = delete;

  std::unique_ptr<velkor::fleet::link> link_;
  std::shared_ptr<publisher_slot> slot_;
};

std::shared_ptr<fleet_member> join_fleet(const fleet_settings& s, velkor::fendrix& manager,
                                         const std::string& conntrack, std::ostream& out,
                                         tool_counters& counters, std::string& error) {
  if (s.urls.empty()) return nullptr;
  const velkor::fleet::settings config = link_settings(s);
  velkor::fleet::hooks h;
  h.apply = [&manager, conntrack, &out,
             &counters](const std::vector<velkor::fleet::fleet_ban>& bans) {
    std::vector<velkor::ban_request> requests;
    for (const velkor::fleet::fleet_ban& b : bans) {
      requests.push_back(
          {address_of(b.message.ip), b.remaining, b.message.reason, b.message.origin});
    }
    const std::vector<velkor::ban_outcome> outcomes = manager.ban(requests);
    std::vector<velkor::fleet::ban_result> results;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      results.push_back(result_of(outcomes[i].status));
      // Told and counted as the tool's own bans are: an address that a rule
      // of the operator blocks already is held, not silently dropped.
      counters.count(outcomes[i].status);
      const std::string told = audit_line(outcomes[i], requests[i].ip);
      if (!told.empty()) out << (told + " origin=" + bans[i].message.origin + "\n") << std::flush;
      if (!outcomes[i].ok()) continue;
      // One write per line: other threads print too.
      out << ("banned " + outcomes[i].ip + " from " + bans[i].message.origin + " for " +
              std::to_string(outcomes[i].duration) + " s\n")
          << std::flush;
      std::string error;
      if (!conntrack.empty() && !end_connections(conntrack, outcomes[i].ip, error)) {
        std::cerr << program_name() << ": open connections of " << outcomes[i].ip
                  << " not ended: " << error << std::endl;
      }
    }
    return results;
  };
  h.lift = [&manager](const std::string& target, const std::string& origin) {
    // Only bans that came from the fleet, and from the lifter when it is a host.
    for (const velkor::_ban& b : manager.bans()) {
      if (b.origin.empty() || (!origin.empty() && b.origin != origin)) continue;
      if (target == "*" || b.ip == target || b.ip == address_of(target)) manager.lift(b.ip);
    }
  };
  h.local_evidence = [&manager](const std::string& ip) {
    return manager.is_banned(address_of(ip));
  };
  h.refuse = [&out, &counters](const std::string& ip, const std::string& origin,
                               const char* reason) {
    counters.count_fleet_refusal(reason);
    out << ("action=refuse address=" + (ip.empty() ? std::string("-") : ip) +
            " origin=" + (origin.empty() ? std::string("-") : origin) + " reason=" + reason + "\n")
        << std::flush;
  };
  h.white_listed = [&manager](const std::string& ip) {
    return manager.is_in_white_list(address_of(ip));
  };
  h.say = [&out](const std::string& line) { out << (line + "\n") << std::flush; };
  // What this host sent the fleet and still holds: its own bans (the
  // listener below sends each of them).
  const std::string id = config.id;
  h.own_bans = [&manager, id] {
    std::vector<velkor::fleet::ban_message> own;
    for (const velkor::_ban& b : manager.bans()) {
      if (!b.origin.empty()) continue;
      own.push_back({b.ip, b.banned_at, b.duration, id, fleet_reason(b.reason)});
    }
    return own;
  };
  auto member = std::make_shared<fleet_member>();
  member->link_ = velkor::fleet::link::start(config, std::move(h), error);
  if (!member->link_) return nullptr;
  const std::lock_guard<std::mutex> lock(member->slot_->mutex);
  member->slot_->link = member->link_.get();
  member->slot_->id = config.id;
  return member;
}

std::function<void(const velkor::ban_event&)> fleet_listener(
    const std::shared_ptr<fleet_member>& member) {
  if (!member) return [](const velkor::ban_event&) {};
  const std::shared_ptr<publisher_slot> slot = member->slot_;
  // Only this host's own bans go out: a ban from the fleet carries its origin.
  return [slot](const velkor::ban_event& e) {
    if (e.what != velkor::ban_event::banned || !e.origin.empty()) return;
    // The event comes as the ban holds: without its due time, the ban began now.
    const time_t at = e.due > 0 ? e.due - e.duration : time(nullptr);
    const std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->link == nullptr) return;
    const std::string special = slot->link->special(e.ip);
    if (!special.empty()) {
      // Local evidence still bans it; the others would refuse it.
      std::cerr << program_name() << ": warning: banned " << e.ip << " here, " << special
                << "; not sent to the fleet" << std::endl;
      return;
    }
    slot->link->publish(
        velkor::fleet::ban_message{e.ip, at, e.duration, slot->id, fleet_reason(e.reason)});
  };
}

std::function<bool(const std::string&)> fleet_lifter(const std::shared_ptr<fleet_member>& member) {
  if (!member) return nullptr;
  const std::shared_ptr<publisher_slot> slot = member->slot_;
  return [slot](const std::string& target) {
    const std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->link == nullptr) return false;
    slot->link->lift(target);
    return true;
  };
}

}  // namespace ssh_watch
