/*
 * Runs the long-lived log watcher: watch() groups the services by log, opens the logs, builds the
 * ban manager and starts one thread per log. A thread hands its entries to sshd's own watcher, to
 * count_message(), or to both, and bans gather in batches that are flushed at a deadline and
 * before the thread ends. Meanwhile the main thread sleeps on two pipes, one where readers report
 * their end and one where SIGHUP asks for reload(). The threads share the manager, the counters,
 * the audit log and the console session. At shutdown the readers are joined before the things they
 * use are taken down.
 */
#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "ban_list.h"
#include "console_context.h"
#include "control.h"
#include "fleet.h"
#include "matcher.h"
#include "session.h"
#include "source.h"

namespace fendrix_tool {
namespace {

// The signal handlers' pipes: a byte in `stop` ends every reader (it is never
// drained, so each one sees it), a byte in `reload` asks the main thread to
// read the configuration again.
int stop_pipe[2] = {-1, -1};
int reload_pipe[2] = {-1, -1};

// Does no more than write(), which a signal handler may call, and puts errno back because the
// interrupted code may be about to read it. Any number but SIGHUP means stop, which is how stop()
// can call it directly.
void on_signal(int number) {
  const int saved = errno;
  const char byte = 0;
  const int fd = number == SIGHUP ? reload_pipe[1] : stop_pipe[1];
  if (write(fd, &byte, 1) < 0) {
    // A full pipe already says "look".
  }
  errno = saved;
}

// Holds the handlers and both pipes for as long as it lives. The pipes are global because a
// handler is given no context, so there may be only one of these at a time.
class signal_pipes {
 public:
  signal_pipes() {
    // Non-blocking for two reasons: a handler must not hang on a full pipe, and the loop that
    // drains reload_pipe ends when a read finds it empty.
    ready_ = pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) == 0 &&
             pipe2(reload_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
      sigaction(s, &action, nullptr);
  }
  ~signal_pipes() {
    // The handlers go before the pipes are closed; otherwise a late signal could write into a
    // descriptor number that has been closed or reused.
    for (int s : {SIGTERM, SIGINT, SIGHUP})
      signal(s, SIG_DFL);
    for (int* p : {stop_pipe, reload_pipe}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) close(p[i]);
        p[i] = -1;
      }
    }
  }
  signal_pipes(const signal_pipes&) = delete;
  signal_pipes& operator=(const signal_pipes&) = delete;
  bool ready() const { return ready_; }
  void stop() { on_signal(SIGTERM); }

 private:
  bool ready_ = false;
};

// The services that read one log, and how it is read.
struct log_group {
  std::string log;
  bool from_start = false;
  const service_definition* sshd = nullptr;  // read by sshd's own reader
  // These point into the services given to watch(), which must outlive the group. The built-in
  // sshd service is held apart, so a log that only sshd reads leaves this empty and skips the
  // pattern matching.
  std::vector<const service_definition*> services;
  std::unique_ptr<matcher> patterns;
  std::vector<std::string> names;  // the matcher's services
  std::vector<std::vector<std::string>> executables;  // theirs, in that order
  // The programs the journal is asked for: all of the services', or none
  // (any program) when one of them names none.
  std::vector<std::string> journal_executables;
};

// The log's name chooses the reader. "journal:web.service" has its first 8 characters cut, which
// leaves the unit "web.service" and a cursor file ending in ".web.service.cursor", so that each
// unit keeps its own place. Any other name is taken as a file's path, the one case where
// from_start counts.
std::unique_ptr<ssh_watch::log_source> open_log(const log_group& g, const config& c) {
  if (g.log == "journal") return ssh_watch::open_journal(c.ban_list() + ".cursor");
  if (g.log == "-") return ssh_watch::open_stream("-");
  if (g.log.rfind("journal:", 0) == 0) {
    const std::string unit = g.log.substr(8);
    return ssh_watch::open_unit_journal(unit, c.ban_list() + "." + unit + ".cursor",
                                        g.journal_executables);
  }
  return ssh_watch::open_followed_file(g.log, g.from_start);
}

