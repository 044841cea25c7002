// Benchmarks of the ban manager, each beside a floor measured in the same run:
// the same work done as plainly as it can be.
//
// The binary replaces time() and sleep() with the virtual clock, so the
// worker sweeps exactly when a benchmark moves time on. The firewall is
// reached through the library's own seam (set_firewall_setup): a fake ufw,
// a small shell script that answers at once or after a fixed delay, or,
// inside scripts/sandbox, the real ufw. A floor that runs a firewall command
// runs it exactly as the library does, through run_program with the same
// argument vector, but without the library's locks, list and file.
//
// Where a benchmark times both sides, it does so in the same iteration, in
// turns, so that drift of the machine falls on both alike, and reports the
// median of each side over its iterations: one slow command on a busy
// machine then moves neither figure.
//
// The binary also replaces the global operator new and delete to count the
// bytes the allocator holds for live C++ objects, each chunk's header
// included, which is what the memory figures read.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "addresses.h"
#include "ban_list_file.h"
#include "fendrix.h"
#include "firewall.h"
#include "nftables.h"
#include "virtual_clock.h"

namespace {

std::atomic<long> live_bytes{0};

// What the allocator holds for the block at `p`: its usable size and the
// chunk's size word in front of it.
long footprint(void* p) {
  return static_cast<long>(malloc_usable_size(p) + sizeof(std::size_t));
}

void* counted_new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  live_bytes.fetch_add(footprint(p), std::memory_order_relaxed);
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes.fetch_sub(footprint(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  return counted_new(size);
}
void* operator new[](std::size_t size) {
  return counted_new(size);
}
void operator delete(void* p) noexcept {
  counted_delete(p);
}
void operator delete[](void* p) noexcept {
  counted_delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_delete(p);
}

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

// A ufw that answers after `delay_ms` (at once for 0): one shell, and a sleep.
std::string fake_ufw(long delay_ms) {
  const std::string wait =
      delay_ms > 0 ? "sleep 0." + std::to_string(1000 + delay_ms).substr(1) + "\n" : "";
  return write_script("ufw-" + std::to_string(delay_ms),
                      "#!/bin/sh\n" + wait +
                          "case $1 in prepend) echo 'Rule inserted';;"
                          " delete) echo 'Rule deleted';; esac\n");
}

// A ufw that keeps its rules in a file and, like the real one, reads the file
// before it waits (20 ms) and writes back what it read plus its own change:
// two commands that overlap lose a rule.
std::string racy_rules() {
  return bench_dir() + "/rules";
}
std::string racy_ufw() {
  const std::string rules = racy_rules();
  return write_script("racy-ufw", "#!/bin/sh\nrules=" + rules +
                                      "\n"
                                      "touch $rules\n"
                                      "before=$(cat $rules)\n"
                                      "sleep 0.02\n"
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
  setup.lock_dir = bench_dir() + "/lock";
  if (!in_sandbox()) {
    setup.ufw = ufw;
    setup.use_sudo = false;
  }
  return setup;
}

// Puts the fake of `delay_ms` in place (in the sandbox: the real ufw) for as
// long as it lives, and the instant fake back after.
struct fake_firewall {
  explicit fake_firewall(long delay_ms) { use_firewall(bench_setup(fake_ufw(delay_ms))); }
  ~fake_firewall() { use_firewall(bench_setup(fake_ufw(0))); }
  fake_firewall(const fake_firewall&) = delete;
  fake_firewall& operator=(const fake_firewall&) = delete;
};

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
  return bench::dotted(0x0a000000u | (static_cast<std::uint32_t>(n) & 0xffffffu));
}

// Address ranges: ban lists from 10.0.0.0 up (at most 2^20 lines), the
// library's own bans from 10.16.0.0, the floors' commands from 10.32.0.0.
constexpr long first_ban = 1L << 20;
constexpr long first_floor = 2L << 20;

// A ban list file of `lines` IPv4 bans made at the virtual clock's start,
// due after the manager's length; `lasting` ones only after about a century
// (their length in the meta file), for managers whose bans last 0 minutes. A
// stamp in the future would be taken as now.
std::string write_ban_list(long lines, bool lasting = false) {
  const std::string path =
      bench_dir() + "/list-" + std::to_string(lines) + (lasting ? "-lasting" : "") + ".db";
  std::ofstream out(path);
  std::ofstream meta;
  if (lasting) meta.open(path + ".meta");
  const std::string made = std::to_string(vclock::now());
  for (long n = 0; n < lines; ++n) {
    out << nth_ip(n) << '-' << made << '\n';
    if (lasting) meta << nth_ip(n) << ' ' << made << " 3000000000 - -\n";
  }
  return path;
}

// Failure windows never close during a benchmark.
constexpr unsigned fail_minutes = 100000;

// --- fail() throughput ---------------------------------------------------

std::vector<std::string> fail_ips;
vclock::manager fail_manager;

// fail()'s counting as plainly as it can be: a mutex and a map, as fail()
// counts below its limit. `Map` is std::unordered_map (the floor of the
// goal) or std::map (the library's own container, so that the difference to
// it is the white list and the rest of fail()).
template <typename Map>
struct counting_floor {
  std::mutex mtx;
  Map failed;
  std::uint32_t limit = UINT32_MAX;

  void fail(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mtx);
    auto record = failed.find(ip);
    if (record == failed.end()) {
      failed.emplace(ip, velkor::_fail{time(nullptr), 1});
    } else if (++record->second.count >= limit) {
      failed.erase(record);
    }
  }
};
using hash_floor = counting_floor<std::unordered_map<std::string, velkor::_fail>>;
using map_floor = counting_floor<std::map<std::string, velkor::_fail>>;
std::unique_ptr<hash_floor> hash_counter;
std::unique_ptr<map_floor> map_counter;

// White-list entry `n` of `kind` 1 (IPv4 addresses) or 2 (addresses and
// networks of two prefix lengths in both families, and text). None holds a
// query.
std::string white_entry(long kind, long n) {
  const auto k = static_cast<std::uint32_t>(n);
  if (kind == 1) return bench::dotted(0x30000000u + k);
  switch (n % 6) {
    case 0:
      return bench::dotted(0x30000000u + k);
    case 1:
      return bench::dotted((0x300000u + k) << 8) + "/24";
    case 2:
      return bench::dotted((0x3000u + k) << 16) + "/16";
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
  hash_counter = std::make_unique<hash_floor>();
  map_counter = std::make_unique<map_floor>();
  // One container after the other, so that each gets its nodes side by side.
  for (const std::string& ip : fail_ips)
    fail_manager->fail(ip);
  for (const std::string& ip : fail_ips)
    hash_counter->fail(ip);
  for (const std::string& ip : fail_ips)
    map_counter->fail(ip);
}

void fail_teardown(const benchmark::State&) {
  fail_manager.reset();
  hash_counter.reset();
  map_counter.reset();
}

template <typename Counter>
void count_round_robin(benchmark::State& state, Counter& counter) {
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state)
    counter.fail(fail_ips[i++ % fail_ips.size()]);
  state.SetItemsProcessed(state.iterations());
}

void BM_fail(benchmark::State& state) {
  count_round_robin(state, *fail_manager);
}
void BM_fail_floor_hash(benchmark::State& state) {
  count_round_robin(state, *hash_counter);
}
void BM_fail_floor_map(benchmark::State& state) {
  count_round_robin(state, *map_counter);
}

// Addresses stay below fendrix::max_fail_records, where the library starts
// dropping records and the floors would not.
const std::vector<long> fail_ip_counts = {100, 10000};

void fail_options(benchmark::internal::Benchmark* b) {
  b->ArgNames({"ips", "white", "kind"})->Threads(1)->Threads(8)->UseRealTime();
  b->Setup(fail_setup)->Teardown(fail_teardown);
}

void fail_arguments(benchmark::internal::Benchmark* b) {
  for (long ips : fail_ip_counts) {
    b->Args({ips, 0, 1});
    for (long white : {10, 100, 1000}) {
      b->Args({ips, white, 1});
      b->Args({ips, white, 2});
    }
  }
  fail_options(b);
}

void fail_floor_arguments(benchmark::internal::Benchmark* b) {
  for (long ips : fail_ip_counts)
    b->Args({ips, 0, 1});
  fail_options(b);
}

BENCHMARK(BM_fail)->Apply(fail_arguments);
BENCHMARK(BM_fail_floor_hash)->Apply(fail_floor_arguments);
BENCHMARK(BM_fail_floor_map)->Apply(fail_floor_arguments);

// --- one ban and one lift beside the bare command ------------------------

// Per-iteration times of the library and of its floor.
struct paired_samples {
  std::vector<double> library;
  std::vector<double> floor;
};

// Times `library` and `floor` in turns (which goes first alternates), and
// gives the benchmark the library's time.
template <typename Library, typename Floor>
void in_turns(benchmark::State& state, paired_samples& samples, Library library, Floor floor) {
  double lib = 0, base = 0;
  if (samples.library.size() % 2 == 0) {
    lib = seconds_of(library);
    base = seconds_of(floor);
  } else {
    base = seconds_of(floor);
    lib = seconds_of(library);
  }
  samples.library.push_back(lib);
  samples.floor.push_back(base);
  state.SetIterationTime(lib);
}

// The quantile `q` of `values`.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(q * (values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

// The medians of each side, their difference and ratio, and the spread of
// the floor (its interquartile range over its median): a difference smaller
// than that spread needs many more iterations to be seen. Pairs are not
// compared one by one: the second command of a pair runs warmer than the
// first, and with ufw that matters more than the library's own cost.
void report_medians(benchmark::State& state, const paired_samples& samples, double scale) {
  const double lib = quantile(samples.library, 0.5), base = quantile(samples.floor, 0.5);
  state.counters["median"] = lib * scale;
  state.counters["floor_median"] = base * scale;
  state.counters["own"] = (lib - base) * scale;
  state.counters["ratio"] = base > 0 ? lib / base : 0;
  state.counters["floor_iqr"] =
      base > 0 ? (quantile(samples.floor, 0.75) - quantile(samples.floor, 0.25)) / base : 0;
}

// Arguments: bans in the list, and the fake firewall's delay in ms.
void bans_and_delay(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bans", "delay_ms"});
  if (in_sandbox()) {
    // One real ufw command takes from a fifth of a second (an empty rule set)
    // to over one (10^4 rules).
    const char* rules = std::getenv("FENDRIX_BENCH_RULES");
    b->Args({1000, 0})->Iterations(rules != nullptr && std::atol(rules) >= 10000 ? 12 : 50);
  } else {
    b->Args({10, 0})->Args({1000, 0})->Args({10000, 0})->Iterations(200);
  }
  b->Unit(benchmark::kMicrosecond)->UseManualTime();
}

void delayed(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bans", "delay_ms"})->Args({1000, 20})->Iterations(40);
  b->Unit(benchmark::kMicrosecond)->UseManualTime();
}

// ban(): records, rewrites the file, runs the insert. The worker lifts the
// ban again after each step, so the list keeps its size.
void BM_ban(benchmark::State& state) {
  const fake_firewall fake(state.range(1));
  auto manager = vclock::make_manager(0, fail_minutes, 3, write_ban_list(state.range(0), true));
  paired_samples samples;
  for (auto _ : state) {
    const long n = static_cast<long>(samples.library.size());
    const std::string ip = nth_ip(first_ban + n), other = nth_ip(first_floor + n);
    bool banned = false, inserted = false;
    in_turns(
        state, samples, [&] { banned = manager->ban(ip); }, [&] { inserted = bare_insert(other); });
    vclock::advance(60);
    bare_delete(other);
    if (!banned || !inserted || manager->is_banned(ip)) {
      state.SkipWithError("ban or its lift failed");
      break;
    }
  }
  report_medians(state, samples, 1e6);
}

// A lift by the worker: one sweep over the list that lifts one due ban.
void BM_lift(benchmark::State& state) {
  const fake_firewall fake(state.range(1));
  auto manager = vclock::make_manager(0, fail_minutes, 3, write_ban_list(state.range(0), true));
  paired_samples samples;
  for (auto _ : state) {
    const long n = static_cast<long>(samples.library.size());
    const std::string ip = nth_ip(first_ban + n), other = nth_ip(first_floor + n);
    if (!manager->ban(ip) || !bare_insert(other)) {
      state.SkipWithError("ban failed");
      break;
    }
    bool deleted = false;
    in_turns(
        state, samples, [&] { vclock::advance(60); }, [&] { deleted = bare_delete(other); });
    if (!deleted || manager->is_banned(ip)) {
      state.SkipWithError("lift failed");
      break;
    }
  }
  report_medians(state, samples, 1e6);
}

// A lift by hand: lift(ip).
void BM_lift_now(benchmark::State& state) {
  const fake_firewall fake(state.range(1));
  auto manager = vclock::make_manager(60, fail_minutes, 3, write_ban_list(state.range(0)));
  paired_samples samples;
  for (auto _ : state) {
    const long n = static_cast<long>(samples.library.size());
    const std::string ip = nth_ip(first_ban + n), other = nth_ip(first_floor + n);
    if (!manager->ban(ip) || !bare_insert(other)) {
      state.SkipWithError("ban failed");
      break;
    }
    bool lifted = false, deleted = false;
    in_turns(
        state, samples, [&] { lifted = manager->lift(ip); }, [&] { deleted = bare_delete(other); });
    if (!lifted || !deleted) {
      state.SkipWithError("lift failed");
      break;
    }
  }
  report_medians(state, samples, 1e6);
}

BENCHMARK(BM_ban)->Apply(bans_and_delay);
BENCHMARK(BM_lift)->Apply(bans_and_delay);
BENCHMARK(BM_lift_now)->Apply(bans_and_delay);
BENCHMARK(BM_ban)->Apply(delayed);
BENCHMARK(BM_lift)->Apply(delayed);
BENCHMARK(BM_lift_now)->Apply(delayed);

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

BENCHMARK(BM_rewrite)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->ArgName("bans")
    ->Unit(benchmark::kMicrosecond);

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
  // "ufw status" gives each rule's source third, then blanks or the comment.
  std::istringstream status(fw::run_program({firewall.ufw, "status"}, 30).out);
  std::vector<std::string> denied;
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;)
      fields.push_back(word);
    if (fields.size() >= 3 && fields[1] == "DENY") denied.push_back(fields[2]);
  }
  const std::string stored = text_of("/etc/ufw/user.rules");
  for (const std::string& ip : ips) {
    const std::string tuple = " any " + ip + " in";
    const bool saved = stored.find(tuple + "\n") != std::string::npos ||
                       stored.find(tuple + " comment=") != std::string::npos;
    present += std::find(denied.begin(), denied.end(), ip) != denied.end() && saved;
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
  auto manager = vclock::make_manager(0, fail_minutes, 3, write_ban_list(1000, true));
  paired_samples samples;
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

    samples.floor.push_back(seconds_of([&] {
      for (const std::string& ip : sequential)
        bare_insert(ip);
    }));
    samples.library.push_back(library);
    for (const std::string& ip : sequential)
      bare_delete(ip);

    all_at_once([&](int i) { bare_insert(overlapping[i]); });
    lost_unlocked += ban_threads - rules_present(overlapping);
    for (const std::string& ip : overlapping)
      bare_delete(ip);
    state.SetIterationTime(library);
  }
  manager.reset();
  use_firewall(bench_setup(fake_ufw(0)));
  report_medians(state, samples, 1e3);
  state.counters["bans"] = static_cast<double>(n);
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["lost_unlocked"] = static_cast<double>(lost_unlocked);
}

