// ssh_watch's main loop: log entries in, failures to the ban manager, bans
// (alone or in batches) out, each told as one audit line; the signals that
// stop or reload it; and the service's answers to its control socket.

#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fendrix.h"

#include "ban_list.h"
#include "control.h"
#include "options.h"
#include "source.h"
#include "ssh_log.h"

namespace ssh_watch {

// The white list of a run: loopback, then `opts.white_list`, then `more`
// (the white-list file's), then the address in $SSH_CLIENT, which is
// announced on `out` when there is one.
std::vector<std::string> white_list_of(const options& opts, std::ostream& out,
                                       const std::vector<std::string>& more = {});

// What `opts` names, checked before anything is made: the white-list file
// (its entries go to `white_list_entries`), the fleet's id and its files.
// "" when all is good, else the fault, a configuration error: starting again
// cannot mend it (exit status 2).
std::string check_configuration(const options& opts, std::vector<std::string>& white_list_entries);

// The warning for a variable `name` ("NAME (line N)") that the options file
// `file` sets and the tool never reads.
std::string unknown_variable_warning(const std::string& file, const std::string& name);

// --check: the options given, then the options file a reload would read
// (--options-file, or under systemd /etc/default/ssh_watch), each through
// check_configuration(); says each fault and each unknown variable on
// standard error. Returns 0 when all is good, else 2.
int check_command(const options& opts);

// Lifts each ban of `manager` whose address is white-listed there, and says
// so on `out`.
void lift_white_listed(velkor::fendrix& manager, std::ostream& out);

// Ends the connections the kernel tracks from `address` by running
// `conntrack -D -s ADDRESS` (no shell). True when the program ran and either
// ended some or found none; false, with `error` set, otherwise.
bool end_connections(const std::string& conntrack, const std::string& address, std::string& error);

// Writes the audit lines, one "key=value ..." line per event, whole lines
// only, from any thread. See audit_line() for the keys.
class audit_log {
 public:
  explicit audit_log(std::ostream& out) : out_(out) {}
  // A ban, lift or restoration of the manager (its refusals are left to
  // outcome()).
  void event(const velkor::ban_event& e);
  // A ban request of this tool for `requested` that ended in no ban.
  void outcome(const velkor::ban_outcome& o, const std::string& requested);
  void line(const std::string& text);

 private:
  std::ostream& out_;  // written through say(), a whole line at a time
};

// One audit line for `e`: "action=ban address=A reason=FORM|manual
// duration=S due=YYYY-MM-DDTHH:MM:SSZ [origin=HOST] [service=NAME]",
// "action=lift address=A reason=due|manual [service=NAME]", "action=refuse address=A
// reason=MESSAGE", "action=restore address=A duration=S due=...". Values with blanks, quotes or '='
// are double-quoted with \" and \\ escaped.
std::string audit_line(const velkor::ban_event& e);

// One audit line for a ban request that did not end in a ban: "action=refuse
// address=A reason=white-listed|not-an-address|file-error|firewall-refused
// message=...", "action=keep address=A reason=not-enforced message=...", or
// "action=already-blocked address=A reason=operator-rule"; "" for a ban.
std::string audit_line(const velkor::ban_outcome& o, const std::string& requested);

// Bans gathered into batches: a request waits at most `delay` for others,
// and a full batch (`limit` requests; 1: at once) is banned at once, in one
// ban() call. Each outcome is counted into `counters` and told on `audit`;
// after each ban that holds, `conntrack` (a program path; "" for none) ends
// the address's tracked connections and `banned` (when given) hears the
// address; a refusal is also said on standard error, after `tool` (the
// program's name). Thread safety: one thread at a time.
class ban_batch {
 public:
  using clock = std::chrono::steady_clock;
  // The longest a ban waits for the rest of its batch.
  static constexpr std::chrono::milliseconds delay{50};

  ban_batch(velkor::fendrix& manager, std::string conntrack, audit_log& audit,
            tool_counters& counters, std::size_t limit, std::string tool,
            std::function<void(const std::string& ip)> banned = nullptr);

  // Queues `request`; bans the batch when it is full.
  void add(velkor::ban_request request);
  // Whether a batch waits, and until when it may.
  bool pending() const { return !requests_.empty(); }
  clock::time_point deadline() const { return deadline_; }
  // Bans the waiting batch now.
  void flush();

