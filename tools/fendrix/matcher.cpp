/*
 * Turns service definitions into compiled RE2 patterns and finds which services a log message
 * concerns, and with what address. Patterns must be added first and compiled once after that,
 * because the index of a member is also its index in the set and in the literals' lists. A message
 * then passes through a hash filter on four-byte windows, a comparison with the whole literals,
 * the set when several patterns remain, and at last the single patterns. Member order decides
 * which pattern wins within a service, so each stage hands its indices on sorted.
 */
#include "matcher.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "exec.h"

namespace fendrix_tool {

namespace {

// Capturing groups a pattern may have, <ADDR>'s, <USER>'s and <COUNT>'s
// among them.
constexpr int max_groups = 16;

// Memory for the compiled set; twenty services' patterns take a few MiB.
constexpr int64_t set_memory = 64 << 20;

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// The characters an address is never taken from the middle of.
bool address_neighbour(char c) {
  // Dots and colons belong here too, so that a longer run such as "1.2.3.4.5" is not cut down to a
  // valid address.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':';
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    ++n;
  return n;
}

// The search goes on after the inserted text, so a replacement that held `word` itself would not
// loop.
void replace_all(std::string& text, const std::string& word, const std::string& with) {
  for (std::size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + with.size()))
    text.replace(at, word.size(), with);
}

// Skips "HOST TAG: " (TAG with its optional "[PID]") at `at`; npos when the
// text there is not that.
std::size_t after_host_and_tag(std::string_view line, std::size_t at) {
  // With "web1 sshd[812]: Failed" and `at` 0, host_end is 4, the tag starts at 5, the colon is at
  // 14 and the result is 16, the "F".
  const std::size_t host_end = line.find(' ', at);
  if (host_end == at || host_end == std::string_view::npos) return std::string_view::npos;
  const std::size_t tag = host_end + 1;
  const std::size_t colon = line.find(": ", tag);
  if (colon == tag || colon == std::string_view::npos) return std::string_view::npos;
  // A blank inside the tag means that the ": " belongs to the message text, so this is no header.
  if (line.substr(tag, colon - tag).find(' ') != std::string_view::npos)
    return std::string_view::npos;
  return colon + 2;
}

// memcpy reads four bytes at any alignment. The byte order does not matter, as literals and
// messages are loaded the same way.
std::uint32_t load4(const char* at) {
  std::uint32_t value = 0;
  std::memcpy(&value, at, 4);
  return value;
}

// A bit of the first-four-bytes filter: 2^16 of them.
std::uint32_t filter_bit(std::uint32_t four) {
  // The product wraps at 32 bits and its upper 16 are kept, so the result is 0 to 65535. Different
  // inputs may share a bit; candidates() compares the text afterwards.
  return (four * 0x9E3779B1u) >> 16;
}

// Where <ADDR> stands in `pattern` when it stands at its top level (in no
// group, and the pattern has no alternative there) and the pattern sets no
// flags; npos otherwise.
std::size_t top_level_address(const std::string& pattern) {
  // The two halves are compiled apart, so a flag or quotation opened in the first would not reach
  // the second: "(?i)from <ADDR> port" would lose the flag for " port".
  for (const char* beyond : {"(?i", "(?s", "(?m", "(?U", "\\Q"}) {
    if (pattern.find(beyond) != std::string::npos) return std::string::npos;
  }
  std::size_t found = std::string::npos;
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      // Skips the whole class, because "(", ")" or "|" inside it is a plain character and must not
      // change the depth.
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']')
        j += pattern[j] == '\\' ? 2 : 1;
      i = j;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      // An alternative at this level makes the address part of one branch only, so text before and
      // after it cannot be tested as two halves.
      return std::string::npos;
    } else if (pattern.compare(i, 6, "<ADDR>") == 0) {
      if (depth != 0) return std::string::npos;
      found = i;
    }
  }
  return found;
}

// The failures a <COUNT> of `digits` stands for: at least one (the line is a
// failure), at most `most`.
unsigned count_from(re2::StringPiece digits, unsigned most) {
  // Stops as soon as `most` is reached, so a long run of digits is not read to its end. With
  // `most` 5, "12" gives 5, "3" gives 3 and "0" gives 1.
  unsigned n = 0;
  for (const char c : digits) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n >= most) return most;
  }
  return std::max(1u, n);
}

}  // namespace

