// What `fendrix status` and `fendrix explain` show, as text for people and
// as JSON for programs, and the start banner (status's first lines). The
// daemon fills a status_report from what it runs; without a daemon the
// command fills it from the files of the state directory and says so.

#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "evidence.h"
#include "history.h"
#include "hooks.h"

namespace console {

struct service_status {
  std::string name;
  std::string log;             // a path, "journal:UNIT" or "-"
  bool readable = false;       // the daemon could open it (or, from files, it can be opened now)
  std::uint64_t lines = 0;     // lines read since the start
  std::uint64_t attempts = 0;  // failed attempts counted since the start
};

struct offender {
  std::string address;
  std::string service;
  std::uint64_t attempts = 0;  // failures counted since the start (from files: lines kept)
  std::uint64_t bans = 0;      // bans in the history
};

struct fleet_status {
  bool configured = false;
  bool connected = false;
  time_t last_message = 0;  // 0: none yet
  std::uint64_t refused = 0;  // in all
  // Messages refused per reason ("over-rate", "white-listed", ...), each
  // reason the fleet has, in its order.
  std::vector<std::pair<std::string, std::uint64_t>> refused_by;
  std::string detail;  // the link's own words, e.g. the server it is on
};

struct status_report {
  std::string version;
  bool from_daemon = false;  // false: what the files tell, no daemon answered
  std::string source_note;   // why it is from the files, when it is
  time_t now = 0;
  time_t started = 0;            // 0 when unknown
  std::string backend;           // "ufw" or "nftables"
  bool enforcing_known = false;  // false: not checked; `enforcing` means nothing then
  bool enforcing = false;
  std::string enforcing_detail;  // e.g. "table inet fendrix present", "ufw inactive"
  std::vector<service_status> services;
  std::size_t white_list = 0;
  std::uint64_t bans_enforced = 0;
  std::uint64_t bans_unenforced = 0;  // recorded, not enforced
  std::vector<offender> top;          // at most 10
  fleet_status fleet;
  hook_counters hooks;
};

// The lines `fendrix status` prints; the banner is its first lines (version,
// backend, services, white list).
std::string status_text(const status_report& s);
std::string status_banner(const status_report& s);
std::string status_json(const status_report& s);

// The 10 addresses of `records` with the most bans (then the most attempts
// in `evidence`, when given).
std::vector<offender> top_offenders(const std::vector<ban_record>& records,
                                    const evidence_store* evidence, std::size_t limit = 10);

struct explanation {
  std::string address;
  time_t now = 0;
  bool white_listed = false;
  bool banned = false;
  ban_record ban;            // the active ban, when banned
  unsigned growth_step = 0;  // 0: the first of its run; n: its length grew n times
  std::vector<evidence_line> lines;
  std::vector<ban_record> history;
};

// The growth step of the last of `bans` (oldest first): how many bans before
// it followed each other with at most `remember` seconds between the end of
// one and the start of the next.
unsigned growth_step(const std::vector<ban_record>& bans, time_t remember);

std::string explain_text(const explanation& e);
std::string explain_json(const explanation& e);

}  // namespace console
