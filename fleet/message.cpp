/*
 * Writes the fleet's bans, lifts, host announcements and snapshot heads as one-line texts of
 * KEY=VALUE fields, and reads such texts back strictly. Each decoder first has fields() cut the
 * text into values by fixed key order and check the version, then checks the values one by one;
 * the first failure sets `error` and gives nothing. Addresses go through canonical_target(), so
 * that equal targets compare as equal strings. The encoders check nothing and rely on values that
 * are already valid. split_lines() and join_lines() handle texts of several such lines, and no
 * function keeps state between calls.
 */
#include "message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace velkor::fleet {
namespace {

// 10^12 has 13 digits, the most read_seconds() takes, so its length check and this limit belong
// together.
constexpr long long max_seconds = 1000000000000LL;

// What passes holds no space, '=', ',', '.', '*' or newline, so an id or reason cannot break up
// the field, list or line it is written into.
bool only(const std::string& text, std::size_t most, bool upper) {
  if (text.empty() || text.size() > most) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                    (upper && c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

// Zero is refused along with leading zeros, so "for=0" is no duration. Thirteen digits are at most
// 9999999999999, which fits a long long, so the loop cannot overflow before the limit is checked.
std::optional<long long> read_seconds(const std::string& text) {
  if (text.empty() || text.size() > 13 || text[0] == '0') return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max_seconds) return std::nullopt;
  return value;
}

// The host bits of `bytes` past `prefix` are all zero.
bool host_bits_zero(const unsigned char* bytes, unsigned prefix) {
  // Bit 0 is the top bit of the first byte: for a prefix of 60 the first bit tested is 0x08 of
  // byte 7. At 128 nothing is left to test.
  for (unsigned bit = prefix; bit < 128; ++bit) {
    if (bytes[bit / 8] & (0x80u >> (bit % 8))) return false;
  }
  return true;
}

// The values of `keys`, in order, from "KEY=VALUE" fields split by single
// spaces; nothing and `error` set when the text is not exactly those.
std::optional<std::vector<std::string>> fields(const std::string& text,
                                               const std::vector<const char*>& keys,
                                               std::string& error) {
  if (text.size() > max_message_size) {
    error = "longer than " + std::to_string(max_message_size) + " bytes";
    return std::nullopt;
  }
  std::vector<std::string> values;
  std::size_t start = 0;
  for (const char* key : keys) {
    // A field that ran to the end of the text leaves start one past its size: three bytes without
    // a space give end 3 and start 4. A trailing space leaves start equal to the size instead, and
    // the empty field fails the key check below.
    if (start > text.size()) {
      error = std::string("no ") + key + "= field";
      return std::nullopt;
    }
    const std::size_t end = std::min(text.find(' ', start), text.size());
    const std::string field = text.substr(start, end - start);
    const std::string prefix = std::string(key) + "=";
    if (field.compare(0, prefix.size(), prefix) != 0) {
      error = std::string("no ") + key + "= field where expected";
      return std::nullopt;
    }
    // Only the key is cut off: a value may be empty or contain '=' here, and judging it is left to
    // the decoder.
    values.push_back(field.substr(prefix.size()));
    start = end + 1;
  }
  // After the last field start must be past the end, so even a single trailing space is refused.
  if (start <= text.size()) {
    error = "text after the " + std::string(keys.back()) + " field";
    return std::nullopt;
  }
  // Every caller must list "v" as its first key. The comparison is between strings, so a version
  // with a leading zero does not pass.
  if (values[0] != std::to_string(message_version)) {
    error = "version '" + values[0] + "' is not " + std::to_string(message_version);
    return std::nullopt;
  }
  return values;
}

}  // namespace

bool valid_host_id(const std::string& id) {
  return only(id, 64, true);
}

bool valid_reason(const std::string& reason) {
  return only(reason, 64, false);
}

// Gives the one spelling of an address or network. IPv4 is tried first, then IPv6, and what comes
// back is printed from the parsed bytes, never copied from the input.
std::optional<std::string> canonical_target(const std::string& ip, unsigned min_ipv6_prefix) {
  // c_str() ends at the first NUL, so without this check an address followed by a NUL and other
  // bytes would parse as the bare address.
  if (ip.empty() || ip.size() > 64 || ip.find('\0') != std::string::npos) return std::nullopt;
  const std::size_t slash = ip.find('/');
  const std::string address = ip.substr(0, slash);
  char text[INET6_ADDRSTRLEN] = {};
  unsigned char bytes[16] = {};
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    if (slash != std::string::npos) return std::nullopt;  // an IPv4 ban is one address
    inet_ntop(AF_INET, bytes, text, sizeof text);
    return std::string(text);
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return std::nullopt;
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes, mapped, sizeof mapped) == 0) {
    if (slash != std::string::npos) return std::nullopt;
    inet_ntop(AF_INET, bytes + 12, text, sizeof text);
    return std::string(text);
  }
  inet_ntop(AF_INET6, bytes, text, sizeof text);
  if (slash == std::string::npos) return std::string(text);
  // Decimal, no sign, no leading zero: one spelling per length.
  const std::string length = ip.substr(slash + 1);
  unsigned prefix = 0;
  const char* end = length.data() + length.size();
  const std::from_chars_result read = std::from_chars(length.data(), end, prefix);
  // An empty length or one too large for unsigned sets ec, and trailing characters leave ptr short
  // of the end.
  if (read.ec != std::errc() || read.ptr != end || (length.size() > 1 && length[0] == '0')) {
    return std::nullopt;
  }
  // With a minimum of 64, 2001:db8::/64 passes, 2001:db8::/48 is too wide, and 2001:db8::1/64 is
  // refused for its host bit.
  if (prefix < min_ipv6_prefix || prefix > 128 || !host_bits_zero(bytes, prefix)) {
    return std::nullopt;
  }
  // A /128 is a single address and is spelled like one, without the slash.
  if (prefix == 128) return std::string(text);
  return std::string(text) + "/" + std::to_string(prefix);
}

