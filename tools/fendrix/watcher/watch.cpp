/*
 * Watches an SSH log and bans the addresses whose failed logins reach the limit. The loop in run()
 * takes entries from a log source; the watcher turns them into evidence, counts failures in the
 * manager and queues addresses at the limit in a batch, which goes to the firewall when it is full
 * or its deadline passes. Signals, the metrics thread and the control socket's request handler
 * work beside that loop on the same manager. watch() builds the parts in the order they depend on
 * each other, and detaches its event listener from the manager before the audit log it writes to
 * goes out of scope.
 */
#include "watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "control.h"
#include "fleet.h"
#include "say.h"

// POSIX leaves this declaration to the program; end_connections passes it on so that the child
// runs with this process's environment.
extern char** environ;

namespace ssh_watch {
namespace {

// A factor as an operator writes it: "4", "1.5".
std::string decimal_text(double d) {
  // A stream drops trailing zeros, so 4.0 gives "4", where std::to_string would give "4.000000".
  std::ostringstream text;
  text << d;
  return text.str();
}

// The file actions of one posix_spawn call.
class spawn_actions {
 public:
  spawn_actions() { posix_spawn_file_actions_init(&actions_); }
  ~spawn_actions() { posix_spawn_file_actions_destroy(&actions_); }
  // A copy would destroy the same file actions a second time.
  spawn_actions(const spawn_actions&) = delete;
  spawn_actions& operator=(const spawn_actions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The directory of the ban list, created when it is missing (for a run by
// hand; the service's is made by systemd).
bool make_state_directory(const std::string& db, std::string& error) {
  const std::size_t slash = db.rfind('/');
  // A bare file name lies in the working directory and "/name" in the root: neither needs a
  // directory made.
  if (slash == std::string::npos || slash == 0) return true;
  const std::string directory = db.substr(0, slash);
  // Only the last directory of the path is made. When its parent is missing too, mkdir fails with
  // ENOENT and the start stops with that message.
  if (mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = directory + ": " + std::strerror(errno);
  return false;
}

// The one line that says at start what this run rests on.
std::string startup_line(const options& opts, const log_source& source, std::size_t white_list,
                         std::size_t bans, const std::string& not_enforcing) {
  const bool nftables = opts.firewall == firewall_kind::nftables;
  std::string line = "started: firewall ";
  line += nftables ? "nftables (table inet fendrix)" : "ufw";
  // An empty `not_enforcing` means that the firewall enforces; any text in it is the reason why
  // not.
  line += not_enforcing.empty() ? ", enforcing" : ", not enforcing: " + not_enforcing;
  line += "; log " + (opts.log == "-" ? std::string("standard input") : opts.log);
  line += source.waiting() ? ", does not exist yet (read from its start once it appears)"
                           : ", readable";
  line += "; white list " + std::to_string(white_list) + " entries";
  line += "; ban list " + opts.db + ", " + std::to_string(bans) + " bans";
  return line;
}

// "journal" and "-" are reserved words here, and any other value is a path. `from_start` matters
// for a followed file only, and the journal's cursor file lies beside the ban list.
std::unique_ptr<log_source> open_source(const options& opts) {
  if (opts.log == "journal") return open_journal(opts.db + ".cursor");
  if (opts.log == "-") return open_stream("-");
  return open_followed_file(opts.log, opts.from_start);
}

// "key=value", the value double-quoted when it has blanks, quotes or
// backslashes, or is empty.
std::string pair(const std::string& key, const std::string& value) {
  // An "=" calls for quotes as well, so that a reader can split a line at the first one: `a b`
  // under the key reason becomes reason="a b", while a plain word stays bare.
  if (!value.empty() && value.find_first_of(" \t\n\"\\=") == std::string::npos) {
    return key + "=" + value;
  }
  std::string quoted = key + "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    // A line break becomes a blank, since an audit record has to stay on one line.
    quoted += c == '\n' ? ' ' : c;
  }
  return quoted + "\"";
}

}  // namespace

// Builds the whole list anew on each call: loopback, the options' entries, those of `more` (the
// white list file), then the operator's own address. The start and every reload both use it, so
// two results can be compared to see whether anything changed.
std::vector<std::string> white_list_of(const options& opts, std::ostream& out,
                                       const std::vector<std::string>& more) {
  std::vector<std::string> list = {"127.0.0.0/8", "::1"};
  list.insert(list.end(), opts.white_list.begin(), opts.white_list.end());
  list.insert(list.end(), more.begin(), more.end());
  // "ADDRESS PORT PORT" in a shell opened through ssh: the operator's own
  // address, which a mistyped password must never lock out.
  const char* client = std::getenv("SSH_CLIENT");
  if (client != nullptr) {
    const std::string text = client;
    // Keeps the text up to the first blank. Without a blank, find gives npos and substr takes all
    // of it. A first word that plain_address does not accept adds nothing.
    const std::optional<std::string> address = plain_address(text.substr(0, text.find(' ')));
    if (address) {
      list.push_back(*address);
      say(out, "white-listed " + *address + " (from SSH_CLIENT)");
    }
  }
  return list;
}

// Takes back bans that contradict the white list, so the manager must have been given the new list
// before this is called. `done` lets each address through once, even when the manager lists
// several bans for it; a second one would otherwise be lifted and told again.
void lift_white_listed(velkor::fendrix& manager, std::ostream& out) {
  std::set<std::string> done;
  for (const velkor::_ban& ban : manager.bans()) {
    if (!manager.is_in_white_list(ban.ip) || !done.insert(ban.ip).second) continue;
    if (manager.lift(ban.ip)) {
      say(out, "lifted " + ban.ip + " (white-listed)");
    } else {
      say(out, "not lifted " + ban.ip + " (white-listed): the firewall did not remove the rule");
    }
  }
}

namespace {

// "" when `path` can be opened for reading, else why not.
std::string unreadable(const std::string& path) {
  // Really opening the file tests the effective rights of this process, where access() would test
  // those of the real user. The descriptor is closed at once, as only the answer matters.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return path + ": " + std::strerror(errno);
  close(fd);
  return "";
}

bool valid_fleet_id(const std::string& id) {
  return !id.empty() && id.size() <= 64 &&
         id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
             std::string::npos;
}

}  // namespace

// Returns "" when the options can be used, else the first fault found. The entries of the white
// list file come back as a by-product, so that callers need not read it twice. The start, a reload
// and the check command share this function and so refuse the same things.
std::string check_configuration(const options& opts, std::vector<std::string>& white_list_entries) {
  std::string error;
  // Emptied first, so that the caller never goes on with entries left from an earlier call.
  white_list_entries.clear();
  if (!opts.white_list_file.empty()) {
    white_list_entries = read_white_list_file(opts.white_list_file, error);
    if (!error.empty()) return "--white-list-file " + error;
  }
  const fleet_settings& f = opts.fleet;
  // Without fleet URLs the other fleet options are not looked at, so a bad key path among them is
  // no fault then.
  if (f.urls.empty()) return "";
  if (!f.id.empty() && !valid_fleet_id(f.id)) {
    return "--fleet-id: '" + f.id + "' is not 1-64 characters of A-Z a-z 0-9 _ -";
  }
  // The two emptiness tests differ just when one of the pair is given without the other.
  if (f.tls_cert.empty() != f.tls_key.empty()) {
    return "--fleet-tls-cert and --fleet-tls-key: each needs the other";
  }
  const std::pair<const char*, const std::string*> files[] = {{"--fleet-creds", &f.creds},
                                                              {"--fleet-tls-ca", &f.tls_ca},
                                                              {"--fleet-tls-cert", &f.tls_cert},
                                                              {"--fleet-tls-key", &f.tls_key}};
  for (const auto& [name, file] : files) {
    // The inner parentheses matter: `name` is a plain C string, and adding " " to it directly
    // would add two pointers, which does not compile.
    if (!file->empty() && !(error = unreadable(*file)).empty()) return name + (" " + error);
  }
  return "";
}

std::string unknown_variable_warning(const std::string& file, const std::string& name) {
  return program_name() + ": warning: " + file + ": unknown variable " + name +
         ", not read; the options go in SSH_WATCH_OPTIONS";
}

// Checks the command line's options first and the options file only if those passed; the first
// fault decides. Unknown variables are warned of but do not change the result. Returns 0 when all
// can be used and 2 otherwise, the status watch() also gives for a fault in its options.
int check_command(const options& opts) {
  std::vector<std::string> entries;
  std::string error = check_configuration(opts, entries);
  const std::string file = opts.options_file.empty() ? default_options_file() : opts.options_file;
  if (error.empty() && !file.empty()) {
    std::vector<std::string> unknown;
    const std::optional<options> next = read_options_file(file, error, unknown);
    for (const std::string& name : unknown)
      say(std::cerr, unknown_variable_warning(file, name));
    if (next) error = check_configuration(*next, entries);
  }
  if (error.empty()) return 0;
  say(std::cerr, program_name() + ": " + error);
  return 2;
}

// Runs `conntrack -D -s ADDRESS` and waits for it, so the caller is held up until the command
// ends. No shell is involved, and posix_spawn does not search PATH, so `conntrack` has to be a
// path to the program.
bool end_connections(const std::string& conntrack, const std::string& address, std::string& error) {
  spawn_actions actions;
  // What the command prints goes to /dev/null, or it would mix with this process's own lines.
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv needs writable char pointers, so each argument gets a string of its own that lives until
  // the call is over.
  std::string program = conntrack, verb = "-D", source = "-s", ip = address;
  char* argv[] = {program.data(), verb.data(), source.data(), ip.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, conntrack.c_str(), actions.get(), nullptr, argv, environ);
  // posix_spawn returns the error number instead of setting errno, hence strerror(spawned).
  if (spawned != 0) {
    error = conntrack + ": " + std::strerror(spawned);
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal such as SIGHUP may interrupt the wait. Giving up then would leave the child
    // unreaped and its result unknown.
    if (errno != EINTR) {
      error = conntrack + ": " + std::strerror(errno);
      return false;
    }
  }
  // 1 is also what conntrack says when it found no flow to delete.
  if (WIFEXITED(status) && WEXITSTATUS(status) <= 1) return true;
  // A command ended by a signal is shown as a shell would show it: signal 9 gives 128 + 9 = 137.
  error = conntrack + " -D -s " + address + " failed with status " +
          std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return false;
}

// Writes one event of the manager as key=value pairs. Fields that an event of its kind does not
// carry, or that are empty, are left out, except that a reason is written for everything but a
// restore.
std::string audit_line(const velkor::ban_event& e) {
  // Indexed by the event's kind, so the order here must follow the values of that enum. A kind
  // added there needs its word here, or the lookup runs past the end.
  static const char* const actions[] = {"ban", "lift", "refuse", "restore"};
  std::string text = "action=" + std::string(actions[e.what]) + " " + pair("address", e.ip);
  if (e.what != velkor::ban_event::restored) text += " " + pair("reason", e.reason);
  if (e.what == velkor::ban_event::banned || e.what == velkor::ban_event::restored) {
    // A ban's event carries its length only: it is due that long from now.
    const time_t due = e.due != 0 ? e.due : time(nullptr) + e.duration;
    text += " duration=" + std::to_string(e.duration) + " due=" + utc_time(due);
  }
  if (!e.origin.empty()) text += " " + pair("origin", e.origin);
  if (!e.service.empty()) text += " " + pair("service", e.service);
  return text;
}

// Tells the outcomes that an event does not. A ban that was made gives "", since its event already
// wrote the line, and a second one would count it twice for whoever reads the log.
std::string audit_line(const velkor::ban_outcome& o, const std::string& requested) {
  // `banned` and `operator_rule` are missing because both return before the lookup. A new status
  // without an entry would make at() throw std::out_of_range.
  static const std::map<velkor::ban_status, const char*> reasons = {
      {velkor::ban_status::white_listed, "white-listed"},
      {velkor::ban_status::not_an_address, "not-an-address"},
      {velkor::ban_status::file_error, "file-error"},
      {velkor::ban_status::refused, "firewall-refused"},
      {velkor::ban_status::kept_unenforced, "not-enforced"},
  };
  // The outcome may carry no address, for instance when the request held none; the text asked for
  // is then shown instead.
  const std::string address = pair("address", o.ip.empty() ? requested : o.ip);
  if (o.status == velkor::ban_status::banned) return "";
  if (o.status == velkor::ban_status::operator_rule) {
    return "action=already-blocked " + address + " reason=operator-rule";
  }
  // An unenforced ban is "keep" because it stands in the ban list although the firewall does not
  // act on it yet.
  const char* const action = o.status == velkor::ban_status::kept_unenforced ? "keep" : "refuse";
  return "action=" + std::string(action) + " " + address + " reason=" + reasons.at(o.status) +
         (o.message.empty() ? "" : " " + pair("message", o.message));
}

void audit_log::event(const velkor::ban_event& e) {
  // Refusals are told from their outcome, which knows their kind.
  if (e.what != velkor::ban_event::refused) line(audit_line(e));
}

// The counterpart of event(): between them a ban gets its line from the event, and a refusal from
// here, with its kind.
void audit_log::outcome(const velkor::ban_outcome& o, const std::string& requested) {
  const std::string text = audit_line(o, requested);
  if (!text.empty()) line(text);
}

void audit_log::line(const std::string& text) {
  say(out_, text);
}

// A limit of 0 is taken as 1. With 1 every add() flushes at once and the deadline never comes into
// play, which is how ufw is run. `banned` may be empty; flush() tests it before each call.
ban_batch::ban_batch(velkor::fendrix& manager, std::string conntrack, audit_log& audit,
                     tool_counters& counters, std::size_t limit, std::string tool,
                     std::function<void(const std::string&)> banned)
    : manager_(manager),
      conntrack_(std::move(conntrack)),
      audit_(audit),
      counters_(counters),
      limit_(std::max<std::size_t>(limit, 1)),
      tool_(std::move(tool)),
      banned_(std::move(banned)) {}

void ban_batch::add(velkor::ban_request request) {
  // The first request of a batch sets the deadline and later ones do not move it, so a steady
  // stream of failures cannot put off a ban for longer than `delay`.
  if (requests_.empty()) deadline_ = clock::now() + delay;
  requests_.push_back(std::move(request));
  if (requests_.size() >= limit_) flush();
}

void ban_batch::flush() {
  if (requests_.empty()) return;
  // One call for the whole batch. The outcomes are matched to the requests by position, so outcome
  // i answers request i.
  const std::vector<velkor::ban_outcome> outcomes = manager_.ban(requests_);
  for (std::size_t i = 0; i < outcomes.size() && i < requests_.size(); ++i) {
    const velkor::ban_outcome& o = outcomes[i];
    const std::string& ip = requests_[i].ip;
    counters_.count(o.status);
    audit_.outcome(o, ip);
    if (o.status == velkor::ban_status::banned && banned_) banned_(ip);
    if (o.status == velkor::ban_status::banned && !conntrack_.empty()) {
      // ufw accepts established traffic before its deny rules: an open
      // session would go on guessing until its flow is gone. The address
      // seen, not its network: conntrack takes one address.
      std::string error;
      // A failure here is only told: the ban itself stands, and the rest of the batch still has to
      // be gone through.
      if (!end_connections(conntrack_, ip, error)) {
        say(std::cerr, tool_ + ": open connections of " + ip + " not ended: " + error);
      }
    } else if (o.status != velkor::ban_status::banned &&
               o.status != velkor::ban_status::operator_rule) {
      // Only bans that were refused or are not enforced get here. An operator's own rule already
      // blocks the address, so it appears in the audit line but not as an error.
      std::string text;
      tell_outcome(o, ip, text);
      say(std::cerr, tool_ + ": " + text);
    }
  }
  // Emptied last, because `ip` above refers into these requests. An empty list also lets the next
  // add() set a fresh deadline.
  requests_.clear();
}

// Joins two descriptors in one epoll set, which is itself a descriptor that can be waited on: it
// turns readable when the control wakes the loop or when the batch's deadline comes. A failure is
// kept in error_, which the caller has to look at before using the object.
batch_wait::batch_wait(int wake_fd)
    : epoll_(epoll_create1(EPOLL_CLOEXEC)),
      timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  epoll_event wake_event{EPOLLIN, {}}, timer_event{EPOLLIN, {}};
  if (epoll_ < 0 || timer_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd, &wake_event) != 0 ||
      epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &timer_event) != 0) {
    error_ = std::string("the loop's wake descriptors: ") + std::strerror(errno);
  }
}

batch_wait::~batch_wait() {
  // Closes only what the constructor made; the wake descriptor belongs to the loop's control.
  for (int fd : {epoll_, timer_}) {
    if (fd >= 0) close(fd);
  }
}

// Sets the timer to `at`, or disarms it when there is none. Called on each turn of the loop, so an
// unchanged deadline returns before the timer is set again.
void batch_wait::arm(std::optional<ban_batch::clock::time_point> at) {
  std::uint64_t expirations = 0;
  // Reading an expired timer makes it unreadable again; left unread, it would end every later wait
  // at once. The timer is non-blocking, so the read returns immediately if nothing expired. After
  // an expiry armed_ no longer holds, and even the same deadline is set anew.
  if (read(timer_, &expirations, sizeof expirations) > 0) armed_.reset();
  if (at == armed_) return;
  // steady_clock is CLOCK_MONOTONIC on Linux, the timer's clock.
  itimerspec when{};
  if (at) {
    // Splits the time into whole seconds and the rest: 12.25 s is 12250000000 ns, which gives
    // tv_sec 12 and tv_nsec 250000000.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch());
    when.it_value.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  }
  // An all-zero `when` disarms the timer. The time is absolute, so a deadline already past fires
  // at once instead of being missed.
  timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
  armed_ = at;
}

// The minutes are widened to time_t before they are multiplied, so a large value does not wrap in
// unsigned arithmetic. The batch's callback holds `this`, so a watcher has to stay where it was
// built.
watcher::watcher(velkor::fendrix& manager, ssh_log::mode mode, unsigned fail_minutes,
                 std::string conntrack, audit_log& audit, tool_counters& counters,
                 std::size_t batch_limit, std::string service, std::string tool)
    : manager_(manager),
      mode_(mode),
      reader_(mode),
      window_(static_cast<time_t>(fail_minutes) * 60),
      counters_(counters),
      service_(std::move(service)),
      batch_(manager, std::move(conntrack), audit, counters, batch_limit, std::move(tool),
             [this](const std::string& ip) {
               // Keeps the memory bounded by dropping all of it when full. What is lost costs
               // little: a late line of a banned address then only leads to one more ban request.
               if (banned_at_.size() >= max_remembered_bans) banned_at_.clear();
               banned_at_[ip] = time(nullptr);
             }) {}

// Takes one log entry from text to ban request. Every entry counts as a line, but only those with
// evidence inside the failure window go further. Login failures are counted by the manager; this
// class remembers just when it banned an address.
void watcher::handle(const log_entry& entry, time_t now) {
  ++counters_.lines;
  // A journal entry brings its own process id and time. A text line may carry a stamp without a
  // year, which the reader places with the help of `now`.
  const std::optional<ssh_log::evidence> evidence =
      entry.from_journal ? reader_.read_message(entry.text, entry.pid, entry.when)
                         : reader_.read_line(entry.text, now);
  if (!evidence) return;
  // Catching up after a stop must not turn old failures into a fresh burst.
  if (evidence->when != 0 && evidence->when < now - window_) return;
  const std::string& ip = evidence->address;
  // A login that succeeded after mistyped passwords takes them back.
  if (evidence->forgiven > 0) manager_.forgive(ip, service_, evidence->forgiven);
  // A line without a time stamp is taken as written now.
  const time_t logged = evidence->when != 0 ? evidence->when : now;
  // A line repeated N times counts as N failures, but counting ends at the limit. If 4 are
  // reported and the second reaches it, one request is added and the last two are not counted.
  for (std::size_t i = 0; i < evidence->attempts; ++i) {
    bool at_limit = false;
    if (manager_.is_banned(ip, service_)) {
      // Logged after its ban, the line came through: the rule may be gone,
      // which a ban again puts back.
      const auto banned = banned_at_.find(ip);
      // Lines written up to the second of the ban were already under way when it was made. With a
      // ban at 1000, a line of 1000 is dropped and one of 1001 asks for the ban again. An address
      // this watcher has no ban time for asks again as well.
      if (banned != banned_at_.end() && logged <= banned->second) return;
      at_limit = true;
    } else {
      if (!manager_.count_failure(ip, service_, at_limit)) return;  // white-listed
      ++counters_.attempts;
    }
    if (!at_limit) continue;
    // One request per line is enough, so the method returns right after adding it. The name of the
    // matched message form goes along with the request.
    batch_.add({ip, 0, evidence->form, "", service_});
    return;
  }
}

void watcher::set_mode(ssh_log::mode mode) {
  // A new reader starts without what the old one knew about open connections, such as their
  // addresses and counted attempts, so it is replaced only when the mode really differs.
  if (mode == mode_) return;
  mode_ = mode;
  reader_ = ssh_log::log_reader(mode);
}

// Changes only which old lines handle() passes over; the manager's own limits are set apart from
// this, and a reload does both.
void watcher::set_fail_minutes(unsigned fail_minutes) {
  window_ = static_cast<time_t>(fail_minutes) * 60;
}

// The main loop. Returns 0 when it is asked to stop or the input ends, and 1 when the source fails
// or the wait could not be set up. Once it has begun, each way out flushes the batch first, so
// that addresses already at the limit are still banned.
int run(log_source& source, watcher& w, loop_control& control, std::ostream& err) {
  // The source waits on one descriptor: the control's and the batch timer's.
  batch_wait wait(control.wake_fd());
  if (!wait.error().empty()) {
    say(err, program_name() + ": " + wait.error());
    return 1;
  }
  log_entry entry;
  for (;;) {
    // stop() also carries out a pending reload, so the new options hold before the next entry is
    // handled.
    if (control.stop()) break;
    // Tested on each turn, not only after a timer wake: while entries keep coming the source may
    // never have to wait.
    if (w.pending() && watcher::clock::now() >= w.deadline()) w.flush();
    // Must come before the wait, or a quiet log would leave the batch lying past its deadline.
    wait.arm(w.pending() ? std::optional(w.deadline()) : std::nullopt);
    switch (source.next(entry, wait.fd())) {
      case next_result::entry:
        w.handle(entry, time(nullptr));
        break;
      // The wait was woken without an entry. The next turn finds out why: a stop, a reload or a
      // deadline that has come.
      case next_result::stopped:
        break;
      case next_result::ended:
        w.flush();
        return 0;
      case next_result::failed:
        w.flush();
        say(err, program_name() + ": " + source.error());
        return 1;
    }
  }
  w.flush();
  return 0;
}

namespace {

// SIGTERM and SIGINT ask the loop to stop, SIGHUP to reload; each makes a
// pipe readable, which wakes the loop's wait.
class signal_control : public loop_control {
 public:
  explicit signal_control(std::function<void()> reload) : reload_(std::move(reload)) {
    // The flags and the write end are static because a signal handler gets no object, so only one
    // signal_control may exist at a time. They are reset here for that one.
    stop_asked_ = 0;
    reload_asked_ = 0;
    // Non-blocking at both ends: the handler must not hang on a full pipe, and the loop that
    // empties it must end when nothing is left.
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Set before the handlers are installed, so the first signal already finds the pipe.
    write_fd_ = fds_[1];
    // The flags stay zero, without SA_RESTART, so blocking calls can return with EINTR when one of
    // these signals arrives.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
      sigaction(s, &action, nullptr);
  }

