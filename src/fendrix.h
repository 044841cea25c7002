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
// The firewall is watched, not only written: with nftables a thread of the
// object listens to the kernel's change notifications and, within about a
// second of "nft flush ruleset", a flushed or deleted table, chain or set,
// or an element deleted by hand, puts back what is missing; each sweep
// checks the table's shape as a backstop, and reads its elements hourly (each
// five minutes when the notifications cannot be had). With ufw each sweep looks at
// ufw's saved rules and, when they changed or bans are not known to hold,
// puts back the missing rules once ufw is active. Each repair is printed
// once, naming what it put back.
//
// The table inet fendrix has one owner per host (per network namespace): a
// second object using nftables with another ban list while the first one's
// process lives is refused at construction, naming the owner's pid and ban
// list.
//
// Thread safety: every public member may be called from any thread at once;
// construction and destruction belong to the owner. The object starts the
// worker and, with nftables, the watcher thread; nothing calls back into the
// caller but the listener of on_event().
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
#include <unordered_set>
#include <vector>

#include "fendrix_types.h"

namespace velkor {

namespace internal {
class ban_store;
class failure_table;
class file_lock;
class firewall_backend;
class nft_watch;
class white_list;
struct ban_key;
struct ban_target;
struct nft_change;
}  // namespace internal

class fendrix {
 public:
  // Bans last `ban_minutes` and failure windows `fail_minutes` (both times 60
  // in unsigned 32-bit arithmetic); `fail_limit` failures inside any span of
  // `fail_minutes` ban an address. Takes an exclusive lock on "db_file.lock"
  // for the object's life, then loads `db_file` (relative to the working
  // directory; none is an empty list) and compacts it unless it is compact
  // already. With the ufw backend its bans are not sent to the firewall again
  // (restore() does that); with nftables the table is made when missing and
  // marked as this object's, and every ban of the file is put into its set
  // with its remaining time: up to 10^4 bans in one transaction that also
  // removes every element the file does not name, more in transactions of
  // 10^4 added to what the sets hold (an element the file does not name then
  // ends at its own timeout). The bans of the file
  // that the other firewall still holds (a ban list kept across a change of
  // `backend`) are moved to the one in use. Then starts the worker (and,
  // with nftables, the watcher); its first sweep comes 60 seconds later and
  // lifts the loaded bans that are due by then. Bans stamped more than a
  // sweep in the future are taken as made now.
  // Throws std::runtime_error when another live object, here or in another
  // process, holds the file, when the file cannot be read, is not a regular
  // file (a symbolic link, a FIFO, a directory) or has more lines than
  // opts.ban_memory / 64, when
  // `opts` is out of range, when the nftables table cannot be made (the
  // kernel's message), or when it belongs to a live object of another ban
  // list ("nftables: table inet fendrix belongs to another ban manager:
  // process P, ban list PATH"); std::invalid_argument or std::out_of_range when a line
  // has no readable time; std::system_error when the worker cannot start.
  // Costs O(lines): about 0.15 s and 57 MB at 10^6 bans, plus the kernel's
  // transactions.
  fendrix(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
          const std::string& db_file);
  fendrix(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
          const std::string& db_file, const options& opts);

  // Stops the watcher, then the worker, and waits for them: at most about one second plus one last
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

  // Registers the service `name` (not "") with limits of its own, or gives a
  // registered one new limits (a reload; its records keep their newest
  // failures). Its failures are counted apart from the object's and from
  // every other service's: `fail_limit` failures of one address for one
  // service inside `fail_minutes` ban the address, for `ban_minutes` (grown
  // as options say), into the one ban list, the ban naming the service.
  // Failure records of the service that the state file kept are taken up
  // here. With `ports` (TCP ports 1-65535), a ban made for the service from
  // now on closes only those TCP ports of the address (ufw: a rule "deny from
  // A to any port P proto tcp" per port; nftables: an element "A . P" of the
  // set v4_tcp, v6_tcp or v6_P_tcp); without, every port. An address banned
  // for several services holds all their ports, every port when one of them
  // has none, for as long as its latest ban; a ban with no service (by hand,
  // from the fleet) closes every port. The ports are kept with the ban in
  // FILE.meta, so its lift and the restore at start close and open what it
  // closed. Throws std::invalid_argument for an empty name or a port 0.
  // Costs O(records of the state file for it).
  void set_service(const std::string& name, unsigned ban_minutes, unsigned fail_minutes,
                   unsigned fail_limit, const std::vector<std::uint16_t>& ports = {});

