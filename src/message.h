// The library's own messages on standard output.
//
// Thread safety: any thread may print at once; each line arrives whole.

#pragma once

#include <string>

namespace velkor::internal {

// Writes `line` and a line end to standard output as one piece, flushed, under
// one lock, so that no line of another thread (the worker's, a caller's, or
// the host program's own when it writes whole lines too) cuts into it.
void print_line(const std::string& line);

}  // namespace velkor::internal