  ~signal_control() override {
    // Taken down in the reverse order: first the handlers, then the write end they use, and only
    // then the descriptors, whose numbers may soon belong to another file.
    for (int s : {SIGTERM, SIGINT, SIGHUP})
      signal(s, SIG_DFL);
    write_fd_ = -1;
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  signal_control(const signal_control&) = delete;
  signal_control& operator=(const signal_control&) = delete;

  bool ready() const { return fds_[0] >= 0; }
  int wake_fd() const override { return fds_[0]; }

  bool stop() override {
    // A stop goes before a pending reload. The pipe is left unread in this case, as the loop does
    // not wait again.
    if (stop_asked_) return true;
    if (reload_asked_) {
      // Cleared before the options are read: a SIGHUP that arrives while reload_ runs sets it
      // again and brings another reload.
      reload_asked_ = 0;
      char bytes[64];
      while (read(fds_[0], bytes, sizeof bytes) > 0) {
      }
      // Runs on the loop's own thread. The handler itself could not do this work, because
      // allocating memory and taking locks are not allowed there.
      reload_();
    }
    // Asked again, since a SIGTERM may have come during the reload.
    return stop_asked_ != 0;
  }

 private:
  static void on_signal(int number) {
    // The handler can interrupt code between a failed call and its look at errno, so the value is
    // put back at the end.
    const int saved = errno;
    if (number == SIGHUP) {
      reload_asked_ = 1;
    } else {
      stop_asked_ = 1;
    }
    // Written after the flag is set, so that the loop finds the flag once the byte wakes it. The
    // byte's value means nothing.
    const char byte = 0;
    if (write_fd_ >= 0 && write(write_fd_, &byte, 1) < 0) {
      // A full pipe already says "look".
    }
    errno = saved;
  }

  // Atomics, not volatile sig_atomic_t: the handler may run on any thread
  // of the process (the library's worker among them), and lock-free atomics
  // are safe in a handler and across threads alike.
  static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs lock-free atomics");
  // -1 stands for no pipe, in which case the handler only sets its flag.
  static inline std::atomic<int> write_fd_{-1};
  static inline std::atomic<int> stop_asked_{0};
  static inline std::atomic<int> reload_asked_{0};
  const std::function<void()> reload_;
  int fds_[2] = {-1, -1};
};

// A SIGHUP: reads the options again and applies those that can change while
// running; says what changed.
class reloader {
 public:
  // Starts from the options the run was started with. The file to read is settled here once, so
  // later reloads keep to the same path.
  reloader(const options& started, velkor::fendrix& manager, watcher& w, minute_chores& chores,
           audit_log& audit)
      : current_(started), manager_(manager), watcher_(w), chores_(chores), audit_(audit) {
    file_ = started.options_file.empty() ? default_options_file() : started.options_file;
  }

