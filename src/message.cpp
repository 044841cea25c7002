#include "message.h"

#include <iostream>
#include <mutex>

namespace velkor::internal {

void print_line(const std::string& line) {
  static std::mutex mutex;
  const std::string text = line + "\n";
  const std::lock_guard<std::mutex> lock(mutex);
  // One write of the whole line: synchronised with stdio, std::cout hands it
  // to one fwrite(), which holds stdout's own lock throughout.
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
}

}  // namespace velkor::internal
