// Benchmarks of the ban manager, each beside a floor measured in the same run:
// the same work done as plainly as it can be.
//
// The binary replaces time() and sleep() with the virtual clock, so the
// worker sweeps exactly when a benchmark moves time on. The firewall is
// reached through the library's own seam (set_firewall_setup): a fake ufw,
// a small shell script that answers at once, or, inside scripts/sandbox, the
// real ufw. A floor that runs a firewall command runs it exactly as the
// library does, through run_program with the same argument vector, but
// without the library's locks, list and file.
//
// Where a benchmark times both sides, it does so in the same iteration, in
// turns, so that drift of the machine falls on both alike: the library's time
// is the benchmark's (manual) time, the floor's a counter beside it.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ban_list_file.h"
#include "fendrix.h"
#include "firewall.h"
#include "virtual_clock.h"

namespace {

namespace fw = velkor::internal;
using std::chrono::steady_clock;

std::string bench_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/fendrix-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

bool in_sandbox() {
  return std::getenv("FENDRIX_SANDBOX") != nullptr;
}

std::string write_script(const std::string& name, const std::string& text) {
  const std::string path = bench_dir() + "/" + name;
  std::ofstream(path) << text;
  chmod(path.c_str(), 0755);
  return path;
}

// A ufw that answers at once: one shell, no other program.
std::string instant_ufw() {
  return write_script("ufw", "#!/bin/sh\ncase $1 in prepend) echo 'Rule inserted';;"
                             " delete) echo 'Rule deleted';; esac\n");
}

// A ufw that keeps its rules in a file and, like the real one, reads the file
// before it waits and writes back what it read plus its own change: two
// commands that overlap lose a rule.
std::string racy_rules() {
  return bench_dir() + "/rules";
}
std::string racy_ufw() {
  const std::string rules = racy_rules();
  return write_script("racy-ufw", "#!/bin/sh\nrules=" + rules +
                                      "\n"
                                      "touch $rules\n"
                                      "before=$(cat $rules)\n"
                                      "sleep 0.01\n"
                                      "case $1 in\n"
                                      "prepend) printf '%s\\n%s\\n' \"$4\" \"$before\" | grep . "
                                      ">$rules.$$; echo 'Rule inserted';;\n"
                                      "delete) printf '%s\\n' \"$before\" | grep -vxF \"$4\" "
                                      ">$rules.$$; echo 'Rule deleted';;\n"
                                      "esac\n"
                                      "mv $rules.$$ $rules\n");
}

// The setup every benchmark uses, as handed to the library.
fw::firewall_setup firewall;

void use_firewall(const fw::firewall_setup& setup) {
  firewall = setup;
  fw::set_firewall_setup(setup);
}

fw::firewall_setup bench_setup(const std::string& ufw) {
  fw::firewall_setup setup = fw::default_setup();
  setup.lock_file = bench_dir() + "/fendrix.lock";
  if (!in_sandbox()) {
    setup.ufw = ufw;
    setup.use_sudo = false;
  }
  return setup;
}

// The argument vector the library runs for `verb` and `ip`.
std::vector<std::string> command(const char* verb, const std::string& ip) {
  std::vector<std::string> argv;
  if (firewall.use_sudo) argv = {firewall.sudo, "-n"};
  for (const char* word : {firewall.ufw.c_str(), verb, "deny", "from", ip.c_str(), "to", "any"})
    argv.emplace_back(word);
  return argv;
}

bool bare_insert(const std::string& ip) {
  const fw::run_result result = fw::run_program(command("prepend", ip), firewall.time_limit);
  return result.status == 0 && fw::is_insert_success(result.out);
}

bool bare_delete(const std::string& ip) {
  const fw::run_result result = fw::run_program(command("delete", ip), firewall.time_limit);
  return result.status == 0 && fw::is_delete_success(result.out);
}

template <typename Work>
double seconds_of(Work work) {
  const steady_clock::time_point start = steady_clock::now();
  work();
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

std::string nth_ip(long n) {
  return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
         std::to_string(n & 255);
}

// Address ranges: ban lists from 10.0.0.0 up (at most 2^20 lines), the
// library's own bans from 10.16.0.0, the floors' commands from 10.32.0.0.
constexpr long first_ban = 1L << 20;
constexpr long first_floor = 2L << 20;

// A ban list file of `lines` IPv4 bans that never come due.
std::string write_ban_list(long lines) {
  const std::string path = bench_dir() + "/list-" + std::to_string(lines) + ".db";
  std::ofstream out(path);
  for (long n = 0; n < lines; ++n)
    out << nth_ip(n) << "-4000000000\n";
  return path;
}

// Failure windows never close during a benchmark.
constexpr unsigned fail_minutes = 100000;

// --- fail() throughput ---------------------------------------------------

std::vector<std::string> fail_ips;
vclock::manager fail_manager;

struct counting_floor {
  std::mutex mtx;
  std::map<std::string, velkor::_fail> failed;
  std::uint32_t limit = UINT32_MAX;

  void fail(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mtx);
    velkor::_fail& record = failed[ip];
    if (record.count == 0) {
      record.count = 1;
      record.first_fail = time(nullptr);
    } else if (++record.count >= limit) {
      failed.erase(ip);
    }
  }
};
std::unique_ptr<counting_floor> floor_counter;

std::string dotted(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string(value >> 16 & 255) + "." +
         std::to_string(value >> 8 & 255) + "." + std::to_string(value & 255);
}

// White-list entry `n` of `kind` 1 (addresses) or 2 (addresses and networks
// of five prefix lengths in both families, and text). None holds a query.
std::string white_entry(long kind, long n) {
  const auto k = static_cast<std::uint32_t>(n);
  if (kind == 1) return dotted(0x30000000u + k);
  switch (n % 6) {
    case 0:
      return dotted(0x30000000u + k);
    case 1:
      return dotted((0x300000u + k) << 8) + "/24";
    case 2:
      return dotted((0x3000u + k) << 16) + "/16";
    case 3:
      return "2001:db8::" + std::to_string(k);
    case 4:
      return "2001:db8:1:" + std::to_string(k) + "::/64";
    default:
      return "host-" + std::to_string(k) + ".example";
  }
}

void fail_setup(const benchmark::State& state) {
  fail_ips.clear();
  for (long n = 0; n < state.range(0); ++n)
    fail_ips.push_back(nth_ip(n));
  fail_manager = vclock::make_manager(60, fail_minutes, UINT32_MAX, bench_dir() + "/fail.db");
  for (long n = 0; n < state.range(1); ++n)
    fail_manager->add_white_list(white_entry(state.range(2), n));
  floor_counter = std::make_unique<counting_floor>();
  // One map after the other, so that each gets its nodes side by side.
  for (const std::string& ip : fail_ips)
    fail_manager->fail(ip);
  for (const std::string& ip : fail_ips)
    floor_counter->fail(ip);
}

void fail_teardown(const benchmark::State&) {
  fail_manager.reset();
  floor_counter.reset();
}

void BM_fail(benchmark::State& state) {
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state)
    fail_manager->fail(fail_ips[i++ % fail_ips.size()]);
  state.SetItemsProcessed(state.iterations());
}

