// Recognises OpenSSH's failed-login lines in a service log.

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ssh_log {

// The address of a failed login that `line` reports, in the forms sshd writes:
// "Failed password for USER from A port N ssh2", "Failed password for invalid
// user USER from A port N ssh2", "Failed publickey for USER from A port N ssh2"
// and "Invalid user USER from A port N", with any prefix before them (a
// syslog header, a journal field). The address is taken from the end of the
// line, where sshd writes it, so a user name cannot name another address.
// Nothing for any other line, or when what stands there is no IP address.
std::optional<std::string> failed_login_address(std::string_view line);

}  // namespace ssh_log
