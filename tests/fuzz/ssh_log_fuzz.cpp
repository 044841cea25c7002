// Whatever the log holds, the reader names only addresses that are IP
// literals written in the line itself (or the IPv4 client of a mapped address
// written there), in either mode, line after line with the state it keeps.
// The messages that name no address (summaries, refused accounts, PAM lines
// naming a host, probes of aggressive mode, a change of user name) take their
// connection's from an earlier line, or count with the later line that names
// it, as a PAM line's attempt counts with the line after it. Only a login
// forgives.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "address.h"
#include "exec.h"
#include "ssh_log.h"

namespace {

// True when some word of `line` is an IPv4-mapped address standing for `ip`.
bool names_mapped(std::string_view line, const std::string& ip) {
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find_first_of(" ()=,[]\"'", start);
    if (end == std::string_view::npos) end = line.size();
    std::string word(line.substr(start, end - start));
    word = word.substr(0, word.find('%'));  // an IPv6 zone index
    for (int cut = 0; cut < 2 && !word.empty(); ++cut) {
      const auto address = velkor::internal::parse_address(word);
      if (address && address->v4 && velkor::internal::to_text(*address) == ip) return true;
      if (word.back() == ':') word.pop_back();  // "A:" of an old disconnect line
    }
    start = end + 1;
  }
  return false;
}

bool names(std::string_view text, const std::string& ip) {
  return text.find(ip) != std::string_view::npos || names_mapped(text, ip);
}

// `line` is the last line of `read`, the input read so far.
void check(const std::optional<ssh_log::evidence>& found, std::string_view line,
           std::string_view read) {
  if (!found) return;
  if (found->form == nullptr || found->address.empty()) std::abort();
  if (!velkor::is_ip_literal(found->address)) std::abort();
  if (found->address.find(':') != std::string::npos &&
      velkor::internal::unmapped(found->address) != found->address)
    std::abort();  // mapped addresses come back as IPv4
  const std::string_view form = found->form;
  if (found->forgiven > 0 && form.rfind("accepted-", 0) != 0) std::abort();
  if (names(line, found->address)) return;
  const bool addressless = form == "too-many-failures" || form == "not-allowed" ||
                           form == "pam-failure" || form == "pam-unix" ||
                           form == "kex-identification" || form == "no-matching-kex" ||
                           form == "change-of-user";
  if (!addressless || !names(read, found->address)) std::abort();
}

// One reader per mode keeps its state over all the input's lines.
void read_lines(std::string_view data, ssh_log::mode m) {
  ssh_log::log_reader reader(m);
  ssh_log::log_reader journal(m);
  std::size_t start = 0;
  long pid = 1;
  while (start <= data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    const std::string_view line = data.substr(start, end - start);
    const std::string_view read = data.substr(0, end);
    check(reader.read_line(line, 1704888000), line, read);
    check(journal.read_message(line, pid, 1704888000), line, read);
    pid = pid % 3 + 1;  // a few connections, their lines interleaved
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_lines(input, ssh_log::mode::normal);
  read_lines(input, ssh_log::mode::aggressive);
  return 0;
}
