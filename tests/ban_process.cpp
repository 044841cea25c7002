// A process of its own that bans addresses through one ban manager, for the
// firewall tests that need more than one process on the firewall or a process
// killed in the middle of its work.
//
//   ban_process DB_FILE ADDRESS...
//
// Bans each address in order (bans last an hour of the virtual clock) and
// prints "ADDRESS true" or "ADDRESS false" per ban as soon as it is known.
// Exits 0 when it got through the list, 2 when the manager could not be built.

#include <cstdio>
#include <exception>
#include <string>

#include "virtual_clock.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ban_process DB_FILE ADDRESS...\n");
    return 2;
  }
  vclock::manager manager;
  try {
    manager = vclock::make_manager(60, 30, 3, argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ban_process: %s\n", error.what());
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const bool banned = manager->ban(argv[i]);
    std::printf("%s %s\n", argv[i], banned ? "true" : "false");
    std::fflush(stdout);
  }
  return 0;
}