  // Reads and checks everything before it applies anything: with any fault the running options
  // stay as a whole, never half changed. Runs on the loop's thread, between two entries.
  void reload() {
    std::string error;
    std::vector<std::string> unknown;
    // Without an options file the current options are applied again. That is not idle: the white
    // list file is read anew and the bans are restored.
    std::optional<options> next = current_;
    if (!file_.empty()) next = read_options_file(file_, error, unknown);
    for (const std::string& name : unknown)
      say(std::cerr, unknown_variable_warning(file_, name));
    std::vector<std::string> file_entries;
    if (next) error = check_configuration(*next, file_entries);
    if (!error.empty()) {
      say(std::cerr, program_name() + ": reload: " + error + "; the running options stay");
      return;
    }
    // `quiet` swallows the line about the SSH_CLIENT address, which was already told at start.
    std::ostringstream quiet, said;
    apply(*next, white_list_of(*next, quiet, file_entries), said);
    // One block, so that no audit line of another thread splits it.
    std::string text = said.str();
    // apply() always ends with its "restored" line, so there is a last line break to remove, and
    // the text is never empty here.
    text.pop_back();
    audit_.line(text);
  }

  // Notes the list the manager already has, without handing it over. Without this call the first
  // reload would compare with an empty list and report a change that is none.
  void set_white_list(const std::vector<std::string>& list) { white_list_ = list; }

