// Running one shell command, and the address check that guards every
// command line built from outside text.
//
// Thread safety: both functions share no state and may be called from any
// thread at once.

#pragma once

#include <string>

namespace velkor {

// Runs `cmd` through /bin/sh with its standard output on a pipe and returns
// everything the command wrote there ("" when it wrote nothing). Standard error
// is not captured and the exit status is not looked at. Blocks until the
// command has exited.
// Throws a std::string "[ERROR] Cant pipe stream in execute command " when the
// pipe cannot be opened.
std::string exec(const std::string& cmd);

// True when `ip` is one IPv4 address in dotted-decimal form or one IPv6
// address in text form, exactly as inet_pton accepts them, with nothing before
// or after it and no zero byte inside. False for anything else: the empty
// string, host names, prefixes, ports, scopes, blanks.
bool is_ip_literal(const std::string& ip);

}  // namespace velkor
