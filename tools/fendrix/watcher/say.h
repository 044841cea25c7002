// How ssh_watch writes its lines: each whole, so that no line of another
// thread (the worker's, a control client's, the fleet's, or the library's
// own messages, which are single writes too) cuts into it.
//
// Thread safety: any thread may call say() and program_name() at once.

#pragma once

#include <ostream>
#include <string>

namespace ssh_watch {

// Writes `line` and a line end to `out` as one piece and flushes it, under
// the one lock every line of the tool takes.
void say(std::ostream& out, const std::string& line);

// The name the tool's own messages start with: "ssh_watch", unless the
// program gave its own to set_program_name(), before its first thread.
const std::string& program_name();
void set_program_name(const std::string& name);

}  // namespace ssh_watch