// Walks the pattern once, growing `run` with characters that must stand side by side in a match
// and ending it at anything variable. Text inside a group is not used, since the group may be
// optional or hold alternatives. "password mismatch, client: <ADDR>" gives the 27 bytes before the
// address.
std::string required_literal(const std::string& pattern) {
  if (pattern.find("(?i") != std::string::npos || pattern.find("\\Q") != std::string::npos)
    return "";
  std::string best, run;
  const auto end_run = [&] {
    // Only a longer run replaces the best, so the first of equally long ones is kept.
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    // A quantifier that may leave the character before it out.
    const bool optional = next == '?' || next == '*' || next == '{';
    if (pattern.compare(i, 6, "<ADDR>") == 0 || pattern.compare(i, 6, "<USER>") == 0) {
      end_run();
      // Together with the loop's own step this passes the six characters of the placeholder.
      i += 5;
    } else if (pattern.compare(i, 7, "<COUNT>") == 0) {
      end_run();
      i += 6;
    } else if (c == '\\') {
      if (i + 1 == pattern.size()) return "";
      const char escaped = pattern[++i];
      const char after = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
      // An escaped sign such as "\." or "\[" stands for itself; an escaped letter or digit may be
      // a class or an assertion, so it ends the run.
      const bool plain = !std::isalnum(static_cast<unsigned char>(escaped));
      if (depth == 0 && plain && after != '?' && after != '*' && after != '{') {
        run += escaped;
        if (after == '+') end_run();
      } else {
        end_run();
      }
    } else if (c == '[') {
      end_run();
      // To the end of the class: "]" first in it is one of its characters.
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']')
        j += pattern[j] == '\\' ? 2 : 1;
      i = j;
    } else if (c == '(') {
      end_run();
      ++depth;
    } else if (c == ')') {
      end_run();
      --depth;
    } else if (c == '|') {
      // With a top-level alternative no single text need be in each match, and a filter on one
      // branch would lose matches of the other.
      if (depth == 0) return "";
      end_run();
    } else if (c == '{') {
      // A repetition's bounds are no text of the line.
      end_run();
      // Jumps to the closing brace, or the digits of "{2,7}" would be taken for text.
      const std::size_t close = pattern.find('}', i);
      if (close != std::string::npos) i = close;
    } else if (std::strchr(".^$*+?}", c) != nullptr) {
      end_run();
    } else if (depth == 0 && !optional) {
      run += c;
      // The character occurs at least once and may end the run, but what follows need not touch
      // it: "ab+cd" also matches "abbcd", which does not hold "abcd".
      if (next == '+') end_run();
    } else {
      end_run();
    }
  }
  end_run();
  // Four bytes is the least the filter can use, as load4 reads that many from each literal.
  return best.size() >= 4 ? best : "";
}

std::string address_expression() {
  // The longer forms come first because RE2 prefers earlier alternatives: otherwise a search could
  // take "25" out of "255".
  const std::string octet = "(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
  const std::string v4 = octet + "(?:\\." + octet + "){3}";
  // The second branch is loose: it needs two colons, so "::1" fits, but a time such as "12:34:56"
  // does too, which is why callers also ask is_ip_literal. The groups do not capture, so they use
  // up none of max_groups.
  return "(?:" + v4 + "|[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,7}(?:" + v4 + ")?)";
}