// Per-service figures beside the tool's, for --stats and the metrics file.
struct service_counters {
  std::map<std::string, std::atomic<std::uint64_t>> bans;  // keys fixed at start

  explicit service_counters(const std::vector<service_definition>& services) {
    // Naming the key is enough to create its counter at zero. Later lookups use find(), which
    // never inserts, so threads can count and read at once without a lock.
    for (const service_definition& d : services)
      bans[d.name];
  }
  void count(const velkor::ban_event& e) {
    if (e.what != velkor::ban_event::banned) return;
    // A ban whose service is not among those watched is left out of these figures.
    const auto found = bans.find(e.service);
    if (found != bans.end()) ++found->second;
  }
};

std::vector<ssh_watch::stat_figure> figures_of(velkor::fendrix& manager,
                                               const ssh_watch::tool_counters& counters,
                                               const service_counters& services) {
  std::vector<ssh_watch::stat_figure> figures = ssh_watch::statistics_of(manager.stats(), counters);
  std::map<std::string, std::uint64_t> active;
  for (const velkor::_ban& b : manager.bans())
    ++active[b.service];
  // Two passes keep the samples of one metric side by side. A service without a ban is still
  // listed: active[name] gives 0 for a name not yet in the map.
  for (const auto& [name, bans] : services.bans) {
    figures.push_back({"bans_" + name, "fendrix_service_bans_total{service=\"" + name + "\"}",
                       "counter", "Bans made for each service's failures since the start.",
                       bans.load()});
  }
  for (const auto& [name, bans] : services.bans) {
    figures.push_back({"active_" + name, "fendrix_service_active_bans{service=\"" + name + "\"}",
                       "gauge", "Active bans of each service.", active[name]});
  }
  return figures;
}

// The ports a definition's bans close; none for every port. The
// configuration has checked that each is 1-65535.
std::vector<std::uint16_t> tcp_ports(const service_definition& d) {
  std::vector<std::uint16_t> ports;
  for (const unsigned port : d.ports)
    ports.push_back(static_cast<std::uint16_t>(port));
  return ports;
}

bool make_directory(const std::string& path, std::string& error) {
  // Makes one level only, so a missing parent is an error. Mode 0700 applies to a new directory;
  // one that exists keeps its own.
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = path + ": " + std::strerror(errno);
  return false;
}

ssh_watch::options white_list_options(const std::vector<std::string>& entries) {
  ssh_watch::options o;
  o.white_list = entries;
  return o;
}

