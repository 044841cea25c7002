// Throughput of fendrix's matcher on one core: every line of a mixed syslog
// stripped of its header and matched against the patterns of 1, 5 and 20
// services at once, beside sshd's own reader on the same lines and the floor
// that only finds each line's end.
//
// The input is a mail and web host's log: sshd, dovecot, postfix, vsftpd and
// nginx lines with cron, kernel and systemd lines around them, in two mixes:
// a typical day, where one line in fifty is a failed login, and a day under
// attack, where one in four is.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "matcher.h"
#include "ssh_log.h"

namespace {

// The reader's current time, on the date make_log stamps its syslog lines with; being fixed, it
// gives the reader the same input on whatever day the benchmark runs.
constexpr time_t now = 1704888000;  // 2024-01-10 12:00:00 UTC

// One draw gives both parts: the low three bits choose IPv6 for one address in eight, and the bits
// from the ninth up give the host, so the two don't depend on each other. 2056 gives 2001:db8::8
// and 2057 gives 203.0.113.8.
std::string address(std::mt19937& random) {
  const unsigned n = random();
  if (n % 8 == 0) return "2001:db8::" + std::to_string(n >> 8 & 0xfff);
  return "203.0.113." + std::to_string(n >> 8 & 255);
}

// The fixed seed makes the log the same on each run, so results can be compared. A line takes four
// draws (address, pid, failure or not, form); one draw more or less changes what follows it.
std::string make_log(std::size_t lines, unsigned failures_per_100) {
  std::mt19937 random(11);
  // The failures' forms: sshd's, dovecot's, postfix's, vsftpd's, nginx's.
  const unsigned failure_forms[] = {0, 2, 4, 8, 10};
  // Repeats set the weights: 5 and 6 share a case, so postfix connects are 2 in 11 of these lines,
  // and 13 to 15 fall to the default, making systemd 3 in 11. The modulus in the switch must stay
  // the length of the array.
  const unsigned other_forms[] = {1, 3, 5, 6, 7, 9, 11, 12, 13, 14, 15};
  std::string log;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string a = address(random);
    const std::string pid = std::to_string(1000 + random() % 9000);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "Jan 10 %02zu:%02zu:%02zu mx ", i / 3600 % 24, i / 60 % 60,
                  i % 60);
    std::string line = stamp;
    const bool failure = random() % 100 < failures_per_100;
    // At 2 failures in 100, the 200000 lines hold about 4000 failures, some 800 of each form.
    switch (failure ? failure_forms[random() % 5] : other_forms[random() % 11]) {
      case 0:
        line += "sshd[" + pid + "]: Failed password for root from " + a + " port 4022 ssh2";
        break;
      case 1:
        line += "sshd[" + pid + "]: Connection closed by " + a + " port 4022 [preauth]";
        break;
      case 2:
        line += "dovecot[" + pid + "]: imap-login: Disconnected: auth failed, 1 attempts in 2 " +
                "secs: user=<info>, method=PLAIN, rip=" + a + ", lip=192.0.2.1, TLS";
        break;
      case 3:
        line += "dovecot[" + pid + "]: imap-login: Login: user=<ops>, method=PLAIN, rip=" + a +
                ", lip=192.0.2.1, mpid=" + pid + ", TLS";
        break;
      case 4:
        line += "postfix/smtpd[" + pid + "]: warning: unknown[" + a +
                "]: SASL LOGIN authentication failed: authentication failure";
        break;
      case 5:
      case 6:
        line += "postfix/smtpd[" + pid + "]: connect from unknown[" + a + "]";
        break;
      case 7:
        line += "postfix/qmgr[" + pid +
                "]: 4F1B2C3D4E: from=<ops@example.org>, size=1834, nrcpt=1 "
                "(queue active)";
        break;
      case 8:
        line += "vsftpd[" + pid + "]: [anon] FAIL LOGIN: Client \"" + a + "\"";
        break;
      case 9:
        line += "vsftpd[" + pid + "]: CONNECT: Client \"" + a + "\"";
        break;
      case 10:
        // Assigned, not appended: nginx's own error log has its own time stamp and no syslog
        // header.
        line = "2024/01/10 12:00:00 [error] " + pid + "#0: *7 user \"admin\": password mismatch, " +
               "client: " + a + ", server: example.org, request: \"GET / HTTP/1.1\"";
        break;
      case 11:
        line += "CRON[" + pid + "]: pam_unix(cron:session): session opened for user root(uid=0)";
        break;
      case 12:
        line += "kernel: [12345.678] IN=eth0 OUT= SRC=" + a + " DST=192.0.2.1 LEN=60 PROTO=TCP";
        break;
      default:
        line += "systemd[1]: Started session-" + pid + ".scope - Session " + pid + " of user ops.";
        break;
    }
    log += line + "\n";
  }
  return log;
}

// The two mixes: 0 typical, 1 under attack.
const std::string& input(int mix) {
  // Both logs are built at the first call and live until the program ends, so views into them stay
  // valid.
  static const std::string logs[] = {make_log(200000, 2), make_log(200000, 25)};
  return logs[mix];
}

std::size_t line_count(int mix) {
  std::size_t lines = 0;
  for (const char c : input(mix))
    lines += c == '\n';
  return lines;
}

// Hands read a view of each line without its newline, copying nothing.
template <class Read>
void each_line(int mix, Read&& read) {
  const std::string_view log = input(mix);
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a newline is still read; start then passes the end and the loop stops.
    if (end == std::string_view::npos) end = log.size();
    read(log.substr(start, end - start));
    start = end + 1;
  }
}

