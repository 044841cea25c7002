// Shows the ban manager on a real host: white-lists one address, tries to ban
// it and its neighbour, and waits while the worker lifts the second ban.

#include <unistd.h>

#include <exception>
#include <iostream>

#include "fendrix.h"

int main() {
  try {
    velkor::fendrix manager(1, 30, 3, "fendrix.db");
    manager.add_white_list("192.168.77.1");
    std::cout << manager.ban("192.168.77.1") << std::endl;
    sleep(2);
    std::cout << manager.ban("192.168.77.2") << std::endl;
    sleep(200);
  } catch (const std::exception& e) {
    std::cerr << "fendrix: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
