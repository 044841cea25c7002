// A process of its own that bans addresses through one ban manager, for the
// firewall tests that need more than one process on the firewall or a process
// killed in the middle of its work.
//
//   ban_process DB_FILE [--lift] ADDRESS...
//
// Bans (with --lift: lifts) each address in order (bans last an hour of the
// virtual clock) and prints "ADDRESS true" or "ADDRESS false" per address as
// soon as the result is known.
// Exits 0 when it got through the list, 2 when the manager could not be built.

#include <cstdio>
#include <exception>
#include <string>

#include "virtual_clock.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ban_process DB_FILE [--lift] ADDRESS...\n");
    return 2;
  }
  vclock::manager manager;
  try {
    manager = vclock::make_manager(60, 30, 3, argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ban_process: %s\n", error.what());
    return 2;
  }
  const bool lift = argc > 2 && std::string(argv[2]) == "--lift";
  for (int i = lift ? 3 : 2; i < argc; ++i) {
    const bool done = lift ? manager->lift(argv[i]) : manager->ban(argv[i]);
    std::printf("%s %s\n", argv[i], done ? "true" : "false");
    std::fflush(stdout);
  }
  return 0;
}
