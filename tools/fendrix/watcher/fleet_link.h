// The fleet link's settings from ssh_watch's options, for the builds that
// have the fleet.

#pragma once

#include "link.h"
#include "options.h"

namespace ssh_watch {

// `s` as the link takes it; an empty id is this host's name up to its first dot.
velkor::fleet::settings link_settings(const fleet_settings& s);

}  // namespace ssh_watch