// The order of the fields must stay that of the key list in decode(), which accepts no other.
std::string encode(const ban_message& m) {
  return "v=" + std::to_string(message_version) + " ip=" + m.ip +
         " at=" + std::to_string(m.banned_at) + " for=" + std::to_string(m.duration) +
         " origin=" + m.origin + " reason=" + m.reason;
}

std::optional<ban_message> decode(const std::string& text, unsigned min_ipv6_prefix,
                                  std::string& error) {
  const std::optional<std::vector<std::string>> read =
      fields(text, {"v", "ip", "at", "for", "origin", "reason"}, error);
  if (!read) return std::nullopt;
  const std::vector<std::string>& values = *read;
  ban_message m;
  const std::optional<std::string> target = canonical_target(values[1], min_ipv6_prefix);
  const std::optional<long long> at = read_seconds(values[2]);
  const std::optional<long long> duration = read_seconds(values[3]);
  // All three values were parsed above, but the error names the first bad one in the order of
  // these tests. The times are not compared with the clock here.
  if (!target) {
    error = "ip is not one address or an IPv6 network of /" + std::to_string(min_ipv6_prefix) +
            " to /128";
  } else if (!at) {
    error = "at is not a time";
  } else if (!duration) {
    error = "for is not a number of seconds";
  } else if (!valid_host_id(values[4])) {
    error = "origin is not a host id";
  } else if (!valid_reason(values[5])) {
    error = "reason is not a reason";
  } else {
    m.ip = *target;
    m.banned_at = static_cast<time_t>(*at);
    m.duration = static_cast<time_t>(*duration);
    m.origin = values[4];
    m.reason = values[5];
    return m;
  }
  return std::nullopt;
}

std::string encode(const lift_message& m) {
  return "v=" + std::to_string(message_version) + " lift=" + m.target +
         " at=" + std::to_string(m.lifted_at) + " origin=" + m.origin;
}

// No addresses gives an empty "addrs=", which decode_host() reads back as an empty list.
std::string encode(const host_message& m) {
  std::string list;
  for (const std::string& a : m.addresses)
    list += (list.empty() ? "" : ",") + a;
  return "v=" + std::to_string(message_version) + " host=" + m.id + " addrs=" + list;
}

