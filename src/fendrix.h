// velkor::fendrix bans IP addresses on a Linux host's firewall and lifts each
// ban again after a set time.
//
// Two backends hold the bans (options::backend): ufw, the default, with one
// "ufw prepend deny from A to any" rule per ban; or the kernel's nftables
// sets of the library's own table "inet fendrix", which cost packets nothing
// per ban and take thousands of bans in one transaction.
//
// A ban is recorded, with the second it was made, in memory and in the ban
// list file (one "A-T\n" line per ban, the format every release reads)
// before its rule or element exists, so that the file knows every rule the
// library may have made. The file is read back at construction, so bans
// outlive the process. A worker thread wakes every 60 seconds (counted on a
// monotonic clock: a wall clock set back or forward stops nothing), lifts the
// bans that have lasted their time and closes the failure windows that have
// run out; a ban therefore lasts between its duration and its duration plus
// 60 seconds (nftables elements expire in the kernel on time, also with no
// process of ours alive). After a crash the file may name a ban whose rule
// never came, never the reverse.
//
// The ufw tool runs without a shell, as /usr/sbin/ufw through
// "/usr/bin/sudo -n" (plain ufw when the process is root; both paths are
// fixed at build time), with the environment PATH=/usr/sbin:/usr/bin:/sbin:/bin
// and LC_ALL=C; a command that has not ended after 30 seconds is ended with
// its children. Every rule carries the ufw comment "fendrix" ("ufw prepend
// deny from A to any comment fendrix"), and every delete names it, so a lift
// never removes an operator's own rule.
//
// ufw commands run one at a time: ufw loses rules when two of its commands
// overlap. Every object in the process shares one mutex, and every process
// that uses the library takes an advisory lock (flock) on the lock directory
// /run/fendrix itself (fixed at build time), which the command holds until it
// ends, also when the process that started it dies. Whoever can open that
// directory can hold the lock and hold up every ban, so the library uses it
// only when it is owned by root (or the calling account) and open to no
// account outside its group, without group write (mode 0750 or 0700), and
// makes it mode 0750 when it is missing. An account other than root is let in
// through the directory's group (systemd-tmpfiles: "d /run/fendrix 0750 root
// GROUP -"); otherwise its bans fail at once, naming the directory. Removing
// files, in /run/lock or in the directory, never lets two commands overlap;
// removing the directory itself while a command runs would. When the
// directory cannot be used or locked within 60 seconds, the command does not
// run and counts as refused, its reason printed. An operator's own ufw
// command at the same moment takes neither lock and can still race.
//
// nftables is reached through libnftables in the process, in one transaction
// per batch, and needs no lock. Only text that is exactly one IPv4 or IPv6
// address (or an IPv6 network of the prefix in use) reaches either firewall;
// an IPv4-mapped IPv6 address ("::ffff:192.0.2.1") is taken as the IPv4
// address it stands for, and every spelling of one address is one ban.
//
// Errors are results; the reason of a failed firewall command (sudo's, ufw's
// or the kernel's own message) is printed as one line on standard output and
// given in ban_outcome::message.
//
// Thread safety: every public member may be called from any thread at once;
// construction and destruction belong to the owner. The worker is the only
// thread the object starts; nothing calls back into the caller but the
// listener of on_event().
//
// Costs: n is the number of active bans. Looking a ban up costs O(1); a ban
// or lift appends to the file (compacted now and then, O(1) amortised).
// A ufw command (a few hundred milliseconds, more as rules grow) dwarfs the
// rest; an nftables transaction costs milliseconds for thousands of bans.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velkor {

namespace internal {
class ban_store;
class failure_table;
class file_lock;
class firewall_backend;
class white_list;
struct ban_target;
}  // namespace internal

// Which firewall holds the bans.
enum class firewall {
  // One "ufw prepend deny from A to any comment fendrix" rule per ban, run
  // one command at a time (a few hundred milliseconds each, more as the rules
  // grow). The default.
  ufw,
  // Elements of kernel sets in the library's own nftables table "inet
  // fendrix", each with the ban's remaining time as its timeout, added and
  // removed through libnftables in one transaction per batch. Its input chain
  // runs before every other filter (priority -300) and drops every packet
  // from a banned source, established connections included. The library
  // never reads or changes any other table.
  nftables,
};

