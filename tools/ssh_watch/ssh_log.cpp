// How the reader tells evidence from noise.
//
// Every address is taken from the place where sshd prints it in that message.
// User names, key comments and disconnect reasons are the client's text and may
// hold anything, "from 10.10.1.2 port 55555 ssh2" included, so each form is
// read from its fixed end (or from its fixed start where the client's text
// follows the address), and a message that still reads two ways yields nothing.
//
// Attempts are counted per connection, told by sshd's pid: one wrong password
// logs up to three lines, and summaries ("Too many authentication failures")
// repeat what was already counted.

#include "ssh_log.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>

#include "address.h"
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

// True when `s` holds `part` at `at`. Most tries fail at the first
// character. A short part is compared in a plain loop, where a call to memcmp
// costs more than it saves; the rest of a long one (a message's fixed text)
// is left to memcmp.
bool holds_at(string_view s, std::size_t at, string_view part) {
  constexpr std::size_t short_part = 16;
  if (part.size() > short_part) {
    return s[at] == part[0] &&
           std::memcmp(s.data() + at + 1, part.data() + 1, part.size() - 1) == 0;
  }
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (s[at + i] != part[i]) return false;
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

// True when `text` is one IP literal. IPv4 is read by hand; only a text with
// a colon can be IPv6, and a cheap look at its characters comes before
// inet_pton.
bool is_address(string_view text) {
  if (is_ipv4(text)) return true;
  if (text.find(':') == string_view::npos) return false;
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
// readings must agree on one address.
bool read_with_details(string_view s, string_view& address) {
  string_view head;
  string_view found;
  const auto agree = [&](string_view candidate) {
    if (!found.empty() && candidate != found) return false;
    found = candidate;
    return true;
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

// Whether a connection id names a user, and how.
enum class preamble { none, before_login, after_login, unknown };

// Reads sshd's connection id "[authenticating user U |invalid user U |user U ]ADDRESS[ port N]"
// from its right end.
bool read_connection_id(string_view s, string_view& address, preamble& user) {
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
  return is_address(address);
}

// The part a message plays in counting attempts.
enum class role : std::uint8_t {
  none,     // not evidence
  opener,   // begins an attempt: "Invalid user", "User ... not allowed"
  joiner,   // one more line of the attempt under way, else an attempt of its own
  closer,   // the "Failed ..." line that ends an attempt
  probe,    // "Failed none" of an invalid user: an attempt only when nothing else was seen
  summary,  // sums up the connection: one attempt only when none was counted for it
};

// The lines of one attempt; a joiner joins an attempt at most once per kind.
enum line_kind : std::uint8_t {
  opened = 1,
  pam_module = 2,
  pam_error = 4,
  root_refused = 8,
  tried_none = 16,
};

// What one message tells. Kept within 32 bytes: every message makes one and
// the reading functions pass it back by value, and a larger one is copied
// with a slow string instruction.
struct sighting {
  const char* form = nullptr;  // the form's name, when the message is evidence
  string_view address;         // as the message writes it; empty when it names none
  std::uint32_t repeats = 1;   // rsyslog's "message repeated N times"
  role part = role::none;
  std::uint8_t kind = 0;  // which line of an attempt (joiners, openers)
  bool ends = false;      // the connection is over with this message
  bool begins = false;    // a new connection begins with this message

  // Whether it may come from a PAM child process of the connection.
  bool pam() const { return (kind & (pam_module | pam_error)) != 0; }
};

sighting evidence_of(const char* form, role part, string_view address, std::uint8_t kind = 0) {
  sighting s;
  s.form = form;
  s.part = part;
  s.address = address;
  s.kind = kind;
  return s;
}

// A connection's end, evidence or not.
sighting ending(sighting s) {
  s.ends = true;
  return s;
}

// A form that counts in aggressive mode only; its other effects stay.
sighting aggressive(mode m, sighting s) {
  if (m != mode::aggressive) s.form = nullptr;
  return s;
}

struct method_form {
  string_view method;
  const char* form;
  bool valid_users;  // a known user's failure counts (a key or host tried is no guess)
  bool details;      // sshd appends ": DETAILS" after "ssh2"
};

constexpr method_form methods[] = {
    {"password", "failed-password", true, false},
    {"keyboard-interactive", "failed-keyboard-interactive", true, false},
    {"publickey", "failed-publickey", false, true},
    {"hostbased", "failed-hostbased", false, true},
    {"none", "failed-none", false, false},
    {"gssapi-with-mic", "failed-gssapi", false, false},
};

// "Failed METHOD for [invalid user ]USER from A port P ssh2[: DETAILS]", after "Failed ".
sighting failed(string_view s) {
  string_view method = take_word(s);
  const std::size_t slash = find_char(method, '/');  // "keyboard-interactive/pam"
  if (slash != string_view::npos) method = method.substr(0, slash);
  if (!eat_prefix(s, " for ")) return {};
  const bool invalid = eat_prefix(s, "invalid user ") || eat_prefix(s, "illegal user ");
  for (const method_form& m : methods) {
    if (!same(m.method, method)) continue;
    if (!invalid && !m.valid_users) return {};
    string_view head;
    string_view address;
    if (m.details ? !read_with_details(s, address) : !split_from(s, head, address)) return {};
    if (same(method, "none")) return evidence_of(m.form, role::probe, address, tried_none);
    return evidence_of(m.form, role::closer, address);
  }
  return {};
}

constexpr string_view refusals[] = {
    " not allowed because not listed in AllowUsers",
    " not allowed because listed in DenyUsers",
    " not allowed because not in any group",
    " not allowed because none of user's groups are listed in AllowGroups",
    " not allowed because a group is listed in DenyGroups",
};

// "User U from A not allowed because REASON", or "User U not allowed because
// REASON" which names no address (account locked, no shell), after "User ".
sighting not_allowed(string_view s) {
  for (const string_view refusal : refusals) {
    string_view rest = s;
    string_view head;
    string_view address;
    if (eat_suffix(rest, refusal) && split_from_word(rest, head, address))
      return evidence_of("not-allowed", role::opener, address, opened);
  }
  take_word(s);
  if (eat_prefix(s, " not allowed because "))
    return evidence_of("not-allowed", role::opener, {}, opened);
  return {};
}

constexpr string_view pam_errors[] = {
    "Authentication failure for ",
    "Authentication error for ",
    "User not known to the underlying authentication module for ",
};

// "PAM: ERROR for [illegal user ]U from A[ via B]", after "PAM: ".
sighting pam_failure(string_view s) {
  for (const string_view error : pam_errors) {
    if (!eat_prefix(s, error)) continue;
    eat_prefix(s, "illegal user ");
    string_view head;
    string_view address;
    string_view via;
    if (!split_from_word(s, head, address) &&
        !(split_last_word(s, head, via) && eat_suffix(head, " via") &&
          split_from_word(head, head, address)))
      return {};
    return evidence_of("pam-failure", role::joiner, address, pam_error);
  }
  return {};
}

// Removes one "KEY=VALUE " field of pam_unix's line.
template <std::size_t n>
bool eat_field(string_view& s, const char (&key)[n]) {
  if (!eat_prefix(s, key)) return false;
  take_word(s);
  return eat_prefix(s, " ");
}

// "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh
// ruser= rhost=A[  user=U]", after "pam_unix(". The fields come in this order
// and only the user name, last, is the client's.
sighting pam_unix(string_view s) {
  if (!eat_prefix(s, "sshd:") && !eat_prefix(s, "sshd-session:")) return {};
  if (eat_prefix(s, "session): session closed ")) return ending({});
  if (!eat_prefix(s, "auth): ")) return {};
  if (!eat_prefix(s, "authentication failure; ") || !eat_field(s, "logname=") ||
      !eat_field(s, "uid=") || !eat_field(s, "euid=") || !eat_field(s, "tty=") ||
      !eat_field(s, "ruser=") || !eat_prefix(s, "rhost="))
    return {};
  const string_view address = take_word(s);
  if (!is_address(address)) return {};
  return evidence_of("pam-unix", role::joiner, address, pam_module);
}

// "Received disconnect from A port P:CODE: REASON [preauth]" (older: "A: CODE:
// REASON"), after "Received disconnect from ". REASON is the client's text.
sighting received_disconnect(string_view s, mode m, bool preauth) {
  if (!preauth) return {};  // a logout
  string_view address = take_word(s);
  long number = 0;
  if (eat_suffix(address, ":")) {
    if (!eat_prefix(s, " ")) return {};
  } else if (!eat_prefix(s, " port ") || !eat_number(s, 5, number) || !eat_prefix(s, ":")) {
    return {};
  }
  long code = 0;
  if (!eat_number(s, 3, code) || !eat_prefix(s, ":")) return {};
  const char* form = "preauth-disconnect";
  if (code == 14) {
    form = "no-auth-methods";
  } else if (code == 3 && ends_with(s, "Auth fail")) {
    form = "disconnect-auth-fail";
  } else if (m != mode::aggressive) {
    return {};  // a form of aggressive mode, which ends no connection: nothing to read
  }
  if (!is_address(address)) return {};
  return evidence_of(form, role::summary, address);
}

// "Connection closed by ID", "Connection reset by ID", "Disconnected from ID":
// before login a probe, after it a normal logout. Either way the connection
// ends. `bare_is_probe`: whether an id without a user is one before login.
// `pid_known`: whether the line's pid tells its connection.
sighting connection_end(string_view s, const char* form, mode m, bool bare_is_probe,
                        bool pid_known) {
  // In normal mode the form never counts, and the address only tells which
  // connection ends when no pid does: there is nothing else to read.
  if (m != mode::aggressive && pid_known) return ending({});
  string_view address;
  preamble user = preamble::unknown;
  if (!read_connection_id(s, address, user)) return ending({});
  const bool probe = user == preamble::before_login || (user == preamble::none && bare_is_probe);
  if (!probe) return ending({});
  return ending(aggressive(m, evidence_of(form, role::summary, address)));
}

// A connection id with nothing but an address and an optional port: ADDRESS[ port N].
bool plain_connection_id(string_view s, string_view& address) {
  preamble user = preamble::unknown;
  return read_connection_id(s, address, user) && user == preamble::none;
}

// "Unable to negotiate with A port P: no matching ...", after "Unable to negotiate with ".
sighting no_matching_kex(string_view s, mode m) {
  string_view address = take_word(s);
  long port = 0;
  if (!eat_suffix(address, ":") &&
      !(eat_prefix(s, " port ") && eat_number(s, 5, port) && eat_prefix(s, ":")))
    return {};
  if (!eat_prefix(s, " no matching ") || !is_address(address)) return ending({});
  return ending(aggressive(m, evidence_of("no-matching-kex", role::summary, address)));
}

// "banner exchange: Connection from A port P: ERROR", after "banner exchange: Connection from ".
sighting banner_exchange(string_view s, mode m) {
  const string_view address = take_word(s);
  long port = 0;
  if (!eat_prefix(s, " port ") || !eat_number(s, 5, port) || !eat_prefix(s, ": ") ||
      !is_address(address))
    return ending({});
  return ending(aggressive(m, evidence_of("bad-banner", role::summary, address)));
}

// "refused connect from NAME (A)" of TCP wrappers, after "refused connect from ".
// NAME comes from the client's reverse DNS: one word without brackets or nothing.
sighting tcp_wrappers(string_view s) {
  if (!eat_suffix(s, ")")) return {};
  const std::size_t open = s.rfind(" (");
  if (open == string_view::npos) return {};
  const string_view name = s.substr(0, open);
  const string_view address = s.substr(open + 2);
  if (name.empty() || name.find_first_of(" ()") != string_view::npos || !is_address(address))
    return {};
  return ending(evidence_of("tcp-wrappers", role::summary, address));
}

// "Disconnecting ..." lines: the connection ends; "Too many authentication
// failures" sums it up. After "Disconnecting".
sighting disconnecting(string_view s) {
  if (eat_prefix(s, ": Too many authentication failures")) {
    if (s.empty() || eat_prefix(s, " for ")) {
      return ending(evidence_of("too-many-failures", role::summary, {}));
    }
    return ending({});
  }
  string_view address;
  preamble user = preamble::unknown;
  if (!eat_prefix(s, " ") || !eat_suffix(s, ": Too many authentication failures") ||
      !read_connection_id(s, address, user) ||
      (user != preamble::none && user != preamble::before_login))
    return ending({});
  return ending(evidence_of("too-many-failures", role::summary, address));
}

sighting classify(string_view m, mode md, bool pid_known, bool nested);

// "message repeated N times: [ MESSAGE]" of rsyslog, after "message repeated ".
sighting repeated(string_view s, mode md, bool pid_known) {
  long times = 0;
  if (!eat_number(s, 6, times) || times < 1 || !eat_prefix(s, " times: [") || !eat_suffix(s, "]") ||
      s.size() > max_repeated)
    return {};
  eat_prefix(s, " ");
  sighting found = classify(s, md, pid_known, true);
  found.repeats = static_cast<std::uint32_t>(times);
  return found;
}

// What message `m` of sshd tells; `pid_known`: whether a pid tells its
// connection.
sighting classify(string_view m, mode md, bool pid_known, bool nested) {
  if (!nested && eat_prefix(m, "message repeated ")) return repeated(m, md, pid_known);
  if (!eat_prefix(m, "error: ")) eat_prefix(m, "fatal: ");
  const bool preauth = eat_suffix(m, " [preauth]");
  string_view head;
  string_view address;
  if (m.empty()) return {};
  switch (m[0]) {
    case 'F':
      if (eat_prefix(m, "Failed ")) return failed(m);
      break;
    case 'I':
      if (eat_prefix(m, "Invalid user ") || eat_prefix(m, "Illegal user ")) {
        if (split_from(m, head, address)) {
          return evidence_of("invalid-user", role::opener, address, opened);
        }
      }
      break;
    case 'U':
      if (eat_prefix(m, "User ")) return not_allowed(m);
      if (eat_prefix(m, "Unable to negotiate with ")) return no_matching_kex(m, md);
      break;
    case 'P':
      if (eat_prefix(m, "PAM: ")) return pam_failure(m);
      break;
    case 'p':
      if (eat_prefix(m, "pam_unix(")) return pam_unix(m);
      break;
    case 'm':
      if (eat_prefix(m, "maximum authentication attempts exceeded for ")) {
        if (!eat_prefix(m, "invalid user ")) eat_prefix(m, "illegal user ");
        if (split_from(m, head, address)) {
          return evidence_of("max-attempts", role::summary, address);
        }
      }
      break;
    case 'D':
      if (eat_prefix(m, "Disconnecting")) return disconnecting(m);
      // An old sshd writes "Disconnected from A port P" after a logout too.
      if (eat_prefix(m, "Disconnected from ")) {
        return connection_end(m, "preauth-disconnect", md, preauth, pid_known);
      }
      if (eat_prefix(m, "Did not receive identification string from ")) {
        if (!plain_connection_id(m, address)) return ending({});
        return ending(aggressive(md, evidence_of("no-identification", role::summary, address)));
      }
      break;
    case 'R':
      if (eat_prefix(m, "Received disconnect from ")) {
        return received_disconnect(m, md, preauth);
      }
      if (eat_prefix(m, "ROOT LOGIN REFUSED FROM ")) {
        if (plain_connection_id(m, address)) {
          return evidence_of("root-refused", role::joiner, address, root_refused);
        }
      }
      break;
    case 'r':
      if (eat_prefix(m, "refused connect from ")) return tcp_wrappers(m);
      break;
    case 'C':
      if (eat_prefix(m, "Connection closed by ") || eat_prefix(m, "Connection reset by ")) {
        return connection_end(m, "preauth-closed", md, true, pid_known);
      }
      if (eat_prefix(m, "Connection from ")) {
        address = take_word(m);
        if (!eat_prefix(m, " port ") || !is_address(address)) return {};
        sighting begins = evidence_of(nullptr, role::none, address);
        begins.begins = true;
        return begins;
      }
      break;
    case 'T':
      if (eat_prefix(m, "Timeout before authentication for ")) {
        if (!plain_connection_id(m, address)) return ending({});
        return ending(aggressive(md, evidence_of("timeout", role::summary, address)));
      }
      break;
    case 'b':
      if (eat_prefix(m, "banner exchange: Connection from ")) return banner_exchange(m, md);
      break;
    case 'B':
      if (eat_prefix(m, "Bad protocol version identification '")) {
        if (!split_from(m, head, address) || !ends_with(head, "'")) return ending({});
        return ending(aggressive(md, evidence_of("bad-banner", role::summary, address)));
      }
      break;
    case 'A':
      if (eat_prefix(m, "Accepted ")) return ending({});
      break;
    default:
      break;
  }
  return {};
}

// A remembered connection.
struct connection {
  std::string address;      // its client, as the table's addresses are kept: IPv4-mapped as IPv4
  std::size_t counted = 0;  // failed attempts counted for it
  unsigned open = 0;        // kinds of the lines seen of an attempt awaiting its "Failed" line
  bool pam_child = false;   // seen in PAM lines only: maybe PAM's process of another connection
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

  // A new connection under `key`, replacing any other.
  connection& add(const connection_key& key, const std::string& address) {
    erase(key);
    connection& added = connections_[key];
    added.address = address;
    added.serial = ++serial_;
    newest_[address] = key;
    order_.emplace_back(key, added.serial);
    if (connections_.size() > max_connections) drop_oldest();
    if (order_.size() > 2 * max_connections) drop_stale();
    return added;
  }

  void erase(const connection_key& key) {
    const auto found = connections_.find(key);
    if (found == connections_.end()) return;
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
};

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

// Removes "MMM dd hh:mm:ss[.frac] " from the front of `s`.
bool read_syslog_stamp(string_view& s, stamp& t) {
  static constexpr string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (s.size() < 16 || s[3] != ' ' || s[6] != ' ') return false;
  t.month = 0;
  while (t.month < 12 && !holds_at(s, 0, months.substr(3 * t.month, 3)))
    ++t.month;
  if (t.month == 12) return false;
  if (!(s[4] == ' ' ? read_digits(s, 5, 1, t.day) : read_digits(s, 4, 2, t.day)) || t.day < 1 ||
      t.day > 31 || !read_clock(s, 7, t))
    return false;
  const std::size_t end = skip_fraction(s, 15);
  if (end >= s.size() || s[end] != ' ') return false;
  s.remove_prefix(end + 1);
  t.present = true;
  t.has_year = t.has_offset = false;
  return true;
}

// Removes "YYYY-MM-DDThh:mm:ss[.frac][Z|+hh:mm|+hhmm] " from the front of `s`.
bool read_rfc3339_stamp(string_view& s, stamp& t) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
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

// Removes "[HOST ]TAG: " from the front of `s`; true when TAG is
// sshd[PID] or sshd-session[PID], with its pid in `pid`. The first word is
// the tag when it ends in a colon, else the host. The tag is read in place,
// so another program's line is left at its first characters.
bool read_trusted_tag(string_view& s, long& pid) {
  string_view rest = s;
  const string_view first = take_word(rest);
  if (!ends_with(first, ":")) {
    if (!eat_prefix(rest, " ")) return false;
    s = rest;
  }
  if (!eat_prefix(s, "sshd[") && !eat_prefix(s, "sshd-session[")) return false;
  // The tag is a whole word: "]:" and then a blank or the end.
  if (!eat_number(s, 10, pid) || !eat_prefix(s, "]:") || pid <= 0) return false;
  return s.empty() || eat_prefix(s, " ");
}

// Sets `address` to `written` as the table keeps addresses: an IPv4-mapped
// one as IPv4.
void set_table_address(std::string& address, string_view written) {
  address.assign(written.data(), written.size());
  if (written.find(':') != string_view::npos) address = velkor::internal::unmapped(address);
}

}  // namespace

struct log_reader::state {
  explicit state(mode m) : reading(m) {}

  // Every path returns `found`, so that the evidence is made where the
  // caller gets it, its address string included, and never copied.
  std::optional<evidence> read(string_view message, long pid) {
    std::optional<evidence> found;
    if (message.size() > max_line) return found;
    const sighting s = classify(message, reading, pid > 0, false);
    if (s.form == nullptr && !s.ends && !s.begins) return found;
    if (pid > 0 && s.form == nullptr && !s.begins) {
      // A connection's end under a known pid needs no text at all.
      connections.erase(connection_key{pid, {}});
      return found;
    }
    std::string& address = found.emplace().address;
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
    if (s.begins) {
      connections.add(key, address);
      found.reset();
      return found;
    }
    bool evident = false;
    if (s.form != nullptr) {
      if (address.empty()) {
        const connection* known = connections.find(key);
        if (known != nullptr) address = known->address;
      }
      if (!address.empty()) {
        found->form = s.form;
        found->attempts = count(key, address, s);
        evident = true;
      }
    }
    if (s.ends) connections.erase(key);
    if (!evident) found.reset();
    return found;
  }

  // The new failed attempts message `s` of connection `key` makes.
  std::size_t count(const connection_key& key, const std::string& address, const sighting& s) {
    connection* own = connections.find(key);
    const bool fresh = own == nullptr || own->address != address;
    // Another connection of the address matters only to a PAM line of a new
    // connection and to a "Failed" line that finds no attempt of its own.
    // Looked up before any change to the table, as both readings need.
    const bool needs_other = (s.part == role::joiner && s.pam() && fresh) ||
                             (s.part == role::closer && (fresh || own->open == 0));
    connection* other = needs_other ? connections.newest_from(address) : nullptr;
    if (other == own) other = nullptr;
    std::size_t attempts = 0;
    if (s.part == role::joiner && s.pam() && fresh && other != nullptr && other->open != 0 &&
        (other->open & s.kind) == 0) {
      // PAM runs keyboard-interactive in a child process: its line belongs to
      // the attempt that another pid of the same address has under way.
      other->open |= s.kind;
      return repeats(s, 0);
    }
    if (fresh) {
      own = &connections.add(key, address);
      own->pam_child = s.pam();
    } else if (!s.pam()) {
      own->pam_child = false;
    }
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
        } else {
          attempts = 1;
        }
        break;
      case role::probe:
        if (own->open == 0 && own->counted == 0) {
          own->open = s.kind;
          attempts = 1;
        }
        break;
      case role::summary:
        own->open = 0;
        attempts = own->counted == 0 ? 1 : 0;
        break;
      case role::none:
        break;
    }
    attempts = repeats(s, attempts);
    own->counted += attempts;
    return attempts;
  }

  // Each repetition of a message that is one attempt is one attempt more.
  static std::size_t repeats(const sighting& s, std::size_t attempts) {
    const bool per_attempt =
        s.part == role::opener || s.part == role::joiner || s.part == role::closer;
    return s.repeats > 1 && per_attempt ? s.repeats : attempts;
  }

  mode reading;
  connection_table connections;
  local_clock clock;
};

log_reader::log_reader(mode m) : state_(std::make_unique<state>(m)) {}
log_reader::~log_reader() = default;
log_reader::log_reader(log_reader&&) noexcept = default;
log_reader& log_reader::operator=(log_reader&&) noexcept = default;

std::optional<evidence> log_reader::read_line(std::string_view line, time_t now) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max_line) return std::nullopt;
  stamp t;
  long pid = 0;
  if ((read_syslog_stamp(line, t) || read_rfc3339_stamp(line, t)) && !read_trusted_tag(line, pid)) {
    return std::nullopt;
  }
  std::optional<evidence> found = state_->read(line, pid);
  if (found && t.present) {
    found->when = t.has_year ? state_->clock.at(t) : state_->clock.latest(t, now + 86400);
  }
  return found;
}

std::optional<evidence> log_reader::read_message(std::string_view message, long pid, time_t when) {
  std::optional<evidence> found = state_->read(message, pid);
  if (found) found->when = when;
  return found;
}

}  // namespace ssh_log
