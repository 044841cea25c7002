// The ban list file's lines: any bytes load or end in the two documented
// exceptions, and what is written from a loaded list loads back the same.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ban_list_file.h"

namespace {

// What a line means, read the plain way: the address before the first '-',
// the time after it through std::stol. Throws as std::stol does.
velkor::_ban reference(const std::string& line) {
  const std::size_t hyphen = line.find('-');
  if (hyphen == std::string::npos) return {line, std::stol(line)};
  return {line.substr(0, hyphen), std::stol(line.substr(hyphen + 1))};
}

// 0: loaded, 1: std::invalid_argument, 2: std::out_of_range.
template <typename Parse>
int outcome(Parse parse, const std::string& line, velkor::_ban& entry) {
  try {
    entry = parse(line);
  } catch (const std::invalid_argument&) {
    return 1;
  } catch (const std::out_of_range&) {
    return 2;
  }
  return 0;
}

std::vector<velkor::_ban> load(const std::string& text) {
  std::vector<velkor::_ban> bans;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bans.push_back(velkor::internal::parse_ban_line(line));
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
  std::istringstream lines(text);
  std::vector<velkor::_ban> loaded;
  for (std::string line; std::getline(lines, line);) {
    velkor::_ban got;
    velkor::_ban expected;
    const int result = outcome(velkor::internal::parse_ban_line, line, got);
    if (result != outcome(reference, line, expected)) std::abort();
    if (result != 0) return 0;  // the load, like construction, ends at this line
    if (got.ip != expected.ip || got.banned_at != expected.banned_at) std::abort();
    loaded.push_back(got);
  }
  // What a rewrite of the loaded list holds loads back the same.
  if (!same(load(velkor::internal::format_ban_list(loaded)), loaded)) std::abort();
  return 0;
}
