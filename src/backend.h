// The firewall backends: what turns a ban into a rule (ufw) or a set element
// (nftables), and back.
//
// Thread safety: the ban manager makes every call under its apply mutex, one
// call at a time per object.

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

  // The bans the firewall holds for us. False, with `error` set, when it
  // cannot tell.
  virtual bool present(std::vector<ban_key>& keys, std::string& error) = 0;

  // Makes the firewall hold exactly `targets` at start, where it can do so
  // cheaply (nftables); true when it did. ufw leaves its rules as they are.
  virtual bool start(const std::vector<ban_target>& targets, std::string& error) = 0;

  // How many targets one add() or remove() should get at most, so that other
  // callers are not kept waiting long (ufw: one command each).
  virtual std::size_t batch_limit() const = 0;
};

// The backend `opts` names. Throws std::runtime_error when it cannot be used
// (nftables: the kernel's message).
std::unique_ptr<firewall_backend> make_backend(const options& opts);

}  // namespace velkor::internal