 private:
  // Says on `out` what changed, a line each.
  void apply(const options& next, const std::vector<std::string>& white_list, std::ostream& out) {
    std::vector<std::string> changes;
    // Notes the change and hands the test's result back, so that one call serves both the report
    // and the condition around it.
    const auto changed = [&](bool differs, const std::string& what) {
      if (differs) changes.push_back(what);
      return differs;
    };
    // Compares the entries in order, so the same entries in another order count as a change too.
    if (changed(white_list != white_list_, "white list: " + std::to_string(white_list.size()) +
                                               " entries (were " +
                                               std::to_string(white_list_.size()) + ")")) {
      // The new list has to be in place first: lift_white_listed asks the manager which of its
      // bans the list now covers.
      manager_.set_white_list(white_list);
      white_list_ = white_list;
      lift_white_listed(manager_, out);
    }
    // Each change is said, so none of the three may be skipped.
    bool limits = changed(next.ban_minutes != current_.ban_minutes,
                          "--ban-minutes " + std::to_string(next.ban_minutes));
    limits = changed(next.fail_minutes != current_.fail_minutes,
                     "--fail-minutes " + std::to_string(next.fail_minutes)) ||
             limits;
    limits = changed(next.fail_limit != current_.fail_limit,
                     "--fail-limit " + std::to_string(next.fail_limit)) ||
             limits;
    // The manager takes the three limits in one call, so a change of one passes the other two
    // along as they are.
    if (limits) manager_.set_limits(next.ban_minutes, next.fail_minutes, next.fail_limit);
    watcher_.set_fail_minutes(next.fail_minutes);
    bool growth = changed(next.ban_growth != current_.ban_growth,
                          "--ban-growth " + decimal_text(next.ban_growth));
    growth = changed(next.max_ban_minutes != current_.max_ban_minutes,
                     "--max-ban-minutes " + std::to_string(next.max_ban_minutes)) ||
             growth;
    if (growth) manager_.set_ban_growth(next.ban_growth, next.max_ban_minutes);
    if (changed(next.mode != current_.mode,
                std::string("--mode ") +
                    (next.mode == ssh_log::mode::normal ? "normal" : "aggressive"))) {
      watcher_.set_mode(next.mode);
    }
    if (changed(next.metrics_file != current_.metrics_file,
                "--metrics-file " + (next.metrics_file.empty() ? "none" : next.metrics_file))) {
      chores_.set_metrics_file(next.metrics_file);
    }
    // Compares with current_, so it has to run before the new options take its place below.
    for (const auto& [differs, name] : fixed_differences(next)) {
      if (differs) out << "reload: " << name << " changed; it takes effect at restart\n";
    }
    // The options that wait for a restart are taken over as well, so their notice comes once and
    // not at every later reload.
    current_ = next;
    for (const std::string& change : changes)
      out << "reload: " << change << "\n";
    if (changes.empty()) out << "reload: nothing changed\n";
    // Done on every reload, even with no option changed, so a SIGHUP also serves to have the bans
    // put back. It comes last, when the new white list and limits already hold.
    out << "restored " << manager_.restore() << " bans\n";
  }

