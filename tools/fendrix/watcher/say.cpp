#include "say.h"

#include <mutex>

namespace ssh_watch {
namespace {

std::string& name_of_program() {
  static std::string name = "ssh_watch";
  return name;
}

}  // namespace

const std::string& program_name() {
  return name_of_program();
}

void set_program_name(const std::string& name) {
  name_of_program() = name;
}

void say(std::ostream& out, const std::string& line) {
  static std::mutex mutex;
  const std::string text = line + "\n";
  const std::lock_guard<std::mutex> lock(mutex);
  // One write: std::cout and std::cerr, synchronised with stdio, hand it to
  // one fwrite(), as the library does with its own lines.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

}  // namespace ssh_watch