std::string encode(const snapshot_head& m) {
  return "v=" + std::to_string(message_version) + " snapshot=" + m.id +
         " seq=" + std::to_string(m.seq) + " parts=" + std::to_string(m.parts);
}

std::optional<lift_message> decode_lift(const std::string& text, unsigned min_ipv6_prefix,
                                        std::string& error) {
  const std::optional<std::vector<std::string>> values =
      fields(text, {"v", "lift", "at", "origin"}, error);
  if (!values) return std::nullopt;
  lift_message m;
  // "*" is picked out first because canonical_target() would refuse it.
  const std::optional<std::string> target = (*values)[1] == "*"
                                                ? std::optional<std::string>("*")
                                                : canonical_target((*values)[1], min_ipv6_prefix);
  const std::optional<long long> at = read_seconds((*values)[2]);
  if (!target) {
    error = "lift is not one address, an IPv6 network or *";
  } else if (!at) {
    error = "at is not a time";
  } else if (!valid_host_id((*values)[3])) {
    error = "origin is not a host id";
  } else {
    return lift_message{*target, static_cast<time_t>(*at), (*values)[3]};
  }
  return std::nullopt;
}

std::optional<host_message> decode_host(const std::string& text, std::string& error) {
  const std::optional<std::vector<std::string>> values =
      fields(text, {"v", "host", "addrs"}, error);
  if (!values) return std::nullopt;
  host_message m;
  m.id = (*values)[1];
  if (!valid_host_id(m.id)) {
    error = "host is not a host id";
    return std::nullopt;
  }
  const std::string& list = (*values)[2];
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = std::min(list.find(',', start), list.size());
    // A minimum prefix of 128 keeps out networks. The count is tested before the push, so exactly
    // max_announced addresses pass and one more refuses the whole message.
    const std::optional<std::string> a = canonical_target(list.substr(start, end - start), 128);
    if (!a || a->find('/') != std::string::npos || m.addresses.size() == max_announced) {
      error = "addrs is not up to " + std::to_string(max_announced) + " addresses";
      return std::nullopt;
    }
    m.addresses.push_back(*a);
    start = end + 1;
  }
  return m;
}

std::optional<snapshot_head> decode_snapshot_head(const std::string& text, std::string& error) {
  const std::optional<std::vector<std::string>> values =
      fields(text, {"v", "snapshot", "seq", "parts"}, error);
  if (!values) return std::nullopt;
  snapshot_head m;
  m.id = (*values)[1];
  const std::string& seq = (*values)[2];
  const std::string& parts = (*values)[3];
  // Unlike read_seconds() this takes "0", but still not "07". The range is that of the field's own
  // type, as from_chars reports a number that does not fit.
  const auto read = [](const std::string& t, auto& value) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    return ec == std::errc() && end == t.data() + t.size() && !t.empty() &&
           (t[0] != '0' || t.size() == 1);
  };
  if (!valid_host_id(m.id)) {
    error = "snapshot is not a host id";
  } else if (!read(seq, m.seq)) {
    error = "seq is not a sequence";
  } else if (!read(parts, m.parts) || m.parts > max_snapshot_parts) {
    error = "parts is not 0 to " + std::to_string(max_snapshot_parts);
  } else {
    return m;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> split_lines(const std::string& text, std::string& error) {
  if (text.size() > max_batch_size) {
    error = "longer than " + std::to_string(max_batch_size) + " bytes";
    return std::nullopt;
  }
  std::vector<std::string> lines;
  // The <= makes an empty text, or one ending in a newline, yield a last empty line, which is
  // refused: "a\n" has size 2, and the second round starts and ends at 2.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end == start || lines.size() == max_batch_bans) {
      error =
          end == start ? "an empty line" : "more than " + std::to_string(max_batch_bans) + " lines";
      return std::nullopt;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Puts newlines only between lines, as split_lines() wants. Neither the number of lines nor the
// total size is checked here.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += (text.empty() ? "" : "\n") + line;
  return text;
}

}  // namespace velkor::fleet