  // Lists the options that a running process cannot take over, each with whether it differs.
  // --from-start is reported under --log, as it only says how that file is read.
  std::vector<std::pair<bool, const char*>> fixed_differences(const options& next) const {
    return {{next.db != current_.db, "--db"},
            {next.log != current_.log || next.from_start != current_.from_start, "--log"},
            {next.firewall != current_.firewall, "--firewall"},
            {next.ipv6_prefix != current_.ipv6_prefix, "--ipv6-prefix"}};
  }

  options current_;
  std::string file_;
  std::vector<std::string> white_list_;
  velkor::fendrix& manager_;
  watcher& watcher_;
  minute_chores& chores_;
  audit_log& audit_;
};

}  // namespace

minute_chores::minute_chores(std::function<std::vector<stat_figure>()> figures, std::string tool)
    : figures_(std::move(figures)), tool_(std::move(tool)) {}

// A std::thread destroyed while still joinable ends the process, so the thread is joined here if
// nobody has stopped it before.
minute_chores::~minute_chores() {
  stop();
}

void minute_chores::start(const std::string& metrics_file) {
  // Set before the thread starts, since loop() writes the file at once and only then waits.
  set_metrics_file(metrics_file);
  thread_ = std::thread([this] { loop(); });
}

void minute_chores::stop() {
  {
    // The flag is changed under the mutex so that the change cannot fall between the thread's test
    // of it and its sleep, where the notification would be lost.
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // After the join a second stop() finds nothing to join, so watch() may call it before the
  // destructor does.
  if (thread_.joinable()) thread_.join();
}

// Does not wake the thread; a new path is used at its next write, within about a minute.
void minute_chores::set_metrics_file(const std::string& path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  metrics_file_ = path;
}

// Used by the thread once a minute and by watch() for a last time after the thread has ended. An
// empty path means that no metrics are wanted.
void minute_chores::write_metrics() {
  std::string path;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the mutex is free while the file is written; a reload that sets a new path
    // need not wait for the disk.
    path = metrics_file_;
  }
  if (path.empty()) return;
  std::string error;
  const bool written = write_atomically(path, prometheus_text(figures_()), error);
  // Taken right after the write, before another call can change errno.
  const int cause = errno;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (written) {
    // Told only after a reported failure, so a run without trouble says nothing here.
    if (!metrics_error_.empty()) say(std::cout, "metrics written again to " + path);
    metrics_error_.clear();
    return;
  }
  // The same failure is told once and not every minute; another error text is told again.
  if (error == metrics_error_) return;
  // Stored before the advice below is added, because the next attempt is compared by the bare
  // error.
  metrics_error_ = error;
  if (cause == EROFS) {
    // Under a unit with ProtectSystem=, only the ReadWritePaths that
    // existed at its start are writable.
    error +=
        " (the service may write only where its unit allows, fixed at its start: "
        "/var/lib/prometheus/node-exporter, or another path made writable and then a "
        "restart)";
  } else if (cause == ENOENT) {
    error += " (tried again every minute: written once the directory exists)";
  }
  say(std::cerr, tool_ + ": metrics not written: " + error);
}

void minute_chores::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // write_metrics() takes this mutex itself, and a std::mutex must not be locked twice by one
    // thread.
    lock.unlock();
    write_metrics();
    lock.lock();
    // The condition is tested before sleeping, so a stop asked for during the write ends the loop
    // without the 60 seconds.
    wake_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
  }
}

