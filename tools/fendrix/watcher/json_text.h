// Text as a JSON string, for the JSON that ssh_watch and fendrix print: the
// ban list (--list --json) and the console's views. A header of its own, so
// that the console, which shares only the sshd reader's units with the
// watcher, quotes as the watcher does.

#pragma once

#include <cstdio>
#include <string>

namespace ssh_watch {

// `text` as a JSON string, quotes included: '"' and '\' escaped, control
// characters and DEL as \u00XX, every other byte as it is (UTF-8 passes).
inline std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

}  // namespace ssh_watch
