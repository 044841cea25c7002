// The ban list file's lines: any bytes load or end in the two documented
// exceptions, and what is written from a loaded list loads back the same.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal.h"

namespace {

std::vector<velkor::_ban> load(const std::string& text) {
  std::vector<velkor::_ban> bans;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bans.push_back(velkor::internal::parse_ban_line(std::move(line)));
  }
  return bans;
}

bool same(const std::vector<velkor::_ban>& a, const std::vector<velkor::_ban>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].ip != b[i].ip || a[i].banned_at != b[i].banned_at) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<velkor::_ban> loaded;
  try {
    loaded = load(text);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  if (!same(load(velkor::internal::format_ban_list(loaded)), loaded)) std::abort();
  return 0;
}
