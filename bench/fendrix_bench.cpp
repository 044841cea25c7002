// Benchmarks of the ban manager, each beside a floor measured in the same run:
// the same work done as plainly as it can be.
//
// The binary replaces time() and sleep() with the virtual clock, so the
// worker sweeps exactly when a benchmark moves time on. A fake firewall that
// answers at once is put first on PATH; inside scripts/sandbox the ban
// benchmarks also run against the real ufw.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "exec.h"
#include "fendrix.h"
#include "ban_list_file.h"
#include "firewall.h"
#include "virtual_clock.h"

namespace {

std::atomic<long> heap_bytes{0};  // allocated and not yet freed

std::string bench_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/fendrix-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

// A sudo that answers like ufw at once, without running anything.
void install_fake_firewall() {
  const std::string sudo = bench_dir() + "/sudo";
  std::ofstream(sudo) << "#!/bin/sh\ncase $2 in prepend) echo 'Rule inserted';;"
                         " delete) echo 'Rule deleted';; esac\n";
  chmod(sudo.c_str(), 0755);
  setenv("PATH", (bench_dir() + ":" + std::getenv("PATH")).c_str(), 1);
}

bool in_sandbox() {
  return std::getenv("FENDRIX_SANDBOX") != nullptr;
}

std::string nth_ip(long n) {
  return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
         std::to_string(n & 255);
}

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

// --- fail() throughput --------------------------------------------------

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

void fail_setup(const benchmark::State& state) {
  fail_ips.clear();
  for (long n = 0; n < state.range(0); ++n)
    fail_ips.push_back(nth_ip(n));
  fail_manager = vclock::make_manager(60, fail_minutes, UINT32_MAX, bench_dir() + "/fail.db");
  for (long n = 0; n < state.range(1); ++n)
    fail_manager->add_white_list("192.0.2." + std::to_string(n));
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

// --- ban() and its lift beside the firewall command ---------------------

void BM_ban(benchmark::State& state) {
  auto manager = vclock::make_manager(0, fail_minutes, 3, write_ban_list(state.range(0)));
  long n = 1 << 20;
  for (auto _ : state) {
    const bool ok = manager->ban(nth_ip(n++));
    state.PauseTiming();
    if (!ok) state.SkipWithError("ban failed");
    vclock::advance(60);  // lifts it again, so the list keeps its size
    state.ResumeTiming();
  }
}

void BM_lift(benchmark::State& state) {
  auto manager = vclock::make_manager(0, fail_minutes, 3, write_ban_list(state.range(0)));
  long n = 1 << 20;
  for (auto _ : state) {
    state.PauseTiming();
    if (!manager->ban(nth_ip(n++))) state.SkipWithError("ban failed");
    state.ResumeTiming();
    vclock::advance(60);  // one sweep over the list, one lift
  }
}

void BM_ban_floor(benchmark::State& state) {
  long n = 1 << 20;
  for (auto _ : state) {
    const std::string ip = nth_ip(n++);
    const bool ok = velkor::internal::is_insert_success(
        velkor::exec("sudo ufw prepend deny from " + ip + " to any"));
    state.PauseTiming();
    if (!ok) state.SkipWithError("ban failed");
    velkor::exec("sudo ufw delete deny from " + ip + " to any");
    state.ResumeTiming();
  }
}

void BM_lift_floor(benchmark::State& state) {
  long n = 1 << 20;
  for (auto _ : state) {
    const std::string ip = nth_ip(n++);
    state.PauseTiming();
    velkor::exec("sudo ufw prepend deny from " + ip + " to any");
    state.ResumeTiming();
    if (!velkor::internal::is_delete_success(
            velkor::exec("sudo ufw delete deny from " + ip + " to any"))) {
      state.SkipWithError("delete failed");
    }
  }
}

void fail_arguments(benchmark::internal::Benchmark* b) {
  for (long ips : {100, 10000, 100000}) {
    for (long white : {0, 10, 100})
      b->Args({ips, white});
  }
  b->ArgNames({"ips", "white"})->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
  b->Setup(fail_setup)->Teardown(fail_teardown);
}

BENCHMARK(BM_fail)->Apply(fail_arguments);
BENCHMARK(BM_fail_floor)->Apply(fail_arguments);

void list_sizes(benchmark::internal::Benchmark* b) {
  if (in_sandbox()) {
    b->Arg(1000)->Iterations(16);  // each real ufw call takes a good part of a second
  } else {
    b->RangeMultiplier(10)->Range(1, 100000);
  }
  b->ArgName("bans")->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_ban)->Apply(list_sizes);
BENCHMARK(BM_ban_floor)->Apply(list_sizes);
BENCHMARK(BM_lift)->Apply(list_sizes);
BENCHMARK(BM_lift_floor)->Apply(list_sizes);

// --- loading the ban list file ------------------------------------------

void BM_load(benchmark::State& state) {
  const std::string path = write_ban_list(state.range(0));
  long bytes = 0;
  for (auto _ : state) {
    const long before = heap_bytes;
    vclock::manager manager(new velkor::fendrix(60, fail_minutes, 3, path));
    state.PauseTiming();
    bytes = heap_bytes - before;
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

// --- a mass expiry ----------------------------------------------------------

void BM_mass_expiry(benchmark::State& state) {
  const long count = state.range(0);
  const std::string path = bench_dir() + "/due.db";
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(path);
      for (long n = 0; n < count; ++n)
        out << nth_ip(n) << "-100\n";
    }
    auto manager = vclock::make_manager(1, fail_minutes, 3, path);
    state.ResumeTiming();
    vclock::advance(60);  // one sweep lifts them all
    state.PauseTiming();
    if (!manager->bans().empty()) state.SkipWithError("bans left");
    manager.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_mass_expiry)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size + sizeof(std::max_align_t));
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  heap_bytes += static_cast<long>(size);
  return static_cast<char*>(p) + sizeof(std::max_align_t);
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - sizeof(std::max_align_t);
  heap_bytes -= static_cast<long>(*static_cast<std::size_t*>(block));
  std::free(block);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

int main(int argc, char** argv) {
  if (!in_sandbox()) install_fake_firewall();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + bench_dir() + "'").c_str());
  return 0;
}
