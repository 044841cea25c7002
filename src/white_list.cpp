#include "white_list.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace velkor::internal {

namespace {

std::uint64_t load_big_endian(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = value << 8 | bytes[i];
  return value;
}

ip_network halves(const ip_address& address) {
  ip_network network;
  network.high = load_big_endian(address.bytes.data());
  network.low = load_big_endian(address.bytes.data() + 8);
  network.length = address.v4 ? 32 : 128;
  network.v4 = address.v4;
  return network;
}

void clear_host_bits(ip_network& network) {
  const unsigned length = network.length;
  const std::uint64_t ones = ~std::uint64_t{0};
  if (length == 0) {
    network.high = 0;
    network.low = 0;
  } else if (length <= 64) {
    network.high &= ones << (64 - length);
    network.low = 0;
  } else {
    network.low &= ones << (128 - length);
  }
}

// ::ffff:0:0, the top of every IPv4-mapped address.
constexpr std::uint64_t mapped_low = 0xffff00000000;

// Whether the IPv6 `network` holds all of ::ffff:0:0/96.
bool holds_mapped(const ip_network& network) {
  if (network.v4 || network.length > 96) return false;
  ip_network mapped{0, mapped_low, network.length, false};
  clear_host_bits(mapped);
  return mapped == network;
}

// A prefix length: one to three decimal digits, no leading zero (a leading
// zero reads as octal to some tools, so such text is left to mean itself).
std::optional<unsigned> read_length(const std::string& text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<unsigned>(c - '0');
  }
  return length;
}

// The network `text` names as an address or "A/LEN"; nothing for other text.
std::optional<ip_network> read_network(const std::string& text) {
  const std::size_t slash = text.find('/');
  const std::string address_text = text.substr(0, slash);
  const std::optional<ip_address> address = parse_address(address_text);
  if (!address) return std::nullopt;
  const bool written_v6 = address_text.find(':') != std::string::npos;
  const unsigned max_length = written_v6 ? 128 : 32;
  unsigned length = max_length;
  if (slash != std::string::npos) {
    const std::optional<unsigned> given = read_length(text.substr(slash + 1));
    if (!given || *given > max_length) return std::nullopt;
    length = *given;
  }
  ip_network network = halves(*address);
  if (address->v4 && written_v6) {
    // A mapped address: its IPv4 part counts from bit 96 of the IPv6 text.
    if (length >= 96) {
      length -= 96;
    } else {
      network.low = mapped_low | network.high >> 32;
      network.high = 0;
      network.v4 = false;
    }
  }
  network.length = static_cast<std::uint8_t>(length);
  clear_host_bits(network);
  return network;
}

}  // namespace

std::size_t ip_network_hash::operator()(const ip_network& network) const {
  const std::uint64_t kind = std::uint64_t{network.length} << 1 | (network.v4 ? 1 : 0);
  std::uint64_t hash = network.high * 0x9e3779b97f4a7c15;
  hash ^= (network.low + kind) * 0xc2b2ae3d27d4eb4f;
  return static_cast<std::size_t>(hash ^ hash >> 32);
}

bool white_list::add(const std::string& text) {
  const std::optional<ip_network> network = read_network(text);
  if (!network) return texts.insert(text).second;
  if (!networks.insert(*network).second) return false;
  std::vector<std::uint8_t>& lengths = network->v4 ? v4_lengths : v6_lengths;
  // Longest first, so that an exact address is the first probe.
  const auto place = std::lower_bound(lengths.begin(), lengths.end(), network->length,
                                      std::greater<std::uint8_t>());
  if (place == lengths.end() || *place != network->length) lengths.insert(place, network->length);
  if (holds_mapped(*network)) v6_holds_v4 = true;
  return true;
}

bool white_list::contains(const std::string& ip) const {
  if (!texts.empty() && texts.count(ip) != 0) return true;
  if (networks.empty()) return false;
  const std::optional<ip_address> address = parse_address(ip);
  return address && in_network(*address);
}

bool white_list::in_network(const ip_address& address) const {
  if (address.v4 && v6_holds_v4) return true;
  const ip_network whole = halves(address);
  for (std::uint8_t length : address.v4 ? v4_lengths : v6_lengths) {
    ip_network probe = whole;
    probe.length = length;
    clear_host_bits(probe);
    if (networks.count(probe) != 0) return true;
  }
  return false;
}

}  // namespace velkor::internal
