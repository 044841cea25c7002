// Throughput of ssh_watch's log reader on one core, beside floors that only
// split the same input into lines: once as a program reading a stream does
// (std::getline), once with no copy at all (a search for each line end).
//
// The input is a day of an exposed server's auth.log: password guessing
// through PAM by invalid and valid users, probes, key logins of the
// administrator, and the cron, sudo and logind lines around them.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "ssh_log.h"

namespace {

// Handed to every read_line call in place of the real clock, so a run gives the same work on any
// date. It falls on the day that make_log stamps on its lines.
constexpr time_t now = 1704888000;  // 2024-01-10 12:00:00 UTC

// One draw gives both parts: the low three bits pick the range and the bits from 8 up pick the
// host, so the two do not follow each other. For n = 0x0501, n % 8 is 1 and n >> 8 & 255 is 5,
// giving 198.51.100.5. Six draws in eight land in 203.0.113.x.
std::string address(std::mt19937& random) {
  const unsigned n = random();
  switch (n % 8) {
    case 0:
      return "2001:db8::" + std::to_string(n >> 8 & 0xfff);
    case 1:
      return "198.51.100." + std::to_string(n >> 8 & 255);
    default:
      return "203.0.113." + std::to_string(n >> 8 & 255);
  }
}

// make_log indexes this with random() % 8, so the modulus must change with the number of names.
const char* const users[] = {"admin", "test", "oracle", "ubuntu", "pi", "git", "user1", "deploy"};

// The seed is fixed and the generator is used without library distributions, so every run reads
// the same text and results stay comparable. Adding, removing or reordering a draw changes all the
// connections after it.
std::string make_log(std::size_t connections) {
  std::mt19937 random(7);
  std::string log;
  long pid = 3000;
  int second = 0;
  // Each line is one second later than the last, whatever its program: the 3661st is stamped
  // 01:01:01. The hour wraps at 24 while the date stays Jan 10.
  const auto line = [&](long p, const std::string& program, const std::string& message) {
    ++second;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "Jan 10 %02d:%02d:%02d gate ", second / 3600 % 24,
                  second / 60 % 60, second % 60);
    log += stamp + program + "[" + std::to_string(p) + "]: " + message + "\n";
  };
  const auto sshd = [&](long p, const std::string& message) { line(p, "sshd", message); };
  for (std::size_t i = 0; i < connections; ++i) {
    const long p = ++pid;
    const std::string a = address(random);
    const std::string port = std::to_string(30000 + random() % 30000);
    const std::string user = users[random() % 8];
    // Ends at rhost= and the address, so that the root case can append its user field; the invalid
    // user case logs it as it is.
    const std::string pam =
        "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=" +
        a;
    // The cases set the mix: of ten connections, on average four guess invalid users, two guess
    // root, and one each goes to the scanner, failed negotiation, administrator and cron.
    switch (random() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:  // an invalid user guesses a password or two
        sshd(p, "Invalid user " + user + " from " + a + " port " + port);
        // The number of tries is drawn once, at loop entry. One try makes the connection six lines
        // long, two make it nine.
        for (unsigned tries = 1 + random() % 2; tries > 0; --tries) {
          sshd(p, "pam_unix(sshd:auth): check pass; user unknown");
          sshd(p, pam);
          sshd(p, "Failed password for invalid user " + user + " from " + a + " port " + port +
                      " ssh2");
        }
        sshd(p, "Received disconnect from " + a + " port " + port + ":11: Bye Bye [preauth]");
        sshd(p,
             "Disconnected from invalid user " + user + " " + a + " port " + port + " [preauth]");
        break;
      case 4:
      case 5:  // root guessed
        sshd(p, pam + "  user=root");
        sshd(p, "Failed password for root from " + a + " port " + port + " ssh2");
        sshd(p,
             "Connection closed by authenticating user root " + a + " port " + port + " [preauth]");
        break;
      case 6:  // a scanner
        sshd(p, "error: kex_exchange_identification: Connection closed by remote host");
        sshd(p, "Connection closed by " + a + " port " + port);
        break;
      case 7:
        sshd(p, "Unable to negotiate with " + a + " port " + port +
                    ": no matching key exchange method found. Their offer: "
                    "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1 [preauth]");
        break;
      case 8:  // the administrator
        sshd(p, "Accepted publickey for ops from 192.0.2.10 port " + port +
                    " ssh2: ED25519 SHA256:2cRtD0n0Cz5gBbqXqg8N0o1yC3hJb4lqf1t2m1l8Vxk");
        sshd(p, "pam_unix(sshd:session): session opened for user ops(uid=1000) by (uid=0)");
        line(400, "systemd-logind", "New session " + std::to_string(i) + " of user ops.");
        line(p + 1, "sudo",
             "     ops : TTY=pts/0 ; PWD=/home/ops ; USER=root ; COMMAND=/usr/bin/true");
        sshd(p, "Received disconnect from 192.0.2.10 port " + port + ":11: disconnected by user");
        sshd(p, "Disconnected from user ops 192.0.2.10 port " + port);
        sshd(p, "pam_unix(sshd:session): session closed for user ops");
        break;
      default:
        line(p, "CRON", "pam_unix(cron:session): session opened for user root(uid=0) by (uid=0)");
        line(p, "CRON", "(root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)");
        line(p, "CRON", "pam_unix(cron:session): session closed for user root");
        break;
    }
  }
  return log;
}

