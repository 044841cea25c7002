// The firewall backends: what turns a ban into a rule (ufw) or a set element
// (nftables), and back.
//
// Thread safety: the ban manager makes every call under its apply mutex, one
// call at a time per object, but for present() and enforcing(), which may
// run beside any other call (the firewall's own locks keep them apart).

#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "address.h"
#include "fendrix_types.h"
#include "firewall.h"

namespace velkor::internal {

// One ban as a backend sees it.
struct ban_target {
  ban_key key;
  std::string text;    // to_text(key)
  time_t timeout = 0;  // seconds left; what an nftables element is given
  // The TCP ports the ban closes, ascending; empty for every port.
  std::vector<std::uint16_t> ports{};
};

// The ports of a ban list's ports text ("22,443"; "" for every port).
std::vector<std::uint16_t> ports_of(const std::string& text);

// The ports text of `ports`, sorted and without repeats.
std::string ports_text(std::vector<std::uint16_t> ports);

// One rule or element the firewall holds for us: the ban's address or
// network, and the TCP port it closes (0: every port).
struct held_form {
  ban_key key;
  std::uint16_t port = 0;
};

// A backend's answer for one target.
struct target_answer {
  rule_answer answer = rule_answer::refused;
  std::string message;  // the tool's or the kernel's reason, one line, when not changed
};

class firewall_backend {
 public:
  virtual ~firewall_backend() = default;

  // Adds each target's rule or element (an element already there takes the
  // new timeout). Answers in the order of `targets`.
  virtual std::vector<target_answer> add(const std::vector<ban_target>& targets) = 0;

  // Removes each target's rule or element; one that is gone already answers
  // unchanged.
  virtual std::vector<target_answer> remove(const std::vector<ban_target>& targets) = 0;

  // The rules or elements the firewall holds for us, each port of a ban of
  // some ports apart. False, with `error` set, when it cannot tell.
  virtual bool present(std::vector<held_form>& forms, std::string& error) = 0;

  // Makes the firewall hold exactly `targets` at start, where it can do so
  // cheaply (nftables); true when it did. ufw leaves its rules as they are.
  virtual bool start(const std::vector<ban_target>& targets, std::string& error) = 0;

  // "" when the firewall enforces what it holds (ufw active; the nftables
  // table whole), else one line saying why not. Costs one firewall query.
  virtual std::string enforcing() = 0;

  // Puts back the parts of the firewall's own structure that are missing
  // (nftables: the table, its sets, its chain and rules; ufw has none).
  // `repaired` names them, "" when nothing was missing; `emptied` is set
  // when bans were lost with them and must be added again. "" on success,
  // else the reason.
  virtual std::string repair(std::string& repaired, bool& emptied) = 0;

  // True when the firewall's rules may have changed since the last call by
  // other hands than the library's (ufw: its saved rules changed); the
  // nftables backend answers false, as its notifications tell instead.
  // Costs two stat() calls at most.
  virtual bool may_have_changed() = 0;

  // How many targets one add() or remove() should get at most, so that other
  // callers are not kept waiting long (ufw: one command each).
  virtual std::size_t batch_limit() const = 0;
};

// The backend `opts` names, for the bans of the ban list `ban_list`. Throws
// std::runtime_error when it cannot be used (nftables: the kernel's message,
// or the table belongs to a live manager of another ban list).
std::unique_ptr<firewall_backend> make_backend(const options& opts, const std::string& ban_list);

}  // namespace velkor::internal
