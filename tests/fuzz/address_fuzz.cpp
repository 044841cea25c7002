// The address check against inet_pton; nothing it accepts can carry shell syntax.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "exec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool accepted = velkor::is_ip_literal(text);

  // Sized for the 16 bytes of an IPv6 address, which also holds the 4 of an IPv4 one.
  unsigned char address[sizeof(struct in6_addr)];
  const bool has_zero = text.find('\0') != std::string::npos;
  const bool oracle = !has_zero && (inet_pton(AF_INET, text.c_str(), address) == 1 ||
                                    inet_pton(AF_INET6, text.c_str(), address) == 1);
  if (accepted != oracle) std::abort();
  if (accepted && text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
    std::abort();
  }
  return 0;
}
