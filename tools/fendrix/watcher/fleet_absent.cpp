// join_fleet() of a build without libnats.

#include "fleet.h"

namespace ssh_watch {

std::shared_ptr<fleet_member> join_fleet(const fleet_settings& s, velkor::fendrix&,
                                         const std::string&, std::ostream&, tool_counters&,
                                         std::string& error) {
  // With no URL `error` stays untouched, which fleet.h defines as no fleet rather than a failure.
  if (!s.urls.empty()) error = "--fleet: this ssh_watch was built without the fleet (libnats)";
  return nullptr;
}

std::function<void(const velkor::ban_event&)> fleet_listener(const std::shared_ptr<fleet_member>&) {
  // A callable that does nothing, so whoever calls it for an event need not test it first.
  return [](const velkor::ban_event&) {};
}

std::function<bool(const std::string&)> fleet_lifter(const std::shared_ptr<fleet_member>&) {
  // An empty function, which is how fleet.h says there is no fleet.
  return nullptr;
}

}  // namespace ssh_watch
