// Small text helpers the console's units share: times in ISO 8601 with a
// zone, JSON and HTML quoting, and the escaping of one field of the state
// directory's tab-separated files.

#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "json_text.h"

namespace console {

// `t` as "2027-01-02T15:04:05Z" (UTC); "?" when it cannot be shown.
std::string iso_time(time_t t);

// Reads what iso_time() writes (also with a numeric offset "+01:00", or a
// date alone, taken as its midnight UTC) into `t`. False for anything else.
bool parse_iso_time(const std::string& text, time_t& t);

// Seconds as "1h30m", "2d", "45s": for people, not for parsing.
std::string span_text(time_t seconds);

// `text` as a JSON string, quotes included (as the watcher's JSON quotes it).
using ssh_watch::json_string;

// `text` with &, <, >, " and ' as HTML entities.
std::string html_escape(const std::string& text);

// One field of a tab-separated line: tab, line end, carriage return and '%'
// as "%09", "%0a", "%0d", "%25", so that any text (an attacker's log line)
// stays one field of one line. unescape_field() reverses it.
std::string escape_field(const std::string& text);
std::string unescape_field(const std::string& text);

// `line` split at tabs.
std::vector<std::string> split_tabs(const std::string& line);

// Writes `content` to `path` through a temporary file beside it, synced and
// renamed over it, mode 0600, so that a crash leaves the old file or the new
// one. False with `error` set when it could not.
bool write_file_atomically(const std::string& path, const std::string& content, std::string& error);

}  // namespace console
