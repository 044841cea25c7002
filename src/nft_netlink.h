// The nftables backend's netlink side, beside libnftables: the kernel's
// change notifications of table inet fendrix, and a binary listing of one of
// its sets. Both speak netfilter netlink through libmnl and read nothing of
// any other table but its name in a notification.
//
// Thread safety: nft_watch runs its own thread; its handler is called there,
// one call at a time. dump_set() may be called from any thread at once.

#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nftables.h"

struct mnl_socket;

namespace velkor::internal {

// What the notifications since the last call tell of table inet fendrix.
struct nft_change {
  // The table, a set, the chain or a rule of it was deleted (by anyone: also
  // this process, which rewrites its rules when it adds a set).
  bool structure = false;
  // Notifications were dropped (the socket's buffer was full, mostly by a
  // large transaction of this process): the shape may have changed.
  bool lost = false;
  // Elements deleted from its sets by a transaction that did not add them
  // again; timeouts are 0. This process's own lifts are among them.
  std::vector<nft_element> removed;

  bool empty() const { return !structure && !lost && removed.empty(); }
};

class nft_watch {
 public:
  using handler = std::function<void(const nft_change&)>;

  // Subscribes to the nftables notifications of this network namespace and
  // starts the thread that calls `changed` after each burst of them that
  // concerns table inet fendrix: within milliseconds of a transaction, once
  // for everything that has come meanwhile. Throws std::runtime_error with
  // the cause when the socket cannot be opened or bound.
  explicit nft_watch(handler changed);

  // Stops the thread and waits for it (the handler call in progress ends
  // first). Never throws.
  ~nft_watch();

  nft_watch(const nft_watch&) = delete;
  nft_watch& operator=(const nft_watch&) = delete;

 private:
  struct transaction;
  void loop();

  handler changed_;
  mnl_socket* socket_ = nullptr;  // owned
  int wake_[2] = {-1, -1};        // a pipe: a byte on it stops the thread
  std::thread thread_;
};

// The shape of table inet fendrix, as the kernel holds it.
struct nft_shape {
  bool table = false;
  // Our sets found: 0 for "v4", 128 for "v6", P for "v6_P"; 256 more for
  // each one's "_tcp" companion.
  std::set<unsigned> sets;
  bool chain = false;        // chain "input" is there...
  bool hook_right = false;   // ...a filter chain hooked at input, priority -300
  std::set<unsigned> rules;  // the sets that a drop rule of chain input reads
};

// Reads the shape of table inet fendrix through netlink, without a set's
// elements (libnftables' listings fetch them all: seconds at 10^6). False,
// with `error` set, when it cannot be read; a missing table is no error.
// Costs four requests, milliseconds whatever the sets hold.
bool read_shape(nft_shape& shape, std::string& error);

// The elements of set `name` of table inet fendrix (a key of prefix length
// `prefix`: 32 for "v4", 128 for "v6", P for "v6_P"; with a port for a
// "_tcp" set), each with the whole
// seconds it has left, read through one netlink dump without text. False,
// with `error` set, when it cannot be read (no such set: the kernel's
// message). Costs O(elements) (about 1 us each), one socket of its own.
bool dump_set(const std::string& name, unsigned prefix, std::vector<nft_element>& out,
              std::string& error);

}  // namespace velkor::internal
