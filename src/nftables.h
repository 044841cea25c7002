// The nftables backend's kernel side: bans as elements of kernel sets in the
// library's own table "inet fendrix", reached through libnftables inside this
// process (no shell, no nft program). Only table inet fendrix is ever read or
// changed: every command this unit runs names it, and nothing else.
// (libnftables itself fetches the names of every table, chain and set before
// it runs a command, never their rules or elements; so a command costs more
// beside a firewall of many chains: about 75 us for one element alone, 250 us
// beside ufw's 60 chains, whatever their number of rules.)
//
// The table holds hash sets whose elements carry their own timeout, so the
// kernel lifts a ban on time even when no process of ours is alive: "v4" for
// IPv4 addresses, "v6" for IPv6 addresses and "v6_P" for IPv6 networks of
// prefix length P (one set per length in use, its elements the networks with
// their host bits clear, looked up as "ip6 saddr & MASK @v6_P"). Beside each
// of them a set of the same name with "_tcp" after it holds "SOURCE . PORT"
// elements, for bans of some TCP ports only ("ip saddr . tcp dport @v4_tcp").
// Its one chain, "input", hooks input at priority -300, before conntrack, ufw
// and any other filter table, and drops every packet whose source is in a
// set (or, for a "_tcp" set, whose source and TCP destination port are),
// established connections included.
//
// A set "owner" holds one element whose comment names the manager that owns
// the table (its pid and ban list), so that a second one is refused.
//
// Command text is made only from the binary addresses here, never from text
// of outside origin (the owner's ban list path is cleaned first). Errors are returned as the first
// line of libnftables' message.
//
// Thread safety: every member may be called from any thread at once; the
// calls take turns on one mutex. Construction and destruction belong to the
// owner.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "address.h"

struct nft_ctx;

namespace velkor::internal {

struct nft_shape;

// A set element: an IPv4 address (prefix 32), an IPv6 address (prefix 128)
// or an IPv6 network (prefix 1-127), the TCP port it closes (0: every port),
// and its timeout.
struct nft_element {
  ip_address address;
  std::uint8_t prefix = 32;
  // Seconds the element lasts, 1 to nft_backend::max_timeout_seconds; what
  // list() gives is the time left, which may be 0 for one about to go.
  std::uint32_t timeout_seconds = 0;
  // Not 0: the element is "ADDRESS . PORT" of the source's "_tcp" set, and
  // drops only the source's packets to that TCP port.
  std::uint16_t port = 0;

  bool operator==(const nft_element& other) const {
    return address == other.address && prefix == other.prefix &&
           timeout_seconds == other.timeout_seconds && port == other.port;
  }
};

class nft_backend {
 public:
  // The longest timeout an element may have: the most nft 1.0.6 accepted
  // here, 10^8 - 1 seconds (a little over three years).
  static constexpr std::uint32_t max_timeout_seconds = 99999999;

  // Opens a libnftables context and makes the table, its sets ("v6_P" too
  // when `ipv6_prefix` is below 128) and its chain where they are missing, in
  // one transaction; elements already there stay, and the sets of other
  // prefix lengths found in the table keep their rules. Throws
  // std::runtime_error with the kernel's message on one line when it cannot
  // (no nf_tables, no CAP_NET_ADMIN, a set of ours with another type, no
  // descriptor left for its netlink socket), or when `ipv6_prefix` is not
  // 1-128. Costs a few transactions and four netlink requests for the
  // table's shape, milliseconds whatever its sets hold.
  explicit nft_backend(unsigned ipv6_prefix);
  ~nft_backend();

  nft_backend(const nft_backend&) = delete;
  nft_backend& operator=(const nft_backend&) = delete;

  // Adds every element, or restarts its timeout when it is there already, in
  // one transaction; host bits past a network's prefix are cleared, and of
  // two equal elements the longer timeout counts. "" on success; otherwise
  // the reason on one line, and nothing changed. A table deleted meanwhile
  // (a reboot, "nft flush ruleset") is made again first. Costs one
  // transaction, O(elements): one command per set touched where the kernel
  // restarts a timeout on a plain add (newer kernels; found out at
  // construction), three before. Measured with a 6.18 kernel beside ufw:
  // about 0.25 ms for one element, 45 ms for 10^4, whatever the sets hold.
  std::string add(const std::vector<nft_element>& elements);