// Built on the first call and kept until the program ends, so the views that each_line hands out
// stay valid.
const std::string& input() {
  static const std::string log = make_log(20000);
  return log;
}

std::size_t line_count() {
  std::size_t lines = 0;
  for (const char c : input())
    lines += c == '\n';
  return lines;
}

// Calls `read` on each line of the input, found by a search for its end.
template <class Read>
void each_line(Read&& read) {
  const std::string_view log = input();
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a newline is still read; start then passes the size and the loop ends.
    if (end == std::string_view::npos) end = log.size();
    read(log.substr(start, end - start));
    start = end + 1;
  }
}

// Made before any benchmark's timing starts.
const std::string& log_input = input();

// Called after the timing loop, since line_count scans the whole log again.
void finish(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<long>(line_count()));
  state.SetBytesProcessed(state.iterations() * static_cast<long>(input().size()));
}

void BM_read_lines(benchmark::State& state) {
  std::size_t attempts = 0;
  for (auto _ : state) {
    // A fresh reader for each pass, so nothing it remembers carries over to the next.
    ssh_log::log_reader reader;
    each_line([&](std::string_view line) {
      const auto found = reader.read_line(line, now);
      if (found) attempts += found->attempts;
    });
  }
  benchmark::DoNotOptimize(attempts);
  finish(state);
}

// The same walk as BM_read_lines without the reader; the difference between the two is the
// reader's own cost.
void BM_split_floor(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    each_line([&](std::string_view line) {
      benchmark::DoNotOptimize(line.data());
      bytes += line.size();
    });
  }
  benchmark::DoNotOptimize(bytes);
  finish(state);
}

void BM_read_getline(benchmark::State& state) {
  std::size_t attempts = 0;
  for (auto _ : state) {
    // The stream copies the whole log, which must stay out of the measured time; the copy of each
    // line by getline stays in.
    state.PauseTiming();
    ssh_log::log_reader reader;
    std::istringstream stream(input());
    std::string line;
    state.ResumeTiming();
    while (std::getline(stream, line)) {
      const auto found = reader.read_line(line, now);
      if (found) attempts += found->attempts;
    }
  }
  benchmark::DoNotOptimize(attempts);
  finish(state);
}

// The floor for BM_read_getline, with the same stream set up while the clock is paused.
void BM_getline_floor(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::istringstream stream(input());
    std::string line;
    state.ResumeTiming();
    while (std::getline(stream, line)) {
      benchmark::DoNotOptimize(line.data());
      bytes += line.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  finish(state);
}

}  // namespace

// One iteration is a pass over the whole log, so the times are per pass; finish gives the rates
// per line and byte.
BENCHMARK(BM_read_lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_split_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read_getline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_getline_floor)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
