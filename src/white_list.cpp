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

// Dotted-decimal IPv4 text exactly as inet_pton reads it (four parts of 0-255,
// no leading zeros, nothing else), without its cost: every fail() asks.
std::optional<ip_network> read_v4(const std::string& text) {
  const char* c = text.data();
  const char* const end = c + text.size();
  std::uint64_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (c == end || *c++ != '.')) return std::nullopt;
    if (c == end || *c < '0' || *c > '9') return std::nullopt;
    unsigned octet = 0;
    const char* const first = c;
    while (c != end && *c >= '0' && *c <= '9') {
      if (c != first && octet == 0) return std::nullopt;
      octet = octet * 10 + static_cast<unsigned>(*c++ - '0');
      if (octet > 255) return std::nullopt;
    }
    value = value << 8 | octet;
  }
  if (c != end) return std::nullopt;
  return ip_network{value << 32, 0, 32, true};
}

// The address `text` names, as parse_address() reads it.
std::optional<ip_network> read_address(const std::string& text) {
  if (std::optional<ip_network> v4 = read_v4(text)) return v4;
  // Other IPv4 text fails inet_pton too.
  if (!may_be_v6(text)) return std::nullopt;
  const std::optional<ip_address> address = parse_address(text);
  if (!address) return std::nullopt;
  return halves(*address);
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

// A prefix length: one to three decimal digits, no leading zero (tools differ
// on whether "010" is ten or eight, so such text is left to mean itself).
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
  std::optional<ip_network> network = read_address(address_text);
  if (!network) return std::nullopt;
  const bool written_v6 = address_text.find(':') != std::string::npos;
  const unsigned max_length = written_v6 ? 128 : 32;
  unsigned length = max_length;
  if (slash != std::string::npos) {
    const std::optional<unsigned> given = read_length(text.substr(slash + 1));
    if (!given || *given > max_length) return std::nullopt;
    length = *given;
  }
  if (network->v4 && written_v6) {
    // A mapped address: its IPv4 part counts from bit 96 of the IPv6 text.
    if (length >= 96) {
      length -= 96;
    } else {
      network->low = mapped_low | network->high >> 32;
      network->high = 0;
      network->v4 = false;
    }
  }
  network->length = static_cast<std::uint8_t>(length);
  clear_host_bits(*network);
  return network;
}

// The finaliser of splitmix64: every input bit moves about half the output bits,
// so the low bits that pick a slot depend on the whole key.
std::uint64_t mix(std::uint64_t value) {
  value = (value ^ value >> 30) * 0xbf58476d1ce4e5b9;
  value = (value ^ value >> 27) * 0x94d049bb133111eb;
  return value ^ value >> 31;
}

std::uint64_t hash_of(std::uint64_t key) {
  return mix(key);
}

std::uint64_t hash_of(const ip_network& key) {
  return mix(key.high ^ mix(key.low ^ key.length));
}

std::uint64_t v4_key(const ip_network& network) {
  return network.high >> 32 << 8 | network.length;
}

// Never the free slot's ~0: the lowest bit is clear.
std::uint64_t name_hash(const std::string& text) {
  return std::hash<std::string>()(text) & ~std::uint64_t{1};
}

std::string dotted(const ip_network& network) {
  ip_address address;
  address.v4 = true;
  for (int i = 0; i < 4; ++i)
    address.bytes[i] = static_cast<std::uint8_t>(network.high >> (56 - 8 * i));
  return to_text(address);
}

}  // namespace

template <typename Key>
std::size_t flat_set<Key>::first_slot(const Key& key) const {
  return static_cast<std::size_t>(hash_of(key)) & (slots.size() - 1);
}

template <typename Key>
bool flat_set<Key>::contains(const Key& key) const {
  if (count == 0) return false;
  for (std::size_t i = first_slot(key);; i = (i + 1) & (slots.size() - 1)) {
    if (slots[i] == key) return true;
    if (slots[i] == free) return false;
  }
}