void BM_fail_floor(benchmark::State& state) {
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state)
    floor_counter->fail(fail_ips[i++ % fail_ips.size()]);
  state.SetItemsProcessed(state.iterations());
}

// Addresses stay below fendrix::max_fail_records, where the library starts
// dropping records and the floor would not.
const std::vector<long> fail_ip_counts = {100, 10000, 50000};

void fail_options(benchmark::internal::Benchmark* b) {
  b->ArgNames({"ips", "white", "kind"})->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
  b->Setup(fail_setup)->Teardown(fail_teardown);
}

void fail_arguments(benchmark::internal::Benchmark* b) {
  for (long ips : fail_ip_counts) {
    b->Args({ips, 0, 1});
    b->Args({ips, 1000, 1});
    b->Args({ips, 1000, 2});
  }
  fail_options(b);
}

void fail_floor_arguments(benchmark::internal::Benchmark* b) {
  for (long ips : fail_ip_counts)
    b->Args({ips, 0, 1});
  fail_options(b);
}

BENCHMARK(BM_fail)->Apply(fail_arguments);
BENCHMARK(BM_fail_floor)->Apply(fail_floor_arguments);

// --- one ban and one lift beside the bare command ------------------------

struct paired_times {
  double library = 0;
  double floor = 0;
};

// Times `library` and `floor` in turns: which goes first alternates.
template <typename Library, typename Floor>
paired_times in_turns(long n, Library library, Floor floor) {
  paired_times times;
  if (n % 2 == 0) {
    times.library = seconds_of(library);
    times.floor = seconds_of(floor);
  } else {
    times.floor = seconds_of(floor);
    times.library = seconds_of(library);
  }
  return times;
}

void report_floor(benchmark::State& state, double floor_seconds, long n) {
  state.counters["floor_us"] = n > 0 ? floor_seconds / static_cast<double>(n) * 1e6 : 0;
}