// A SIGHUP: the configuration and definitions again; what can change while
// running is applied, the rest said to need a restart.
void reload(const std::string& config_file, const config& running,
            const std::vector<service_definition>& services, velkor::fendrix& manager,
            ssh_watch::audit_log& audit) {
  // Everything is read and checked before the first change to the manager, so a mistake anywhere
  // leaves the running settings whole and not half replaced.
  std::vector<problem> problems;
  const config next = read_config(config_file, problems);
  const std::vector<service_definition> defined = read_definitions(next, problems);
  const std::vector<std::string> entries = white_list_entries(next, problems);
  if (!problems.empty()) {
    for (const problem& p : problems)
      std::cerr << "fendrix: reload: " << to_text(p) << std::endl;
    std::cerr << "fendrix: reload: the running configuration stays" << std::endl;
    return;
  }
  std::ostringstream said;
  std::ostringstream quiet;
  // The new list goes in before the lift, which is handed only the manager and so depends on the
  // list set there. What white_list_of() has to say goes to `quiet` and is dropped.
  manager.set_white_list(ssh_watch::white_list_of(white_list_options(entries), quiet));
  ssh_watch::lift_white_listed(manager, said);
  manager.set_ban_growth(next.ban_growth, next.max_ban_minutes);
  std::set<std::string> now_named;
  for (const service_definition& d : defined) {
    now_named.insert(d.name);
    // Services are matched by name against those of the start, not those of the last reload. A
    // change that needs a restart is therefore told again at each SIGHUP until the restart.
    const service_definition* old = nullptr;
    for (const service_definition& s : services)
      if (s.name == d.name) old = &s;
    if (old == nullptr) {
      said << "reload: service " << d.name << " added; it is watched after a restart\n";
      continue;
    }
    manager.set_service(d.name, d.ban_minutes, d.fail_minutes, d.fail_limit, tcp_ports(d));
    // The sizes are compared first because this form of std::equal reads as many elements from the
    // second list as the first one has, and would run past a shorter one. Order counts: the same
    // patterns in another order are a change.
    const bool patterns_changed =
        old->failures.size() != d.failures.size() || old->ignores.size() != d.ignores.size() ||
        !std::equal(
            old->failures.begin(), old->failures.end(), d.failures.begin(),
            [](const pattern_text& a, const pattern_text& b) { return a.text == b.text; }) ||
        !std::equal(old->ignores.begin(), old->ignores.end(), d.ignores.begin(),
                    [](const pattern_text& a, const pattern_text& b) { return a.text == b.text; });
    if (old->log.value != d.log.value || patterns_changed || old->mode != d.mode ||
        old->journal_executables != d.journal_executables) {
      said << "reload: service " << d.name
           << ": its log, patterns, programs or mode changed; they take effect at restart\n";
    }
  }
  // A service that is gone from the configuration is not given to set_service() above, so its
  // reader goes on with the limits it had.
  for (const service_definition& s : services) {
    if (now_named.count(s.name) == 0)
      said << "reload: service " << s.name << " removed; it is watched until a restart\n";
  }
  if (next.firewall != running.firewall || next.state_directory != running.state_directory ||
      next.ipv6_prefix != running.ipv6_prefix) {
    said << "reload: firewall, state_directory or ipv6_prefix changed; they take effect at "
            "restart\n";
  }
  said << "reload: white list, limits, ports and ban growth applied\n";
  // Comes after the white list, limits, ports and growth are set, so the bans are put back under
  // the new settings.
  said << "restored " << manager.restore() << " bans";
  audit.line(said.str());
}

}  // namespace

void count_message(std::string_view message, const matcher& m,
                   const std::vector<std::string>& names,
                   const std::vector<std::vector<std::string>>& executables,
                   const std::string* executable, velkor::fendrix& manager,
                   ssh_watch::tool_counters& counters, ssh_watch::ban_batch& bans,
                   console::session* console) {
  // One buffer per reader thread, kept between messages to save allocations. The return on 0
  // matters for that: nothing of an earlier message is then looked at.
  thread_local std::vector<matcher::hit> hits;
  if (m.match(message, hits) == 0) return;
  for (const matcher::hit& hit : hits) {
    if (hit.what != matcher::verdict::failure) continue;
    // hit.service is a position in the order the services were added to the matcher, so `names`
    // and `executables` must be built in that same order. A line from a file comes with a null
    // `executable` and skips the program check.
    const std::vector<std::string>& programs = executables[hit.service];
    if (executable != nullptr && !programs.empty() &&
        std::find(programs.begin(), programs.end(), *executable) == programs.end())
      continue;  // another program of the unit speaks
    const std::string ip(hit.address);
    const std::string& service = names[hit.service];
    // An address whose ban leaves this service's ports open is counted for
    // it: its ban then adds them.
    if (manager.is_banned(ip, service)) continue;
    bool at_limit = false;
    bool counted = false;
    // Stops as soon as the limit is reached: a line that tells of 4 failures and reaches the limit
    // at its second adds 2 to the attempts, not 4.
    for (unsigned n = 0; n < hit.count && !at_limit; ++n) {
      if (!manager.count_failure(ip, service, at_limit)) break;  // white-listed
      counted = true;
      ++counters.attempts;
    }
    // Nothing was counted for a white-listed address, so it is neither kept by the console nor
    // banned.
    if (!counted) continue;
    if (console != nullptr) console->counted(ip, service, std::string(message), time(nullptr));
    if (at_limit) bans.add(velkor::ban_request{ip, 0, "failures", "", service});
  }
}

