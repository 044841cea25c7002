// velkor::fendrix bans IP addresses through the host's ufw firewall and lifts
// each ban again after a set time.
//
// A ban is recorded, with the second it was made, in memory and in the ban
// list file (one "A-T\n" line per ban) before "ufw prepend deny from A to any"
// runs, so that the file knows every rule the library may have made. The file
// is read back at construction, so bans outlive the process. A worker thread
// wakes every 60 seconds, lifts the bans that have lasted their set time
// ("ufw delete deny from A to any") and closes the failure windows that have
// run out; a ban therefore lasts between its duration and its duration plus
// 60 seconds. After a crash the file may name a ban whose rule never came
// (its lift then finds no rule and drops the entry), never the reverse.
//
// The firewall tool runs without a shell, as /usr/sbin/ufw through
// "/usr/bin/sudo -n" (plain ufw when the process is root; both paths are
// fixed at build time), with the environment PATH=/usr/sbin:/usr/bin:/sbin:/bin
// and LC_ALL=C. Only text that is exactly one IPv4 or IPv6 address reaches it;
// an IPv4-mapped IPv6 address ("::ffff:192.0.2.1") is taken as the IPv4
// address it stands for, here and in every member. A command that has not
// ended after 30 seconds is ended with its children; its effect is unknown.
//
// Commands run one at a time: ufw loses rules when two of its commands
// overlap. Every object in the process shares one mutex, and every process
// that uses the library an advisory lock (flock) on /run/lock/fendrix.lock
// (fixed at build time), which the command itself holds until it ends, also
// when the process that started it dies. When that file cannot be opened or
// locked within 60 seconds, the command does not run and counts as refused.
// An operator's own ufw command at the same moment takes neither lock and can
// still race.
//
// Errors are results; the reason of a failed firewall command (sudo's or
// ufw's own message) is printed as one line on standard output.
//
// Thread safety: every public member may be called from any thread at once;
// construction and destruction belong to the owner. The worker is the only
// thread the object starts, and nothing calls back into the caller.
//
// Costs: n is the number of active bans. A firewall command (a few hundred
// milliseconds with the real ufw) dwarfs the rest; each ban and lift also
// rewrites and syncs the whole file (a sweep does so once, after its lifts).

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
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
class file_lock;
class white_list;
}  // namespace internal

// One active ban.
struct _ban {
  std::string ip;      // the address as given to ban() (IPv4-mapped as IPv4) or read from the file
  time_t banned_at{};  // seconds since the epoch, from time()
};

// The failure record of one address: its current window.
struct _fail {
  time_t first_fail{};  // time() at the first failure of the window; unread while count is 0
  std::uint32_t count{};
};

class fendrix {
 public:
  // At most this many failure records are kept; past it, the records with the
  // fewest failures (the oldest among equals) are dropped, half at a time.
  static constexpr std::size_t max_fail_records = 65536;

  // Bans last `ban_minutes` and failure windows `fail_minutes` (both times 60
  // in unsigned 32-bit arithmetic); `fail_limit` failures inside one window ban
  // an address. Takes an exclusive lock on "db_file.lock" for the object's
  // life, then loads `db_file` (relative to the working directory; none is an
  // empty list) as it stands: its bans are not sent to the firewall again and
  // not tested against the white list. Then starts the worker; its first sweep
  // comes 60 seconds later and lifts the loaded bans that are due by then.
  // Throws std::runtime_error when another live object, here or in another
  // process, holds the file, or when the file cannot be read, is not a regular
  // file (a symbolic link, a FIFO, a directory) or is larger than 64 MiB;
  // std::invalid_argument or std::out_of_range when a line has no readable
  // time; std::system_error when the worker cannot start. Costs O(lines).
  fendrix(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
          const std::string& db_file);

  // Stops the worker and waits for it: at most about one second plus one last
  // sweep, which may still lift bans that are due, for about five seconds at
  // most; what it leaves the next object on the file lifts. Bans not yet due
  // stay in the firewall and in the file. Never throws, also when the worker
  // ended early with an error. No other thread may be inside a member.
  ~fendrix();

  fendrix(const fendrix&) = delete;
  fendrix& operator=(const fendrix&) = delete;

  // Bans `ip`: records it and rewrites the file, then adds the firewall rule.
  // True when the rule was added. When `ip` is banned already, runs no command:
  // restarts that ban's time, rewrites the file, and returns whether that
  // worked. False, with nothing recorded, when `ip` is white-listed, is not one
  // IPv4 or IPv6 address, the file cannot be written (no command runs then), or
  // the firewall refused or already held such a rule (an operator's own, which
  // the library therefore never lifts). False with the ban kept when the
  // command ran past its time limit (its lift removes the rule or finds none),
  // or when an inactive ufw stored the rule without enforcing it.
  // Costs one firewall command and O(n).
  bool ban(const std::string& ip);