// Its initializer has both logs built at startup, so that no timed loop pays for make_log.
const std::string& log_input = input(0);

// Totals over all passes, from which the library makes lines and bytes per second. The bytes
// include the newlines. Called after the timed loop, so counting the lines costs the result
// nothing.
void finish(benchmark::State& state, int mix) {
  state.SetItemsProcessed(state.iterations() * static_cast<long>(line_count(mix)));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(input(mix).size()));
}

// Five services of a typical host, as definitions would write them.
struct shape {
  const char* name;
  // The patterns of a failed login. In <<USER>> the outer brackets are the log's own, as in
  // user=<info>.
  std::vector<const char*> failures;
  std::vector<const char*> ignores;
};
// The order matters: a count of 1 takes the web shape alone. make_log writes no line of the app
// form, and its sshd failures fit none of these shapes.
const shape shapes[] = {
    {"web",
     {"user \"<USER>\": password mismatch, client: <ADDR>,",
      "user \"<USER>\" was not found in \".*\", client: <ADDR>,"},
     {}},
    {"imap", {"-login: Disconnected: auth failed, .*user=<<USER>>, .*rip=<ADDR>,"}, {}},
    {"smtp", {"^warning: [-._0-9A-Za-z]+\\[<ADDR>\\]: SASL [A-Z0-9-]+ authentication failed"}, {}},
    {"ftp",
     {"^\\[<USER>\\] FAIL LOGIN: Client \"<ADDR>\"$"},
     {"FAIL LOGIN: Client \"<ADDR>\" \\(test\\)$"}},
    {"app", {"^login failed for <USER> from <ADDR> via (?:form|api)$"}, {}},
};

// `count` services: the five shapes, then copies of them with words of their
// own, as more daemons of the same kinds would have.
fendrix_tool::matcher& matcher_of(std::size_t count) {
  // Kept between calls, because the library may run a benchmark function several times while it
  // settles the number of iterations.
  static fendrix_tool::matcher built[3];
  // Counts other than 1 and 5 share the last slot, so a further size needs a slot of its own.
  const std::size_t slot = count == 1 ? 0 : count == 5 ? 1 : 2;
  static bool made[3] = {};
  if (made[slot]) return built[slot];
  std::vector<fendrix_tool::problem> problems;
  for (std::size_t i = 0; i < count; ++i) {
    const shape& s = shapes[i % 5];
    fendrix_tool::service_definition d;
    d.name = std::string(s.name) + std::to_string(i);
    // The log never holds these words, so the copies add patterns to search for but no hits.
    const std::string word = i < 5 ? "" : "svc" + std::to_string(i) + " ";
    for (const char* f : s.failures) {
      std::string p = f;
      // The word goes behind a leading anchor, which must stay first: service 7 is an smtp copy
      // whose pattern begins "^svc7 warning: ".
      if (!word.empty()) p = p[0] == '^' ? "^" + word + p.substr(1) : word + p;
      d.failures.push_back({p, {}});
    }
    for (const char* g : s.ignores)
      d.ignores.push_back({word + g, {}});
    built[slot].add(d, problems);
  }
  std::string error;
  // A matcher short of a pattern would do less work and look faster, so the run ends instead.
  if (!problems.empty() || !built[slot].compile(error)) std::abort();
  made[slot] = true;
  return built[slot];
}

void BM_matcher(benchmark::State& state) {
  // Built before the loop, so compiling the patterns is not timed.
  const fendrix_tool::matcher& m = matcher_of(static_cast<std::size_t>(state.range(0)));
  const int mix = static_cast<int>(state.range(1));
  std::vector<fendrix_tool::matcher::hit> hits;
  std::size_t found = 0;
  for (auto _ : state) {
    each_line(mix, [&](std::string_view line) {
      found += m.match(fendrix_tool::message_of(line), hits);
    });
  }
  benchmark::DoNotOptimize(found);
  finish(state, mix);
  // found adds up over all passes; divided by them it is the same for any number of iterations,
  // which shows whether a change to the matcher altered what it finds.
  state.counters["hits_per_pass"] = static_cast<double>(found) / state.iterations();
}
BENCHMARK(BM_matcher)
    ->ArgsProduct({{1, 5, 20}, {0, 1}})
    ->ArgNames({"services", "attack"})
    ->Unit(benchmark::kMillisecond);

void BM_sshd_reader(benchmark::State& state) {
  const int mix = static_cast<int>(state.range(0));
  std::size_t attempts = 0;
  for (auto _ : state) {
    // A new reader for each pass, so nothing it remembers of one pass reaches the next.
    ssh_log::log_reader reader;
    each_line(mix, [&](std::string_view line) {
      const auto found = reader.read_line(line, now);
      if (found) attempts += found->attempts;
    });
  }
  benchmark::DoNotOptimize(attempts);
  finish(state, mix);
}
BENCHMARK(BM_sshd_reader)->Arg(0)->Arg(1)->ArgName("attack")->Unit(benchmark::kMillisecond);

void BM_memchr_floor(benchmark::State& state) {
  const int mix = static_cast<int>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    each_line(mix, [&](std::string_view line) {
      // Makes the compiler produce each view; the sum of the sizes alone would not need the
      // pointer.
      benchmark::DoNotOptimize(line.data());
      bytes += line.size();
    });
  }
  benchmark::DoNotOptimize(bytes);
  finish(state, mix);
}
BENCHMARK(BM_memchr_floor)->Arg(0)->Arg(1)->ArgName("attack")->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it stands outside the unnamed namespace.
BENCHMARK_MAIN();