// ban(): records, rewrites the file, runs the insert. The worker lifts the
// ban again after each step, so the list keeps its size.
void BM_ban(benchmark::State& state) {
  auto manager = vclock::make_manager(0, fail_minutes, 3, write_ban_list(state.range(0)));
  double floor_seconds = 0;
  long n = 0;
  for (auto _ : state) {
    const std::string ip = nth_ip(first_ban + n), other = nth_ip(first_floor + n);
    bool banned = false, inserted = false;
    const paired_times times = in_turns(
        n++, [&] { banned = manager->ban(ip); }, [&] { inserted = bare_insert(other); });
    vclock::advance(60);
    bare_delete(other);
    if (!banned || !inserted || manager->is_banned(ip)) {
      state.SkipWithError("ban or its lift failed");
      break;
    }
    state.SetIterationTime(times.library);
    floor_seconds += times.floor;
  }
  report_floor(state, floor_seconds, n);
}

// A lift by the worker: one sweep over the list that lifts one due ban.
void BM_lift(benchmark::State& state) {
  auto manager = vclock::make_manager(0, fail_minutes, 3, write_ban_list(state.range(0)));
  double floor_seconds = 0;
  long n = 0;
  for (auto _ : state) {
    const std::string ip = nth_ip(first_ban + n), other = nth_ip(first_floor + n);
    if (!manager->ban(ip) || !bare_insert(other)) {
      state.SkipWithError("ban failed");
      break;
    }
    bool deleted = false;
    const paired_times times =
        in_turns(n++, [&] { vclock::advance(60); }, [&] { deleted = bare_delete(other); });
    if (!deleted || manager->is_banned(ip)) {
      state.SkipWithError("lift failed");
      break;
    }
    state.SetIterationTime(times.library);
    floor_seconds += times.floor;
  }
  report_floor(state, floor_seconds, n);
}

// A lift by hand: lift(ip).
void BM_lift_now(benchmark::State& state) {
  auto manager = vclock::make_manager(60, fail_minutes, 3, write_ban_list(state.range(0)));
  double floor_seconds = 0;
  long n = 0;
  for (auto _ : state) {
    const std::string ip = nth_ip(first_ban + n), other = nth_ip(first_floor + n);
    if (!manager->ban(ip) || !bare_insert(other)) {
      state.SkipWithError("ban failed");
      break;
    }
    bool lifted = false, deleted = false;
    const paired_times times = in_turns(
        n++, [&] { lifted = manager->lift(ip); }, [&] { deleted = bare_delete(other); });
    if (!lifted || !deleted) {
      state.SkipWithError("lift failed");
      break;
    }
    state.SetIterationTime(times.library);
    floor_seconds += times.floor;
  }
  report_floor(state, floor_seconds, n);
}

// Where the library's own cost of a ban or lift goes: the rewrite of the file.
void BM_rewrite(benchmark::State& state) {
  const std::string path = bench_dir() + "/rewrite.db";
  std::vector<velkor::_ban> bans;
  for (long n = 0; n < state.range(0); ++n)
    bans.push_back({nth_ip(n), 4000000000});
  for (auto _ : state) {
    if (!fw::replace_file(path, fw::format_ban_list(bans))) state.SkipWithError("rewrite failed");
  }
}

void list_sizes(benchmark::internal::Benchmark* b) {
  if (in_sandbox()) {
    // One real ufw command takes from a third of a second (an empty rule set)
    // to nearly two (10^4 rules).
    const char* rules = std::getenv("FENDRIX_BENCH_RULES");
    b->Arg(1000)->Iterations(rules != nullptr && std::atol(rules) >= 10000 ? 5 : 12);
  } else {
    b->Arg(1)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(300);
  }
  b->ArgName("bans")->Unit(benchmark::kMicrosecond)->UseManualTime();
}

BENCHMARK(BM_ban)->Apply(list_sizes);
BENCHMARK(BM_lift)->Apply(list_sizes);
BENCHMARK(BM_lift_now)->Apply(list_sizes);
BENCHMARK(BM_rewrite)->Arg(1)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// --- sixteen threads banning at once -------------------------------------

constexpr int ban_threads = 16;

// How many of `ips` the firewall holds: the fake's rule file, or both the
// real ufw's answer to "status" and its rule file (where lost rules vanish).
long rules_present(const std::vector<std::string>& ips) {
  auto text_of = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return "\n" + text.str();
  };
  long present = 0;
  if (!in_sandbox()) {
    const std::string rules = text_of(racy_rules());
    for (const std::string& ip : ips)
      present += rules.find("\n" + ip + "\n") != std::string::npos;
    return present;
  }
  const std::string status = fw::run_program({firewall.ufw, "status"}, 30).out;
  const std::string stored = text_of("/etc/ufw/user.rules");
  for (const std::string& ip : ips) {
    present += status.find(" " + ip + "\n") != std::string::npos &&
               stored.find(" any " + ip + " in\n") != std::string::npos;
  }
  return present;
}

