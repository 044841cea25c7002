// Linked into test builds of programs that the tests run as child processes:
// points the library at the fake firewall commands in "./fake", which the
// test writes there (harness::fake_firewall). Programs that ship have no such
// unit, so no environment can redirect their firewall commands.

#include <unistd.h>

#include <climits>
#include <string>

#include "firewall.h"

namespace {

const bool installed = [] {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  const std::string dir = std::string(cwd) + "/fake";
  velkor::internal::firewall_setup setup;
  setup.sudo = dir + "/sudo";
  setup.ufw = dir + "/ufw";
  setup.lock_dir = dir + "/lock";
  setup.use_sudo = true;
  velkor::internal::set_firewall_setup(setup);
  return true;
}();

}  // namespace