velkor::options manager_options(const config& c) {
  velkor::options o;
  o.backend = c.firewall;
  o.ipv6_prefix = c.ipv6_prefix;
  o.ban_growth = c.ban_growth;
  o.max_ban_minutes = c.max_ban_minutes;
  // The state file, the journal cursors and the control socket are all named after the ban list's
  // path, so moving that path moves them together.
  o.state_file = c.ban_list() + ".state";
  return o;
}

// The threads, the event listener and the control server hold references to locals of this
// function, so the order of the declarations is also the order of lifetimes. Returns 2 for
// patterns or console settings that cannot be used and 1 for other failures.
int watch(const std::string& config_file, const config& c,
          const std::vector<service_definition>& services, const std::string& conntrack) {
  const time_t started = time(nullptr);
  // Set up before anything slow, so that a signal during the start waits in its pipe until the
  // readers or the main loop look.
  signal_pipes signals;
  std::string error;
  if (!signals.ready() || !make_directory(c.state_directory, error)) {
    std::cerr << "fendrix: " << (signals.ready() ? error : std::strerror(errno)) << std::endl;
    return 1;
  }
  // Read here ahead of the manager, which is given the same file, so that a bad line ends the
  // start with its number told.
  const ssh_watch::ban_list loaded = ssh_watch::read_ban_list(c.ban_list());
  if (!loaded.bad_lines.empty()) {
    std::cerr << "fendrix: " << c.ban_list() << ":" << loaded.bad_lines.front()
              << ": not a ban (ADDRESS-SECONDS); correct or remove the line" << std::endl;
    return 1;
  }
  // One group per log, so that a log that several services read is read once.
  std::vector<log_group> groups;
  for (const service_definition& d : services) {
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const log_group& each) { return each.log == d.log.value; });
    if (g == groups.end()) {
      groups.emplace_back();
      groups.back().log = d.log.value;
      // emplace_back() may move the groups and leave `g` invalid, so it is taken afresh.
      g = groups.end() - 1;
    }
    // One service that wants the log from its start is enough; the others that share the log then
    // read it from there too.
    g->from_start = g->from_start || d.from_start;
    if (d.built_in()) {
      g->sshd = &d;
    } else {
      g->services.push_back(&d);
    }
  }
  std::vector<problem> problems;
  for (log_group& g : groups) {
    g.patterns = std::make_unique<matcher>();
    bool any_program = false;
    // One pass fills the matcher, the names and the programs, which keeps their positions equal,
    // as count_message() needs.
    for (const service_definition* d : g.services) {
      g.patterns->add(*d, problems);
      g.names.push_back(d->name);
      g.executables.push_back(d->journal_executables);
      any_program = any_program || d->journal_executables.empty();
      g.journal_executables.insert(g.journal_executables.end(), d->journal_executables.begin(),
                                   d->journal_executables.end());
    }
    // If one service names /usr/bin/a and another names none, the journal must be asked for every
    // program, or the second would miss entries. count_message() then applies the first one's
    // list.
    if (any_program) g.journal_executables.clear();
    // Patterns of several services are compiled together, so a failure is told under the log's
    // name. The loop goes on, so that one run shows the problems of all groups.
    if (!g.patterns->compile(error)) {
      problem p;
      p.at.file = g.log;
      p.text = error;
      problems.push_back(p);
    }
  }
  if (!problems.empty()) {
    for (const problem& p : problems)
      std::cerr << to_text(p) << std::endl;
    return 2;
  }
  // sources[i] belongs to groups[i]; the readers rely on it. They are opened before the manager is
  // made, so a log that cannot be read ends the start before any ban is handled.
  std::vector<std::unique_ptr<ssh_watch::log_source>> sources;
  for (const log_group& g : groups) {
    sources.push_back(open_log(g, c));
    if (!sources.back()->error().empty()) {
      std::cerr << "fendrix: " << sources.back()->error() << std::endl;
      return 1;
    }
  }
  std::string open_error;
  const std::unique_ptr<velkor::fendrix> manager = ssh_watch::open_at_start(
      c.ban_list(),
      [&c](std::string& e) -> std::unique_ptr<velkor::fendrix> {
        // The constructor reports failure by throwing, while open_at_start() is given a null
        // pointer and a text, so the exception is turned into those here.
        try {
          return std::make_unique<velkor::fendrix>(60, 10, 5, c.ban_list(), manager_options(c));
        } catch (const std::exception& x) {
          e = c.ban_list() + ": " + x.what();
          return nullptr;
        }
      },
      std::cerr, open_error);
  if (!manager) {
    std::cerr << "fendrix: " << open_error << std::endl;
    return 1;
  }
  for (const service_definition& d : services)
    manager->set_service(d.name, d.ban_minutes, d.fail_minutes, d.fail_limit, tcp_ports(d));
  // `problems` is empty at this point, or the start would have ended above, so whatever is in it
  // afterwards comes from the white list.
  const std::vector<std::string> entries = white_list_entries(c, problems);
  if (!problems.empty()) {
    std::cerr << "fendrix: " << to_text(problems.front()) << std::endl;
    return 1;
  }
  // What the start does before its banner is told after it.
  std::ostringstream before_banner;
  manager->add_white_list(ssh_watch::white_list_of(white_list_options(entries), before_banner));
  ssh_watch::lift_white_listed(*manager, before_banner);
  std::vector<std::string> console_problems;
  std::unique_ptr<console::session> console;
  try {
    console = std::make_unique<console::session>(
        console::read_console_settings(config_file, console_problems), c.state_directory,
        time(nullptr));
  } catch (const std::exception& e) {
    std::cerr << "fendrix: " << e.what() << std::endl;
    return 1;
  }
  // Returns in its first pass: one problem is told and the start ends.
  for (const std::string& p : console_problems) {
    std::cerr << p << std::endl;
    return 2;
  }
  for (std::size_t i = 0; i < services.size(); ++i)
    console->watch(services[i].name, services[i].log.value,
                   console::log_readable(services[i].log.value), services[i].fail_limit);
  // Called after the lift, so the console does not start with bans that the white list has just
  // ended.
  console->started(manager->bans(), time(nullptr));

  const bool nftables = c.firewall == velkor::firewall::nftables;
  // The kernel set drops established traffic too: no flow needs ending.
  const std::string ender = nftables ? "" : conntrack;
  // A batch is one kernel transaction with nftables; ufw runs a command a
  // ban, so it gains nothing and bans at once.
  const std::size_t batch = nftables ? ssh_watch::nft_ban_batch : 1;
  ssh_watch::audit_log audit(std::cout);
  ssh_watch::tool_counters counters;
  std::string fleet_error;
  const std::shared_ptr<ssh_watch::fleet_member> fleet =
      ssh_watch::join_fleet(c.fleet, *manager, ender, std::cout, counters, fleet_error);
  // The text decides, not the pointer: a null `fleet` without an error lets the daemon run on its
  // own.
  if (!fleet_error.empty()) {
    std::cerr << "fendrix: " << fleet_error << std::endl;
    return 1;
  }
  service_counters per_service(services);
  const auto to_fleet = ssh_watch::fleet_listener(fleet);
  manager->on_event([&audit, &per_service, to_fleet, &console](const velkor::ban_event& e) {
    audit.event(e);
    per_service.count(e);
    to_fleet(e);
    console->event(e, time(nullptr));
  });
  // The manager's last sweep comes after the audit log is gone, on every way
  // out of here.
  struct quiet_at_end {
    // Declared after the audit log, the counters and the console, it is destroyed before them, so
    // the listener is gone while all it refers to still exists.
    velkor::fendrix& manager;
    ~quiet_at_end() { manager.on_event(nullptr); }
  } quiet{*manager};
  // The banner comes first when the firewall enforces already, which putting
  // back bans cannot undo; else after the restore, which may mend it, so that
  // it tells what the daemon runs with.
  const bool enforced_before = manager->enforcing().empty();
  std::size_t restored = enforced_before ? 0 : manager->restore();
  const console::status_report configured = configured_status(c, services, entries.size());
  const auto status_now = [&] {
    // Asked first: it updates what the manager's counters say of enforcement.
    const std::string not_enforcing = manager->enforcing();
    console::status_report s = console->status(*manager, configured);
    s.now = time(nullptr);
    s.started = started;
    s.enforcing_known = true;
    s.enforcing = not_enforcing.empty();
    s.enforcing_detail = !not_enforcing.empty() ? not_enforcing
                         : nftables             ? "table inet fendrix present and intact"
                                                : "ufw is active";
    s.fleet.connected = fleet != nullptr;
    s.fleet.detail = "joined at the start; the link's own state is not told yet";
    // The total is built anew on each call. Counters of 2, 0 and 1 give 3, and the zero is listed
    // under its name as well.
    s.fleet.refused = 0;
    s.fleet.refused_by.clear();
    for (std::size_t i = 0; i < counters.fleet_refused.size(); ++i) {
      const std::uint64_t n = counters.fleet_refused[i].load();
      s.fleet.refused += n;
      s.fleet.refused_by.emplace_back(ssh_watch::fleet_refusal_names[i], n);
    }
    return s;
  };
  std::cout << console::status_banner(status_now()) << before_banner.str() << std::flush;
  if (enforced_before) restored = manager->restore();
  std::cout << "restored " << restored << " bans\n";
  for (const service_definition& d : services)
    std::cout << "watching " << d.name << " in " << d.log.value << "\n";
  std::cout << std::flush;

  ssh_watch::minute_chores chores([&] { return figures_of(*manager, counters, per_service); },
                                  "fendrix");
  const ssh_watch::request_handler served =
      ssh_watch::service_requests(*manager, counters, audit, nftables);
  // Held by pointer so that the shutdown can end it at a chosen moment. Statistics and status are
  // answered here because they need the per-service figures and the console; other requests go to
  // `served`.
  auto control = std::make_unique<ssh_watch::control_server>(
      c.ban_list() + ".sock", [&](const std::string& request, const ssh_watch::reply_fn& reply) {
        if (request == "stats") {
          reply(ssh_watch::stats_text(figures_of(*manager, counters, per_service)));
        } else if (request == "status" || request == "status-json") {
          const console::status_report s = status_now();
          reply(request == "status" ? console::status_text(s) : console::status_json(s));
        } else {
          served(request, reply);
        }
      });
  // Not fatal: without the socket the daemon still reads its logs and bans.
  if (!control->error().empty()) {
    std::cerr << "fendrix: " << control->error() << "; list, ban and unban cannot reach this run"
              << std::endl;
  }
  chores.start(c.metrics_file);

  // A reader per log; each says when it ends through `done`.
  int done[2] = {-1, -1};
  if (pipe2(done, O_CLOEXEC) != 0) {
    std::cerr << "fendrix: " << std::strerror(errno) << std::endl;
    return 1;
  }
  std::atomic<int> status{0};
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the rest is
    // shared by reference until the join.
    readers.emplace_back([&, i] {
      const log_group& g = groups[i];
      ssh_watch::log_source& source = *sources[i];
      std::unique_ptr<ssh_watch::watcher> sshd;
      if (g.sshd != nullptr) {
        sshd = std::make_unique<ssh_watch::watcher>(
            *manager,
            g.sshd->mode == "aggressive" ? ssh_log::mode::aggressive : ssh_log::mode::normal,
            g.sshd->fail_minutes, ender, audit, counters, batch, "sshd", "fendrix");
      }
      // Each thread has its own batch, apart from the one inside sshd's watcher, so there can be
      // two deadlines to keep.
      ssh_watch::ban_batch bans(*manager, ender, audit, counters, batch, "fendrix");
      // Waits for the next entry, the stop pipe, or the time a batch is due.
      ssh_watch::batch_wait wait(stop_pipe[0]);
      const bool any_patterns = !g.services.empty();
      ssh_watch::log_entry entry;
      for (;;) {
        if (!wait.error().empty()) {
          std::cerr << "fendrix: " << wait.error() << std::endl;
          status = 1;
          break;
        }
        const auto now = ssh_watch::ban_batch::clock::now();
        if (sshd && sshd->pending() && now >= sshd->deadline()) sshd->flush();
        if (bans.pending() && now >= bans.deadline()) bans.flush();
        std::optional<ssh_watch::ban_batch::clock::time_point> due;
        // The earlier deadline wins: with one batch due in 2 seconds and sshd's in 1, the wait
        // ends after 1, sshd's is flushed, and the next round waits for the other. With nothing
        // pending no time is set.
        if (bans.pending()) due = bans.deadline();
        if (sshd && sshd->pending() && (!due || sshd->deadline() < *due)) due = sshd->deadline();
        wait.arm(due);
        const ssh_watch::next_result r = source.next(entry, wait.fd());
        if (r == ssh_watch::next_result::failed) {
          std::cerr << "fendrix: " << source.error() << std::endl;
          status = 1;
        }
        // The stop pipe is never drained: readable, it asks every reader to end.
        pollfd stop{stop_pipe[0], POLLIN, 0};
        // "Stopped" may also mean that a batch is due, since wait.fd() stands for both. Only the
        // stop pipe itself tells them apart; if it is silent, the next round flushes.
        if (r == ssh_watch::next_result::stopped && poll(&stop, 1, 0) <= 0) continue;
        if (r != ssh_watch::next_result::entry) break;
        if (sshd) {
          sshd->handle(entry, time(nullptr));  // counts the line
          console->sshd_message(entry.text, entry.from_journal, entry.pid, entry.when,
                                time(nullptr));
        } else {
          // sshd's watcher counts its lines itself, so counting here as well would double those of
          // a log that both kinds of service read.
          ++counters.lines;
        }
        for (const service_definition* d : g.services)
          console->line_read(d->name);
        if (g.sshd != nullptr) console->line_read("sshd");
        if (!any_patterns) continue;
        const std::string_view message =
            entry.from_journal ? std::string_view(entry.text) : message_of(entry.text);
        // The null pointer for a file's line tells count_message() that the program is unknown.
        // The message is a view into entry.text and holds only until the next entry is read.
        count_message(message, *g.patterns, g.names, g.executables,
                      entry.from_journal ? &entry.executable : nullptr, *manager, counters, bans,
                      console.get());
      }
      // What waits is banned before the reader ends.
      if (sshd) sshd->flush();
      bans.flush();
      const char byte = 0;
      if (write(done[1], &byte, 1) < 0) {
        // The main thread then waits for a signal instead.
      }
    });
  }
  std::size_t ended = 0;
  while (ended < readers.size()) {
    // Built anew each round, so that after a poll() interrupted by a signal both revents are zero
    // and neither branch runs.
    pollfd waits[2] = {{done[0], POLLIN, 0}, {reload_pipe[0], POLLIN, 0}};
    if (poll(waits, 2, -1) < 0 && errno != EINTR) break;
    if ((waits[0].revents & POLLIN) != 0) {
      char byte = 0;
      // Takes one byte, and so one reader, per round; if two end together, poll() returns at once
      // for the second. A failing reader sets `status` before it writes its byte, so the test
      // below sees it.
      if (read(done[0], &byte, 1) == 1) ++ended;
      // A reader that failed stops the others: the daemon ends, and its unit
      // restarts it.
      if (status != 0) signals.stop();
    }
    if ((waits[1].revents & POLLIN) != 0) {
      char bytes[64];
      // Emptied before the reload, not after: several SIGHUPs become one reload, while one that
      // arrives during it leaves a new byte and causes another.
      while (read(reload_pipe[0], bytes, sizeof bytes) > 0) {
      }
      reload(config_file, c, services, *manager, audit);
    }
  }
  // Needed when poll() failed and readers still run, as the join would otherwise wait for them
  // without end. It does no harm when all have ended.
  signals.stop();
  for (std::thread& t : readers)
    t.join();
  // Only after the join, since each reader writes here as its last act.
  close(done[0]);
  close(done[1]);
  // With the readers joined and the socket gone, the metrics are written a last time, so the file
  // includes the bans flushed as the readers ended.
  control.reset();
  chores.stop();
  chores.write_metrics();
  return status;
}

}  // namespace fendrix_tool
