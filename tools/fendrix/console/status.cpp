/*
 * Turns filled-in reports into the text and JSON that the commands print, and works out two of the
 * figures they hold: the ranking of offenders and the growth step of a ban. The printing functions
 * only read the struct they are given, so whoever fills it decides what is known, and flags such
 * as `from_daemon` and `enforcing_known` choose between a value and a word for its absence. Text
 * leaves out parts that do not apply, whereas JSON keeps its keys and writes null or zero, so that
 * programs meet a steady shape.
 */
#include "status.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "text.h"

namespace console {
namespace {

std::string json_bool(bool value) {
  return value ? "true" : "false";
}
// Zero stands for "unknown" or "none yet" in the reports, so it becomes null rather than a date in
// 1970.
std::string json_time(time_t t) {
  return t == 0 ? "null" : json_string(iso_time(t));
}

// A log line for a terminal: its text as read, but a control character (an
// attacker's escape sequence in a user name) as \xNN.
std::string printable(const std::string& text) {
  std::string out;
  // The bytes are taken as unsigned: as signed chars, those from 0x80 up would be negative, fall
  // under 0x20 and break UTF-8 text into escapes. An ESC byte comes out as the four characters
  // \x1b.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string status_banner(const status_report& s) {
  std::string text = "fendrix " + s.version + "\n";
  if (!s.from_daemon) text += "source: the state directory's files (" + s.source_note + ")\n";
  if (s.started != 0) text += "started: " + iso_time(s.started) + "\n";
  // `enforcing` is looked at only when `enforcing_known` is set, so a state nobody checked is
  // never shown as "NOT enforcing".
  text += "firewall: " + s.backend + ", " +
          (!s.enforcing_known ? "enforcing unknown"
           : s.enforcing      ? "enforcing"
                              : "NOT enforcing") +
          (s.enforcing_detail.empty() ? "" : " (" + s.enforcing_detail + ")") + "\n";
  // Line and attempt counts are running totals of a daemon, so they are left out when the report
  // comes from files; there the zeros would read as a service that saw nothing.
  for (const service_status& v : s.services)
    text += "service " + v.name + ": " + v.log + " " + (v.readable ? "readable" : "NOT readable") +
            (s.from_daemon ? ", " + std::to_string(v.lines) + " lines, " +
                                 std::to_string(v.attempts) + " attempts"
                           : "") +
            "\n";
  text += "white list: " + std::to_string(s.white_list) + " entries\n";
  return text;
}

// Begins with the banner unchanged, so a line added to status_banner shows up here as well.
std::string status_text(const status_report& s) {
  std::string text = status_banner(s);
  text += "bans: " + std::to_string(s.bans_enforced) + " enforced, " +
          std::to_string(s.bans_unenforced) + " recorded, not enforced\n";
  if (s.fleet.configured)
    text += "fleet: " + std::string(s.fleet.connected ? "connected" : "NOT connected") +
            ", last message " +
            (s.fleet.last_message == 0 ? "none" : iso_time(s.fleet.last_message)) + ", " +
            std::to_string(s.fleet.refused) + " refused" +
            (s.fleet.detail.empty() ? "" : " (" + s.fleet.detail + ")") + "\n";
  if (s.fleet.configured && s.fleet.refused != 0) {
    std::string by;
    // Reasons with a zero count are skipped, and the comma depends on what was already written,
    // not on the index: counts of 3, 0 and 1 give two entries with one comma between them.
    for (const auto& [reason, count] : s.fleet.refused_by)
      if (count != 0) by += (by.empty() ? "" : ", ") + reason + " " + std::to_string(count);
    text += "fleet refused: " + by + "\n";
  }
  if (s.from_daemon)
    text += "hooks: " + std::to_string(s.hooks.started) + " started, " +
            std::to_string(s.hooks.failed) + " failed, " + std::to_string(s.hooks.timed_out) +
            " timed out, " + std::to_string(s.hooks.dropped) + " dropped\n";
  text += "top offenders:";
  if (s.top.empty()) text += " none";
  text += "\n";
  for (const offender& o : s.top)
    text += "  " + o.address + " service=" + (o.service.empty() ? "-" : o.service) +
            " attempts=" + std::to_string(o.attempts) + " bans=" + std::to_string(o.bans) + "\n";
  return text;
}

// The object is put together by hand, so every string has to pass through json_string and every
// comma is placed by the index test. Unlike the text, it writes line counts and hook counters for
// a report made from files too; a program tells the two apart by "source".
std::string status_json(const status_report& s) {
  std::string json = "{\"version\":" + json_string(s.version) +
                     ",\"source\":" + json_string(s.from_daemon ? "daemon" : "files") +
                     ",\"now\":" + json_time(s.now) + ",\"started\":" + json_time(s.started) +
                     ",\"firewall\":{\"backend\":" + json_string(s.backend) +
                     ",\"enforcing\":" + (s.enforcing_known ? json_bool(s.enforcing) : "null") +
                     ",\"detail\":" + json_string(s.enforcing_detail) + "},\"services\":[";
  for (std::size_t i = 0; i < s.services.size(); ++i) {
    const service_status& v = s.services[i];
    json += std::string(i == 0 ? "" : ",") + "{\"name\":" + json_string(v.name) +
            ",\"log\":" + json_string(v.log) + ",\"readable\":" + json_bool(v.readable) +
            ",\"lines\":" + std::to_string(v.lines) +
            ",\"attempts\":" + std::to_string(v.attempts) + "}";
  }
  json += "],\"white_list\":" + std::to_string(s.white_list) +
          ",\"bans\":{\"enforced\":" + std::to_string(s.bans_enforced) +
          ",\"not_enforced\":" + std::to_string(s.bans_unenforced) + "},\"top\":[";
  for (std::size_t i = 0; i < s.top.size(); ++i) {
    const offender& o = s.top[i];
    json += std::string(i == 0 ? "" : ",") + "{\"address\":" + json_string(o.address) +
            ",\"service\":" + json_string(o.service) +
            ",\"attempts\":" + std::to_string(o.attempts) + ",\"bans\":" + std::to_string(o.bans) +
            "}";
  }
  // "fleet" is always present: null means none is configured, which differs from an object whose
  // "connected" is false.
  json += "],\"fleet\":";
  if (s.fleet.configured) {
    json += "{\"connected\":" + json_bool(s.fleet.connected) +
            ",\"last_message\":" + json_time(s.fleet.last_message) +
            ",\"refused\":" + std::to_string(s.fleet.refused) + ",\"refused_by\":{";
    for (std::size_t i = 0; i < s.fleet.refused_by.size(); ++i)
      json += std::string(i == 0 ? "" : ",") + json_string(s.fleet.refused_by[i].first) + ":" +
              std::to_string(s.fleet.refused_by[i].second);
    json += "},\"detail\":" + json_string(s.fleet.detail) + "}";
  } else {
    json += "null";
  }
  json += ",\"hooks\":{\"started\":" + std::to_string(s.hooks.started) +
          ",\"succeeded\":" + std::to_string(s.hooks.succeeded) +
          ",\"failed\":" + std::to_string(s.hooks.failed) +
          ",\"timed_out\":" + std::to_string(s.hooks.timed_out) +
          ",\"dropped\":" + std::to_string(s.hooks.dropped) + "}}\n";
  return json;
}

// Counts the records per address, then ranks. `records` must be oldest first, since each record
// overwrites the service and the last one stays. Without `evidence` the attempts remain 0 and only
// the bans rank.
std::vector<offender> top_offenders(const std::vector<ban_record>& records,
                                    const evidence_store* evidence, std::size_t limit) {
  std::map<std::string, offender> by_address;
  for (const ban_record& r : records) {
    offender& o = by_address[r.address];
    o.address = r.address;
    o.service = r.service;  // the latest ban's
    ++o.bans;
  }
  std::vector<offender> all;
  for (auto& [address, o] : by_address) {
    if (evidence != nullptr) o.attempts = evidence->attempts(address);
    all.push_back(o);
  }
  // Three bans with 5 attempts rank above two bans with 90. Full ties keep the map's order, by
  // address as text, so the same data always gives the same list.
  std::stable_sort(all.begin(), all.end(), [](const offender& a, const offender& b) {
    return a.bans != b.bans ? a.bans > b.bans : a.attempts > b.attempts;
  });
  // Cut only after sorting, or the addresses kept would be the first by name.
  if (all.size() > limit) all.resize(limit);
  return all;
}

// Walks back from the newest ban and stops at the first gap longer than `remember`. With remember
// = 86400, a ban from 0 to 600 and another starting at 1000 leave a gap of 400, so the step is 1;
// a third starting at 200000 after an end at 1600 breaks the run at once and gives 0. An empty
// list or a single ban gives 0.
unsigned growth_step(const std::vector<ban_record>& bans, time_t remember) {
  unsigned step = 0;
  for (std::size_t i = bans.size(); i > 1; --i) {
    const ban_record& before = bans[i - 2];
    // A ban still marked active has no end to measure from, so the next ban's start stands in for
    // it: the gap is 0 and the run goes on.
    const time_t ended = before.active() ? bans[i - 1].start : before.end;
    if (bans[i - 1].start - ended > remember) break;
    ++step;
  }
  return step;
}

// The white list is answered first and hides any lines or history. "Never seen" needs all three to
// be missing: a ban, counted lines and history.
std::string explain_text(const explanation& e) {
  if (e.white_listed) return e.address + ": white-listed: never banned\n";
  if (!e.banned && e.lines.empty() && e.history.empty())
    return e.address + ": never seen: no ban, no failure, no history\n";
  std::string text;
  if (e.banned) {
    // The due time is computed from start and length, not stored. Once it has passed, span_text
    // shows the negative remainder as "0s".
    const time_t due = e.ban.start + e.ban.length;
    text += e.address + ": banned since " + iso_time(e.ban.start) + ", due " + iso_time(due) +
            " (in " + span_text(due - e.now) + ")\n";
    text += "  length " + span_text(e.ban.length) + ", growth step " +
            std::to_string(e.growth_step) + ", service " +
            (e.ban.service.empty() ? "-" : e.ban.service) + ", reason " +
            (e.ban.reason.empty() ? "-" : e.ban.reason) + ", origin " +
            (e.ban.origin.empty() ? "this host" : e.ban.origin) + "\n";
  } else {
    text += e.address + ": not banned\n";
  }
  text += "lines that counted (" + std::to_string(e.lines.size()) + "):\n";
  // Log lines hold text chosen by remote clients, so they go through printable() before reaching a
  // terminal.
  for (const evidence_line& l : e.lines)
    text += "  " + iso_time(l.when) + " " + printable(l.text) + "\n";
  text += "history (" + std::to_string(e.history.size()) + " bans):\n";
  for (const ban_record& r : e.history)
    text += "  " + record_line(r) + "\n";
  return text;
}

// Gives lines, ban and history even for a white-listed address, where the text stops early. "seen"
// is the opposite of the text's "never seen" test, so the two conditions must change together. An
// empty origin stays an empty string here instead of "this host".
std::string explain_json(const explanation& e) {
  std::string json =
      "{\"address\":" + json_string(e.address) + ",\"white_listed\":" + json_bool(e.white_listed) +
      ",\"seen\":" + json_bool(e.banned || !e.lines.empty() || !e.history.empty()) + ",\"ban\":";
  if (e.banned)
    json += "{\"since\":" + json_string(iso_time(e.ban.start)) +
            ",\"due\":" + json_string(iso_time(e.ban.start + e.ban.length)) +
            ",\"length_seconds\":" + std::to_string(e.ban.length) +
            ",\"service\":" + json_string(e.ban.service) +
            ",\"reason\":" + json_string(e.ban.reason) +
            ",\"origin\":" + json_string(e.ban.origin) +
            ",\"growth_step\":" + std::to_string(e.growth_step) + "}";
  else
    json += "null";
  json += ",\"lines\":[";
  for (std::size_t i = 0; i < e.lines.size(); ++i)
    json += std::string(i == 0 ? "" : ",") + "{\"time\":" + json_string(iso_time(e.lines[i].when)) +
            ",\"service\":" + json_string(e.lines[i].service) +
            ",\"line\":" + json_string(e.lines[i].text) + "}";
  json += "],\"history\":[";
  for (std::size_t i = 0; i < e.history.size(); ++i)
    json += std::string(i == 0 ? "" : ",") + record_json(e.history[i]);
  return json + "]}\n";
}

}  // namespace console