  // Counts one failed attempt of `ip`; the `fail_limit`-th failure inside one
  // window bans it and forgets its record. With a limit of 0 or 1 the second
  // failure bans. False when `ip` is white-listed (nothing is recorded), true
  // otherwise, whatever the ban's outcome. Any text is counted; only an address
  // can be banned. Costs O(1) on average (a hash of the text), plus the
  // white-list lookup at an address's first failure of a window or after the
  // white list grew, plus a ban() at the limit, during which other fail(), unfail()
  // and add_white_list() calls wait.
  bool fail(const std::string& ip);

  // As fail(ip), and tells what the failure led to: `ban_result` is set to
  // ban()'s result when this failure reached the limit, and left empty when
  // it did not (also when `ip` is white-listed).
  bool fail(const std::string& ip, std::optional<bool>& ban_result);

  // Forgets the failures of `ip`. True when there was a record to forget.
  // Costs O(1) on average.
  bool unfail(const std::string& ip);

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

  // True when `ip` equals a text entry, or is an address equal to an address
  // entry or inside a network entry. Costs O(1) plus one hash probe per
  // prefix length in use.
  bool is_in_white_list(const std::string& ip) const;

  // Lifts the ban of `ip` now, through the firewall as the worker does, and
  // rewrites the file. True when the ban is gone (also when its rule was gone
  // already); false when `ip` was not banned, or the firewall refused or did
  // not answer in time (the ban then stays, and the worker tries again when it
  // is due). Costs one firewall command and O(n).
  bool lift(const std::string& ip);

  // True when `ip` has an active ban. Costs O(n).
  bool is_banned(const std::string& ip) const;

  // A copy of the active bans, oldest first (a restarted ban keeps its place).
  // Costs O(n).
  std::vector<_ban> bans() const;

 private:
  // Lifts the ban of `ip`, which has an entry and no command in flight; `lock`
  // holds ban_mtx and is released while the command runs. True when the entry
  // was dropped (the rule is gone); the file is not rewritten.
  bool unban(std::unique_lock<std::mutex>& lock, const std::string& ip);

  void load_db();
  bool update_db();  // requires ban_mtx

  std::vector<_ban>::iterator find_ban(const std::string& ip);  // requires ban_mtx
  bool in_flight(const std::string& ip) const;                  // requires ban_mtx
  void settle(const std::string& ip);                           // requires ban_mtx
  void erase_bans(const std::string& ip);                       // requires ban_mtx
  bool count_failure(const std::string& ip, std::optional<bool>& ban_result);
  void make_room_for_failure();  // requires fail_mtx

  void expire();  // the worker's task
  void sweep_bans();
  void sweep_failures();

  // Lock order: fail_mtx first; it may be held while white_list_mtx or ban_mtx
  // is taken. ban_mtx and white_list_mtx are never held together. No lock is
  // held while a firewall command runs, except fail_mtx when fail() bans.
  // The white list is written under fail_mtx and white_list_mtx, and read
  // under either.
  mutable std::mutex ban_mtx;
  std::mutex fail_mtx;
  mutable std::mutex white_list_mtx;

  const time_t ban_duration;          // seconds
  const std::uint32_t fail_interval;  // seconds
  const std::uint32_t fail_limit;
  const std::string db_file;
  std::unique_ptr<internal::file_lock> db_lock;  // held for the object's life

  std::vector<_ban> banned;          // guarded by ban_mtx; oldest first
  std::vector<std::string> pending;  // guarded by ban_mtx; addresses with a command in flight
  std::condition_variable settled;   // signalled when an address leaves `pending`
  // An address's failure record: its window, with the white list's size when
  // the address was last found not on it. The list only grows, so while it
  // keeps that size the address's next failures need no lookup. (Named so that
  // no symbol of its own matches an exported member's name in fendrix.map.)
  struct window_record {
    time_t first_fail{};  // as in _fail
    std::uint32_t count{};
    std::uint32_t white_list_seen{};  // the low 32 bits of the size; no list holds 2^32 entries
  };
  std::unordered_map<std::string, window_record> failed;  // guarded by fail_mtx
  std::unique_ptr<internal::white_list> white_list;  // written under fail_mtx and white_list_mtx
  // white_list->size(), stored under white_list_mtx and read without it, so
  // that the common empty list costs fail() and ban() no lock.
  std::atomic<std::size_t> white_list_size{0};

  std::future<void> worker;  // owner thread only
  std::atomic<bool> run{true};
};

}  // namespace velkor