std::string_view message_of(std::string_view line) {
  std::size_t at = std::string_view::npos;
  // These helpers test the bound first, so a short line fails the shape test and no index runs
  // past its end.
  const auto upper = [&](std::size_t i) { return i < line.size() && std::isupper(line[i]); };
  const auto lower = [&](std::size_t i) { return i < line.size() && std::islower(line[i]); };
  const auto is_digit = [&](std::size_t i) { return i < line.size() && digit(line[i]); };
  const auto is = [&](std::size_t i, char c) { return i < line.size() && line[i] == c; };
  if (upper(0) && lower(1) && lower(2) && is(3, ' ')) {
    // "MMM dd hh:mm:ss ", the day as "05", " 5" or "5".
    std::size_t i = 4;
    if (is(i, ' ')) ++i;
    if (!is_digit(i)) return line;
    ++i;
    if (is_digit(i)) ++i;
    if (!is(i, ' ') || !is_digit(i + 1) || !is_digit(i + 2) || !is(i + 3, ':') ||
        !is_digit(i + 4) || !is_digit(i + 5) || !is(i + 6, ':') || !is_digit(i + 7) ||
        !is_digit(i + 8) || !is(i + 9, ' '))
      return line;
    // `i` is at the blank after the day, and the time with its blanks takes ten characters. In
    // "Jan  5 03:04:05 web1 sshd[812]: x", `i` is 6 and the host starts at 16.
    at = after_host_and_tag(line, i + 10);
  } else if (is_digit(0) && is_digit(1) && is_digit(2) && is_digit(3) && is(4, '-') &&
             is_digit(5) && is_digit(6) && is(7, '-') && is_digit(8) && is_digit(9) &&
             is(10, 'T')) {
    // The rest of the time stamp is not checked, only skipped up to the next blank, so fractions
    // and zone offsets of any length pass.
    const std::size_t end = line.find(' ', 11);
    if (end != std::string_view::npos) at = after_host_and_tag(line, end + 1);
  }
  // A time stamp with no host and tag after it is left in place: the line comes back whole.
  return at == std::string_view::npos ? line : line.substr(at);
}

// Holds the RE2::Set behind a pointer, so that the header needs no RE2 include. Unanchored, as a
// pattern may match anywhere in the message.
struct matcher::set_holder {
  set_holder(const RE2::Options& o) : set(o, RE2::UNANCHORED) {}
  RE2::Set set;
};

matcher::matcher() : address_(std::make_unique<RE2>(address_expression())) {}
// Defined here because the unique_ptr members need the complete RE2 and set_holder types to
// destroy them.
matcher::~matcher() = default;

bool matcher::add(const service_definition& d, std::vector<problem>& problems) {
  // The number is used up even when all patterns of `d` are refused, so numbers stay in step with
  // the order of the calls.
  const std::size_t service = service_count_++;
  bool all = true;
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(set_memory / 8);
  // Checks one pattern, compiles it and files it under its literal. A refused pattern returns
  // before members_ is touched, so it leaves no gap in the indices.
  const auto take = [&](const pattern_text& p, bool ignore) {
    const std::size_t addresses = count_of(p.text, "<ADDR>");
    const std::size_t users = count_of(p.text, "<USER>");
    const std::size_t counts = count_of(p.text, "<COUNT>");
    std::string why;
    if (!ignore && addresses == 0) why = "pattern without <ADDR>";
    if (addresses > 1) why = "pattern with <ADDR> more than once";
    if (users > 1) why = "pattern with <USER> more than once";
    if (counts > 1) why = "pattern with <COUNT> more than once";
    if (ignore && counts > 0) why = "<COUNT> in an [[ignore]] pattern";
    if (!why.empty()) {
      problems.push_back({p.at, why});
      return false;
    }
    std::string expression = p.text;
    replace_all(expression, "<ADDR>", "(?P<fendrix_address>" + address_expression() + ")");
    replace_all(expression, "<USER>", "(?P<fendrix_user>.*)");
    replace_all(expression, "<COUNT>", "(?P<fendrix_count>[0-9]+)");
    member m{service, ignore, std::make_unique<RE2>(expression, o), -1, -1, -1,
             std::max(1u, d.fail_limit), nullptr, nullptr};
    if (!m.re->ok()) {
      problems.push_back({p.at, "pattern: " + m.re->error()});
      return false;
    }
    // Match() also fills group 0, the whole match, so the pattern may have at most max_groups - 1
    // groups to fit the array in match().
    if (m.re->NumberOfCapturingGroups() >= max_groups) {
      problems.push_back({p.at, "pattern with more than " + std::to_string(max_groups - 3) +
                                    " groups of its own"});
      return false;
    }
    // Ignore patterns need no address, so they are not split.
    const std::size_t split = ignore ? std::string::npos : top_level_address(p.text);
    if (split != std::string::npos) {
      std::string before = p.text.substr(0, split), after = p.text.substr(split + 6);
      for (std::string* part : {&before, &after}) {
        replace_all(*part, "<USER>", "(?:.*)");
        replace_all(*part, "<COUNT>", "(?:[0-9]+)");
      }
      // The leading part takes any text, newlines included, so the first half can be anchored at
      // both ends and still begin anywhere in the message.
      m.before = std::make_unique<RE2>("(?s:.*)(?:" + before + ")", o);
      m.after = std::make_unique<RE2>("(?:" + after + ")", o);
      // An unset `before` marks a pattern as not split; match() then falls back on the search for
      // groups.
      if (!m.before->ok() || !m.after->ok()) m.before.reset();
    }
    const std::map<std::string, int>& groups = m.re->NamedCapturingGroups();
    if (const auto a = groups.find("fendrix_address"); a != groups.end())
      m.address_group = a->second;
    if (const auto u = groups.find("fendrix_user"); u != groups.end()) m.user_group = u->second;
    if (const auto n = groups.find("fendrix_count"); n != groups.end()) m.count_group = n->second;
    const std::string text = required_literal(p.text);
    const int index = static_cast<int>(members_.size());
    const auto same = std::find_if(literals_.begin(), literals_.end(),
                                   [&](const literal& l) { return l.text == text; });
    if (text.empty()) {
      // One pattern without a literal turns the filter off for all of them, since a message it
      // matches could hold none of the literals.
      filtered_ = false;
    } else if (same == literals_.end()) {
      literals_.push_back({text, {index}});
    } else {
      same->members.push_back(index);
    }
    members_.push_back(std::move(m));
    return true;
  };
  // Ignores go in before failures, and match() depends on that order. take() stands left of && so
  // that each pattern is tried, and its problem told, even after one has failed.
  for (const pattern_text& p : d.ignores)
    all = take(p, true) && all;
  for (const pattern_text& p : d.failures)
    all = take(p, false) && all;
  return all;
}

