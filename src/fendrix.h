// velkor::fendrix bans IP addresses through the host's ufw firewall and lifts
// each ban again after a set time.
//
// A ban runs "sudo ufw prepend deny from A to any" through the shell and is
// recorded, with the second it was made, in memory and in the ban list file
// (one "A-T\n" line per ban, oldest first). The file is read back at
// construction, so bans outlive the process. A worker thread wakes every 60
// seconds, lifts the bans that have lasted their set time ("sudo ufw delete
// deny from A to any") and closes the failure windows that have run out; a
// ban therefore lasts between its duration and its duration plus 60 seconds.
//
// Only text that is exactly one IPv4 or IPv6 address ever reaches the shell.
// The account running the host program must be able to run those two ufw
// commands through sudo without a password prompt.
//
// Thread safety: every public member may be called from any thread at once;
// construction and destruction belong to the owner. The worker is the only
// thread the object starts, and nothing calls back into the caller. Inside,
// fail() may hold its lock while it bans; no other lock is held while a
// firewall command runs, so a slow firewall delays only the calls that wait
// for that command (and fail() and unfail() while fail() bans).
//
// Costs: n is the number of active bans, w the size of the white list. A
// firewall command (a few hundred milliseconds with the real ufw) dwarfs the
// rest; each successful ban or lift also rewrites and syncs the whole file.

#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor {

// One active ban.
struct _ban {
  std::string ip;      // the address exactly as given to ban() or read from the file
  time_t banned_at{};  // seconds since the epoch, from time()
};

// The failure record of one address: its current window.
struct _fail {
  time_t first_fail{};  // time() at the first failure of the window; unread while count is 0
  std::uint32_t count{};
};

class fendrix {
 public:
  // Bans last `ban_minutes` and failure windows `fail_minutes` (both times 60
  // in unsigned 32-bit arithmetic); `fail_limit` failures inside one window ban
  // an address. Loads `db_file` (relative to the working directory) if it can
  // be opened, as it stands: its bans are not sent to the firewall again and
  // not tested against the white list. Then starts the worker; its first sweep
  // comes 60 seconds later and lifts the loaded bans that are due by then.
  // Throws std::invalid_argument or std::out_of_range when a line of the file
  // has no readable time, std::system_error when the worker cannot start.
  // Costs O(lines of the file).
  fendrix(const unsigned& ban_minutes, const unsigned& fail_minutes, const unsigned& fail_limit,
          const std::string& db_file);

  // Stops the worker and waits for it: at most about one second plus one last
  // sweep, which may still lift bans that are due. Bans not yet due stay in the
  // firewall and in the file for the next object built on it. Never throws,
  // also when the worker ended early with an error. No other thread may be
  // inside a member meanwhile.
  ~fendrix();

  fendrix(const fendrix&) = delete;
  fendrix& operator=(const fendrix&) = delete;

  // Bans `ip` in the firewall and records it. True when the firewall rule was
  // added and the ban list file rewritten. False, with nothing recorded, when
  // `ip` is white-listed or is not one IPv4 or IPv6 address. False, with the
  // ban recorded in memory all the same (the worker lifts it when due), when
  // the firewall refused or the file could not be rewritten. Does not look for
  // an existing ban of `ip`: a second ban adds a second entry (and ufw refuses
  // the duplicate rule). Costs one firewall command, O(w), and O(n) for the
  // rewrite.
  bool ban(const std::string& ip);

  // Counts one failed attempt of `ip`; the `fail_limit`-th failure inside one
  // window bans it and forgets its record. With a limit of 0 or 1 the second
  // failure bans. False when `ip` is white-listed (nothing is recorded), true
  // otherwise, whatever the ban's outcome. Any text is counted; only an address
  // can be banned. Costs O(w + log of the addresses counted), plus a ban()
  // at the limit, during which other fail() and unfail() calls wait.
  bool fail(const std::string& ip);

  // As fail(ip), and tells what the failure led to: `ban_result` is set to
  // ban()'s result when this failure reached the limit, and left empty when
  // it did not (also when `ip` is white-listed).
  bool fail(const std::string& ip, std::optional<bool>& ban_result);

  // Forgets the failures of `ip`. True when there was a record to forget.
  // Costs O(log of the addresses counted).
  bool unfail(const std::string& ip);

  // Puts `ip` on the white list, which lives in memory only: white-listed
  // addresses are never banned by ban() or fail(). Lifts no existing ban and
  // clears no failure record; a ban() already past its check on another
  // thread still goes through. Text is compared exactly: no networks, no
  // normal form (10.0.0.1 is not 10.0.0.01). Adding an address twice keeps one
  // entry. Costs O(w).
  void add_white_list(const std::string& ip);

  // Adds each of `ips` in order, as the single form does.
  void add_white_list(const std::vector<std::string>& ips);
  void add_white_list(std::initializer_list<std::string> ips);

  // True when `ip`, compared as exact text, is on the white list. Costs O(w).
  bool is_in_white_list(const std::string& ip) const;

  // Lifts every active ban of `ip` now, through the firewall as the worker
  // does. True when a ban was lifted; false when `ip` was not banned or the
  // firewall refused the delete (the ban then stays, and the worker tries
  // again when it is due).
  bool lift(const std::string& ip);

  // True when `ip` has an active ban. Costs O(n).
  bool is_banned(const std::string& ip) const;

  // A copy of the active bans, oldest first, including those whose firewall
  // command failed. Costs O(n).
  std::vector<_ban> bans() const;

 private:
  // Lifts the ban at `index` of `banned`. True when the firewall rule was
  // removed and the file rewritten; the entry leaves `banned` either way.
  // Only the worker calls it, so the index stays valid while ban() appends.
  bool unban(std::size_t index);

  void load_db();
  bool update_db();  // requires ban_mtx
  bool ufw_ban(const std::string& ip) const;
  bool ufw_unban(const std::string& ip) const;

  void expire();  // the worker's task
  void sweep_bans();
  void sweep_failures();

  // Lock order: fail_mtx first; it may be held while white_list_mtx or ban_mtx
  // is taken. ban_mtx and white_list_mtx are never held together. No lock is
  // held while a firewall command runs, except fail_mtx when fail() bans.
  mutable std::mutex ban_mtx;
  std::mutex fail_mtx;
  mutable std::mutex white_list_mtx;

  const time_t ban_duration;          // seconds
  const std::uint32_t fail_interval;  // seconds
  const std::uint32_t fail_limit;
  const std::string db_file;

  std::vector<_ban> banned;             // guarded by ban_mtx; oldest first
  std::map<std::string, _fail> failed;  // guarded by fail_mtx
  std::vector<std::string> white_list;  // guarded by white_list_mtx
  // white_list.size(), stored under white_list_mtx and read without it, so
  // that the common empty list costs fail() and ban() no lock.
  std::atomic<std::size_t> white_list_size{0};

  std::future<void> worker;  // owner thread only
  std::atomic<bool> run{true};
};

}  // namespace velkor