// Puts an outcome into words for a person. Returns true when the address is blocked after the
// request, whether by this ban or by an operator's rule, and false when it is not, including a ban
// that is recorded but not enforced.
bool tell_outcome(const velkor::ban_outcome& o, const std::string& requested, std::string& text) {
  const std::string& ip = o.ip.empty() ? requested : o.ip;
  switch (o.status) {
    case velkor::ban_status::banned:
      // Whole minutes, rounded down: 5430 seconds are told as 90.
      text = "banned " + ip + " for " + std::to_string(o.duration / 60) + " minutes";
      return true;
    case velkor::ban_status::operator_rule:
      text = "already blocked " + ip + " by a rule of the operator";
      return true;
    case velkor::ban_status::white_listed:
      text = "not banned " + ip + ": white-listed";
      return false;
    case velkor::ban_status::kept_unenforced:
      text = "recorded " + ip + " but not enforced yet: " + o.message;
      return false;
    // Covers the remaining statuses, for which the manager's message holds the reason.
    default:
      text = "not banned " + ip + ": " + o.message;
      return false;
  }
}

// Turns the run's options into the library's. Its constructor reports failure by throwing; here
// that becomes a null pointer with the text in `error`, as the callers expect.
std::unique_ptr<velkor::fendrix> open_manager(const options& opts, std::string& error) {
  velkor::options o;
  o.backend =
      opts.firewall == firewall_kind::nftables ? velkor::firewall::nftables : velkor::firewall::ufw;
  o.ipv6_prefix = opts.ipv6_prefix;
  o.ban_growth = opts.ban_growth;
  o.max_ban_minutes = opts.max_ban_minutes;
  o.state_file = opts.db + ".state";
  try {
    return std::make_unique<velkor::fendrix>(opts.ban_minutes, opts.fail_minutes, opts.fail_limit,
                                             opts.db, o);
  } catch (const std::exception& e) {
    error = opts.db + ": " + e.what();
    return nullptr;
  }
}