  // As fail(ip) and count_failure(ip, at_limit), with the limits of the
  // registered `service` ("" is the object's own), the ban naming it.
  // Throws std::invalid_argument when `service` is not registered.
  bool fail(const std::string& ip, const std::string& service);
  bool count_failure(const std::string& ip, const std::string& service, bool& at_limit);

  // As forgive(ip, attempts), for the failures counted for `service` ("" is
  // the object's own); false for a service that is not registered.
  bool forgive(const std::string& ip, const std::string& service, std::size_t attempts);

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

  // True when `ip` has an active ban that closes every port the bans of
  // `service` close (set_service()): one of every port, or one that holds
  // all of the service's ports. "" is is_banned(ip). Costs O(1).
  bool is_banned(const std::string& ip, const std::string& service) const;

  // A copy of the active bans, in no particular order. Costs O(n).
  std::vector<_ban> bans() const;

  // Checks every active ban's rule or element and puts back the missing ones.
  // Returns how many were put back. The firewall is read without a lock that
  // ban() or lift() need; only the bans read as missing, still active and not
  // made meanwhile, are fixed under them. Costs one listing of the firewall
  // (ufw: seconds at 10^4 rules; nftables: a binary dump of each set, about
  // 1 s of CPU at 10^6) plus one command (ufw) or transaction per batch put
  // back. The worker calls it itself (see above).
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
  // on the thread that made it (a caller's, the worker, or the watcher), with no lock of
  // the object held but, for a ban that fail() makes, the failure lock; it
  // must not call back into the object. Empty: none.
  void on_event(std::function<void(const ban_event&)> listener);

  // The counters since construction.
  statistics stats() const;

  // "" when the firewall enforces the bans it holds (ufw is active; the
  // nftables table, its sets, chain and rules are all there); else one line
  // saying why not, e.g. "ufw is inactive". Updates what bans() and stats()
  // say of enforcement. Costs one firewall query ("ufw status", or a listing
  // of the table without its elements).
  std::string enforcing() const;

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
  struct service_state;
  // requires fail_mtx
  bool count_locked(const std::string& ip, internal::failure_table& table, bool& at_limit);
  internal::failure_table& table_of(const std::string& service);  // requires fail_mtx
  time_t length_for(const std::string& key, const std::string& service, time_t asked,
                    time_t now);  // requires ban_mtx
  bool white_listed(const std::string& ip, const std::string& key) const;
  void emit(const std::vector<ban_event>& events);
  time_t now() const;
  void check_clock();
  void load_state();
  void save_state();

  void expire();  // the worker's task
  void check_firewall();
  void leave_other_firewall();
  void repair(const internal::nft_change& change);  // the watcher's handler
  std::size_t put_back(const std::vector<internal::ban_key>& keys, std::vector<ban_event>& events);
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
  // ufw rules of this list's bans that the move to nftables could not
  // delete; each goes when its ban is lifted. Guarded by apply_mtx.
  std::unordered_set<std::string> ufw_left;
  std::unique_ptr<internal::ban_store> store;                      // guarded by ban_mtx
  std::unique_ptr<std::unordered_map<std::string, history>> past;  // guarded by ban_mtx
  // The bans whose rule is not known to hold (a command that timed out, an
  // inactive ufw that stored it), by their text. Guarded by ban_mtx.
  std::unique_ptr<std::unordered_set<std::string>> unenforced;
  // The reconciles reading the firewall now, and the bans made meanwhile,
  // which their reading may have missed. Guarded by ban_mtx.
  unsigned readers = 0;
  std::unordered_set<std::string> made_while_reading;
  // False while the last answer of the firewall said it enforces nothing.
  mutable std::atomic<bool> backend_enforces{true};
  double ban_growth;                                               // guarded by ban_mtx
  time_t max_ban_seconds;                                          // guarded by ban_mtx
  std::unique_ptr<internal::failure_table> failed;                 // guarded by fail_mtx
  // The registered services' failure records, and the state file's records
  // of services not registered yet.
  std::unique_ptr<std::unordered_map<std::string, service_state>> services;  // guarded by fail_mtx
  std::unordered_map<std::string, std::string> unclaimed_state;              // guarded by fail_mtx
  std::unordered_map<std::string, time_t> service_ban_seconds;               // guarded by ban_mtx
  // The ports a service's bans close, as the ban list writes them ("22,443");
  // none for every port. Guarded by ban_mtx.
  std::unordered_map<std::string, std::string> service_ports;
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
  // The kernel's nftables notifications, when they can be had; its thread
  // repairs the table. Stopped first at destruction.
  std::unique_ptr<internal::nft_watch> watcher;
  unsigned sweeps_since_reconcile = 0;  // worker only
};

}  // namespace velkor
