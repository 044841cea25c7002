// This host in its fleet: publishes its own bans and applies the others'
// (fleet/link.h), for the run of watch().

#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "ban_list.h"
#include "fendrix.h"
#include "options.h"

namespace ssh_watch {

class fleet_member;

// Joins the fleet `s` names, with `manager` banning and `out` taking the
// fleet's lines; each fleet ban that holds then ends the address's tracked
// connections through `conntrack` as the watcher does ("" for none: a
// firewall that drops established traffic itself). Each refused message is
// an audit line "action=refuse address=A origin=ID reason=R" on `out`,
// counted in `counters`. Nothing and no error when `s` names no server;
// nothing and `error` set when a setting is bad or this build has no fleet.
// The member must be destroyed before `manager` and `counters`.
std::shared_ptr<fleet_member> join_fleet(const fleet_settings& s, velkor::fendrix& manager,
                                         const std::string& conntrack, std::ostream& out,
                                         tool_counters& counters, std::string& error);

// What the manager's event listener calls for each event: publishes this
// host's own bans (those whose origin is "") while `member` lives, and
// nothing once it is gone or when there is no fleet. Any thread may call it.
std::function<void(const velkor::ban_event&)> fleet_listener(
    const std::shared_ptr<fleet_member>& member);

// What `--unban A --fleet` calls: queues a lift of this host's fleet bans of
// A ("*": all) on every host; false once `member` is gone. Empty when there
// is no fleet. Any thread may call it.
std::function<bool(const std::string&)> fleet_lifter(const std::shared_ptr<fleet_member>& member);

}  // namespace ssh_watch
