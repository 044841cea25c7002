/*
 * Cuts a log line down from its end, first line breaks, then " ssh2" where a Failed form needs it,
 * then the port, until the address stands last; the first piece that does not fit ends the
 * attempt.
 */
#include "ssh_log.h"

#include <velkor/exec.h>

namespace ssh_log {

namespace {

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Removes a trailing " port N" from `text`; false when there is none.
bool strip_port(std::string_view& text) {
  const std::size_t blank = text.rfind(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view digits = text.substr(blank + 1);
  // Five digits are enough for the highest port, 65535; length and characters are tested, not the
  // value.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != digits.npos) {
    return false;
  }
  text.remove_suffix(digits.size() + 1);
  if (!ends_with(text, " port")) return false;
  text.remove_suffix(5);
  return true;
}

}  // namespace

std::optional<std::string> failed_login_address(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  const std::size_t failed = line.find("Failed password for ");
  const std::size_t publickey = line.find("Failed publickey for ");
  const std::size_t invalid = line.find("Invalid user ");
  std::string_view rest = line;
  if (failed != line.npos || publickey != line.npos) {
    if (!ends_with(rest, " ssh2")) return std::nullopt;
    rest.remove_suffix(5);
  } else if (invalid == line.npos) {
    return std::nullopt;
  }
  if (!strip_port(rest)) return std::nullopt;
  const std::size_t from = rest.rfind(" from ");
  if (from == rest.npos) return std::nullopt;
  std::string address(rest.substr(from + 6));
  if (!velkor::is_ip_literal(address)) return std::nullopt;
  return address;
}

}  // namespace ssh_log
