// The ban manager's white list: addresses and networks compared in binary
// form, and any other text compared exactly, as the white list always did.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "address.h"

namespace velkor::internal {

// A network of one family with its host bits clear: the address as two
// big-endian halves (IPv4 in the top 32 bits of `high`) and its prefix length.
struct ip_network {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::uint8_t length = 0;  // IPv4 0-32, IPv6 0-128
  bool v4 = false;

  bool operator==(const ip_network& other) const {
    return high == other.high && low == other.low && length == other.length && v4 == other.v4;
  }
};

// An insert-only hash set in one flat array (open addressing, linear
// probing, at most half full): a miss reads a cache line or two where a
// node-based set would follow pointers, and a small key keeps the array in
// cache. Key is std::uint64_t or ip_network; `free` marks an empty slot and is
// never inserted.
template <typename Key>
class flat_set {
 public:
  explicit flat_set(const Key& free) : free(free) {}

  // Adds `key`. True when it was not there yet.
  bool insert(const Key& key);
  bool contains(const Key& key) const;
  std::size_t size() const { return count; }

 private:
  std::size_t first_slot(const Key& key) const;
  void grow();

  std::vector<Key> slots;  // none, or a power of two of them
  std::size_t count = 0;
  Key free;
};

// A set of entries, each of one of three kinds:
// - an IPv4 or IPv6 address, read by parse_address(): "2001:db8::1" and
//   "2001:0db8:0:0::1" are one entry, "::ffff:192.0.2.1" is 192.0.2.1;
// - a network "A/LEN", LEN in decimal without leading zeros (IPv4 0-32,
//   IPv6 0-128); host bits past LEN are ignored. An address is the network of
//   full length, so "192.0.2.1" and "192.0.2.1/32" are one entry. An
//   IPv4-mapped A with LEN of 96 or more is the IPv4 network of LEN - 96:
//   "::ffff:10.0.0.0/104" is 10.0.0.0/8;
// - any other text ("10.0.0.01", "10.0.0.0/33", "10.0.0.0/08", "host"),
//   compared as exact text.
// Not thread-safe: the owner guards every call with its own lock (the ban
// manager with its white-list mutex); const members may run side by side.
class white_list {
 public:
  // Adds `text` as the entry it reads as. True when that entry was new.
  bool add(const std::string& text);

  // True when `ip` equals a text entry exactly, reads as an address that
  // equals an address entry or lies inside a network entry, or reads as a
  // network that is itself an entry. For an address it allocates nothing and
  // costs one hash probe per prefix length in use in its family.
  bool contains(const std::string& ip) const;

  // True when an entry holds the IPv6 network `network` ("NET/P") or lies
  // inside it, so that banning the network would ban a white-listed address.
  // Costs one probe per prefix length in use plus O(IPv6 entries).
  bool overlaps(const std::string& network) const;

  // The number of distinct entries.
  std::size_t size() const { return texts.size() + v4_networks.size() + v6_networks.size(); }

 private:
  bool in_network(const ip_network& address) const;

  bool v4_networks_in_use() const;

  std::unordered_set<std::string> texts;
  // Hashes of the text entries and of the IPv4 address entries' dotted text.
  // A query whose hash is missing is no text entry, and, when it is IPv4 text,
  // no IPv4 address entry either: an IPv4 address has only one such spelling.
  flat_set<std::uint64_t> names{~std::uint64_t{0}};
  // IPv4 networks as address << 8 | length; IPv6 ones whole.
  flat_set<std::uint64_t> v4_networks{~std::uint64_t{0}};
  flat_set<ip_network> v6_networks{ip_network{0, 0, 255, false}};
  std::vector<ip_network> v6_entries;  // the same, listed, for overlaps()
  // The prefix lengths in use, longest first, each once, per family.
  std::vector<std::uint8_t> v4_lengths;
  std::vector<std::uint8_t> v6_lengths;
  // An IPv6 network such as ::/0 holds all of ::ffff:0:0/96; since a mapped
  // address reads as IPv4, it then holds every IPv4 address.
  bool v6_holds_v4 = false;
};

}  // namespace velkor::internal
