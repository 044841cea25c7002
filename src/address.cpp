#include "address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace velkor::internal {

namespace {

bool is_v4_mapped(const std::uint8_t* bytes) {
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes, prefix, sizeof prefix) == 0;
}

}  // namespace

std::optional<ip_address> parse_address(const std::string& text) {
  // inet_pton reads a C string: a zero byte would hide whatever follows it.
  if (std::strlen(text.c_str()) != text.size()) return std::nullopt;
  ip_address address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) != 1) return std::nullopt;
  if (is_v4_mapped(address.bytes.data())) {
    std::copy(address.bytes.begin() + 12, address.bytes.end(), address.bytes.begin());
    std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
    address.v4 = true;
  }
  return address;
}

std::string to_text(const ip_address& address) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(address.v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text);
  return text;
}

std::string unmapped(const std::string& ip) {
  // Only IPv6 text can be a mapped address; the common IPv4 case skips the parse.
  if (!may_be_v6(ip)) return ip;
  const std::optional<ip_address> address = parse_address(ip);
  return address && address->v4 ? to_text(*address) : ip;
}

}  // namespace velkor::internal