bool matcher::compile(std::string& error) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(set_memory);
  set_ = std::make_unique<set_holder>(o);
  // The set numbers its patterns from 0 in the order of Add, so going through members_ in order
  // makes both indices agree.
  for (const member& m : members_) {
    std::string why;
    if (set_->set.Add(m.re->pattern(), &why) < 0) {
      error = "pattern " + m.re->pattern() + ": " + why;
      return false;
    }
  }
  if (!set_->set.Compile()) {
    error = "the patterns do not fit in RE2's memory";
    return false;
  }
  // 65536 bits in words of 64 make 1024 words; without the filter the table stays empty and
  // candidates() must not be called.
  first_four_.assign(filtered_ ? (1u << 16) / 64 : 0, 0);
  if (!filtered_) literals_.clear();
  for (const literal& l : literals_) {
    const std::uint32_t bit = filter_bit(load4(l.text.data()));
    first_four_[bit / 64] |= std::uint64_t{1} << (bit % 64);
  }
  return true;
}

void matcher::candidates(std::string_view message, std::vector<int>& members) const {
  members.clear();
  // No literal is shorter than four bytes, so nothing can match here, and the subtraction below
  // would wrap around.
  if (message.size() < 4) return;
  const char* const text = message.data();
  const std::size_t last = message.size() - 4;
  for (std::size_t i = 0; i <= last; ++i) {
    const std::uint32_t four = load4(text + i);
    const std::uint32_t bit = filter_bit(four);
    if ((first_four_[bit / 64] >> (bit % 64) & 1) == 0) continue;
    for (const literal& l : literals_) {
      // The length is compared before memcmp, so a literal cut off by the end of the message is
      // not read past it.
      if (load4(l.text.data()) == four && l.text.size() <= message.size() - i &&
          std::memcmp(text + i, l.text.data(), l.text.size()) == 0)
        members.insert(members.end(), l.members.begin(), l.members.end());
    }
  }
  // A literal may occur twice in one message and literals are not kept in member order, while
  // match() needs each index once and ascending.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
}

bool matcher::fitting_address(const member& m, std::string_view message,
                              std::string_view& address) const {
  const re2::StringPiece text(message.data(), message.size());
  // The addresses of the message, last first: each a whole word of address
  // characters that the expression takes whole.
  for (std::size_t end = message.size(); end > 0;) {
    while (end > 0 && !address_neighbour(message[end - 1]))
      --end;
    std::size_t start = end;
    while (start > 0 && address_neighbour(message[start - 1]))
      --start;
    const std::string_view word = message.substr(start, end - start);
    // The cheap test comes first: words without a dot or colon, such as "port" or "22", are passed
    // over before any expression runs.
    if (word.find_first_of(".:") != std::string_view::npos &&
        RE2::FullMatch(re2::StringPiece(word.data(), word.size()), *address_) &&
        velkor::is_ip_literal(std::string(word)) &&
        m.before->Match(text, 0, start, RE2::ANCHOR_BOTH, nullptr, 0) &&
        m.after->Match(text, end, text.size(), RE2::ANCHOR_START, nullptr, 0)) {
      // Written on success only, so a caller's earlier choice survives when no address fits.
      address = word;
      return true;
    }
    end = start;
  }
  return false;
}

