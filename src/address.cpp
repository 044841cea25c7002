/*
 * Converts addresses and IPv6 networks between text and a 16-byte binary form. parse_address()
 * folds mapped addresses into IPv4, parse_ban_key() adds a prefix and clears the host bits, and
 * to_text() prints either result. failure_key() and unmapped() make that round trip only for text
 * that may be IPv6, and hand back unchanged what does not parse.
 */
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
    // The bytes behind the first four must be zero, the 0xff pair included: operator== compares
    // all 16, and the dotted spelling leaves zeros there.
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

namespace {

// For prefix 60 this clears the low four bits of byte 7 and all later bytes; for 128 it clears
// nothing.
void clear_host_bits(std::array<std::uint8_t, 16>& bytes, unsigned prefix) {
  for (unsigned bit = prefix; bit < 128; ++bit)
    bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
}

std::optional<unsigned> read_prefix(const std::string& text) {
  // Three digits keep the value below 1000, so it cannot overflow. The range is left to the
  // caller: "0" and "999" pass here.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<ban_key> parse_ban_key(const std::string& text, unsigned ipv6_prefix) {
  const std::size_t slash = text.find('/');
  const std::optional<ip_address> address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  ban_key key;
  key.bytes = address->bytes;
  key.v4 = address->v4;
  if (slash == std::string::npos) {
    key.prefix = key.v4 ? 32 : static_cast<std::uint8_t>(ipv6_prefix == 0 ? 128 : ipv6_prefix);
  } else {
    // Only IPv6 networks are banned whole, and only of the prefix in use.
    const std::optional<unsigned> prefix = read_prefix(text.substr(slash + 1));
    if (key.v4 || !prefix || *prefix < 1 || *prefix > 128) return std::nullopt;
    if (ipv6_prefix != 0 && *prefix != ipv6_prefix) return std::nullopt;
    key.prefix = static_cast<std::uint8_t>(*prefix);
  }
  // Host bits are masked, not refused: "2001:db8::1" with prefix 64 gives the key of
  // 2001:db8::/64, so all addresses of a network share one key.
  if (!key.v4) clear_host_bits(key.bytes, key.prefix);
  return key;
}

std::string to_text(const ban_key& key) {
  ip_address address;
  address.bytes = key.bytes;
  address.v4 = key.v4;
  std::string text = to_text(address);
  if (!key.v4 && key.prefix < 128) text += "/" + std::to_string(key.prefix);
  return text;
}

std::string failure_key(const std::string& ip, unsigned ipv6_prefix) {
  if (!may_be_v6(ip)) return ip;
  const std::optional<ban_key> key = parse_ban_key(ip, ipv6_prefix);
  // Text that is no address still needs something to be counted under, so it serves as its own
  // key.
  return key ? to_text(*key) : ip;
}

std::string unmapped(const std::string& ip) {
  // Only IPv6 text can be a mapped address; the common IPv4 case skips the parse.
  if (!may_be_v6(ip)) return ip;
  const std::optional<ip_address> address = parse_address(ip);
  return address && address->v4 ? to_text(*address) : ip;
}

}  // namespace velkor::internal
