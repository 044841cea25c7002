// How the reader tells evidence from noise.
//
// Every address is taken from the place where sshd prints it in that message.
// User names, key comments and disconnect reasons are the client's text and may
// hold anything, "from 10.10.1.2 port 55555 ssh2" included, so each form is
// read from its fixed end (or from its fixed start where the client's text
// follows the address: a known user's name is one word), and a message that
// still reads two ways yields nothing.
//
// Attempts are counted per connection, told by sshd's pid: one wrong password
// logs up to three lines, and summaries ("Too many authentication failures")
// repeat what was already counted. An attempt is reported with the line that
// names its method, which a ban gives as its reason.

#include "ssh_log.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "exec.h"

namespace ssh_log {

namespace {

using std::string_view;

// sshd formats a message into 1024 bytes and syslog daemons commonly cut lines
// at that size too. A cut line ends in whatever text the client sent, which
// is no place to read an address from.
constexpr std::size_t max_line = 1000;
// rsyslog keeps only 800 characters of a repeated message.
constexpr std::size_t max_repeated = 780;
// Connections remembered at once; beyond it the oldest is forgotten.
constexpr std::size_t max_connections = 4096;
// A line without an address belongs with an earlier or later line of its pid
// at most this many of sshd's lines and seconds away: a connection spends
// its attempts within sshd's LoginGraceTime (2 minutes by default), and a pid
// reused long after is another connection.
constexpr std::uint64_t max_linked_lines = 1000;
constexpr time_t max_linked_time = 600;

// True when `s` holds `part` at `at`. Most tries fail at the first
// character. The rest is compared eight bytes at a time, each a single load:
// a call to memcmp costs more than a message's fixed words take.
bool holds_at(string_view s, std::size_t at, string_view part) {
  if (part.empty()) return true;
  const char* here = s.data() + at;
  const char* want = part.data();
  if (*here != *want) return false;
  std::size_t left = part.size();
  for (; left >= 8; here += 8, want += 8, left -= 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, here, 8);
    std::memcpy(&b, want, 8);
    if (a != b) return false;
  }
  for (std::size_t i = 0; i < left; ++i) {
    if (here[i] != want[i]) return false;
  }
  return true;
}

// `a == b`, compared as holds_at compares: string_view's comparison calls
// memcmp for any length.
bool same(string_view a, string_view b) {
  return a.size() == b.size() && holds_at(a, 0, b);
}

// The first `c` in `s`, or npos. A plain loop: the words searched are short,
// where a call to memchr costs more than the search.
std::size_t find_char(string_view s, char c) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return string_view::npos;
}