// One active ban.
struct _ban {
  std::string ip;        // the address, or "NET/P" for an IPv6 network (ipv6_prefix below)
  time_t banned_at{};    // seconds since the epoch, from time()
  time_t duration{};     // seconds the ban lasts; due at banned_at + duration
  std::string reason{};  // why: a log form ("failed-password"), "manual", "fleet"; may be ""
  std::string origin{};  // the host id a fleet ban came from; "" for this host's own
};

// The failure record of one address: its current window.
struct _fail {
  time_t first_fail{};  // time() at the oldest failure still inside the window
  std::uint32_t count{};
};

// Everything that is not one of the constructor's four numbers. Later
// releases add members with defaults, so aggregate initialisation by name
// keeps working: `velkor::options o; o.backend = velkor::firewall::nftables;`.
struct options {
  firewall backend = firewall::ufw;
  // IPv6 failures are counted, and IPv6 addresses banned, white-list-checked,
  // looked up and lifted, as their /ipv6_prefix network (1-128; 128 is the
  // address itself). IPv4 is always one address.
  unsigned ipv6_prefix = 128;
  // A ban of an address whose last ban ended within `remember_minutes` lasts
  // ban_growth times that ban (the first one ban_minutes), at most
  // max_ban_minutes. 1 (the default) keeps every ban at ban_minutes.
  double ban_growth = 1;
  unsigned max_ban_minutes = 7 * 24 * 60;
  unsigned remember_minutes = 30 * 24 * 60;
  // Memory for the failure records, in bytes. Records of whole failure times
  // take a quarter of it; past them, addresses are counted in a table of
  // hashed counters (the rest of it, allocated only when needed), which
  // never counts fewer failures than there were (see failures.h for the
  // bound on how many more). At least 64 KiB.
  std::size_t fail_memory = std::size_t{64} << 20;
  // Memory for the active bans, in bytes: a ban costs at most 64 of them, so
  // a ban list of more lines than ban_memory / 64 (the default: 16.7 million)
  // is refused at construction. At least 64 KiB.
  std::size_t ban_memory = std::size_t{1} << 30;
  // When not empty: failure records and ban history are kept in this file
  // (written atomically at least once a sweep when they changed, and at
  // destruction; read at construction), so a restart loses at most one
  // sweep's failures. Empty: they live in memory only.
  std::string state_file;
};

// What one ban request came to.
enum class ban_status {
  banned,           // the rule or element now holds (new, restarted or put back)
  white_listed,     // refused: on the white list
  not_an_address,   // refused: not one IPv4 or IPv6 address
  file_error,       // refused: the ban list could not be written; nothing ran
  operator_rule,    // not recorded: a rule that is not ours already blocks the address (ufw)
  refused,          // not recorded: the firewall refused; `message` has its reason
  kept_unenforced,  // recorded, but not enforced yet: the command timed out, or ufw is inactive
};

struct ban_outcome {
  ban_status status = ban_status::refused;
  std::string message;  // one line naming the cause, "" for banned
  std::string ip;       // what was banned: the canonical address or network text
  time_t duration = 0;  // seconds, when banned or kept
  bool ok() const { return status == ban_status::banned; }
};

// How a ban is made, beyond its address.
// Initialised by position, e.g. `velkor::ban_request{"203.0.113.7", 600, "manual"}`; what is
// left out takes its default.
struct ban_request {
  std::string ip{};
  time_t duration = 0;   // seconds; 0 is the object's length (grown for a returning address)
  std::string reason{};  // kept with the ban; "" for none
  std::string origin{};  // the fleet host a ban came from; "" for this host's own
};