  // Removes the elements (timeouts are ignored) in one transaction; missing
  // ones are no error. "" on success, else the reason on one line and nothing
  // changed. Costs as add().
  std::string remove(const std::vector<nft_element>& elements);

  // The elements now in our sets, each with the whole seconds it has left;
  // an element without a timeout (not one of ours) comes with 0. On failure
  // `error` gets the reason on one line and the result is empty; else it is
  // cleared. A table deleted meanwhile is made again. Costs four netlink
  // requests for the table's shape, then one binary dump of each set,
  // O(elements), during which the other members run.
  std::vector<nft_element> list(std::string& error);

  // "" when the table, each set, the chain (hook input, priority -300) and
  // the rule of each set are all there; else one line naming what is
  // missing. Costs four netlink requests, not a listing of the elements.
  std::string check();

  // Puts back what check() finds missing, in one transaction. `repaired`
  // gets what was put back ("" when nothing was missing) and `emptied` is
  // set when a set (or the whole table) had to be made anew, whose elements
  // the caller then adds again. "" on success, else the reason on one line.
  // Costs what check() does, plus one transaction when something was missing.
  std::string repair(std::string& repaired, bool& emptied);

  // Marks the table as this process's, for the ban list `ban_list` (a
  // path, made absolute), in its set "owner": one element whose comment
  // says "pid P list PATH". Refuses, with a message naming the owner, when
  // the table is marked by another live process (or another ban list of
  // this one) for another ban list; a mark of a process gone, or of the same
  // ban list, is taken over. "" on success. Costs two commands.
  std::string claim(const std::string& ban_list);

  // Removes this process's mark, when it is still there. Never throws.
  void release();

  // Makes the sets hold exactly `elements`, with their timeouts: every set of
  // ours is flushed and refilled in one transaction. "" on success, else the
  // reason and nothing changed. Costs O(elements now in the sets + elements).
  std::string replace_all(const std::vector<nft_element>& elements);

 private:
  struct context_deleter {
    void operator()(nft_ctx* context) const;
  };

  // Runs `commands` as one transaction; "" or the first line of the error.
  // What they print goes to `output`, when given.
  std::string run(const std::string& commands, unsigned output_flags,
                  std::string* output = nullptr);
  std::string make_table();
  std::string missing(const nft_shape& shape, bool& emptied) const;
  std::string change(const std::string& commands, const std::set<unsigned>& prefixes);
  std::string set_commands(const std::set<unsigned>& prefixes) const;
  bool probe_timeout_update();

  // Lock order: only `lock`, which every member holds while it runs commands.
  std::mutex lock;
  std::unique_ptr<nft_ctx, context_deleter> context;  // guarded by lock
  // The IPv6 network prefix lengths (below 128) whose set and rule exist, as
  // far as this object knows. Guarded by lock.
  std::set<unsigned> prefixes;
  // Whether this kernel restarts an existing element's timeout on a plain
  // add, found out at construction. Guarded by lock.
  bool add_updates_timeout = false;
  // The owner mark this object wrote, "" when none. Guarded by lock.
  std::string mark;
};

// For a manager on another firewall: finds in table inet fendrix the
// elements for which `ours` is true, calls `move` with them (which makes the
// other firewall hold them), then takes them out, and deletes the table when
// nothing else is left in it; all of that unless a live manager of another
// ban list owns the table. Nothing happens when the table is missing or
// nftables cannot be reached. Returns how many were taken out; `error` gets
// the kernel's reason when the delete failed. Costs a listing of the table,
// O(elements).
std::size_t leave_table(const std::string& ban_list,
                        const std::function<bool(const nft_element&)>& ours,
                        const std::function<void(const std::vector<nft_element>&)>& move,
                        std::string& error);

// Whether the process of an owner mark is alive and is not the one whose ban
// list is `ban_list`: a manager that would lose its bans to another.
bool owned_by_another(const std::string& mark, const std::string& ban_list);

}  // namespace velkor::internal
