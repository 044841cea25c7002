// Uses the public interface without reaching any firewall, and checks that
// the version header agrees with the version the build system found
// (EXPECTED_VERSION).

#include <velkor/exec.h>
#include <velkor/fendrix.h>
#include <velkor/version.h>

#include <iostream>
#include <string>

// Takes one argument, a directory that will hold consumer.db, and reports through the exit status:
// 2 for a wrong argument count, 1 for a version mismatch or a failed expectation, 0 otherwise. The
// versions are compared first, so a mismatch ends the run before a manager is built.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string version = std::to_string(FENDRIX_VERSION_MAJOR) + "." +
                              std::to_string(FENDRIX_VERSION_MINOR) + "." +
                              std::to_string(FENDRIX_VERSION_PATCH);
  if (version != FENDRIX_VERSION || version != EXPECTED_VERSION) {
    std::cout << "consumer: version.h says " << FENDRIX_VERSION << " (" << version
              << "), the build system " << EXPECTED_VERSION << std::endl;
    return 1;
  }
  velkor::fendrix manager(1, 1, 3, std::string(argv[1]) + "/consumer.db");
  manager.add_white_list({"192.0.2.1", "2001:db8::1"});
  // Both bans here must be refused, one as white-listed and one as malformed, so bans() stays
  // empty.
  const bool ok = manager.is_in_white_list("192.0.2.1") && !manager.ban("192.0.2.1") &&
                  !manager.ban("not an address") && velkor::is_ip_literal("2001:db8::1") &&
                  manager.bans().empty() && !manager.is_banned("192.0.2.1");
  std::cout << (ok ? "consumer: ok, version " FENDRIX_VERSION : "consumer: wrong") << std::endl;
  return ok ? 0 : 1;
}