// What happened, for an audit log or a fleet publisher.
struct ban_event {
  enum kind { banned, lifted, refused, restored } what = banned;
  std::string ip;
  time_t duration = 0;  // banned, restored: seconds
  time_t due = 0;       // banned, restored: when the ban ends
  std::string reason;   // banned: the request's; lifted: "due", "manual"; refused: the message
  std::string origin;   // "" for this host's own
};

// Counters since construction.
struct statistics {
  std::uint64_t bans = 0;      // bans that hold (new or restarted)
  std::uint64_t lifts = 0;     // bans lifted, when due or by hand
  std::uint64_t refused = 0;   // ban requests that did not end in a ban, white list included
  std::uint64_t restored = 0;  // rules or elements put back by restore()
  std::uint64_t active = 0;    // active bans now
  std::uint64_t failures = 0;  // failure records now
};

class fendrix {
 public:
  // Bans last `ban_minutes` and failure windows `fail_minutes` (both times 60
  // in unsigned 32-bit arithmetic); `fail_limit` failures inside any span of
  // `fail_minutes` ban an address. Takes an exclusive lock on "db_file.lock"
  // for the object's life, then loads `db_file` (relative to the working
  // directory; none is an empty list) and compacts it unless it is compact
  // already. With the ufw backend its bans are not sent to the firewall again
  // (restore() does that); with nftables the table is made when missing and
  // every ban of the file is put into its set with its remaining time: up to
  // 10^4 bans in one transaction that also removes every element the file
  // does not name, more in transactions of 10^4 added to what the sets hold
  // (an element the file does not name then ends at its own timeout). Then
  // starts the worker; its first sweep comes 60 seconds later and lifts the
  // loaded bans that are due by then. Bans stamped more than a sweep in the
  // future are taken as made now.
  // Throws std::runtime_error when another live object, here or in another
  // process, holds the file, when the file cannot be read, is not a regular
  // file (a symbolic link, a FIFO, a directory) or has more lines than
  // opts.ban_memory / 64, when `opts` is out of range, or when the nftables
  // table cannot be made (the kernel's message); std::invalid_argument or
  // std::out_of_range when a line has no readable time; std::system_error
  // when the worker cannot start. Costs O(lines): about 0.15 s and 57 MB at
  // 10^6 bans, plus the kernel's transactions.
  fendrix(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
          const std::string& db_file);
  fendrix(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
          const std::string& db_file, const options& opts);

  // Stops the worker and waits for it: at most about one second plus one last
  // sweep, which may still lift bans that are due, for about five seconds at
  // most; what it leaves the next object on the file lifts. Bans not yet due
  // stay in the firewall and in the file. Never throws, also when the worker
  // ended early with an error. No other thread may be inside a member.
  ~fendrix();

  fendrix(const fendrix&) = delete;
  fendrix& operator=(const fendrix&) = delete;

  // Bans `ip` for the object's length: ban({ip}).ok().
  bool ban(const std::string& ip);

  // Bans `request.ip`: records it in the file, then adds the rule or element
  // (with nftables the line's sync runs while the kernel adds the element:
  // what a crash of the machine takes from the file, it takes from the
  // kernel's sets too).
  // When the address is banned already, restarts its time and makes sure its
  // rule exists (putting it back when it was lost). See ban_status for every
  // answer. Costs one firewall command with ufw, one kernel transaction with
  // nftables, and O(1) otherwise (amortised; one appended line and one fsync).
  ban_outcome ban(const ban_request& request);

  // Bans each of `ips`, or `requests`, as the single form does, with one file
  // write, one fsync and (nftables) one kernel transaction for the batch; ufw
  // runs one command each. Concurrent calls may share one write and one
  // transaction. The answers are in the order asked.
  std::vector<bool> ban(const std::vector<std::string>& ips);
  std::vector<ban_outcome> ban(const std::vector<ban_request>& requests);