template <typename Key>
bool flat_set<Key>::insert(const Key& key) {
  if ((count + 1) * 2 > slots.size()) grow();
  std::size_t i = first_slot(key);
  for (; !(slots[i] == free); i = (i + 1) & (slots.size() - 1)) {
    if (slots[i] == key) return false;
  }
  slots[i] = key;
  ++count;
  return true;
}

template <typename Key>
void flat_set<Key>::grow() {
  const std::vector<Key> old = std::move(slots);
  slots.assign(std::max<std::size_t>(16, old.size() * 2), free);
  count = 0;
  for (const Key& key : old) {
    if (!(key == free)) insert(key);
  }
}

template class flat_set<std::uint64_t>;
template class flat_set<ip_network>;

bool white_list::add(const std::string& text) {
  const std::optional<ip_network> network = read_network(text);
  if (!network) {
    if (!texts.insert(text).second) return false;
    names.insert(name_hash(text));
    return true;
  }
  const bool added =
      network->v4 ? v4_networks.insert(v4_key(*network)) : v6_networks.insert(*network);
  if (!added) return false;
  if (!network->v4) v6_entries.push_back(*network);
  if (network->v4 && network->length == 32) names.insert(name_hash(dotted(*network)));
  std::vector<std::uint8_t>& lengths = network->v4 ? v4_lengths : v6_lengths;
  // Longest first, so that an exact address is the first probe.
  const auto place = std::lower_bound(lengths.begin(), lengths.end(), network->length,
                                      std::greater<std::uint8_t>());
  if (place == lengths.end() || *place != network->length) lengths.insert(place, network->length);
  if (holds_mapped(*network)) v6_holds_v4 = true;
  return true;
}

bool white_list::contains(const std::string& ip) const {
  if (size() == 0) return false;
  const bool v4_text = !may_be_v6(ip);
  // Text that reads as an address is never a text entry (as an entry it would
  // have been an address), so when the address must be read anyway, it
  // answers alone.
  const bool read_first = !v4_text || v4_networks_in_use();
  if (read_first) {
    if (const std::optional<ip_network> address = read_address(ip)) return in_network(*address);
  }
  const bool named = (v4_text || !texts.empty()) && names.contains(name_hash(ip));
  if (named && texts.count(ip) != 0) return true;
  // Most queries are IPv4 text that misses: then unless a network could hold
  // it, the hash alone answers, without reading the address.
  if (!read_first) {
    if (!named) return false;
    if (const std::optional<ip_network> address = read_address(ip)) return in_network(*address);
  }
  // A network's text asks for that network itself, as it did when networks
  // were text: it allocates, but no address has a slash.
  if (ip.find('/') == std::string::npos) return false;
  const std::optional<ip_network> network = read_network(ip);
  if (!network) return false;
  return network->v4 ? v4_networks.contains(v4_key(*network)) : v6_networks.contains(*network);
}

bool white_list::overlaps(const std::string& text) const {
  const std::optional<ip_network> network = read_network(text);
  if (!network || network->v4) return false;
  if (in_network(*network)) return true;
  for (const ip_network& entry : v6_entries) {
    if (entry.length < network->length) continue;
    ip_network outer = entry;
    outer.length = network->length;
    clear_host_bits(outer);
    if (outer == *network) return true;
  }
  return false;
}

// Whether an IPv4 address can lie in an entry other than itself.
bool white_list::v4_networks_in_use() const {
  return v6_holds_v4 || v4_lengths.size() > 1 || (v4_lengths.size() == 1 && v4_lengths[0] != 32);
}

bool white_list::in_network(const ip_network& address) const {
  if (address.v4 && v6_holds_v4) return true;
  for (std::uint8_t length : address.v4 ? v4_lengths : v6_lengths) {
    ip_network probe = address;
    probe.length = length;
    clear_host_bits(probe);
    if (address.v4 ? v4_networks.contains(v4_key(probe)) : v6_networks.contains(probe)) return true;
  }
  return false;
}

}  // namespace velkor::internal