BENCHMARK(BM_ban_threads)
    ->Iterations(in_sandbox() ? 2 : 5)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// --- memory ----------------------------------------------------------------

// Bytes the allocator holds for the program by its own count: chunks in use
// in every arena, their headers included, and blocks mapped on their own.
long heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

// Bytes per ban as the list grows by ban() calls from empty: after each of
// 100 to 1000 bans, the live bytes gained since construction over the bans
// made. The list grows by a quarter when full, so the figure moves between
// a loaded ban's size and 5/4 of it.
void BM_ban_memory(benchmark::State& state) {
  const std::string path = bench_dir() + "/memory.db";
  std::vector<double> per_ban;
  for (auto _ : state) {
    unlink(path.c_str());
    auto manager = vclock::make_manager(60, fail_minutes, 3, path);
    // Reserved first: the figures' own vector is no part of the list.
    per_ban.clear();
    per_ban.reserve(1000);
    const long before = live_bytes.load();
    for (long n = 1; n <= 1000; ++n) {
      if (!manager->ban(nth_ip(first_ban + n))) {
        state.SkipWithError("ban failed");
        return;
      }
      if (n >= 100) per_ban.push_back(static_cast<double>(live_bytes.load() - before) / n);
    }
    state.counters["at_1000"] = per_ban.back();
    state.counters["median"] = quantile(per_ban, 0.5);
    state.counters["max"] = *std::max_element(per_ban.begin(), per_ban.end());
  }
}