  // Counts one failed attempt of `ip`; the `fail_limit`-th failure inside any
  // span of `fail_minutes` bans it and forgets its record. With a limit of 0 or
  // 1 the second failure bans. False when `ip` is white-listed (nothing is
  // recorded), true otherwise, whatever the ban's outcome. Any text is
  // counted; only an address can be banned. A record keeps the times of its
  // last `fail_limit` failures; past the records options::fail_memory holds,
  // an address is counted in hashed counters, which may ban it sooner but
  // never later (failures.h states the bound). Costs O(1) on average (a hash of the text),
  // plus the white-list lookup at an address's first failure or after the
  // white list changed, plus a ban() at the limit, during which other fail(),
  // unfail() and add_white_list() calls wait.
  bool fail(const std::string& ip);

  // As fail(ip), and tells what the failure led to: `ban_result` is set to
  // ban()'s result when this failure reached the limit, and left empty when
  // it did not (also when `ip` is white-listed).
  bool fail(const std::string& ip, std::optional<bool>& ban_result);

  // As fail(ip), but does not ban at the limit: returns true in `at_limit`
  // and forgets the record, so that the caller bans it (alone or in a batch).
  // False when white-listed.
  bool count_failure(const std::string& ip, bool& at_limit);

  // Forgets the failures of `ip`. True when there was a record to forget.
  // Costs O(1) on average.
  bool unfail(const std::string& ip);

  // Forgets the newest `attempts` failures of `ip` (a login that succeeded
  // after them). True when a record was there. Costs O(fail_limit).
  bool forgive(const std::string& ip, std::size_t attempts);

  // Puts `ip` on the white list, which lives in memory only: white-listed
  // addresses are never banned by ban() or fail(). `ip` is an IPv4 or IPv6
  // address, compared in binary form (every spelling of one address is one
  // entry), or a network "A/LEN" (LEN in decimal, IPv4 0-32, IPv6 0-128; an
  // address inside it is white-listed), or any other text, compared exactly.
  // Lifts no existing ban and clears no failure record; a ban() already past
  // its check on another thread still goes through. Adding an entry twice
  // keeps one.
  void add_white_list(const std::string& ip);

  // Adds each of `ips` in order, as the single form does.
  void add_white_list(const std::vector<std::string>& ips);
  void add_white_list(std::initializer_list<std::string> ips);

  // Replaces the whole white list with `ips` (a reload). Lifts no ban.
  void set_white_list(const std::vector<std::string>& ips);

  // True when `ip` equals a text entry, or is an address equal to an address
  // entry or inside a network entry. Costs O(1) plus one hash probe per
  // prefix length in use.
  bool is_in_white_list(const std::string& ip) const;

  // Lifts the ban of `ip` now, through the firewall as the worker does, and
  // records it in the file. True when the ban is gone (also when its rule was
  // gone already); false when `ip` was not banned, or the firewall refused or
  // did not answer in time (the ban then stays, and the worker tries again
  // when it is due). Costs one firewall command or kernel transaction.
  bool lift(const std::string& ip);

  // Lifts every ban: a kernel transaction per 10^4 with nftables, a command
  // each with ufw. Returns how many were lifted.
  std::size_t lift_all();

  // As lift_all(), and calls `progress` on the calling thread after each
  // transaction or command with the bans lifted so far and the bans there
  // were at the start.
  std::size_t lift_all(const std::function<void(std::size_t lifted, std::size_t total)>& progress);

  // True when `ip` (any spelling; its /ipv6_prefix network for IPv6) has an
  // active ban. Costs O(1).
  bool is_banned(const std::string& ip) const;

  // A copy of the active bans, in no particular order. Costs O(n).
  std::vector<_ban> bans() const;

  // Checks every active ban's rule or element and puts back the missing ones.
  // Returns how many were put back. Costs one listing of the firewall (ufw:
  // seconds at 10^4 rules) plus one command (ufw) or transaction per batch.
  std::size_t restore();

  // New lengths and limit for bans and failures from now on (a reload): bans
  // already made keep theirs.
  void set_limits(unsigned ban_minutes, unsigned fail_minutes, unsigned fail_limit);