std::size_t matcher::match(std::string_view message, std::vector<hit>& hits, bool explain) const {
  hits.clear();
  if (members_.empty()) return 0;
  // Kept per thread so that its memory is reused from call to call while concurrent calls do not
  // share it.
  thread_local std::vector<int> matched;
  const re2::StringPiece text(message.data(), message.size());
  // The members that may match: the one whose literal the message holds,
  // or those the set finds (when the message holds the literals of several,
  // or some member has none).
  bool found_by_set = !filtered_;
  if (filtered_) {
    candidates(message, matched);
    if (matched.empty()) return 0;
    // A single candidate is cheaper to test with its own expression; holding the literal does not
    // yet prove a match, so that test still has to run.
    found_by_set = matched.size() > 1;
  }
  if (found_by_set) {
    matched.clear();
    if (!set_->set.Match(text, &matched)) return 0;
    std::sort(matched.begin(), matched.end());
  }
  // Members are added service by service, ignores first: in index order a
  // service's ignore is seen before its failures.
  re2::StringPiece groups[max_groups];
  for (const int index : matched) {
    const member& m = members_[static_cast<std::size_t>(index)];
    // Looking at the last hit is enough, as the members of one service have neighbouring indices.
    const bool told = !hits.empty() && hits.back().service == m.service;
    if (told && hits.back().what != verdict::not_an_address)
      continue;  // ignored, or one failure per line
    if (m.ignore) {
      // The set has already proved the match when it was used; a candidate from the filter alone
      // has not been run yet.
      if (!found_by_set && !m.re->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0))
        continue;
      if (told) hits.pop_back();
      hits.push_back({m.service, verdict::ignored, {}, {}});
      continue;
    }
    std::string_view address;
    if (m.before && !explain) {
      // A match whose address is no whole address counts nothing: only an
      // explanation needs to know of it.
      if (!fitting_address(m, message, address)) continue;
      // A split pattern gets its address without groups, so the count needs a search of its own;
      // if that finds nothing, the line counts as one.
      unsigned count = 1;
      if (m.count_group > 0 && m.re->Match(text, 0, text.size(), RE2::UNANCHORED, groups,
                                           m.re->NumberOfCapturingGroups() + 1))
        count = count_from(groups[m.count_group], m.most);
      hits.push_back({m.service, verdict::failure, address, {}, count});
      continue;
    }
    const int n = m.re->NumberOfCapturingGroups() + 1;
    if (!m.re->Match(text, 0, text.size(), RE2::UNANCHORED, groups, n)) continue;
    const re2::StringPiece a = groups[m.address_group];
    const std::size_t start = static_cast<std::size_t>(a.data() - text.data());
    const std::size_t end = start + a.size();
    const bool alone = (start == 0 || !address_neighbour(message[start - 1])) &&
                       (end == message.size() || !address_neighbour(message[end]));
    address = std::string_view(a.data(), a.size());
    // A split pattern counts the last address that fits, also when the
    // search's own choice is no address: text after the daemon's field
    // cannot hide a failure.
    const bool good = m.before ? fitting_address(m, message, address)
                               : alone && velkor::is_ip_literal(std::string(address));
    std::string_view user;
    // A group that took no part in the match has a null pointer, and the user then stays empty.
    if (m.user_group > 0 && groups[m.user_group].data() != nullptr)
      user = std::string_view(groups[m.user_group].data(), groups[m.user_group].size());
    const unsigned count = m.count_group > 0 ? count_from(groups[m.count_group], m.most) : 1;
    // An earlier not_an_address result gives way to this one, so a service keeps one hit and a
    // later pattern can still find a real failure.
    if (told) hits.pop_back();
    hits.push_back(
        {m.service, good ? verdict::failure : verdict::not_an_address, address, user, count});
  }
  return hits.size();
}

}  // namespace fendrix_tool