BENCHMARK(BM_ban_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- loading the ban list file ---------------------------------------------

// Construction on a file of IPv4 bans, the worker's start included; the
// bytes per ban by the counting operator new and by the allocator's own
// statistics.
void BM_load(benchmark::State& state) {
  const std::string path = write_ban_list(state.range(0));
  long bytes = 0, heap = 0;
  for (auto _ : state) {
    const long before = live_bytes.load(), heap_before = heap_in_use();
    vclock::manager manager(new velkor::fendrix(60, fail_minutes, 3, path));
    state.PauseTiming();
    bytes = live_bytes.load() - before;
    heap = heap_in_use() - heap_before;
    vclock::wait_asleep();
    manager.reset();
    state.ResumeTiming();
  }
  const auto lines = static_cast<double>(state.range(0));
  state.counters["bytes_per_ban"] = static_cast<double>(bytes) / lines;
  state.counters["heap_per_ban"] = static_cast<double>(heap) / lines;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The plainest read of the same file: std::getline on an ifstream, line by
// line into one string.
void BM_load_floor(benchmark::State& state) {
  const std::string path = write_ban_list(state.range(0));
  for (auto _ : state) {
    std::ifstream in(path);
    std::size_t bytes = 0;
    for (std::string line; std::getline(in, line);)
      bytes += line.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// As the floor, keeping each line in a vector of strings.
void BM_load_floor_kept(benchmark::State& state) {
  const std::string path = write_ban_list(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_load)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_floor)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_floor_kept)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Unit(benchmark::kMillisecond);

// A ban list of one line more than its memory holds (options::ban_memory of
// 64 MiB: 2^20 bans) is refused by the constructor once its lines are counted.
void BM_load_refused(benchmark::State& state) {
  velkor::options opts;
  opts.ban_memory = std::size_t{64} << 20;
  const long most = static_cast<long>(opts.ban_memory / 64);
  const std::string path = write_ban_list(most + 1);
  long refused = 0;
  for (auto _ : state) {
    try {
      velkor::fendrix manager(60, fail_minutes, 3, path, opts);
    } catch (const std::runtime_error&) {
      ++refused;
    }
  }
  state.counters["refused"] =
      static_cast<double>(refused) / static_cast<double>(state.iterations());
  state.counters["limit_lines"] = static_cast<double>(most);
  state.counters["memory_mib"] = static_cast<double>(opts.ban_memory >> 20);
}

BENCHMARK(BM_load_refused)->Iterations(20)->Unit(benchmark::kMillisecond);

// --- a sweep lifting many due bans -----------------------------------------

// How many times a file named `name` was renamed into the watched directory:
// each is one rewrite of the ban list.
class rewrite_counter {
 public:
  explicit rewrite_counter(const std::string& name)
      : name(name), fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd >= 0) inotify_add_watch(fd, bench_dir().c_str(), IN_MOVED_TO);
  }
  ~rewrite_counter() {
    if (fd >= 0) close(fd);
  }
  rewrite_counter(const rewrite_counter&) = delete;
  rewrite_counter& operator=(const rewrite_counter&) = delete;

  long count() {
    long renames = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        renames += event->len > 0 && name == event->name;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return fd >= 0 ? renames : -1;
  }

 private:
  std::string name;
  int fd;
};

// One sweep lifting every ban of a file that is all due, with the instant
// fake; the floor is as many bare deletes one after the other. Repetitions
// take turns at which side goes first.
void BM_sweep(benchmark::State& state) {
  static long turn = 0;
  const long count = state.range(0);
  const std::string path = bench_dir() + "/due.db";
  for (auto _ : state) {
    {
      std::ofstream out(path);
      for (long n = 0; n < count; ++n)
        out << nth_ip(n) << "-100\n";
    }
    auto floor = [&] {
      for (long n = 0; n < count; ++n)
        bare_delete(nth_ip(n));
    };
    const bool floor_first = turn++ % 2 == 0;
    const double floor_before = floor_first ? seconds_of(floor) : 0;
    auto manager = vclock::make_manager(1, fail_minutes, 3, path);
    rewrite_counter rewrites("due.db");
    const double library = seconds_of([] { vclock::advance(60); });
    state.counters["rewrites"] = static_cast<double>(rewrites.count());
    struct stat info {};
    if (!manager->bans().empty() || stat(path.c_str(), &info) != 0 || info.st_size != 0)
      state.SkipWithError("bans left");
    manager.reset();
    const double floor_seconds = floor_first ? floor_before : seconds_of(floor);
    state.counters["floor_ms"] = floor_seconds * 1e3;
    state.counters["own_us_per_lift"] =
        (library - floor_seconds) / static_cast<double>(count) * 1e6;
    state.SetIterationTime(library);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_sweep)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->ArgName("bans")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// --- at botnet scale: the nftables backend -----------------------------------
//
// These run as root in a network namespace of their own (scripts/bench puts
// them in the firewall sandbox); elsewhere they are skipped. Addresses from
// 10.64.0.0 up; each benchmark starts from an empty table.

bool may_use_nftables(benchmark::State& state) {
  if (in_sandbox()) return true;
  state.SkipWithError("needs the firewall sandbox (root, a network namespace of its own)");
  return false;
}

velkor::options nftables_options() {
  velkor::options opts;
  opts.backend = velkor::firewall::nftables;
  return opts;
}

std::vector<std::string> scale_ips(long from, long count) {
  std::vector<std::string> ips;
  ips.reserve(static_cast<std::size_t>(count));
  for (long n = from; n < from + count; ++n)
    ips.push_back(bench::dotted(0x0a400000u + static_cast<std::uint32_t>(n)));
  return ips;
}

fw::nft_element element_of(const std::string& ip) {
  fw::nft_element element;
  element.address = *fw::parse_address(ip);
  element.prefix = 32;
  element.timeout_seconds = 3600;
  return element;
}

// Empties the table, as a fresh host has it.
void empty_table() {
  fw::nft_backend(128).replace_all({});
}

// Time until `bans` addresses are enforced: one ban() of all of them on a
// fresh ban manager (one file write, one sync, one transaction).
void BM_nft_enforce(benchmark::State& state) {
  if (!may_use_nftables(state)) return;
  const std::vector<std::string> ips = scale_ips(0, state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    empty_table();
    const std::string path = bench_dir() + "/enforce.db";
    unlink(path.c_str());
    auto manager = vclock::make_manager(60, fail_minutes, 3, path, nftables_options());
    state.ResumeTiming();
    const std::vector<bool> done = manager->ban(ips);
    state.PauseTiming();
    if (std::count(done.begin(), done.end(), true) != state.range(0))
      state.SkipWithError("a ban failed");
    manager.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The floor: one libnftables transaction adding the same elements.
void BM_nft_enforce_floor(benchmark::State& state) {
  if (!may_use_nftables(state)) return;
  std::vector<fw::nft_element> elements;
  for (const std::string& ip : scale_ips(0, state.range(0)))
    elements.push_back(element_of(ip));
  for (auto _ : state) {
    state.PauseTiming();
    empty_table();
    fw::nft_backend nft(128);
    state.ResumeTiming();
    if (!nft.add(elements).empty()) state.SkipWithError("the transaction failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One ban() with `active` bans in force, and one bare element add beside it,
// in turns; p50 and p99 of each in microseconds.
void BM_nft_ban_one(benchmark::State& state) {
  if (!may_use_nftables(state)) return;
  const long active = state.range(0);
  empty_table();
  const std::string path = bench_dir() + "/one.db";
  unlink(path.c_str());
  auto manager = vclock::make_manager(60, fail_minutes, 3, path, nftables_options());
  const std::vector<std::string> loaded = scale_ips(0, active);
  for (std::size_t i = 0; i < loaded.size(); i += 10000) {
    const std::vector<std::string> part(
        loaded.begin() + static_cast<std::ptrdiff_t>(i),
        loaded.begin() + static_cast<std::ptrdiff_t>(std::min(loaded.size(), i + 10000)));
    manager->ban(part);
  }
  fw::nft_backend nft(128);
  // The second floor records the ban first, as the library must: a line
  // appended to a file of its own and synced, then the element.
  const std::string journal = bench_dir() + "/one-floor.db";
  const int fd = open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<double> library, floor, synced;
  long n = active;
  for (auto _ : state) {
    const std::string ip = bench::dotted(0x0a400000u + static_cast<std::uint32_t>(n++));
    const std::string bare = bench::dotted(0x0b000000u + static_cast<std::uint32_t>(n));
    const std::string other = bench::dotted(0x0b800000u + static_cast<std::uint32_t>(n));
    bool ok = true;
    library.push_back(seconds_of([&] { ok = manager->ban(ip); }) * 1e6);
    floor.push_back(seconds_of([&] { ok = nft.add({element_of(bare)}).empty() && ok; }) * 1e6);
    synced.push_back(seconds_of([&] {
                       const std::string line = other + "-1800000000\n";
                       ok = write(fd, line.data(), line.size()) ==
                                static_cast<ssize_t>(line.size()) &&
                            fdatasync(fd) == 0 && nft.add({element_of(other)}).empty() && ok;
                     }) *
                     1e6);
    if (!ok) state.SkipWithError("a ban failed");
  }
  close(fd);
  state.counters["p50_us"] = quantile(library, 0.5);
  state.counters["p99_us"] = quantile(library, 0.99);
  state.counters["floor_p50_us"] = quantile(floor, 0.5);
  state.counters["floor_p99_us"] = quantile(floor, 0.99);
  state.counters["sync_floor_p50_us"] = quantile(synced, 0.5);
  state.counters["sync_floor_p99_us"] = quantile(synced, 0.99);
}

// Bytes the library holds per ban with 10^5 bans made by ban() calls of
// 1000 addresses each (the table grown as it goes, not sized at load).
void BM_nft_memory(benchmark::State& state) {
  if (!may_use_nftables(state)) return;
  const long count = state.range(0);
  for (auto _ : state) {
    empty_table();
    const std::string path = bench_dir() + "/memory-nft.db";
    unlink(path.c_str());
    auto manager = vclock::make_manager(60, fail_minutes, 3, path, nftables_options());
    const long before = live_bytes.load();
    for (long n = 0; n < count; n += 1000)
      manager->ban(scale_ips(n, 1000));
    state.counters["bytes_per_ban"] = static_cast<double>(live_bytes.load() - before) / count;
    if (manager->bans().size() != static_cast<std::size_t>(count)) state.SkipWithError("bans lost");
  }
}

BENCHMARK(BM_nft_enforce)->Arg(10000)->ArgName("bans")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nft_enforce_floor)->Arg(10000)->ArgName("bans")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nft_ban_one)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgName("active")
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_nft_memory)
    ->Arg(100000)
    ->ArgName("bans")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- a million bans ----------------------------------------------------------

// The process's resident and peak resident memory in MiB, from /proc.
double proc_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024;
  }
  return 0;
}

// Gives the allocator's free memory back, so that what is resident is what
// lives, and starts the peak resident memory afresh there.
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Bans `ips` in batches of 10^4, as a log reader hands them over.
void ban_in_batches(velkor::fendrix& manager, const std::vector<std::string>& ips) {
  for (std::size_t i = 0; i < ips.size(); i += 10000) {
    manager.ban(std::vector<std::string>(
        ips.begin() + static_cast<std::ptrdiff_t>(i),
        ips.begin() + static_cast<std::ptrdiff_t>(std::min(ips.size(), i + 10000))));
  }
}

// A botnet of 10^6 addresses guessing in 5 rounds over all of them (each
// address comes back after every other one failed), limit 5, through
// count_failure() and batches of bans: the fraction banned, the time, and
// the memory the failure records and bans took. The floor is one bare
// transaction of the 10^6 elements.
void BM_nft_botnet(benchmark::State& state) {
  if (!may_use_nftables(state)) return;
  const std::vector<std::string> ips = scale_ips(0, state.range(0));
  double banned = 0, seconds = 0, floor = 0, rss = 0, peak = 0;
  for (auto _ : state) {
    empty_table();
    const std::string path = bench_dir() + "/botnet.db";
    unlink(path.c_str());
    auto manager = vclock::make_manager(60, fail_minutes, 5, path, nftables_options());
    reset_peak();
    const double rss_before = proc_mib("VmRSS");
    seconds = seconds_of([&] {
      std::vector<std::string> due;
      for (int round = 0; round < 5; ++round) {
        for (const std::string& ip : ips) {
          bool at_limit = false;
          manager->count_failure(ip, at_limit);
          if (at_limit) due.push_back(ip);
          if (due.size() == 10000) {
            manager->ban(due);
            due.clear();
          }
        }
      }
      manager->ban(due);
    });
    rss = proc_mib("VmRSS") - rss_before;
    peak = proc_mib("VmHWM") - rss_before;
    banned = static_cast<double>(manager->stats().active) / static_cast<double>(ips.size());
    manager.reset();
    empty_table();
    std::vector<fw::nft_element> elements;
    for (const std::string& ip : ips)
      elements.push_back(element_of(ip));
    fw::nft_backend nft(128);
    floor = seconds_of([&] { nft.add(elements); });
  }
  state.counters["banned"] = banned;
  state.counters["seconds"] = seconds;
  state.counters["floor_seconds"] = floor;
  state.counters["rss_mib"] = rss;
  state.counters["peak_mib"] = peak;
}

// Construction on a ban list of 10^6 lasting bans, into an empty kernel (a
// reboot) and into one that holds them already (a restart); the memory the
// start took at its peak and after it. The floor is one bare transaction of
// the 10^6 elements into an empty table.
void BM_nft_start(benchmark::State& state) {
  if (!may_use_nftables(state)) return;
  const std::string path = write_ban_list(state.range(0));
  std::vector<fw::nft_element> elements;
  for (long n = 0; n < state.range(0); ++n)
    elements.push_back(element_of(nth_ip(n)));
  double empty = 0, full = 0, floor = 0, steady = 0, peak = 0;
  for (auto _ : state) {
    empty_table();
    {
      fw::nft_backend nft(128);
      floor = seconds_of([&] { nft.add(elements); });
    }
    empty_table();
    reset_peak();
    const double rss_before = proc_mib("VmRSS");
    vclock::manager manager;
    empty = seconds_of(
        [&] { manager.reset(new velkor::fendrix(60, fail_minutes, 3, path, nftables_options())); });
    steady = proc_mib("VmRSS") - rss_before;
    peak = proc_mib("VmHWM") - rss_before;
    vclock::wait_asleep();
    manager.reset();
    full = seconds_of(
        [&] { manager.reset(new velkor::fendrix(60, fail_minutes, 3, path, nftables_options())); });
    vclock::wait_asleep();
    manager.reset();
  }
  state.counters["empty_seconds"] = empty;
  state.counters["full_seconds"] = full;
  state.counters["floor_seconds"] = floor;
  state.counters["steady_mib"] = steady;
  state.counters["peak_mib"] = peak;
}

// lift_all() of 10^6 bans beside one bare transaction deleting them.
void BM_nft_lift_all(benchmark::State& state) {
  if (!may_use_nftables(state)) return;
  const std::vector<std::string> ips = scale_ips(0, state.range(0));
  std::vector<fw::nft_element> elements;
  for (const std::string& ip : ips)
    elements.push_back(element_of(ip));
  double library = 0, floor = 0;
  std::size_t lifted = 0;
  for (auto _ : state) {
    empty_table();
    const std::string path = bench_dir() + "/lift-all.db";
    unlink(path.c_str());
    auto manager = vclock::make_manager(60, fail_minutes, 3, path, nftables_options());
    ban_in_batches(*manager, ips);
    library = seconds_of([&] { lifted = manager->lift_all(); });
    manager.reset();
    fw::nft_backend nft(128);
    nft.add(elements);
    floor = seconds_of([&] { nft.remove(elements); });
  }
  if (lifted != ips.size()) state.SkipWithError("bans left");
  state.counters["seconds"] = library;
  state.counters["floor_seconds"] = floor;
}

BENCHMARK(BM_nft_botnet)->Arg(1000000)->ArgName("ips")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_nft_start)->Arg(1000000)->ArgName("bans")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_nft_lift_all)->Arg(1000000)->ArgName("bans")->Iterations(1)->Unit(benchmark::kSecond);

// Time until `bans` addresses are enforced through the real ufw, one ban()
// each (sandbox only): the figure that 10^4 bans extrapolate from.
void BM_ufw_enforce(benchmark::State& state) {
  if (!may_use_nftables(state)) return;
  const std::vector<std::string> ips = scale_ips(1 << 20, state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = bench_dir() + "/enforce-ufw.db";
    unlink(path.c_str());
    auto manager = vclock::make_manager(60, fail_minutes, 3, path);
    state.ResumeTiming();
    for (const std::string& ip : ips)
      if (!manager->ban(ip)) state.SkipWithError("a ban failed");
    state.PauseTiming();
    manager->lift_all();
    manager.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ufw_enforce)->Arg(100)->ArgName("bans")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  use_firewall(bench_setup(fake_ufw(0)));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + bench_dir() + "'").c_str());
  return 0;
}
