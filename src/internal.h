// Pieces of the ban manager that its tests, fuzzers and benchmarks call on
// their own. Not part of the installed interface.

#pragma once

#include <string>
#include <vector>

#include "fendrix.h"

namespace velkor::internal {

// Reads one line of the ban list file (without its line feed): the address is
// the text before the first '-' (the whole line when there is none), the time
// the text after it (again the whole line when there is none), read as
// std::stol reads it. Throws std::invalid_argument when the time has no digit,
// std::out_of_range when it does not fit a long.
_ban parse_ban_line(const std::string& line);

// The ban list file's text for `bans`: one "ADDRESS-TIME\n" line each.
std::string format_ban_list(const std::vector<_ban>& bans);

// Replaces the file at `path` with `text` through a synced temporary file
// beside it, so that a crash or a full disk leaves the old file or the new
// one. False when a step fails: before the rename that leaves the old file
// untouched and no temporary behind; after it, the directory's sync failed.
bool replace_file(const std::string& path, const std::string& text);

// Whether `output` is exactly one of ufw's success lines for an inserted
// (prepended) or a deleted rule.
bool is_insert_success(const std::string& output);
bool is_delete_success(const std::string& output);

}  // namespace velkor::internal
