// The ban list file as the ban manager writes it, read without the manager
// so that --list works while the tool runs, and the text --list prints.

#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "fendrix.h"

namespace ssh_watch {

// What reading the ban list file gave.
struct ban_list {
  std::vector<velkor::_ban> bans;      // in file order
  std::vector<std::size_t> bad_lines;  // 1-based numbers of lines that are not "ADDRESS-SECONDS"
  std::string error;                   // why the file could not be read; "" when it could
};

// Reads `path`: one "ADDRESS-SECONDS" line per ban. A missing file is an empty
// list; any other failure to open or read it sets `error`. Lines that are not
// one address, a hyphen and a whole number are left out and counted in
// `bad_lines`.
ban_list read_ban_list(const std::string& path);

// One "ADDRESS\tSINCE\tDUE\n" line per ban, both times local
// "YYYY-MM-DD HH:MM:SS", due after the ban's own length (`ban_minutes` when
// it has none); a ban from the fleet ends in "\tfleet:ORIGIN" before the
// newline.
std::string format_bans(const std::vector<velkor::_ban>& bans, unsigned ban_minutes);

// --list: prints the bans of the file `db` on standard output and each line
// it cannot read on standard error. Returns the exit status: 1 when the file
// cannot be read.
int list_bans(const std::string& db, unsigned ban_minutes);

}  // namespace ssh_watch