 private:
  velkor::fendrix& manager_;
  const std::string conntrack_;
  audit_log& audit_;
  tool_counters& counters_;
  const std::size_t limit_;
  const std::string tool_;
  const std::function<void(const std::string&)> banned_;
  std::vector<velkor::ban_request> requests_;
  clock::time_point deadline_{};
};

// The one descriptor a reading loop that bans in batches waits on
// (log_source::next()): readable when `wake_fd` is, or when the time set by
// arm() has come. Thread safety: one thread at a time.
class batch_wait {
 public:
  explicit batch_wait(int wake_fd);
  ~batch_wait();
  batch_wait(const batch_wait&) = delete;
  batch_wait& operator=(const batch_wait&) = delete;

  // "" when it can be waited on, else why not.
  const std::string& error() const { return error_; }
  int fd() const { return epoll_; }
  // Wakes at `at`, or not at all when nothing is given; takes an expiry
  // that woke it.
  void arm(std::optional<ban_batch::clock::time_point> at);

 private:
  std::string error_;
  int epoll_ = -1, timer_ = -1;
  std::optional<ban_batch::clock::time_point> armed_;
};

// Turns the log into failed attempts for one ban manager.
class watcher {
 public:
  using clock = ban_batch::clock;
  // The longest a ban waits for the rest of its batch.
  static constexpr std::chrono::milliseconds batch_delay = ban_batch::delay;
  // How many addresses it remembers the time of their ban for.
  static constexpr std::size_t max_remembered_bans = 65536;

  // Entries older than `fail_minutes` count for nothing. After each ban,
  // `conntrack` (a program path; "" for none) ends the address's tracked
  // connections.
  // Addresses at their limit are banned in batches of at most `batch_limit`
  // (1: at once), the first no later than batch_delay after its line.
  // Refusals and rules of the operator are told on `audit`; a refusal also on
  // standard error, after `tool`. Counts into `counters`, and for the
  // manager's `service` ("" for its own limits), which its bans name.
  watcher(velkor::fendrix& manager, ssh_log::mode mode, unsigned fail_minutes,
          std::string conntrack, audit_log& audit, tool_counters& counters,
          std::size_t batch_limit = 1, std::string service = "", std::string tool = "ssh_watch");

  // Reads one entry at time `now` and reports each new failed attempt of its
  // evidence to the ban manager. An entry of an address banned already is
  // skipped when it was logged before this watcher banned it (the rest of
  // the burst that banned it), and bans it again when logged later: its rule
  // may be gone. A login forgives the attempts its evidence names.
  void handle(const log_entry& entry, time_t now);

  // Whether a batch waits, and until when it may.
  bool pending() const { return batch_.pending(); }
  clock::time_point deadline() const { return batch_.deadline(); }
  // Bans the waiting batch now.
  void flush() { batch_.flush(); }

  // A reload: the mode and window from now on. A new mode starts a fresh
  // reader (connections half read are forgotten).
  void set_mode(ssh_log::mode mode);
  void set_fail_minutes(unsigned fail_minutes);