// Runs `work(i)` for i in [0, ban_threads) on as many threads, released at
// once; the wall time from release to the last end.
template <typename Work>
double all_at_once(Work work) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < ban_threads; ++i) {
    threads.emplace_back([&, i] {
      while (!go)
        std::this_thread::yield();
      work(i);
    });
  }
  return seconds_of([&] {
    go = true;
    for (std::thread& thread : threads)
      thread.join();
  });
}

// 16 threads call ban() at once. The floor is the sum of the commands: the
// same 16 inserts run one after the other. As a check that the firewall used
// does lose rules when commands overlap, the same 16 also run at once without
// the library.
void BM_ban_threads(benchmark::State& state) {
  if (!in_sandbox()) use_firewall(bench_setup(racy_ufw()));
  auto manager = vclock::make_manager(0, fail_minutes, 3, write_ban_list(1000));
  double floor_seconds = 0;
  long n = 0, refused = 0, lost = 0, lost_unlocked = 0;
  for (auto _ : state) {
    std::vector<std::string> ips, sequential, overlapping;
    for (int i = 0; i < ban_threads; ++i, ++n) {
      ips.push_back(nth_ip(first_ban + n));
      sequential.push_back(nth_ip(first_floor + n));
      overlapping.push_back(nth_ip(first_floor + (1 << 18) + n));
    }
    std::atomic<long> failed{0};
    const double library = all_at_once([&](int i) { failed += !manager->ban(ips[i]); });
    refused += failed;
    lost += ban_threads - rules_present(ips);
    vclock::advance(60);  // the worker lifts them all

    floor_seconds += seconds_of([&] {
      for (const std::string& ip : sequential)
        bare_insert(ip);
    });
    for (const std::string& ip : sequential)
      bare_delete(ip);

    all_at_once([&](int i) { bare_insert(overlapping[i]); });
    lost_unlocked += ban_threads - rules_present(overlapping);
    for (const std::string& ip : overlapping)
      bare_delete(ip);
    state.SetIterationTime(library);
  }
  manager.reset();
  use_firewall(bench_setup(instant_ufw()));
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_seconds / iterations * 1e3;
  state.counters["bans"] = static_cast<double>(n);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["lost_unlocked"] = static_cast<double>(lost_unlocked);
}

BENCHMARK(BM_ban_threads)
    ->Iterations(in_sandbox() ? 2 : 5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// --- loading the ban list file ---------------------------------------------

// Bytes the allocator holds for the program: chunks in use in every arena,
// their headers included, and blocks mapped on their own.
long heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

void BM_load(benchmark::State& state) {
  const std::string path = write_ban_list(state.range(0));
  long bytes = 0;
  for (auto _ : state) {
    const long before = heap_in_use();
    vclock::manager manager(new velkor::fendrix(60, fail_minutes, 3, path));
    state.PauseTiming();
    bytes = heap_in_use() - before;
    vclock::wait_asleep();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_ban"] =
      static_cast<double>(bytes) / static_cast<double>(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_load_floor(benchmark::State& state) {
  const std::string path = write_ban_list(state.range(0));
  long bytes = 0;
  for (auto _ : state) {
    const long before = heap_in_use();
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    benchmark::DoNotOptimize(lines.data());
    bytes = heap_in_use() - before;
  }
  state.counters["bytes_per_ban"] =
      static_cast<double>(bytes) / static_cast<double>(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_load)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_floor)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);

// --- a mass expiry ---------------------------------------------------------

// One sweep lifting every ban of a file that is all due, with the instant
// fake; the floor is as many bare deletes one after the other.
void BM_mass_expiry(benchmark::State& state) {
  const long count = state.range(0);
  const std::string path = bench_dir() + "/due.db";
  double floor_seconds = 0;
  for (auto _ : state) {
    {
      std::ofstream out(path);
      for (long n = 0; n < count; ++n)
        out << nth_ip(n) << "-100\n";
    }
    auto manager = vclock::make_manager(1, fail_minutes, 3, path);
    const double library = seconds_of([] { vclock::advance(60); });
    struct stat info {};
    if (!manager->bans().empty() || stat(path.c_str(), &info) != 0 || info.st_size != 0)
      state.SkipWithError("bans left");
    manager.reset();
    floor_seconds += seconds_of([&] {
      for (long n = 0; n < count; ++n)
        bare_delete(nth_ip(n));
    });
    state.SetIterationTime(library);
  }
  state.counters["floor_ms"] = floor_seconds / static_cast<double>(state.iterations()) * 1e3;
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_mass_expiry)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  use_firewall(bench_setup(instant_ufw()));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + bench_dir() + "'").c_str());
  return 0;
}
