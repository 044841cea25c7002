// Uses the public interface without reaching any firewall.

#include <velkor/exec.h>
#include <velkor/fendrix.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  velkor::fendrix manager(1, 1, 3, std::string(argv[1]) + "/consumer.db");
  manager.add_white_list("192.0.2.1");
  const bool ok = manager.is_in_white_list("192.0.2.1") && !manager.ban("192.0.2.1") &&
                  !manager.ban("not an address") && velkor::is_ip_literal("2001:db8::1") &&
                  manager.bans().empty();
  std::cout << (ok ? "consumer: ok" : "consumer: wrong") << std::endl;
  return ok ? 0 : 1;
}
