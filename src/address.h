// IP addresses in binary form: what lets two spellings of one address, and an
// IPv4 address and its IPv4-mapped IPv6 form, compare equal.

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace velkor::internal {

// One address: IPv4 in the first four bytes (the rest zero), or IPv6.
struct ip_address {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  bool operator==(const ip_address& other) const { return v4 == other.v4 && bytes == other.bytes; }
};

// What one ban covers: an IPv4 address, or an IPv6 network of `prefix` bits
// (128: one address) with its host bits clear.
struct ban_key {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t prefix = 0;  // 32 for IPv4
  bool v4 = false;

  bool operator==(const ban_key& other) const {
    return v4 == other.v4 && prefix == other.prefix && bytes == other.bytes;
  }
  bool operator!=(const ban_key& other) const { return !(*this == other); }
};

// The ban key of `text` for bans of IPv6 /`ipv6_prefix` networks: an address
// (IPv6 masked to the prefix), or "NET/P" with P equal to `ipv6_prefix` (any
// P from 1 to 128 when `ipv6_prefix` is 0, as the ban list file may hold
// networks of an earlier setting). Nothing for any other text.
std::optional<ban_key> parse_ban_key(const std::string& text, unsigned ipv6_prefix);

// The canonical text of `key`: the address, or "NET/P" for an IPv6 network.
std::string to_text(const ban_key& key);

// The address `text` names when it is one IPv4 or IPv6 literal as inet_pton
// reads it (no zero byte inside); an IPv4-mapped IPv6 address
// ("::ffff:192.0.2.1") comes back as the IPv4 address it stands for.
std::optional<ip_address> parse_address(const std::string& text);

// The canonical text of `address`: dotted decimal, or RFC 5952 IPv6.
std::string to_text(const ip_address& address);

// False when inet_pton cannot read `text` as IPv6: such text has a colon in
// its first five characters, since a group has at most four digits. Cheaper
// than a search of the whole text.
inline bool may_be_v6(const std::string& text) {
  for (std::size_t i = 0; i < text.size() && i < 5; ++i) {
    if (text[i] == ':') return true;
  }
  return false;
}

// `ip` itself, unless it is an IPv4-mapped IPv6 literal: then the dotted
// IPv4 address it stands for. Bans, failures and the white list see an
// IPv4 client as one address, whichever way a log or a caller wrote it.
std::string unmapped(const std::string& ip);

// The text failures of `ip` are counted under: `ip` itself for IPv4 text and
// anything that is not an address, the canonical network text for IPv6 when
// `ipv6_prefix` is below 128, the canonical address text otherwise.
std::string failure_key(const std::string& ip, unsigned ipv6_prefix);

}  // namespace velkor::internal
