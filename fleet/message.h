// One fleet ban as it travels on the stream, its text form, and the checks
// every field passes before a host acts on it.
//
// The text form is one line of six space-separated fields, always in this
// order, each KEY=VALUE with no space inside:
//
//   v=1 ip=203.0.113.7 at=1766584000 for=3600 origin=web1 reason=failed-password
//
//   v       the form's version: 1
//   ip      one IPv4 address, one IPv6 address, or an IPv6 network "A/LEN"
//   at      when the origin banned it, seconds since the epoch
//   for     how long the origin's ban lasts, in seconds
//   origin  the origin's host id (see valid_host_id), also the last token of
//           the subject the message came on
//   reason  the log form that banned it, or "manual": [a-z0-9_-], 1-64 chars
//
// Two more forms share the stream. A lift, on the lifting host's subject
// (it lifts that host's bans only) or on an operator's "fendrix.ops.<name>"
// (it lifts any fleet ban):
//
//   v=1 lift=203.0.113.7 at=1766584000 origin=web1      (lift=* : every one)
//
// A host's own addresses, on "fendrix.hosts.<id>", at start and when they
// change (at most max_announced of them; no fleet ban ever names them):
//
//   v=1 host=web1 addrs=192.0.2.1,2001:db8::1
//
// A message on a host's subject may hold many bans (and lifts): the lines
// above, one a line, joined by "\n" with none after the last, at most
// max_batch_bans lines and max_batch_size bytes. Each line is judged on its
// own; a line whose origin is not the subject's refuses the whole message. A
// message of one line is the form 0.3.0 publishes, and the only one it reads.
//
// A host also keeps the list of its bans that hold, for a host that joins
// to start from, in the stream FENDRIX_LIVE, which keeps the last message of
// each subject: its parts, on "fendrix.live.<id>.<N>" for N from 0, each a
// message of ban lines as above, then their head on "fendrix.live.<id>.head":
//
//   v=1 snapshot=web1 seq=1234 parts=3
//
//   seq    every message of the host stored in FENDRIX_BANS up to this
//          sequence is in the parts (the ban holds) or done with (it ended,
//          or was lifted); a joining host reads the stream after it
//   parts  how many parts there are, 0 to max_snapshot_parts

#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace velkor::fleet {

inline constexpr int message_version = 1;
inline constexpr std::size_t max_message_size = 512;  // one line
inline constexpr std::size_t max_batch_bans = 256;    // lines in one message
inline constexpr std::size_t max_batch_size = 65536;  // bytes of one message

struct ban_message {
  std::string ip;        // canonical address, or "NET/LEN" for an IPv6 network
  time_t banned_at = 0;  // seconds since the epoch, on the origin's clock
  time_t duration = 0;   // seconds
  std::string origin;    // host id
  std::string reason;
};

// A lift of the fleet's bans of `target` ("*": of every address).
struct lift_message {
  std::string target;    // canonical address or network, or "*"
  time_t lifted_at = 0;  // on the lifter's clock; told, never trusted
  std::string origin;    // the lifting host's id, or the operator's name
};

// The addresses a fleet member says are its own.
struct host_message {
  std::string id;
  std::vector<std::string> addresses;  // canonical single addresses
};

inline constexpr std::size_t max_announced = 16;

// The head of a host's list of live bans.
struct snapshot_head {
  std::string id;
  std::uint64_t seq = 0;
  std::size_t parts = 0;
};

// At most 2^20 bans in a host's list.
inline constexpr std::size_t max_snapshot_parts = 4096;

// True when `id` is 1-64 characters of [A-Za-z0-9_-]: safe as a subject
// token and as part of a consumer's name.
bool valid_host_id(const std::string& id);

// True when `reason` is 1-64 characters of [a-z0-9_-].
bool valid_reason(const std::string& reason);

// The canonical text of `ip` when it is one IPv4 address, one IPv6 address
// or an IPv6 network whose length is from `min_ipv6_prefix` to 128 (its host
// bits must be zero); nothing otherwise. An IPv4-mapped IPv6 address is its
// IPv4 address.
std::optional<std::string> canonical_target(const std::string& ip, unsigned min_ipv6_prefix);

// The text form of `m`. The caller passes fields that decode() accepts.
std::string encode(const ban_message& m);

// Reads the text form. On a refusal returns nothing and sets `error` to a
// short reason naming the field. Checks the form, the version, the target
// (canonical_target with `min_ipv6_prefix`), the ids and that at and for are
// whole numbers from 1 to 10^12; the caller checks times against its clock.
std::optional<ban_message> decode(const std::string& text, unsigned min_ipv6_prefix,
                                  std::string& error);

}  // namespace velkor::fleet

namespace velkor::fleet {

// The text forms of a lift and of a host's addresses; the caller passes
// fields that the decoders below accept.
std::string encode(const lift_message& m);
std::string encode(const host_message& m);
std::string encode(const snapshot_head& m);

// Read those forms as decode() reads a ban: nothing and `error` set on a
// refusal.
std::optional<lift_message> decode_lift(const std::string& text, unsigned min_ipv6_prefix,
                                        std::string& error);
std::optional<host_message> decode_host(const std::string& text, std::string& error);
std::optional<snapshot_head> decode_snapshot_head(const std::string& text, std::string& error);

// The lines of a message. Nothing and `error` set when it holds more than
// max_batch_bans lines or max_batch_size bytes, or an empty line. O(size).
std::optional<std::vector<std::string>> split_lines(const std::string& text, std::string& error);

// `lines` as one message; the caller keeps within the bounds above.
std::string join_lines(const std::vector<std::string>& lines);

}  // namespace velkor::fleet