 private:
  velkor::fendrix& manager_;
  ssh_log::mode mode_;
  ssh_log::log_reader reader_;
  time_t window_;
  tool_counters& counters_;
  const std::string service_;
  // When this watcher last banned each address (time()), so that the lines
  // of the burst that banned it do not ban it again; bounded, emptied when
  // full (an address it forgot is banned again once, no more).
  std::unordered_map<std::string, time_t> banned_at_;
  ban_batch batch_;  // after banned_at_, which its listener fills
};

// What the loop asks between entries.
class loop_control {
 public:
  virtual ~loop_control() = default;
  // A descriptor that becomes readable when stop() may have news.
  virtual int wake_fd() const = 0;
  // Asked before each entry and after each wake: true ends the loop. Does
  // whatever else a wake asked for (a reload) first.
  virtual bool stop() = 0;
};

// Reads `source` into `w` until it ends, fails, or control.stop(); flushes
// the last batch. Returns the exit status: 0, or 1 after writing why to `err`.
int run(log_source& source, watcher& w, loop_control& control, std::ostream& err);

// A ban manager on `opts.db` with the options of `opts`, its failure records
// and ban history in `opts.db`.state; null with `error` set when it cannot be
// made.
std::unique_ptr<velkor::fendrix> open_manager(const options& opts, std::string& error);

// Whether another process holds the ban list `db` now (the ban manager's
// lock, "db.lock"). What cannot be probed counts as free: the manager's own
// open then tells what is wrong.
bool ban_list_held(const std::string& db);

// How long a tool's start waits for a command run by hand to let go of the
// ban list.
constexpr std::chrono::seconds start_wait{10};

// The ban manager that `make` builds on the ban list `db`, at a tool's start.
// A command run by hand while no tool answers on the socket opens the ban
// list itself, for a moment: the start then waits for it, up to start_wait,
// and says so once on `err`, rather than fail. Null, with `error` as `make`
// set it, when no manager could be made.
std::unique_ptr<velkor::fendrix> open_at_start(
    const std::string& db,
    const std::function<std::unique_ptr<velkor::fendrix>(std::string& error)>& make,
    std::ostream& err, std::string& error);

// Says in one line what a ban request for `requested` came to; true for a ban
// (or a rule of the operator that already blocks the address).
bool tell_outcome(const velkor::ban_outcome& o, const std::string& requested, std::string& text);

// Bans in a batch with nftables (one kernel transaction each, within the
// library's limit of 10^4); ufw runs a command per ban, so its batch is 1.
constexpr std::size_t nft_ban_batch = 4096;

// One line of a ban stream as the "ban-stream" request carries it.
struct stream_entry {
  std::string_view address;  // as ban_target() writes it
  unsigned minutes = 0;      // 0: the tool's length
};

// The lines of `text`, the body of a "ban-stream" request, pointing into it;
// nothing when a line is not "ADDRESS MINUTES\n" with ADDRESS as
// ban_target() writes it and MINUTES 0 to 1000000, or when there are more
// than max_stream_addresses lines. Costs O(lines).
std::optional<std::vector<stream_entry>> decode_ban_stream(std::string_view text);

// Bans `entries` with `manager`, reason "manual", in batches of `batch`
// (one ban() call each); `each` hears every outcome with its address, and
// `progress` the addresses done and their number after each batch. Returns
// the answer: "done: M addresses: N banned, R already banned, W
// white-listed, O already blocked by a rule of the operator\n" when every
// address is one of those; else a "not banned A: WHY" line for each of the
// first 20 that is not (and "... and K more not banned" past them), then
// "failed: F of M addresses not banned; N banned, R already banned, W
// white-listed, O already blocked by a rule of the operator\n".
std::string ban_stream(
    velkor::fendrix& manager, const std::vector<stream_entry>& entries, std::size_t batch,
    const std::function<void(const velkor::ban_outcome&, const std::string&)>& each,
    const std::function<void(std::size_t done, std::size_t total)>& progress);

// The minute's chore beside a daemon's loop: the metrics file, written from
// `figures` once a minute on a thread of its own and when asked. A failure is
// said once on standard error, named by `tool`, until it changes or a write
// succeeds again; each minute tries afresh, so a directory made later is
// written at the next minute. (The library checks the firewall itself.)
// Thread safety: set_metrics_file() and write_metrics() may be called from
// any thread; start() and stop() belong to the owner.
class minute_chores {
 public:
  minute_chores(std::function<std::vector<stat_figure>()> figures, std::string tool);
  ~minute_chores();  // stop()
  minute_chores(const minute_chores&) = delete;
  minute_chores& operator=(const minute_chores&) = delete;

  // Starts the minute's thread, writing to `metrics_file` ("" for none).
  void start(const std::string& metrics_file);
  // Ends the thread and waits for it.
  void stop();
  // The file from the next write on (a reload).
  void set_metrics_file(const std::string& path);
  // Writes the metrics file now, when there is one.
  void write_metrics();

 private:
  void loop();

  const std::function<std::vector<stat_figure>()> figures_;
  const std::string tool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;      // guarded by mutex_
  std::string metrics_file_;   // guarded by mutex_
  std::string metrics_error_;  // the last failure said, "" after a write; guarded by mutex_
  std::thread thread_;
};

// The control socket's requests (see control.h) served with `manager`;
// "unban-all" is one lift_all() when `lift_in_one_batch`, else a lift and an
// answer line per ban. "unban A fleet" and "unban-all fleet" first queue
// the lift for every host through `fleet_lift` (none: "not lifted").
request_handler service_requests(velkor::fendrix& manager, tool_counters& counters,
                                 audit_log& audit, bool lift_in_one_batch,
                                 std::function<bool(const std::string&)> fleet_lift = nullptr);

// The tool's normal run, until SIGTERM or SIGINT; SIGHUP reloads.
// `conntrack` is the program that ends a banned address's connections.
// Returns the exit status.
int watch(const options& opts, const std::string& conntrack);

}  // namespace ssh_watch