bool ban_list_held(const std::string& db) {
  // Opened without O_CREAT: if the lock file does not exist, nobody holds the list, and a mere
  // question should not make one.
  const int fd = open((db + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Tries the lock without waiting; only EWOULDBLOCK means that another holds it. If the attempt
  // succeeds, the close below gives the lock up again, as no other descriptor shares it.
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

std::unique_ptr<velkor::fendrix> open_at_start(
    const std::string& db,
    const std::function<std::unique_ptr<velkor::fendrix>(std::string& error)>& make,
    std::ostream& err, std::string& error) {
  // One deadline for all rounds, on the steady clock, so neither repeated attempts nor a change of
  // the system time stretches the wait.
  const auto deadline = std::chrono::steady_clock::now() + start_wait;
  bool told = false;
  for (;;) {
    while (ban_list_held(db) && std::chrono::steady_clock::now() < deadline) {
      if (!told) {
        say(err, program_name() + ": ban list " + db +
                     " is held by another process (a command run by hand?); waiting up to " +
                     std::to_string(start_wait.count()) + " s for it");
        told = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Another command may take it between the probe and the open.
    std::unique_ptr<velkor::fendrix> manager = make(error);
    // Tries again only while another process holds the list and time is left. A failure with the
    // list free has some other cause, so it goes back at once as a null pointer, with make's text
    // in `error`.
    if (manager || !ban_list_held(db) || std::chrono::steady_clock::now() >= deadline)
      return manager;
  }
}

// Takes the stream whole or not at all: one bad line refuses everything, so a client never has
// half its list banned. An empty text gives an empty list. The addresses are views into `text`,
// which must outlive the result.
std::optional<std::vector<stream_entry>> decode_ban_stream(std::string_view text) {
  std::vector<stream_entry> entries;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::size_t blank = text.find(' ', start);
    // Every line needs its line break, the last one included, and a blank before it. In "A 60\n"
    // the blank is at 1 and the break at 4, which gives the address "A" and the digits "60".
    if (end == std::string_view::npos || blank >= end || entries.size() >= max_stream_addresses)
      return std::nullopt;
    const std::string_view address = text.substr(start, blank - start);
    const std::string_view digits = text.substr(blank + 1, end - blank - 1);
    // The length is tested before the conversion, so stoul gets at most 7 digits and cannot
    // overflow; 1000000, the largest number allowed, has just 7. The last test accepts an address
    // only in the spelling ban_target itself gives it.
    if (digits.empty() || digits.size() > 7 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(digits)) > 1000000 ||
        ban_target(std::string(address)) != std::string(address))
      return std::nullopt;
    entries.push_back({address, static_cast<unsigned>(std::stoul(std::string(digits)))});
    start = end + 1;
  }
  return entries;
}

std::string ban_stream(
    velkor::fendrix& manager, const std::vector<stream_entry>& entries, std::size_t batch,
    const std::function<void(const velkor::ban_outcome&, const std::string&)>& each,
    const std::function<void(std::size_t, std::size_t)>& progress) {
  constexpr std::size_t told_most = 20;
  std::size_t banned = 0, renewed = 0, white_listed = 0, operators = 0, failed = 0;
  std::string told;
  // A batch of 0 would never advance the loop below.
  batch = std::max<std::size_t>(batch, 1);
  std::vector<velkor::ban_request> requests;
  std::vector<bool> was_banned;
  for (std::size_t first = 0; first < entries.size(); first += batch) {
    requests.clear();
    was_banned.clear();
    for (std::size_t i = first; i < std::min(first + batch, entries.size()); ++i) {
      const std::string address(entries[i].address);
      // Asked before the ban: afterwards a new ban could not be told from a renewed one.
      was_banned.push_back(manager.is_banned(address));
      requests.push_back({address, static_cast<time_t>(entries[i].minutes) * 60, "manual", "", ""});
    }
    const std::vector<velkor::ban_outcome> outcomes = manager.ban(requests);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const velkor::ban_outcome& o = outcomes[i];
      if (each) each(o, requests[i].ip);
      switch (o.status) {
        case velkor::ban_status::banned:
          ++(was_banned[i] ? renewed : banned);
          break;
        case velkor::ban_status::white_listed:
          ++white_listed;
          break;
        case velkor::ban_status::operator_rule:
          ++operators;
          break;
        default:
          // Every failure is counted, but only the first 20 are spelled out: 25 failures give 20
          // lines and "... and 5 more not banned".
          if (++failed <= told_most) {
            std::string text;
            tell_outcome(o, requests[i].ip, text);
            told += text + "\n";
          }
      }
    }
    // Reports the addresses dealt with so far: 250 entries in batches of 100 give 100, 200 and
    // 250.
    if (progress) progress(first + outcomes.size(), entries.size());
  }
  if (failed > told_most)
    told += "... and " + std::to_string(failed - told_most) + " more not banned\n";
  const std::string counts = std::to_string(banned) + " banned, " + std::to_string(renewed) +
                             " already banned, " + std::to_string(white_listed) +
                             " white-listed, " + std::to_string(operators) +
                             " already blocked by a rule of the operator\n";
  const std::string all = std::to_string(entries.size()) + " addresses";
  if (failed == 0) return "done: " + all + ": " + counts;
  return told + "failed: " + std::to_string(failed) + " of " + all + " not banned; " + counts;
}

namespace {

// Runs `work` on a thread of its own and tells the client how far it is:
// a "progress: VERB N of M WHAT" line after each step `work` reports, and one
// every two seconds while a step waits (for a reconcile, say), so that the
// client does not take the wait for silence. A client gone meanwhile does not
// stop the work. Returns what `work` returns.
template <typename result>
result with_progress(
    const reply_fn& reply, const std::string& verb, const std::string& what, std::size_t total,
    const std::function<result(const std::function<void(std::size_t, std::size_t)>&)>& work) {
  // Two threads reply to the one client, the worker after a step and this one during a wait; the
  // lock keeps their lines apart.
  std::mutex replying;
  std::size_t done = 0;  // guarded by replying, as is total
  // The lambda uses this function's locals by reference. That holds even if a reply throws,
  // because the future of std::async waits in its destructor for the thread to end, and it is
  // destroyed before the mutex and the count.
  std::future<result> working = std::async(std::launch::async, [&] {
    return work([&](std::size_t now_done, std::size_t all) {
      const std::lock_guard<std::mutex> lock(replying);
      done = now_done;
      total = all;
      reply(progress_line(verb, done, total, what));
    });
  });
  while (working.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    const std::lock_guard<std::mutex> lock(replying);
    reply(progress_line(verb, done, total, what));
  }
  // Also passes on an exception that `work` threw.
  return working.get();
}

}  // namespace

// Makes the function that answers a client's requests. It keeps references to the manager, the
// counters and the audit log, so all three must outlive it. `lift_in_one_batch` is set for
// nftables, where many addresses go in one step; otherwise they are dealt with one by one.
request_handler service_requests(velkor::fendrix& manager, tool_counters& counters,
                                 audit_log& audit, bool lift_in_one_batch,
                                 std::function<bool(const std::string&)> fleet_lift) {
  return [&manager, &counters, &audit, lift_in_one_batch, fleet_lift](const std::string& request,
                                                                      const reply_fn& reply) {
    // Handled before the text is split into words, since its body is lines of addresses.
    if (request.rfind("ban-stream ", 0) == 0) {
      const std::size_t line_end = request.find('\n');
      const std::optional<std::vector<stream_entry>> entries =
          line_end == std::string::npos
              ? std::nullopt
              : decode_ban_stream(std::string_view(request).substr(line_end + 1));
      if (!entries) {
        reply("not banned: the ban stream is not ADDRESS MINUTES lines\n");
        return;
      }
      using step = std::function<void(std::size_t, std::size_t)>;
      reply(with_progress<std::string>(
          reply, "banned", "addresses", entries->size(), [&](const step& progress) {
            return ban_stream(
                manager, *entries, lift_in_one_batch ? nft_ban_batch : 1,
                [&](const velkor::ban_outcome& o, const std::string& ip) {
                  counters.count(o.status);
                  audit.outcome(o, ip);
                },
                progress);
          }));
      return;
    }
    std::istringstream words(request);
    std::string verb, address, minutes, extra;
    // Words that are not there leave their strings empty, and `extra` catches a fourth. "ban A 30"
    // gives minutes "30" and an empty `extra`, while a further word makes the request unknown.
    words >> verb >> address >> minutes >> extra;
    // "unban A fleet", "unban-all fleet": the lift goes to every host too.
    const bool fleet_wide =
        (verb == "unban" && minutes == "fleet") || (verb == "unban-all" && address == "fleet");
    if (fleet_wide) {
      // The fleet is told first. "*" stands for all addresses.
      if (!fleet_lift || !fleet_lift(verb == "unban" ? address : "*")) {
        reply("not lifted: this run has no fleet\n");
        return;
      }
      if (verb == "unban") {
        // With the word "fleet" removed, the request goes through the same branches below as a
        // local lift.
        minutes.clear();
      } else {
        address.clear();
      }
    }
    const std::optional<std::string> target = ban_target(address);
    if (verb == "list" && address.empty()) {
      reply(encode_bans(manager.bans()));
    } else if (verb == "stats" && address.empty()) {
      reply(stats_text(statistics_of(manager.stats(), counters)));
    } else if (verb == "ban" && target && extra.empty()) {
      const unsigned long n = minutes.empty() ? 0 : std::strtoul(minutes.c_str(), nullptr, 10);
      // strtoul stops at the first non-digit and gives its largest value on overflow. So "30x" is
      // caught by the digit test, and a number too long to hold by the upper bound. A written 0 is
      // refused; leaving the minutes out passes 0 on.
      if (!minutes.empty() &&
          (n == 0 || n > 1000000 || minutes.find_first_not_of("0123456789") != std::string::npos)) {
        reply("unknown request\n");
        return;
      }
      const velkor::ban_outcome o =
          manager.ban(velkor::ban_request{*target, static_cast<time_t>(n) * 60, "manual", ""});
      counters.count(o.status);
      audit.outcome(o, *target);
      std::string text;
      tell_outcome(o, *target, text);
      reply(text + "\n");
    } else if (verb == "unban" && target && minutes.empty()) {
      // A lift sent to the fleet is done whatever this host held.
      if (!manager.is_banned(*target)) {
        // Not being banned here is no failure for a fleet-wide lift, since the other hosts were
        // already told.
        reply(fleet_wide ? "lifted " + *target + " on the fleet; not banned here\n"
                         : "not banned " + *target + "\n");
      } else if (manager.lift(*target)) {
        reply("lifted " + *target + "\n");
      } else {
        reply("not lifted " + *target + ": the firewall did not remove the rule" +
              (fleet_wide ? "; lifted on the fleet\n" : "\n"));
      }
    } else if (verb == "unban-all" && address.empty() && lift_in_one_batch) {
      // The number of active bans is only the first figure for the progress lines; the work
      // reports its own total as it goes.
      const std::size_t lifted = with_progress<std::size_t>(
          reply, "lifted", "bans", manager.stats().active,
          [&](const std::function<void(std::size_t, std::size_t)>& progress) {
            return manager.lift_all(progress);
          });
      reply("lifted " + std::to_string(lifted) + " bans\n");
    } else if (verb == "unban-all" && address.empty()) {
      // A command per ban: a line per lift keeps the client from taking the
      // wait for silence.
      std::size_t lifted = 0;
      for (const velkor::_ban& ban : manager.bans()) {
        // A ban whose rule could not be removed is neither told nor counted, so the final number
        // covers the real lifts only.
        if (!manager.lift(ban.ip)) continue;
        ++lifted;
        // A client that is gone ends the work here, unlike in the branch above. Bans lifted until
        // then stay lifted.
        if (!reply("lifted " + ban.ip + "\n")) return;
      }
      reply("lifted " + std::to_string(lifted) + " bans\n");
    } else {
      reply("unknown request\n");
    }
  };
}

// Sets up a run, stays in its loop and takes it down. Returns 2 for a fault in the options, which
// a restart cannot mend, 1 for other failures, and else what run() returns.
int watch(const options& opts, const std::string& conntrack) {
  std::unique_ptr<reloader> reload;
  // The handlers are in place from the beginning, so a SIGTERM during the setup is remembered and
  // ends the loop on its first turn. `reload` is filled in later; a SIGHUP until then waits in its
  // flag for the loop.
  signal_control signals([&reload] {
    if (reload) reload->reload();
  });
  std::string error;
  // What the options name is checked before anything is made, and a fault
  // there is one that starting again cannot mend.
  std::vector<std::string> file_entries;
  error = check_configuration(opts, file_entries);
  if (!error.empty()) {
    say(std::cerr, program_name() + ": " + error);
    return 2;
  }
  const std::string options_file =
      opts.options_file.empty() ? default_options_file() : opts.options_file;
  // Read only to warn of variables that are not known; the options themselves are already in
  // `opts`. A file that cannot be opened is passed over here.
  std::ifstream options_text(options_file);
  if (!options_file.empty() && options_text) {
    std::ostringstream text;
    text << options_text.rdbuf();
    for (const std::string& name : unknown_variables(text.str())) {
      say(std::cerr, unknown_variable_warning(options_file, name));
    }
  }
  if (!signals.ready() || !make_state_directory(opts.db, error)) {
    say(std::cerr,
        program_name() + ": " + (signals.ready() ? error : std::string(std::strerror(errno))));
    return 1;
  }
  // Read ahead of the manager just to find bad lines, so that the operator gets the number of the
  // first one instead of a run with a damaged list.
  const ban_list loaded = read_ban_list(opts.db);
  if (!loaded.bad_lines.empty()) {
    say(std::cerr, program_name() + ": " + opts.db + ":" +
                       std::to_string(loaded.bad_lines.front()) +
                       ": not a ban (ADDRESS-SECONDS); correct or remove the line");
    return 1;
  }
  const std::unique_ptr<log_source> source = open_source(opts);
  if (!source->error().empty()) {
    say(std::cerr, program_name() + ": " + source->error());
    // A --log FILE that is there but no file to follow (a link, a
    // directory) is the options' fault; a journal not running yet is not.
    return opts.log == "journal" || opts.log == "-" ? 1 : 2;
  }
  const std::unique_ptr<velkor::fendrix> manager = open_at_start(
      opts.db, [&opts](std::string& e) { return open_manager(opts, e); }, std::cerr, error);
  if (!manager) {
    say(std::cerr, program_name() + ": " + error);
    return 1;
  }
  const std::vector<std::string> white_list = white_list_of(opts, std::cout, file_entries);
  // The white list comes before restore(), so bans it contradicts are lifted first and not put
  // back.
  manager->add_white_list(white_list);
  lift_white_listed(*manager, std::cout);
  audit_log audit(std::cout);
  tool_counters counters;
  std::string fleet_error;
  const std::shared_ptr<fleet_member> fleet =
      join_fleet(opts.fleet, *manager, opts.firewall == firewall_kind::nftables ? "" : conntrack,
                 std::cout, counters, fleet_error);
  if (!fleet_error.empty()) {
    say(std::cerr, program_name() + ": " + fleet_error);
    return 1;
  }
  const auto to_fleet = fleet_listener(fleet);
  // Set before restore(), so that restored bans are audited as well. The listener refers to
  // `audit`, so it has to be removed before that object goes.
  manager->on_event([&audit, to_fleet](const velkor::ban_event& e) {
    audit.event(e);
    to_fleet(e);
  });
  // Counted first: the library's own lines must not land inside this one.
  const std::size_t restored = manager->restore();
  say(std::cout, "restored " + std::to_string(restored) + " bans");
  // Empty when the firewall enforces. Otherwise the run goes on with a warning, as bans are still
  // recorded.
  const std::string not_enforcing = manager->enforcing();
  if (!not_enforcing.empty()) {
    say(std::cerr, program_name() + ": warning: " + not_enforcing +
                       ": bans are recorded, not enforced, until the firewall enforces them");
  }
  say(std::cout,
      startup_line(opts, *source, white_list.size(), manager->bans().size(), not_enforcing));

  const bool nftables = opts.firewall == firewall_kind::nftables;
  // A batch costs one kernel transaction with nftables but a command per
  // address with ufw, which then gains nothing and would keep a stop waiting.
  // The kernel set drops established traffic too: no flow needs ending.
  watcher w(*manager, opts.mode, opts.fail_minutes, nftables ? "" : conntrack, audit, counters,
            nftables ? nft_ban_batch : 1);
  minute_chores chores([&] { return statistics_of(manager->stats(), counters); }, program_name());
  // From here on a SIGHUP has something to call. The reloader refers to the manager, the watcher,
  // the chores and the audit log, all of which exist by now.
  reload = std::make_unique<reloader>(opts, *manager, w, chores, audit);
  reload->set_white_list(white_list);
  auto control = std::make_unique<control_server>(
      opts.db + ".sock",
      service_requests(*manager, counters, audit, nftables, fleet_lifter(fleet)));
  // Without its socket the run still watches and bans, so this is a warning and no reason to stop.
  if (!control->error().empty()) {
    say(std::cerr, program_name() + ": " + control->error() +
                       "; --list, --ban and --unban cannot reach this run");
  }
  chores.start(opts.metrics_file);
  const int status = run(*source, w, signals, std::cerr);
  // The server goes first, so that no request changes bans or counters during the rest of the
  // shutdown.
  control.reset();
  chores.stop();
  // Written once more after the thread has ended, so that the file holds the final figures, with
  // the bans of the loop's last flush.
  chores.write_metrics();
  // The manager's last sweep comes after the audit log is gone.
  manager->on_event(nullptr);
  return status;
}

}  // namespace ssh_watch