bool eat_prefix(string_view& s, string_view prefix) {
  if (s.size() < prefix.size() || !holds_at(s, 0, prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

bool eat_suffix(string_view& s, string_view suffix) {
  if (s.size() < suffix.size() || !holds_at(s, s.size() - suffix.size(), suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

// The same for a literal, whose length is known where it is compared: the
// comparison compiles to a few loads, without a loop or a call, once the
// first character matched.
template <std::size_t n>
bool holds_literal_at(string_view s, std::size_t at, const char (&part)[n]) {
  constexpr std::size_t size = n - 1;
  return s[at] == part[0] && std::memcmp(s.data() + at + 1, part + 1, size - 1) == 0;
}

template <std::size_t n>
bool eat_prefix(string_view& s, const char (&prefix)[n]) {
  constexpr std::size_t size = n - 1;
  if (s.size() < size || !holds_literal_at(s, 0, prefix)) return false;
  s.remove_prefix(size);
  return true;
}

template <std::size_t n>
bool eat_suffix(string_view& s, const char (&suffix)[n]) {
  constexpr std::size_t size = n - 1;
  if (s.size() < size || !holds_literal_at(s, s.size() - size, suffix)) return false;
  s.remove_suffix(size);
  return true;
}

template <std::size_t n>
bool ends_with(string_view s, const char (&suffix)[n]) {
  return eat_suffix(s, suffix);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Removes a number of 1 to `max_digits` digits from the front of `s`.
bool eat_number(string_view& s, std::size_t max_digits, long& value) {
  long number = 0;
  std::size_t digits = 0;
  for (; digits < s.size() && is_digit(s[digits]); ++digits) {
    if (digits == max_digits) return false;
    number = number * 10 + (s[digits] - '0');
  }
  if (digits == 0) return false;
  value = number;
  s.remove_prefix(digits);
  return true;
}

// Removes a trailing " port N".
bool eat_port(string_view& s) {
  string_view rest = s;
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[rest.size() - 1 - digits]))
    ++digits;
  if (digits == 0 || digits > 5) return false;
  rest.remove_suffix(digits);
  if (!eat_suffix(rest, " port ")) return false;
  s = rest;
  return true;
}

// Removes the first word of `s`, up to a blank or the end.
string_view take_word(string_view& s) {
  const std::size_t blank = find_char(s, ' ');
  const string_view word = s.substr(0, blank);
  s.remove_prefix(word.size());
  return word;
}

// Splits `s` at its last blank.
bool split_last_word(string_view s, string_view& head, string_view& word) {
  const std::size_t blank = s.rfind(' ');
  if (blank == string_view::npos) return false;
  head = s.substr(0, blank);
  word = s.substr(blank + 1);
  return true;
}

// Removes one part of a dotted IPv4 address, as inet_pton reads it: 0 to 255
// in decimal, without a leading zero.
bool eat_octet(string_view& s) {
  std::size_t digits = 0;
  int value = 0;
  while (digits < s.size() && digits < 3 && is_digit(s[digits])) {
    value = value * 10 + (s[digits] - '0');
    ++digits;
  }
  if (digits == 0 || value > 255 || (digits > 1 && s[0] == '0')) return false;
  s.remove_prefix(digits);
  return true;
}

// True when `text` is a dotted IPv4 literal that inet_pton accepts. Read by
// hand: most lines name one, and inet_pton wants a string with its own copy.
bool is_ipv4(string_view text) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && !eat_prefix(text, ".")) return false;
    if (!eat_octet(text)) return false;
  }
  return text.empty();
}

// True when `zone` is an interface's name or number, as an IPv6 zone index
// writes it.
bool is_zone(string_view zone) {
  if (zone.empty() || zone.size() > 15) return false;
  for (const char c : zone) {
    const char lower = static_cast<char>(c | 0x20);
    if (!is_digit(c) && (lower < 'a' || lower > 'z') && c != '.' && c != '-' && c != '_')
      return false;
  }
  return true;
}

// True when `text` is one IP literal, an IPv6 one perhaps with a zone index.
// IPv4 is read by hand; only a text with
// a colon can be IPv6, and a cheap look at its characters comes before
// inet_pton.
bool is_address(string_view text) {
  if (is_ipv4(text)) return true;
  if (text.find(':') == string_view::npos) return false;
  // A link-local address names its interface after '%': the address is the
  // part before it.
  const std::size_t zone = text.find('%');
  if (zone != string_view::npos) {
    if (!is_zone(text.substr(zone + 1))) return false;
    text = text.substr(0, zone);
  }
  if (text.size() > 45) return false;
  for (const char c : text) {
    const char lower = static_cast<char>(c | 0x20);
    if (!is_digit(c) && c != '.' && c != ':' && (lower < 'a' || lower > 'f')) return false;
  }
  return velkor::is_ip_literal(std::string(text));
}

// Reads "HEAD from ADDRESS" from its right end.
bool split_from_word(string_view s, string_view& head, string_view& address) {
  return split_last_word(s, head, address) && eat_suffix(head, " from") && is_address(address);
}

// Reads "HEAD from ADDRESS[ port N][ ssh2|ssh1]" from its right end.
bool split_from(string_view s, string_view& head, string_view& address) {
  if (!eat_suffix(s, " ssh2")) eat_suffix(s, " ssh1");
  eat_port(s);
  return split_from_word(s, head, address);
}

// Reads "USER from ADDRESS port N ssh2[: DETAILS]" where USER and DETAILS
// (a key, a certificate's free-text ID, a remote user) are both the client's
// text: each " ssh2" followed by the end or ": " may end sshd's part, and the
// readings must agree on one address. `user` is the first reading's.
bool read_with_details(string_view s, string_view& user, string_view& address) {
  string_view head;
  string_view found;
  const auto agree = [&](string_view candidate) {
    if (found.empty()) {
      found = candidate;
      user = head;
    }
    return candidate == found;
  };
  if (!ends_with(s, " ssh2") && !ends_with(s, " ssh1") && split_from(s, head, address) &&
      !agree(address))
    return false;
  for (std::size_t at = s.find(" ssh"); at != string_view::npos; at = s.find(" ssh", at + 1)) {
    const string_view after = s.substr(at + 4);
    if (after.empty() || (after[0] != '2' && after[0] != '1')) continue;
    if (after.size() > 1 && !same(after.substr(1, 2), ": ")) continue;
    if (split_from(s.substr(0, at + 5), head, address) && !agree(address)) return false;
  }
  address = found;
  return !found.empty();
}

// Reads a known user's "USER from A[ port N[ sshX[: DETAILS]]]" from its
// left: an account's name is one word without a colon, and after the first
// " port N sshX" all is the client's text (a key's comment, a remote user).
bool read_known_user(string_view s, string_view& user, string_view& address) {
  user = take_word(s);
  if (user.empty() || find_char(user, ':') != string_view::npos || !eat_prefix(s, " from "))
    return false;
  address = take_word(s);
  long port = 0;
  if (!s.empty()) {
    if (!eat_prefix(s, " port ") || !eat_number(s, 5, port)) return false;
    if (!s.empty() && !eat_prefix(s, " ssh2") && !eat_prefix(s, " ssh1")) return false;
    // ": " and the client's text, of which a trailing blank may have been cut.
    if (!s.empty() && !same(s, ":") && !eat_prefix(s, ": ")) return false;
  }
  return is_address(address);
}

// A remembered connection.
struct connection {
  std::string address;           // its client (IPv4-mapped as IPv4); empty until a line names it
  std::uint64_t user = 0;        // a hash of the user its latest attempts were counted for; 0: none
  std::size_t counted = 0;       // failed attempts counted for it
  std::size_t user_counted = 0;  // of them, the latest run counted for `user`
  // Attempts counted while its address was not known yet, reported with the
  // line that names it.
  std::size_t pending = 0;
  const char* pending_form = nullptr;  // the form of the first of them
  std::uint64_t pending_line = 0;      // the reader's line number at the first of them
  time_t pending_when = 0;             // its time, 0 when unknown
  std::uint64_t seen_line = 0;         // the reader's line number at its latest line
  time_t seen_when = 0;                // its time, 0 when unknown
  unsigned open = 0;       // kinds of the lines seen of an attempt awaiting its "Failed" line
  bool pam_child = false;  // seen in PAM lines only: maybe PAM's process of another connection
  bool tried = false;      // an authentication request of it was logged
  // An attempt that a PAM line began, counted and reported with the line
  // after it: the "Failed" line that names the method, as a ban's reason.
  std::size_t deferred = 0;
  const char* deferred_form = nullptr;
  std::uint64_t serial = 0;
};

// What tells a connection: sshd's pid, or its address when no pid is known.
// A pid needs no text, so most lines look their connection up without making
// a string.
struct connection_key {
  long pid = 0;         // above 0 when known
  std::string address;  // when the pid is not known

  bool empty() const { return pid <= 0 && address.empty(); }
  bool operator==(const connection_key& other) const {
    return pid == other.pid && address == other.address;
  }
};

struct key_hash {
  std::size_t operator()(const connection_key& key) const {
    return key.pid > 0 ? std::hash<long>()(key.pid) : std::hash<std::string>()(key.address);
  }
};

// Connections by key, at most `max_connections` of them, the oldest dropped
// first.
class connection_table {
 public:
  connection* find(const connection_key& key) {
    const auto found = connections_.find(key);
    return found == connections_.end() ? nullptr : &found->second;
  }

  // The connection last added for `address`, if still known.
  connection* newest_from(const std::string& address) {
    const auto found = newest_.find(address);
    return found == newest_.end() ? nullptr : find(found->second);
  }

  // A new connection under `key`, replacing any other; `address` may be
  // empty until a later line names it.
  connection& add(const connection_key& key, const std::string& address) {
    erase(key);
    connection& added = connections_[key];
    added.address = address;
    added.serial = ++serial_;
    if (address.empty()) {
      ++unnamed_;
    } else {
      newest_[address] = key;
    }
    order_.emplace_back(key, added.serial);
    if (connections_.size() > max_connections) drop_oldest();
    if (order_.size() > 2 * max_connections) drop_stale();
    return added;
  }

  // Gives the connection under `key`, which has none yet, its address.
  void name(const connection_key& key, connection& c, const std::string& address) {
    c.address = address;
    newest_[address] = key;
    --unnamed_;
  }

  // Whether a connection waits for a line that names its address.
  bool any_unnamed() const { return unnamed_ != 0; }

  // Whether the connection under pid `pid` counted attempts that a login may forgive.
  bool may_forgive(long pid) {
    const connection* c = find(connection_key{pid, {}});
    return c != nullptr && c->user_counted != 0;
  }

  void erase(const connection_key& key) {
    const auto found = connections_.find(key);
    if (found == connections_.end()) return;
    if (found->second.address.empty()) --unnamed_;
    const auto newest = newest_.find(found->second.address);
    if (newest != newest_.end() && newest->second == key) newest_.erase(newest);
    connections_.erase(found);
  }

 private:
  using entry = std::pair<connection_key, std::uint64_t>;

  bool live(const entry& e) {
    const connection* c = find(e.first);
    return c != nullptr && c->serial == e.second;
  }

  void drop_oldest() {
    while (!order_.empty()) {
      const entry oldest = std::move(order_.front());
      order_.pop_front();
      if (live(oldest)) {
        erase(oldest.first);
        return;
      }
    }
  }

  // Forgets the order of connections already gone.
  void drop_stale() {
    std::deque<entry> kept;
    for (entry& e : order_) {
      if (live(e)) kept.push_back(std::move(e));
    }
    order_.swap(kept);
  }

  std::unordered_map<connection_key, connection, key_hash> connections_;
  std::unordered_map<std::string, connection_key> newest_;  // address -> key
  std::deque<entry> order_;                                 // keys, oldest first
  std::uint64_t serial_ = 0;
  std::size_t unnamed_ = 0;  // connections without an address
};

// Whether a connection id names a user, and how.
enum class preamble { none, before_login, after_login, unknown };

// Reads sshd's connection id "[authenticating user U |invalid user U |user U ]ADDRESS[ port N]"
// from its right end; `name` is U.
bool read_connection_id(string_view s, string_view& address, preamble& user, string_view& name) {
  eat_port(s);
  string_view head;
  if (!split_last_word(s, head, address)) {
    address = s;
    user = preamble::none;
  } else if (eat_prefix(head, "authenticating user ") || eat_prefix(head, "invalid user ")) {
    user = preamble::before_login;
  } else if (eat_prefix(head, "user ")) {
    user = preamble::after_login;
  } else {
    user = preamble::unknown;
  }
  name = head;
  return is_address(address);
}

// The part a message plays in counting attempts.
enum class role : std::uint8_t {
  none,     // not evidence
  opener,   // begins an attempt: "Invalid user", "User ... not allowed"
  joiner,   // one more line of the attempt under way, else an attempt of its own
  closer,   // the "Failed ..." line that ends an attempt
  probe,    // "Failed none" of an invalid user: an attempt only when nothing else was seen
  retry,    // "Failed none" of a known user: free as a connection's first request, as sshd has it
  summary,  // sums up the connection: one attempt only when none was counted for it
  success,  // an accepted login: forgives the attempts its connection counted for its user
};

// The lines of one attempt; a joiner joins an attempt at most once per kind.
enum line_kind : std::uint8_t {
  opened = 1,
  pam_module = 2,
  pam_error = 4,
  root_refused = 8,
  tried_none = 16,
};

// What one message tells. An address without a form only tells which
// connection the line belongs to. Every message makes one, most of them
// empty, and readers pass it back by value.
struct sighting {
  const char* form = nullptr;  // the form's name, when the message is evidence
  string_view address;         // as the message writes it; empty when it names none
  string_view user;            // the user name the message gives, if any
  std::uint32_t repeats = 1;   // rsyslog's "message repeated N times"
  role part = role::none;
  std::uint8_t kind = 0;  // which line of an attempt (joiners, openers)
  bool ends = false;      // the connection is over with this message
  bool begins = false;    // a new connection begins with this message
  // The connection's pid when the message names it: sshd's listener writes
  // some lines of its children.
  long pid = 0;
  // The message is a connection of its own, which no other line tells more of.
  bool alone = false;

  // Whether it may come from a PAM child process of the connection.
  bool pam() const { return (kind & (pam_module | pam_error)) != 0; }
};

// How a message is read.
struct context {
  mode reading;
  // Whether a line that only tells its connection's address is worth reading:
  // no pid tells the connection, or a connection waits for its address.
  bool wants_address;
  // The connection, for a login's line: read only when it may forgive attempts.
  connection_table* connections;
  long pid;
  bool preauth = false;       // the message ended in " [preauth]"
  std::uint32_t repeats = 1;  // rsyslog's "message repeated N times"
  bool pam_tag = false;       // the line's tag was an old PAM's "sshd(pam_unix)"
};

// Where sshd puts the address (and the user) in the rest of a message
// after its fixed words: a reader of that name below reads it.
enum class place : std::uint8_t {
  from_end,             // "USER from A[ port N][ sshX]"
  plain_id,             // "A[ port N]"
  connection_end,       // "[authenticating user U |invalid user U |user U ]A[ port N]"
  authentication,       // "METHOD for [invalid user ]U from A port N ssh2[: DETAILS]"
  not_allowed,          // "U[ from HOST] not allowed because REASON"
  pam_failure,          // "ERROR for [illegal user ]U from HOST[ via B]"
  pam_module_line,      // "MODULE(sshd:auth): authentication failure; ... rhost=HOST[  user=U]"
  received_disconnect,  // "A port N:CODE: REASON"
  no_matching_kex,      // "A port N: no matching ..."
  banner_exchange,      // "A port N: ERROR"
  bad_protocol,         // "BANNER' from A port N"
  tcp_wrappers,         // "NAME (A)"
  disconnecting,        // "[ ID]: Too many authentication failures[ for U]"
  connection_from,      // "A port N on B port M", or "ID: REASON" of a protocol error
  no_address,           // nothing: the connection's address counts
  timeout,              // "A[ port N]" or "connection from A to B, pid = N"
  penalty_drop,         // "N from [A]:P on [B]:Q penalty: REASON"
  old_pam_message,      // "MODULE) authentication failure; ... rhost=HOST[  user=U]"
};

enum form_flags : std::uint8_t {
  probe_form = 1,  // evidence in aggressive mode only; the line's other effects stay
  ends_form = 2,   // the connection is over with the message, read or not
  // An id without a user is a logout unless the message ends in " [preauth]":
  // an old sshd writes "Disconnected from A port P" after a logout too.
  bare_may_be_logout = 4,
  // The user named can never log in (invalid or refused): the line names no
  // user whose login could forgive it.
  no_login = 8,
};

// One message form of the table below: the message's fixed first words,
// where sshd puts the address (and user) in the rest, and what a line of the
// form counts as.
struct message_form {
  string_view words;
  place where;
  const char* form;
  role part;
  std::uint8_t kind;
  std::uint8_t flags;
};

// What a reader found, made in one piece where its caller gets it: a
// sighting changed after it was made is copied, which costs the store
// forwarding of its fields.
sighting sighting_of(const char* form, role part, std::uint8_t kind, const message_form& f,
                     const context& c, string_view address, string_view user) {
  const bool counts = (f.flags & probe_form) == 0 || c.reading == mode::aggressive;
  // A probe that does not count tells only its connection's address.
  const string_view told = counts || c.wants_address ? address : string_view();
  const string_view named = (f.flags & no_login) == 0 ? user : string_view();
  const char* counted = counts ? form : nullptr;
  const bool ends = (f.flags & ends_form) != 0;
  return sighting{counted, told, named, c.repeats, part, kind, ends, false};
}

// The evidence a form's reader found: the form's own name, part and kind.
sighting evidence_of(const message_form& f, const context& c, string_view address,
                     string_view user = {}) {
  return sighting_of(f.form, f.part, f.kind, f, c, address, user);
}

// A line that only tells its connection's address.
sighting address_only(const message_form& f, string_view address) {
  return sighting{nullptr, address, {}, 1, role::none, 0, (f.flags & ends_form) != 0, false};
}

// A line of the form that tells nothing; it may still end the connection.
sighting nothing(const message_form& f) {
  return sighting{nullptr, {}, {}, 1, role::none, 0, (f.flags & ends_form) != 0, false};
}

// "USER from A[ port N][ sshX]", read from its right end; for "maximum
// authentication attempts exceeded" USER has sshd's "invalid user " first.
sighting from_end(string_view s, const message_form& f, const context& c) {
  string_view user;
  string_view address;
  if (!split_from(s, user, address)) return nothing(f);
  if (eat_prefix(user, "invalid user ") || eat_prefix(user, "illegal user ")) user = {};
  return evidence_of(f, c, address, user);
}

// "A[ port N]" and nothing else.
sighting plain_id(string_view s, const message_form& f, const context& c) {
  string_view address;
  string_view user;
  preamble named = preamble::unknown;
  if (!read_connection_id(s, address, named, user) || named != preamble::none) return nothing(f);
  return evidence_of(f, c, address);
}

// "Connection closed by ID", "Connection reset by ID", "Disconnected from
// ID": before login a probe, after it a normal logout; either way it tells
// the connection's address.
sighting connection_end(string_view s, const message_form& f, const context& c) {
  if (c.reading != mode::aggressive && !c.wants_address) return nothing(f);
  string_view address;
  string_view user;
  preamble named = preamble::unknown;
  if (!read_connection_id(s, address, named, user)) return nothing(f);
  const bool bare_is_probe = (f.flags & bare_may_be_logout) == 0 || c.preauth;
  const bool probe = named == preamble::before_login || (named == preamble::none && bare_is_probe);
  if (!probe) return address_only(f, address);
  return evidence_of(f, c, address, user);
}

struct method_form {
  string_view method;
  const char* failed;    // the form of its failure
  const char* accepted;  // the form of its success
  role known_user;       // what a known user's failure counts as; none: no guess (a key or
                         // host tried is how a client looks for the right one)
  bool details;          // sshd appends ": DETAILS" after "ssh2"
};

constexpr method_form methods[] = {
    {"password", "failed-password", "accepted-password", role::closer, false},
    {"keyboard-interactive", "failed-keyboard-interactive", "accepted-keyboard-interactive",
     role::closer, false},
    {"publickey", "failed-publickey", "accepted-publickey", role::none, true},
    {"hostbased", "failed-hostbased", "accepted-hostbased", role::none, true},
    {"none", "failed-none", "accepted-none", role::retry, false},
    {"gssapi-with-mic", "failed-gssapi", "accepted-gssapi", role::none, false},
    // sshd's monitor names a method it does not handle "unknown".
    {"unknown", "failed-unknown", "accepted-unknown", role::closer, false},
};

// "METHOD[/SUBMETHOD] for [invalid user ]USER from A port P ssh2[: DETAILS]",
// after "Failed " or "Accepted ".
sighting authentication(string_view s, const message_form& f, const context& c) {
  // Most logins follow no failure: their line is read only when it may forgive.
  if (f.part == role::success && c.pid > 0 && !c.connections->may_forgive(c.pid)) return nothing(f);
  string_view method = take_word(s);
  const std::size_t slash = find_char(method, '/');  // "keyboard-interactive/pam"
  if (slash != string_view::npos) method = method.substr(0, slash);
  if (!eat_prefix(s, " for ")) return nothing(f);
  const bool invalid = eat_prefix(s, "invalid user ") || eat_prefix(s, "illegal user ");
  for (const method_form& m : methods) {
    if (!same(m.method, method)) continue;
    role part = f.part;
    if (part == role::success) {
      if (invalid) return nothing(f);
    } else if (!invalid) {
      part = m.known_user;
    } else if (same(method, "none")) {
      part = role::probe;
    }
    if (part == role::none) return nothing(f);
    string_view user;
    string_view address;
    // An invalid user's name is the client's text and may hold anything: it
    // is read from the end that sshd wrote last.
    const bool read = !invalid    ? read_known_user(s, user, address)
                      : m.details ? read_with_details(s, user, address)
                                  : split_from(s, user, address);
    if (!read) return nothing(f);
    return sighting_of(part == role::success ? m.accepted : m.failed, part,
                       part == role::probe ? tried_none : 0, f, c, address,
                       invalid ? string_view() : user);
  }
  return nothing(f);
}

constexpr string_view refusals[] = {
    " not allowed because not listed in AllowUsers",
    " not allowed because listed in DenyUsers",
    " not allowed because not in any group",
    " not allowed because none of user's groups are listed in AllowGroups",
    " not allowed because a group is listed in DenyGroups",
};

// "User U from HOST not allowed because REASON", or "User U not allowed
// because REASON" (account locked, no shell), after "User ". HOST is a host
// name when sshd looks names up: then, as without it, the connection's
// address counts. U is the name of an account here, a word.
sighting not_allowed(string_view s, const message_form& f, const context& c) {
  for (const string_view refusal : refusals) {
    string_view rest = s;
    string_view head;
    string_view host;
    if (!eat_suffix(rest, refusal) || !split_last_word(rest, head, host) ||
        !eat_suffix(head, " from"))
      continue;
    return evidence_of(f, c, is_address(host) ? host : string_view(), head);
  }
  const string_view user = take_word(s);
  if (eat_prefix(s, " not allowed because ")) return evidence_of(f, c, {}, user);
  return nothing(f);
}

// PAM's own words for a failed authentication (pam_strerror) as sshd prints
// them, Linux-PAM's and OpenPAM's; the first letter in either case.
constexpr string_view pam_errors[] = {
    "Authentication failure for ",
    "Authentication error for ",
    "User not known to the underlying authentication module for ",
    "Unknown user for ",
    "Authentication service cannot retrieve authentication info for ",
    "Have exhausted maximum number of retries for service. for ",
    "Maximum number of tries exceeded for ",
};

// Removes `words` from the front of `s`, its first letter in either case.
bool eat_words_any_case(string_view& s, string_view words) {
  if (s.size() < words.size() || (s[0] | 0x20) != (words[0] | 0x20) ||
      !holds_at(s, 1, words.substr(1)))
    return false;
  s.remove_prefix(words.size());
  return true;
}

// "PAM: ERROR for [illegal user ]U from HOST[ via B]", after "PAM: ". HOST is
// a host name when sshd looks names up: then the connection's address counts.
sighting pam_failure(string_view s, const message_form& f, const context& c) {
  for (const string_view error : pam_errors) {
    if (!eat_words_any_case(s, error)) continue;
    const bool invalid = eat_prefix(s, "illegal user ");
    string_view user;
    string_view host;
    string_view before_via;
    if (!split_last_word(s, user, host)) return nothing(f);
    // "from A via B": A is the client.
    if (eat_suffix(user, " via") && split_last_word(user, user, before_via)) host = before_via;
    if (!eat_suffix(user, " from")) return nothing(f);
    return evidence_of(f, c, is_address(host) ? host : string_view(),
                       invalid ? string_view() : user);
  }
  return nothing(f);
}

// Removes one "KEY=VALUE " field of a PAM module's line.
template <std::size_t n>
bool eat_field(string_view& s, const char (&key)[n]) {
  if (!eat_prefix(s, key)) return false;
  take_word(s);
  return eat_prefix(s, " ");
}

sighting pam_fields(string_view s, const message_form& f, const context& c);

// "pam_MODULE(sshd:auth): authentication failure; logname= uid=0 euid=0
// tty=ssh ruser= rhost=HOST[  user=U]", after "pam_". The fields come in this
// order and only the user name, last, is the client's. HOST is empty or a
// host name when sshd has no address for it: then the connection's counts.
sighting pam_module_line(string_view s, const message_form& f, const context& c) {
  // The module's name, a word up to "(": most often pam_unix.
  if (!eat_prefix(s, "unix(")) {
    std::size_t open = 0;
    while (open < s.size() && s[open] != '(' && s[open] != ' ')
      ++open;
    if (open == s.size() || s[open] != '(') return nothing(f);
    s.remove_prefix(open + 1);
  }
  if (!eat_prefix(s, "sshd:") && !eat_prefix(s, "sshd-session:")) return nothing(f);
  if (eat_prefix(s, "session): ")) {
    sighting closed{};
    closed.ends = eat_prefix(s, "session closed ");
    return closed;
  }
  if (!eat_prefix(s, "auth): authentication failure; ")) return nothing(f);
  return pam_fields(s, f, c);
}

// An old Linux-PAM's "(pam_MODULE) authentication failure; logname= ...",
// after "(pam_", where its own tag "sshd(pam_MODULE)" lost its place.
sighting old_pam_message(string_view s, const message_form& f, const context& c) {
  const std::size_t close = find_char(s, ')');
  if (close == string_view::npos || find_char(s.substr(0, close), ' ') != string_view::npos)
    return nothing(f);
  s.remove_prefix(close + 1);
  if (!eat_prefix(s, " authentication failure; ")) return nothing(f);
  return pam_fields(s, f, c);
}

// "logname= uid=0 euid=0 tty=ssh ruser= rhost=HOST[  user=U]" of a PAM
// module's "authentication failure; " line.
sighting pam_fields(string_view s, const message_form& f, const context& c) {
  if (!eat_field(s, "logname=") || !eat_field(s, "uid=") || !eat_field(s, "euid=") ||
      !eat_field(s, "tty=") || !eat_field(s, "ruser=") || !eat_prefix(s, "rhost="))
    return nothing(f);
  const string_view host = take_word(s);
  // pam_unix ends the host with a blank, and then "user=U" after one more;
  // other modules write one blank.
  eat_prefix(s, " ");
  eat_prefix(s, " ");
  string_view user;
  if (!s.empty()) {
    if (!eat_prefix(s, "user=")) return nothing(f);
    user = s;
  }
  return evidence_of(f, c, is_address(host) ? host : string_view(), user);
}

// "Received disconnect from A port P:CODE: REASON [preauth]" (older: "A: CODE:
// REASON"), after "Received disconnect from ". REASON is the client's text.
// A client that gives up on authentication says so with code 14, or 3 and
// "Auth fail", before login whether or not the line says " [preauth]" (older
// releases never do); any other code is a probe before login, a logout after it.
sighting received_disconnect(string_view s, const message_form& f, const context& c) {
  string_view address = take_word(s);
  long number = 0;
  if (eat_suffix(address, ":")) {
    if (!eat_prefix(s, " ")) return nothing(f);
  } else if (!eat_prefix(s, " port ") || !eat_number(s, 5, number) || !eat_prefix(s, ":")) {
    return nothing(f);
  }
  long code = 0;
  if (!eat_number(s, 3, code) || !eat_prefix(s, ":")) return nothing(f);
  const char* form = f.form;
  if (code == 14) {
    form = "no-auth-methods";
  } else if (code == 3 && ends_with(s, "Auth fail")) {
    form = "disconnect-auth-fail";
  } else if (!c.preauth) {
    return nothing(f);  // a logout
  } else if (c.reading != mode::aggressive) {
    if (!c.wants_address || !is_address(address)) return nothing(f);
    return address_only(f, address);
  }
  if (!is_address(address)) return nothing(f);
  return sighting_of(form, f.part, f.kind, f, c, address, {});
}

// "Unable to negotiate with A port P: no matching ...", after "Unable to negotiate with ".
sighting no_matching_kex(string_view s, const message_form& f, const context& c) {
  string_view address = take_word(s);
  long port = 0;
  if (!eat_suffix(address, ":") &&
      !(eat_prefix(s, " port ") && eat_number(s, 5, port) && eat_prefix(s, ":")))
    return nothing(f);
  if (!eat_prefix(s, " no matching ")) return nothing(f);
  // A connection already gone is "UNKNOWN": its own earlier line tells it.
  return evidence_of(f, c, is_address(address) ? address : string_view());
}

// A message that names no address: its connection's counts.
sighting no_address(string_view, const message_form& f, const context& c) {
  return evidence_of(f, c, {});
}

// "A[ port N]" of the connection itself, or the listener's "connection from
// A[ port N] to B, pid = N" of the connection it ended, after "Timeout before
// authentication for ".
sighting timeout(string_view s, const message_form& f, const context& c) {
  if (!eat_prefix(s, "connection from ")) return plain_id(s, f, c);
  const string_view address = take_word(s);
  long number = 0;
  if (eat_prefix(s, " port ") && !eat_number(s, 5, number)) return nothing(f);
  if (!eat_prefix(s, " to ")) return nothing(f);
  const std::size_t comma = s.rfind(", pid = ");  // after B, sshd's own address
  if (comma == string_view::npos) return nothing(f);
  s.remove_prefix(comma + 8);
  long pid = 0;
  if (!eat_number(s, 10, pid) || !s.empty() || pid <= 0 || !is_address(address)) return nothing(f);
  sighting ended = evidence_of(f, c, address);
  ended.pid = pid;
  return ended;
}

// "N from [A]:P on [B]:Q penalty: exceeded LoginGraceTime", after "drop
// connection #": the listener refuses a new connection of an address that
// let its earlier ones time out.
sighting penalty_drop(string_view s, const message_form& f, const context& c) {
  long number = 0;
  if (!eat_number(s, 10, number) || !eat_prefix(s, " from [")) return nothing(f);
  const std::size_t close = find_char(s, ']');
  if (close == string_view::npos) return nothing(f);
  const string_view address = s.substr(0, close);
  s.remove_prefix(close + 1);
  if (!eat_prefix(s, ":") || !eat_number(s, 5, number) || !eat_prefix(s, " on ["))
    return nothing(f);
  const std::size_t local_end = find_char(s, ']');
  if (local_end == string_view::npos) return nothing(f);
  s.remove_prefix(local_end + 1);
  if (!eat_prefix(s, ":") || !eat_number(s, 5, number) ||
      !same(s, " penalty: exceeded LoginGraceTime") || !is_address(address))
    return nothing(f);
  sighting dropped = evidence_of(f, c, address);
  dropped.alone = true;
  return dropped;
}

// "banner exchange: Connection from A port P: ERROR", after "banner exchange: Connection from ".
sighting banner_exchange(string_view s, const message_form& f, const context& c) {
  const string_view address = take_word(s);
  long port = 0;
  if (!eat_prefix(s, " port ") || !eat_number(s, 5, port) || !eat_prefix(s, ": ") ||
      !is_address(address))
    return nothing(f);
  return evidence_of(f, c, address);
}

// "Bad protocol version identification 'BANNER' from A port P", after its
// first words. BANNER is the client's.
sighting bad_protocol(string_view s, const message_form& f, const context& c) {
  string_view head;
  string_view address;
  if (!split_from(s, head, address) || !ends_with(head, "'")) return nothing(f);
  return evidence_of(f, c, address);
}

// "refused connect from NAME (A)" of TCP wrappers, after "refused connect from ".
// NAME comes from the client's reverse DNS: one word without brackets or nothing.
sighting tcp_wrappers(string_view s, const message_form& f, const context& c) {
  if (!eat_suffix(s, ")")) return nothing(f);
  const std::size_t open = s.rfind(" (");
  if (open == string_view::npos) return nothing(f);
  const string_view name = s.substr(0, open);
  const string_view address = s.substr(open + 2);
  if (name.empty() || name.find_first_of(" ()") != string_view::npos || !is_address(address))
    return nothing(f);
  return evidence_of(f, c, address);
}

constexpr string_view change_of_user = ": Change of username or service not allowed: (";

// sshd keeps at most this much of a disconnection's reason.
constexpr std::size_t max_reason = 100;

// "ID: Change of username or service not allowed: (U,S) -> (V,S2)": a
// second user name on one connection. ID's user and U are the same name, the
// client's text; each place the reason may begin is tried, and the readings
// must agree on one address. A reason is cut at 100 characters: one that
// begins earlier, inside a user name, runs longer, and one cut before U ends
// is not read.
sighting changed_user(string_view s, const message_form& f, const context& c) {
  string_view found;
  for (std::size_t at = s.find(change_of_user); at != string_view::npos;
       at = s.find(change_of_user, at + 1)) {
    if (s.size() - at - 2 > max_reason) continue;
    string_view address;
    string_view user;
    preamble named = preamble::unknown;
    if (!read_connection_id(s.substr(0, at), address, named, user) ||
        (named != preamble::none && named != preamble::before_login))
      continue;
    const string_view reason = s.substr(at + change_of_user.size());
    if (named == preamble::before_login &&
        !(reason.size() > user.size() && holds_at(reason, 0, user) && reason[user.size()] == ','))
      continue;
    if (!found.empty() && !same(found, address)) return nothing(f);
    found = address;
  }
  if (found.empty()) return nothing(f);
  return sighting_of("change-of-user", role::opener, opened, f, c, found, {});
}

// "Disconnecting ID: Too many authentication failures", or an old sshd's
// "Disconnecting: Too many authentication failures[ for U]" that names no
// address, after "Disconnecting"; the same for a change of user name. Any
// other reason is partly the client's text, no place to read an address from.
sighting disconnecting(string_view s, const message_form& f, const context& c) {
  if (eat_prefix(s, ":")) {
    // No address: the connection's, from a line before or after, which
    // this one does not end.
    sighting waits = nothing(f);
    if (same(s, " Too many authentication failures")) {
      waits = evidence_of(f, c, {});
    } else if (eat_prefix(s, " Too many authentication failures for ")) {
      waits = evidence_of(f, c, {}, s);
    } else if (eat_prefix(s, change_of_user.substr(1))) {
      waits = sighting_of("change-of-user", role::opener, opened, f, c, {}, {});
    }
    waits.ends = false;
    return waits;
  }
  if (!eat_prefix(s, " ")) return nothing(f);
  string_view address;
  string_view user;
  preamble named = preamble::unknown;
  if (!eat_suffix(s, ": Too many authentication failures")) return changed_user(s, f, c);
  if (!read_connection_id(s, address, named, user) ||
      (named != preamble::none && named != preamble::before_login))
    return nothing(f);
  return evidence_of(f, c, address, user);
}

// "Connection from A port P on B port Q[ rdomain R]": a connection begins.
// sshd ended a connection on an error of its protocol: "Connection from ID:
// REASON", the reason one of sshd's own (none holds ": ").
constexpr message_form protocol_error{"",
                                      place::connection_from,
                                      "dispatch-fatal",
                                      role::summary,
                                      0,
                                      probe_form | ends_form | bare_may_be_logout};

sighting connection_from(string_view s, const message_form& f, const context& c) {
  string_view rest = s;
  const string_view address = take_word(rest);
  long port = 0;
  if (eat_prefix(rest, " port ") && eat_number(rest, 5, port) && eat_prefix(rest, " on ")) {
    if (!is_address(address)) return nothing(f);
    return sighting{nullptr, address, {}, 1, role::none, 0, false, true};
  }
  const std::size_t colon = s.rfind(": ");
  if (colon == string_view::npos) return nothing(f);
  return connection_end(s.substr(0, colon), protocol_error, c);
}

// sshd's messages that tell something, each a row: a new form of an existing
// shape joins as a row. Looked up by the first letter; the rows of a letter
// are tried in order, and the first whose words begin the message reads it.
constexpr message_form forms[] = {
    {"Failed ", place::authentication, nullptr, role::closer, 0, 0},
    {"Accepted ", place::authentication, nullptr, role::success, 0, 0},
    {"Invalid user ", place::from_end, "invalid-user", role::opener, opened, no_login},
    {"Illegal user ", place::from_end, "invalid-user", role::opener, opened, no_login},
    {"User ", place::not_allowed, "not-allowed", role::opener, opened, no_login},
    {"Unable to negotiate with ", place::no_matching_kex, "no-matching-kex", role::summary, 0,
     probe_form | ends_form},
    {"Unable to negotiate a key exchange method", place::no_address, "no-matching-kex",
     role::summary, 0, probe_form},
    {"PAM: ", place::pam_failure, "pam-failure", role::joiner, pam_error, 0},
    {"pam_", place::pam_module_line, "pam-unix", role::joiner, pam_module, 0},
    {"(pam_", place::old_pam_message, "pam-unix", role::joiner, pam_module, 0},
    {"maximum authentication attempts exceeded for ", place::from_end, "max-attempts",
     role::summary, 0, 0},
    {"Disconnecting", place::disconnecting, "too-many-failures", role::summary, 0, ends_form},
    {"Disconnected from ", place::connection_end, "preauth-disconnect", role::summary, 0,
     probe_form | ends_form | bare_may_be_logout},
    {"Did not receive identification string from ", place::plain_id, "no-identification",
     role::summary, 0, probe_form | ends_form},
    {"Received disconnect from ", place::received_disconnect, "preauth-disconnect", role::summary,
     0, 0},
    {"ROOT LOGIN REFUSED FROM ", place::plain_id, "root-refused", role::joiner, root_refused, 0},
    {"refused connect from ", place::tcp_wrappers, "tcp-wrappers", role::summary, 0, ends_form},
    {"Connection closed by ", place::connection_end, "preauth-closed", role::summary, 0,
     probe_form | ends_form},
    {"Connection reset by ", place::connection_end, "preauth-closed", role::summary, 0,
     probe_form | ends_form},
    {"Connection from ", place::connection_from, nullptr, role::none, 0, 0},
    {"Timeout before authentication for ", place::timeout, "timeout", role::summary, 0,
     probe_form | ends_form},
    {"drop connection #", place::penalty_drop, "penalty", role::summary, 0, probe_form},
    // Probes that name no address: the connection's, from its earlier
    // "Connection from" line (LogLevel VERBOSE), counts.
    {"kex_exchange_identification: ", place::no_address, "kex-identification", role::summary, 0,
     probe_form},
    {"no matching ", place::no_address, "no-matching-kex", role::summary, 0, probe_form},
    {"banner exchange: Connection from ", place::banner_exchange, "bad-banner", role::summary, 0,
     probe_form | ends_form},
    {"Bad protocol version identification '", place::bad_protocol, "bad-banner", role::summary, 0,
     probe_form | ends_form},
};

// Reads the rest of a message of form `f`. Each reader has this one caller,
// where it is compiled in.
sighting read_at(const message_form& f, string_view rest, const context& c) {
  switch (f.where) {
    case place::from_end:
      return from_end(rest, f, c);
    case place::plain_id:
      return plain_id(rest, f, c);
    case place::connection_end:
      return connection_end(rest, f, c);
    case place::authentication:
      return authentication(rest, f, c);
    case place::not_allowed:
      return not_allowed(rest, f, c);
    case place::pam_failure:
      return pam_failure(rest, f, c);
    case place::pam_module_line:
      return pam_module_line(rest, f, c);
    case place::received_disconnect:
      return received_disconnect(rest, f, c);
    case place::no_matching_kex:
      return no_matching_kex(rest, f, c);
    case place::banner_exchange:
      return banner_exchange(rest, f, c);
    case place::bad_protocol:
      return bad_protocol(rest, f, c);
    case place::tcp_wrappers:
      return tcp_wrappers(rest, f, c);
    case place::disconnecting:
      return disconnecting(rest, f, c);
    case place::connection_from:
      return connection_from(rest, f, c);
    case place::no_address:
      return no_address(rest, f, c);
    case place::timeout:
      return timeout(rest, f, c);
    case place::penalty_drop:
      return penalty_drop(rest, f, c);
    case place::old_pam_message:
      return old_pam_message(rest, f, c);
  }
  return {};
}

// The rows of `forms` by their first letter: [first, last) indexes.
struct letter_rows {
  std::uint8_t first[128] = {};
  std::uint8_t last[128] = {};
};

constexpr letter_rows index_forms() {
  letter_rows rows;
  for (std::size_t i = std::size(forms); i-- > 0;) {
    const auto letter = static_cast<unsigned char>(forms[i].words[0]);
    rows.first[letter] = static_cast<std::uint8_t>(i);
    if (rows.last[letter] == 0) rows.last[letter] = static_cast<std::uint8_t>(i + 1);
  }
  return rows;
}

constexpr letter_rows rows_of = index_forms();

sighting classify(string_view m, context& c, bool nested);

// The PAM module line of an old Linux-PAM, which wrote under a tag of its own.
constexpr message_form old_pam_form{
    "", place::pam_module_line, "pam-unix", role::joiner, pam_module, 0};

// Removes from the front of message `m` what some systems write before
// sshd's words: Solaris's message id "[ID 800047 auth.info] ", a kernel's
// time "kernel: [ 970.699397] " inside a journal message, a tag "[sshd] " or
// "[sshd]: " without host or pid.
void eat_message_prefix(string_view& m) {
  if (m.empty() || (m[0] != '[' && m[0] != 'k')) return;
  string_view s = m;
  long number = 0;
  if (eat_prefix(s, "[sshd]")) {
    eat_prefix(s, ":");
    if (!s.empty() && !eat_prefix(s, " ")) return;
  } else if (eat_prefix(s, "[ID ")) {
    if (!eat_number(s, 10, number) || !eat_prefix(s, " ")) return;
    const string_view priority = take_word(s);
    if (!ends_with(priority, "]") || !eat_prefix(s, " ")) return;
  } else if (eat_prefix(s, "kernel: [")) {
    s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
    if (!eat_number(s, 10, number) || !eat_prefix(s, ".") || !eat_number(s, 9, number) ||
        !eat_prefix(s, "] "))
      return;
  } else {
    return;
  }
  m = s;
}

// "message repeated N times: [ MESSAGE]" of rsyslog, after "message repeated ".
sighting repeated(string_view s, context& c) {
  long times = 0;
  if (!eat_number(s, 6, times) || times < 1 || !eat_prefix(s, " times: [") || !eat_suffix(s, "]") ||
      s.size() > max_repeated)
    return {};
  eat_prefix(s, " ");
  c.repeats = static_cast<std::uint32_t>(times);
  return classify(s, c, true);
}

// What message `m` of sshd tells, read as `c` says; sets c.preauth. The
// context is changed in place: a copy made of fields just written would be
// read back whole before the writes land.
sighting classify(string_view m, context& c, bool nested) {
  // Several PAM lines, and some " [preauth]" ones, end in a blank.
  while (!m.empty() && m.back() == ' ')
    m.remove_suffix(1);
  eat_message_prefix(m);
  if (!nested && eat_prefix(m, "message repeated ")) return repeated(m, c);
  if (!eat_prefix(m, "error: ")) eat_prefix(m, "fatal: ");
  eat_prefix(m, "ssh_dispatch_run_fatal: ");
  c.preauth = eat_suffix(m, " [preauth]");
  if (m.empty()) return {};
  if (c.pam_tag) {
    // An old PAM's own tag, "sshd(pam_unix)[PID]", before the module's words.
    if (!eat_prefix(m, "authentication failure; ")) return {};
    return pam_fields(m, old_pam_form, c);
  }
  const auto letter = static_cast<unsigned char>(m[0]);
  if (letter >= 128) return {};
  for (std::size_t i = rows_of.first[letter]; i < rows_of.last[letter]; ++i) {
    string_view rest = m;
    if (eat_prefix(rest, forms[i].words)) return read_at(forms[i], rest, c);
  }
  return {};
}

// A time stamp as a line writes it. Only `present` is set up front: clearing
// the rest for every line, most of which are no evidence, costs a fair share
// of reading one.
struct stamp {
  bool present = false;
  bool has_year;    // RFC 3339
  bool has_offset;  // RFC 3339 with "Z" or "+hh:mm"
  int year;
  int month;  // 0 to 11
  int day;
  int hour;
  int minute;
  int second;
  long offset;  // seconds east of UTC
};

bool read_digits(string_view s, std::size_t at, std::size_t count, int& value) {
  if (s.size() < at + count) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// The two digits at `at`, which the caller has checked lie within `s`.
bool two_digits(string_view s, std::size_t at, int& value) {
  if (!is_digit(s[at]) || !is_digit(s[at + 1])) return false;
  value = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// Reads "hh:mm:ss" at `at`; the callers have checked that `s` holds it.
bool read_clock(string_view s, std::size_t at, stamp& t) {
  return two_digits(s, at, t.hour) && s[at + 2] == ':' && two_digits(s, at + 3, t.minute) &&
         s[at + 5] == ':' && two_digits(s, at + 6, t.second) && t.hour < 24 && t.minute < 60 &&
         t.second <= 60;
}

// Skips a fraction of a second at `at`.
std::size_t skip_fraction(string_view s, std::size_t at) {
  if (at >= s.size() || s[at] != '.') return at;
  ++at;
  while (at < s.size() && is_digit(s[at]))
    ++at;
  return at;
}

// Removes "MMM dd hh:mm:ss[.frac] " from the front of `s`; the day as "05",
// " 5" or "5".
bool read_syslog_stamp(string_view& s, stamp& t) {
  static constexpr string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (s.size() < 16 || s[3] != ' ') return false;
  t.month = 0;
  while (t.month < 12 && !holds_at(s, 0, months.substr(3 * t.month, 3)))
    ++t.month;
  if (t.month == 12) return false;
  std::size_t clock = 7;
  if (s[6] == ' ') {
    if (!(s[4] == ' ' ? read_digits(s, 5, 1, t.day) : read_digits(s, 4, 2, t.day))) return false;
  } else if (s[5] == ' ' && read_digits(s, 4, 1, t.day)) {
    clock = 6;
  } else {
    return false;
  }
  if (t.day < 1 || t.day > 31 || !read_clock(s, clock, t)) return false;
  const std::size_t end = skip_fraction(s, clock + 8);
  if (end >= s.size() || s[end] != ' ') return false;
  s.remove_prefix(end + 1);
  t.present = true;
  t.has_year = t.has_offset = false;
  return true;
}

// Removes "YYYY-MM-DDThh:mm:ss[.frac][Z|+hh:mm|+hhmm] " from the front of `s`,
// or the same with a blank for the "T" (macOS, several log shippers).
bool read_rfc3339_stamp(string_view& s, stamp& t) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') ||
      !read_digits(s, 0, 4, t.year) || !read_digits(s, 5, 2, t.month) ||
      !read_digits(s, 8, 2, t.day) || !read_clock(s, 11, t) || t.month < 1 || t.month > 12 ||
      t.day < 1 || t.day > 31)
    return false;
  --t.month;
  t.has_offset = false;
  t.offset = 0;
  std::size_t at = skip_fraction(s, 19);
  if (at < s.size() && s[at] == 'Z') {
    t.has_offset = true;
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int hours = 0;
    int minutes = 0;
    const std::size_t colon = at + 3 < s.size() && s[at + 3] == ':' ? 1 : 0;
    if (!read_digits(s, at + 1, 2, hours) || !read_digits(s, at + 3 + colon, 2, minutes) ||
        hours > 23 || minutes > 59)
      return false;
    t.offset = (s[at] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
    t.has_offset = true;
    at += 5 + colon;
  }
  if (at >= s.size() || s[at] != ' ') return false;
  s.remove_prefix(at + 1);
  t.present = t.has_year = true;
  return true;
}

// Days from 1970-01-01 to a civil date, month 1 to 12 (H. Hinnant's algorithm).
long days_from_civil(long y, long m, long d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_real_date(int year, int month, int day) {
  static constexpr int lengths[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= lengths[month] && (month != 1 || day < 29 || leap);
}

// Local time, cached by the hour: mktime is far slower than reading a line.
class local_clock {
 public:
  // The latest moment at the stamp's month, day and time, local time, not after `bound`.
  time_t latest(const stamp& t, time_t bound) {
    const int top = year_of(bound);
    for (int year = top; year > top - 9; --year) {
      const time_t start = hour_start(year, t.month, t.day, t.hour);
      if (start == -1) continue;
      const time_t moment = start + t.minute * 60 + t.second;
      if (moment <= bound) return moment;
    }
    return 0;
  }

  // The moment a stamp with a year names.
  time_t at(const stamp& t) {
    if (!is_real_date(t.year, t.month, t.day)) return 0;
    if (!t.has_offset) {
      const time_t start = hour_start(t.year, t.month, t.day, t.hour);
      return start == -1 ? 0 : start + t.minute * 60 + t.second;
    }
    const long days = days_from_civil(t.year, t.month + 1, t.day);
    return static_cast<time_t>(days * 86400L + t.hour * 3600L + t.minute * 60L + t.second -
                               t.offset);
  }

 private:
  // The local time at the start of an hour; -1 for a date that does not exist.
  time_t hour_start(int year, int month, int day, int hour) {
    if (year != year_ || month != month_ || day != day_ || hour != hour_) {
      year_ = year;
      month_ = month;
      day_ = day;
      hour_ = hour;
      start_ = -1;
      if (is_real_date(year, month, day)) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_isdst = -1;
        start_ = mktime(&tm);
      }
    }
    return start_;
  }

  int year_of(time_t t) {
    if (t < year_begins_ || t >= year_ends_) {
      std::tm tm{};
      localtime_r(&t, &tm);
      std::tm first{};
      first.tm_year = tm.tm_year;
      first.tm_mday = 1;
      first.tm_isdst = -1;
      year_begins_ = mktime(&first);
      first = std::tm{};
      first.tm_year = tm.tm_year + 1;
      first.tm_mday = 1;
      first.tm_isdst = -1;
      year_ends_ = mktime(&first);
      current_year_ = tm.tm_year + 1900;
    }
    return current_year_;
  }

  int year_ = -1, month_ = -1, day_ = -1, hour_ = -1;
  time_t start_ = -1;
  time_t year_begins_ = 0, year_ends_ = 0;
  int current_year_ = 0;
};

// True when `word` is a syslog priority "FACILITY.LEVEL" as BusyBox's
// syslogd and socklog write it ("auth.info"), or FreeBSD's syslogd -v in
// brackets ("<10.5>", "<auth.info>").
bool is_priority(string_view word) {
  static constexpr string_view levels[] = {"emerg", "alert",   "crit",   "err",  "error",
                                           "warn",  "warning", "notice", "info", "debug"};
  if (eat_prefix(word, "<") && !eat_suffix(word, ">")) return false;
  const std::size_t dot = find_char(word, '.');
  if (dot == 0 || dot == string_view::npos) return false;
  const string_view level = word.substr(dot + 1);
  if (!level.empty() && is_digit(level[0])) {
    long number = 0;
    string_view facility = word.substr(0, dot);
    string_view rest = level;
    return eat_number(facility, 2, number) && facility.empty() && eat_number(rest, 1, number) &&
           rest.empty();
  }
  for (const string_view known : levels) {
    if (same(level, known)) return true;
  }
  return false;
}

// Removes sshd's tag and the blank after it from the front of `s`: "sshd" or
// "sshd-session", an old PAM's "sshd(pam_MODULE)" (`pam_tag`), with "[PID]"
// or without (0 in `pid`), then a colon (which some rsyslog templates leave
// out after a pid); or "[sshd]" with or without a colon. False for any other
// program's tag.
bool read_sshd_tag(string_view& s, long& pid, bool& pam_tag) {
  pid = 0;
  if (eat_prefix(s, "[sshd]")) {
    eat_prefix(s, ":");
    return s.empty() || eat_prefix(s, " ");
  }
  if (!eat_prefix(s, "sshd")) return false;
  eat_prefix(s, "-session");
  if (eat_prefix(s, "(pam_")) {
    const std::size_t close = find_char(s, ')');
    if (close == string_view::npos || find_char(s.substr(0, close), ' ') != string_view::npos)
      return false;
    s.remove_prefix(close + 1);
    pam_tag = true;
  }
  bool colon_optional = false;
  if (eat_prefix(s, "[")) {
    // The tag is a whole word: "]:" and then a blank or the end.
    if (!eat_number(s, 10, pid) || !eat_prefix(s, "]") || pid <= 0) return false;
    colon_optional = true;
  }
  if (!eat_prefix(s, ":") && !colon_optional) return false;
  return s.empty() || eat_prefix(s, " ");
}

// Removes what a syslog line writes between its time stamp and sshd's
// message from the front of `s`: "[<PRI> ][HOST ][PRIORITY ]TAG", the
// priority as BusyBox's syslogd writes it, true when TAG is sshd's (see
// read_sshd_tag). socklog writes only "PRIORITY: " and no tag: its lines
// are taken as sshd's, as a bare message is. The first word is the tag when
// it ends in a colon or holds a '[', else the host. The tag is read in place,
// so another program's line is left at its first characters.
bool read_trusted_tag(string_view& s, long& pid, bool& pam_tag) {
  if (!s.empty() && s[0] == '<') {  // FreeBSD
    string_view rest = s;
    if (!is_priority(take_word(rest)) || !eat_prefix(rest, " ")) return false;
    s = rest;
  }
  const std::size_t blank = find_char(s, ' ');
  string_view first = s.substr(0, blank);
  if (blank == string_view::npos || first.back() == ':' ||
      find_char(first, '[') != string_view::npos) {
    // No host.
    if (eat_suffix(first, ":") && find_char(first, '[') == string_view::npos &&
        is_priority(first)) {  // socklog
      pid = 0;
      s = blank == string_view::npos ? string_view() : s.substr(blank + 1);
      return true;
    }
    return read_sshd_tag(s, pid, pam_tag);
  }
  s.remove_prefix(blank + 1);
  if (s.empty() || s[0] == 's' || s[0] == '[') return read_sshd_tag(s, pid, pam_tag);
  string_view rest = s;
  if (is_priority(take_word(rest)) && eat_prefix(rest, " ")) s = rest;  // BusyBox
  return read_sshd_tag(s, pid, pam_tag);
}

// What an RFC 5424 header says of its line.
enum class header { none, sshd, foreign };

// Removes one SD-ELEMENT "[ID PARAM=\"VALUE\"...]" from the front of `s`;
// a VALUE escapes '"', '\\' and ']' with a backslash.
bool eat_sd_element(string_view& s) {
  if (!eat_prefix(s, "[")) return false;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == ']') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// Reads an RFC 5424 header "[<PRI>]1 TIME HOST APP PROCID MSGID SD " (each
// field "-" when absent) and the byte order mark of the message at the front
// of `line`, `length` bytes: sshd's when APP is sshd or sshd-session, with
// its pid (0 when "-"), foreign for another program's. `line` is taken by
// value: the caller's stays in registers.
header read_rfc5424(string_view line, stamp& t, long& pid, std::size_t& length) {
  string_view s = line;
  long priority = 0;
  if (!s.empty() && s[0] == '<' &&
      !(eat_prefix(s, "<") && eat_number(s, 3, priority) && eat_prefix(s, ">")))
    return header::none;
  if (!eat_prefix(s, "1 ") || (!eat_prefix(s, "- ") && !read_rfc3339_stamp(s, t)))
    return header::none;
  take_word(s);  // the host
  if (!eat_prefix(s, " ")) return header::none;
  const string_view app = take_word(s);
  if (!eat_prefix(s, " ")) return header::none;
  string_view procid = take_word(s);
  if (!eat_prefix(s, " ")) return header::none;
  take_word(s);  // MSGID
  if (!eat_prefix(s, " ")) return header::none;
  if (!eat_prefix(s, "-")) {
    if (!eat_sd_element(s)) return header::none;
    while (!s.empty() && s[0] == '[') {
      if (!eat_sd_element(s)) return header::none;
    }
  }
  if (!s.empty() && !eat_prefix(s, " ")) return header::none;
  // rsyslog's template keeps the blank that followed the tag's colon.
  eat_prefix(s, " ");
  eat_prefix(s, "\xEF\xBB\xBF");
  length = line.size() - s.size();
  if (!same(app, "sshd") && !same(app, "sshd-session")) return header::foreign;
  pid = 0;
  if (!same(procid, "-") && (!eat_number(procid, 10, pid) || !procid.empty() || pid <= 0))
    return header::foreign;
  return header::sshd;
}

// Where a line's time comes from: its stamp, read into a time only when
// needed (for evidence), or the journal's time.
struct line_time {
  const stamp* t;  // the line's stamp; none for a journal entry
  time_t given;    // the journal entry's time, or the latest moment a stamp without a year names
};

// Sets `address` to `written` as the table keeps addresses: an IPv4-mapped
// one as IPv4.
void set_table_address(std::string& address, string_view written) {
  if (written.find(':') == string_view::npos) {
    address.assign(written.data(), written.size());
    return;
  }
  written = written.substr(0, written.find('%'));  // the zone index, if any
  address.assign(written.data(), written.size());
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) return;
  char v4[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4) != nullptr) address = v4;
}

}  // namespace

struct log_reader::state {
  explicit state(mode m) : reading(m) { line_context.connections = &connections; }

  // Every path returns `found`, so that the evidence is made where the
  // caller gets it, its address string included, and never copied.
  std::optional<evidence> read(string_view message, long pid, const line_time& at,
                               bool pam_tag = false) {
    std::optional<evidence> found;
    if (message.size() > max_line) {
      ++counts.skipped;
      return found;
    }
    ++lines;
    // Kept between lines: of its fields, only these change.
    context& c = line_context;
    c.wants_address = pid <= 0 || connections.any_unnamed();
    c.pid = pid;
    c.preauth = false;
    c.repeats = 1;
    c.pam_tag = pam_tag;
    const sighting s = classify(message, c, false);
    if (s.form == nullptr && !s.ends && !s.begins && s.address.empty()) return found;
    if (s.pid > 0) pid = s.pid;
    if (s.alone) {
      if (s.form == nullptr) return found;
      evidence& e = found.emplace();
      set_table_address(e.address, s.address);
      e.form = s.form;
      e.attempts = s.repeats;
      e.forgiven = 0;
      e.when = time_of(at);
      return found;
    }
    if (pid > 0 && s.address.empty() && s.form == nullptr) {
      // A connection's end under a known pid needs no text at all, but for
      // an attempt that waited for the line after it.
      const connection_key key{pid, {}};
      connection* own = connections.find(key);
      if (own != nullptr && own->deferred != 0 && !own->address.empty()) {
        evidence& e = found.emplace();
        e.address = own->address;
        e.form = own->deferred_form;
        e.attempts = own->deferred;
        e.forgiven = 0;
        e.when = time_of(at);
      }
      connections.erase(key);
      return found;
    }
    evidence& e = found.emplace();
    std::string& address = e.address;
    set_table_address(address, s.address);
    connection_key key;
    if (pid > 0) {
      key.pid = pid;
    } else {
      key.address = address;  // without a pid, the address stands for the connection
    }
    if (key.empty()) {
      found.reset();
      return found;
    }
    e.form = s.form;
    e.attempts = 0;
    e.forgiven = 0;
    e.when = time_of(at);
    if (s.begins) {
      note(connections.add(key, address), e.when);
      found.reset();
      return found;
    }
    connection* own = connections.find(key);
    if (address.empty()) {
      // A line of a pid without an address: its connection's, when that is
      // known and recent; else the attempt waits for a line that names it.
      if (own != nullptr &&
          (own->address.empty() || !recent(own->seen_line, own->seen_when, e.when)))
        own = nullptr;
      if (own == nullptr) {
        hold(key, s, e.when);
        found.reset();
        return found;
      }
      address = own->address;
    }
    std::size_t released = 0;
    if (own != nullptr && own->address.empty()) {
      if (recent(own->pending_line, own->pending_when, e.when)) {
        released = own->pending;
        if (s.form == nullptr) e.form = own->pending_form;
        own->pending = 0;
        connections.name(key, *own, address);
      } else {
        connections.erase(key);  // what waited too long is another connection's
        own = nullptr;
      }
    }
    if (s.form == nullptr && own != nullptr && own->deferred != 0 && own->address == address) {
      released += own->deferred;
      e.form = own->deferred_form;
      own->deferred = 0;
    }
    if (s.form != nullptr) e.attempts = count(key, own, address, s, e.forgiven);
    e.attempts += released;
    if (s.ends) {
      connections.erase(key);
    } else if (own != nullptr) {
      note(*own, e.when);
    }
    // A login that forgives nothing, and a connection's free first request,
    // are no evidence.
    if (e.attempts == 0 && e.forgiven == 0 &&
        (s.part == role::success || s.part == role::retry || s.form == nullptr))
      found.reset();
    return found;
  }

  // Counts the attempts of address-less message `s` for its connection `key`
  // until a later line names the address.
  void hold(const connection_key& key, const sighting& s, time_t when) {
    if (s.form == nullptr || s.part == role::success) {
      if (s.ends) connections.erase(key);
      return;
    }
    connection* own = connections.find(key);
    if (own == nullptr || !own->address.empty()) own = &connections.add(key, {});
    if (own->pending == 0) {
      own->pending_form = s.form;
      own->pending_line = lines;
      own->pending_when = when;
    }
    std::size_t unused = 0;
    own->pending += count(key, own, {}, s, unused);
    if (s.ends) {
      connections.erase(key);
    } else {
      note(*own, when);
    }
  }

  // Whether a line read at `line` and `when` still belongs with one read now.
  bool recent(std::uint64_t line, time_t then, time_t when) const {
    return lines - line <= max_linked_lines &&
           (then == 0 || when == 0 ||
            (when >= then ? when - then : then - when) <= max_linked_time);
  }

  void note(connection& c, time_t when) const {
    c.seen_line = lines;
    c.seen_when = when;
  }

  time_t time_of(const line_time& at) {
    if (at.t == nullptr) return at.given;
    if (!at.t->present) return 0;
    return at.t->has_year ? clock.at(*at.t) : clock.latest(*at.t, at.given);
  }

  // The new failed attempts message `s` of connection `key` makes; for an
  // accepted login, the attempts it forgives in `forgiven`. `own` is the
  // connection under `key`, if any, and then the one the message counted for.
  std::size_t count(const connection_key& key, connection*& own, const std::string& address,
                    const sighting& s, std::size_t& forgiven) {
    const bool fresh = own == nullptr || own->address != address;
    if (s.part == role::success) {
      if (!fresh) forgiven = forgive(*own, s.user);
      return 0;
    }
    // Another connection of the address matters only to a PAM line or a
    // "Failed" line that finds no attempt of its own. Looked up before any
    // change to the table, as both readings need.
    const bool idle = fresh || own->open == 0;
    const bool needs_other =
        !address.empty() && idle && ((s.part == role::joiner && s.pam()) || s.part == role::closer);
    connection* other = needs_other ? connections.newest_from(address) : nullptr;
    if (other == own) other = nullptr;
    std::size_t attempts = 0;
    if (s.part == role::joiner && s.pam() && other != nullptr && other->open != 0 &&
        (other->open & s.kind) == 0) {
      // PAM runs keyboard-interactive in a child process: its line belongs to
      // the attempt that another pid of the same address has under way.
      other->open |= s.kind;
      if ((s.kind & pam_error) == 0) return repeats(s, 0);
      // sshd's own PAM line: the attempt its child opened is this
      // connection's, for the login that may forgive it, and reported here.
      if (fresh) own = &connections.add(key, address);
      ++own->counted;
      credit(*own, s.user, 1);
      const std::size_t claimed = other->deferred;
      other->deferred = 0;
      return repeats(s, 0) + claimed;
    }
    if (fresh) {
      own = &connections.add(key, address);
      own->pam_child = s.pam();
    } else if (!s.pam()) {
      own->pam_child = false;
    }
    std::size_t credited = 0;
    std::size_t claimed = 0;
    switch (s.part) {
      case role::opener:
        own->open = s.kind;
        attempts = 1;
        break;
      case role::joiner:
        if (own->open != 0 && (own->open & s.kind) == 0) {
          own->open |= s.kind;
        } else {
          own->open = s.kind;
          attempts = 1;
        }
        break;
      case role::closer:
        if (own->open != 0) {
          own->open = 0;
        } else if (other != nullptr && other->pam_child && other->open != 0) {
          other->open = 0;  // the attempt a PAM child process opened
          ++own->counted;
          credited = 1;
          claimed = other->deferred;
          other->deferred = 0;
        } else {
          attempts = 1;
        }
        own->tried = true;
        break;
      case role::probe:
        if (own->open == 0 && own->counted == 0) {
          own->open = s.kind;
          attempts = 1;
        }
        own->tried = true;
        break;
      case role::retry:
        if (own->tried || own->counted != 0) attempts = 1;
        own->open = 0;
        own->tried = true;
        break;
      case role::summary:
        own->open = 0;
        attempts = own->counted == 0 ? 1 : 0;
        break;
      case role::none:
      case role::success:
        break;
    }
    attempts = repeats(s, attempts);
    own->counted += attempts;
    credit(*own, s.user, attempts + credited);
    return report(*own, s, attempts) + claimed;
  }

  // The attempts that line `s`, which counted `attempts` for connection `c`,
  // reports: a PAM line that begins an attempt leaves it to the next line of
  // its connection, most often the "Failed" line that names the method; that
  // line reports it, unless it only joins the attempt under way.
  static std::size_t report(connection& c, const sighting& s, std::size_t attempts) {
    if (s.part == role::joiner && s.pam() && attempts != 0) {
      const std::size_t left = c.deferred;
      c.deferred = attempts;
      c.deferred_form = s.form;
      return left;
    }
    if (s.part == role::joiner && attempts == 0) return 0;
    attempts += c.deferred;
    c.deferred = 0;
    return attempts;
  }

  // Counts `attempts` of connection `c` for `user`, who may log in later;
  // nothing for a line that names no such user.
  static void credit(connection& c, string_view user, std::size_t attempts) {
    if (user.empty()) return;
    const std::uint64_t named = user_hash(user);
    if (named != c.user) {
      c.user = named;
      c.user_counted = 0;
    }
    c.user_counted += attempts;
  }

  // 64-bit FNV-1a of a user name, 0 for none: a connection keeps no copy.
  static std::uint64_t user_hash(string_view user) {
    if (user.empty()) return 0;
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char ch : user) {
      hash = (hash ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
    }
    return hash == 0 ? 1 : hash;
  }

  // The attempts a login of `user` on connection `c` forgives, which are then
  // forgotten.
  static std::size_t forgive(connection& c, string_view user) {
    if (user_hash(user) != c.user) return 0;
    // An attempt not reported yet is forgiven by not reporting it.
    const std::size_t forgiven = c.user_counted - std::min(c.deferred, c.user_counted);
    c.user_counted = 0;
    c.deferred = 0;
    c.open = 0;
    return forgiven;
  }

  // Each repetition of a message that is one attempt is one attempt more.
  static std::size_t repeats(const sighting& s, std::size_t attempts) {
    const bool per_attempt = s.part == role::opener || s.part == role::joiner ||
                             s.part == role::closer || s.part == role::retry;
    return s.repeats > 1 && per_attempt ? s.repeats : attempts;
  }

  mode reading;
  connection_table connections;
  context line_context{reading, false, nullptr, 0};
  local_clock clock;
  std::uint64_t lines = 0;  // sshd's lines read
  line_counts counts;       // all lines given
};

log_reader::log_reader(mode m) : state_(std::make_unique<state>(m)) {}
log_reader::~log_reader() = default;
log_reader::log_reader(log_reader&&) noexcept = default;
log_reader& log_reader::operator=(log_reader&&) noexcept = default;

std::optional<evidence> log_reader::read_line(std::string_view line, time_t now) {
  ++state_->counts.read;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max_line) {
    ++state_->counts.skipped;
    return std::nullopt;
  }
  stamp t;
  long pid = 0;
  bool pam_tag = false;
  std::size_t header_length = 0;
  // Only an RFC 5424 header starts with '<' or its version.
  const bool rfc5424 = !line.empty() && (line[0] == '<' || line[0] == '1');
  const header h = rfc5424 ? read_rfc5424(line, t, pid, header_length) : header::none;
  if (h == header::foreign) {
    ++state_->counts.skipped;
    return std::nullopt;
  }
  line.remove_prefix(header_length);
  if (h == header::none && (read_syslog_stamp(line, t) || read_rfc3339_stamp(line, t)) &&
      !read_trusted_tag(line, pid, pam_tag)) {
    ++state_->counts.skipped;
    return std::nullopt;
  }
  return state_->read(line, pid, line_time{&t, now + 86400}, pam_tag);
}

std::optional<evidence> log_reader::read_message(std::string_view message, long pid, time_t when) {
  ++state_->counts.read;
  return state_->read(message, pid, line_time{nullptr, when});
}

line_counts log_reader::counts() const {
  return state_->counts;
}

}  // namespace ssh_log