  // New growth and longest length for repeated bans from now on (a reload),
  // as options' ban_growth and max_ban_minutes: bans already made keep
  // theirs; a growth of 1 records no more history. Throws
  // std::runtime_error when ban_growth is below 1 or not finite.
  void set_ban_growth(double ban_growth, unsigned max_ban_minutes);

  // Calls `listener` for every ban, lift, refusal and restoration from now on,
  // on the thread that made it (a caller's, or the worker), with no lock of
  // the object held but, for a ban that fail() makes, the failure lock; it
  // must not call back into the object. Empty: none.
  void on_event(std::function<void(const ban_event&)> listener);

  // The counters since construction.
  statistics stats() const;

 private:
  struct pending_ban;
  struct ticket;
  struct history;

  void enforce_loaded(time_t start);
  void commit(ticket& t);
  void apply_bans(std::vector<pending_ban>& items);
  void refuse_for_file(std::vector<pending_ban>& items, const std::string& error);
  void undo_bans(std::vector<pending_ban>& items, const std::vector<internal::ban_target>& targets,
                 int error);
  void remove_bans(const std::vector<std::string>& texts, const char* why, std::size_t* lifted);
  bool count_locked(const std::string& ip, bool& at_limit);             // requires fail_mtx
  time_t length_for(const std::string& key, time_t asked, time_t now);  // requires ban_mtx
  bool white_listed(const std::string& ip, const std::string& key) const;
  void emit(const std::vector<ban_event>& events);
  time_t now() const;
  void check_clock();
  void load_state();
  void save_state();

  void expire();  // the worker's task
  void sweep_bans();
  void sweep_failures();

  // Lock order: fail_mtx (fail() bans while it holds it), then queue_mtx,
  // then apply_mtx, then ban_mtx or white_list_mtx (never both), then
  // event_mtx or clock_mtx. apply_mtx is held while the firewall changes (one
  // ban batch, one lift batch, one restore) and no other lock then but for
  // short steps; queue_mtx is never held across a firewall change.
  std::mutex queue_mtx;
  std::mutex apply_mtx;
  mutable std::mutex fail_mtx;
  mutable std::mutex ban_mtx;
  mutable std::mutex white_list_mtx;
  mutable std::mutex event_mtx;
  mutable std::mutex clock_mtx;

  const options opts;
  const std::string db_file;
  std::unique_ptr<internal::file_lock> db_lock;  // held for the object's life
  std::atomic<time_t> ban_duration;              // seconds, for new bans

  std::condition_variable batch_done;  // with queue_mtx
  std::vector<ticket*> queue;          // guarded by queue_mtx
  bool leading = false;                // guarded by queue_mtx

  std::unique_ptr<internal::firewall_backend> backend;             // used under apply_mtx
  std::unique_ptr<internal::ban_store> store;                      // guarded by ban_mtx
  std::unique_ptr<std::unordered_map<std::string, history>> past;  // guarded by ban_mtx
  double ban_growth;                                               // guarded by ban_mtx
  time_t max_ban_seconds;                                          // guarded by ban_mtx
  std::unique_ptr<internal::failure_table> failed;                 // guarded by fail_mtx
  std::atomic<bool> state_dirty{false};  // failures or history changed since the last save

  std::unique_ptr<internal::white_list> white_list;  // written under fail_mtx and white_list_mtx
  // The white list's size, read without a lock so that the common empty list
  // costs fail() and ban() nothing, and its generation, bumped at every
  // change, which a failure record compares with the one it was checked at.
  std::atomic<std::size_t> white_list_size{0};
  std::atomic<std::uint32_t> white_list_generation{0};

  std::function<void(const ban_event&)> listener;  // guarded by event_mtx

  // The wall clock as the monotonic clock carries it on from the last
  // reading that was taken as true.
  std::atomic<time_t> wall_base{0};  // written under clock_mtx, read without it
  long long mono_base = 0;           // set in the constructor only

  std::atomic<std::uint64_t> count_bans{0}, count_lifts{0}, count_refused{0}, count_restored{0};

  std::future<void> worker;  // owner thread only
  std::atomic<bool> run{true};
};

}  // namespace velkor
