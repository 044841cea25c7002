// The patterns of the services that read one log, matched against each of
// its messages in one pass: every [[failure]] and [[ignore]] pattern of every
// service is one member of an RE2::Set, whose automaton runs in time linear
// in the message whatever the patterns (the text is the attacker's); only the
// patterns that matched are run again for their address. Before the set, one
// pass over the message looks for the literal text each pattern cannot match
// without ("password mismatch, client: "): a message that holds none of them
// matches nothing, and most messages are such.
//
// Thread safety: build (add(), compile()) on one thread; match() may then be
// called from any number of threads at once.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace re2 {
class RE2;
}

namespace fendrix_tool {

// The expression that stands for <ADDR>: an IPv4 address (each part 0-255)
// or the characters of an IPv6 one (the text is then checked as an address).
std::string address_expression();

// The longest run of plain text, four bytes or more, that every match of the
// RE2 `pattern` holds (<ADDR> and <USER> taken as any text); "" when there is
// none or the pattern is beyond this reading (an alternative at its top
// level, a case-insensitive flag, a quoted \Q...\E run).
std::string required_literal(const std::string& pattern);

// The leading syslog header of `line` removed ("MMM dd hh:mm:ss HOST
// TAG[PID]: " or an RFC 3339 time stamp, host and tag), or the whole line
// when it has none.
std::string_view message_of(std::string_view line);

class matcher {
 public:
  matcher();
  ~matcher();
  matcher(const matcher&) = delete;
  matcher& operator=(const matcher&) = delete;

  // Adds the patterns of `d` as the service numbered by the order of the
  // calls (0 first). A pattern that is not valid (no <ADDR>, or two, two
  // <USER>, not RE2's syntax) is left out and told in `problems` at its line.
  // True when every pattern was taken.
  bool add(const service_definition& d, std::vector<problem>& problems);

  // Builds the set; false with `error` set when RE2 cannot (out of memory).
  // Costs the size of all the patterns.
  bool compile(std::string& error);

  // What one message is for one service.
  enum class verdict {
    failure,        // a failed attempt of `address`
    ignored,        // an [[ignore]] pattern matched
    not_an_address  // a failure pattern matched, but what <ADDR> took is no address
  };
  struct hit {
    std::size_t service = 0;  // in the order of add()
    verdict what = verdict::failure;
    std::string_view address;  // failure: in the message; an IPv4-mapped one as written
    std::string_view user;     // the <USER> text, empty when the pattern has none
  };

  // Fills `hits` with one entry per service that the message concerns, in
  // the services' order, and returns how many; none for most lines. When
  // more than one address of the message fits a pattern, the last one is
  // taken. `explain` (a dry run) also fills `user`, and tells the
  // not_an_address matches, which count nothing. Costs one pass of the
  // literal filter over the message (of the set's automaton when a pattern
  // has no literal), then for each pattern whose literal the message holds
  // one automaton pass, or two per address of the message for a failure
  // pattern whose <ADDR> stands at its top level; a search for groups for
  // the other failure patterns, and with `explain`.
  std::size_t match(std::string_view message, std::vector<hit>& hits, bool explain = false) const;

  std::size_t services() const { return service_count_; }

 private:
  struct member {
    std::size_t service;
    bool ignore;
    std::unique_ptr<re2::RE2> re;
    int address_group = -1;  // its capturing group's number, -1 for none
    int user_group = -1;
    // The pattern split at its <ADDR> (any text before the first part), when
    // <ADDR> stands at its top level: an address of the message fits when the
    // text before it ends the first and the text after it starts the second.
    std::unique_ptr<re2::RE2> before, after;
  };
  struct set_holder;

  // The members whose literal `message` holds, in order.
  void candidates(std::string_view message, std::vector<int>& members) const;
  // The last address of `message` that fits the split pattern of `m`.
  bool fitting_address(const member& m, std::string_view message, std::string_view& address) const;

  std::unique_ptr<re2::RE2> address_;  // address_expression(), whole
  std::vector<member> members_;
  // The members' literals, and a filter of the hashes of their first four
  // bytes; empty when some member has no literal, and every message goes to
  // the set.
  struct literal {
    std::string text;
    std::vector<int> members;  // whose literal it is
  };
  std::vector<literal> literals_;
  std::vector<std::uint64_t> first_four_;
  bool filtered_ = true;
  std::unique_ptr<set_holder> set_;
  std::size_t service_count_ = 0;
};

}  // namespace fendrix_tool
