// Benchmarks of the white list: contains() for lists of each size, alone and
// inside the floor of fail() (a bare mutex and std::map counting, as in
// fendrix_bench.cpp), which is how the ban manager calls it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "addresses.h"
#include "fendrix.h"
#include "white_list.h"

namespace {

using velkor::internal::white_list;

using bench::dotted;
using bench::hex;

// Queries: addresses that no entry below holds.
std::string nth_ip(long n) {
  return dotted(0x0a000000u + static_cast<std::uint32_t>(n));
}
std::string nth_ip6(long n) {
  return "2001:db9::" + hex(n >> 16) + ":" + hex(n & 0xffff);
}

// Entry `n` of a list of IPv4 addresses, all from 48.0.0.0 up.
std::string nth_address(long n) {
  return dotted(0x30000000u + static_cast<std::uint32_t>(n));
}

// Entry `n` of a list that mixes addresses, networks of several prefix
// lengths in both families, and text; none of them holds a query.
std::string nth_mixed(long n) {
  const auto k = static_cast<std::uint32_t>(n / 8);
  switch (n % 8) {
    case 0:
      return dotted(0x30000000u + k);
    case 1:
      return dotted((0x300000u + k) << 8) + "/24";
    case 2:
      return dotted((0x3000u + k) << 16) + "/16";
    case 3:
      return dotted((0x300u + k) << 20) + "/12";
    case 4:
      return "2001:db8::" + hex(k >> 16) + ":" + hex(k & 0xffff);
    case 5:
      return "2001:db8:1:" + hex(k) + "::/64";
    case 6:
      return "2001:db8:" + hex(0x8000 + k) + "::/48";
    default:
      return "host-" + std::to_string(k) + ".example";
  }
}

white_list make_list(long entries, bool mixed) {
  white_list list;
  for (long n = 0; n < entries; ++n)
    list.add(mixed ? nth_mixed(n) : nth_address(n));
  return list;
}

std::vector<std::string> queries(long count, bool v6) {
  std::vector<std::string> ips;
  for (long n = 0; n < count; ++n)
    ips.push_back(v6 ? nth_ip6(n) : nth_ip(n));
  return ips;
}

// --- contains() on its own ------------------------------------------------

void BM_contains_miss(benchmark::State& state) {
  const white_list list = make_list(state.range(0), state.range(1) != 0);
  const std::vector<std::string> ips = queries(1024, state.range(2) != 0);
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(list.contains(ips[i++ % ips.size()]));
  state.counters["size"] = static_cast<double>(list.size());
}

void BM_contains_hit(benchmark::State& state) {
  const white_list list = make_list(state.range(0), false);
  std::vector<std::string> ips;
  for (long n = 0; n < state.range(0); ++n)
    ips.push_back(nth_address(n));
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(list.contains(ips[i++ % ips.size()]));
}

const std::vector<long> list_sizes = {0, 10, 100, 1000, 10000};

void miss_arguments(benchmark::internal::Benchmark* b) {
  for (long mixed : {0, 1}) {
    for (long v6 : {0, 1}) {
      for (long entries : list_sizes)
        b->Args({entries, mixed, v6});
    }
  }
  b->ArgNames({"entries", "mixed", "v6"});
}

BENCHMARK(BM_contains_miss)->Apply(miss_arguments);
BENCHMARK(BM_contains_hit)->Arg(10)->Arg(1000)->Arg(10000)->ArgName("entries");

// --- inside the floor of fail() ---------------------------------------------

// fendrix_bench.cpp's floor, and the same with the white list checked first
// under its lock, as fail() checks it.
struct counting_floor {
  std::mutex mtx;
  std::map<std::string, velkor::_fail> failed;
  white_list white;

  void count(const std::string& ip) {
    velkor::_fail& record = failed[ip];
    if (record.count == 0) {
      record.count = 1;
      record.first_fail = time(nullptr);
    } else {
      ++record.count;
    }
  }
  void fail(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mtx);
    count(ip);
  }
  bool fail_white_listed(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mtx);
    if (white.contains(ip)) return false;
    count(ip);
    return true;
  }
};

std::vector<std::string> fail_ips;
counting_floor* floor_counter = nullptr;

void floor_setup(const benchmark::State& state) {
  fail_ips = queries(state.range(0), false);
  floor_counter = new counting_floor;
  floor_counter->white = make_list(state.range(1), state.range(2) != 0);
  for (const std::string& ip : fail_ips)
    floor_counter->fail(ip);
}

void floor_teardown(const benchmark::State&) {
  delete floor_counter;
  floor_counter = nullptr;
}

void BM_fail_floor(benchmark::State& state) {
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state)
    floor_counter->fail(fail_ips[i++ % fail_ips.size()]);
  state.SetItemsProcessed(state.iterations());
}

void BM_fail_floor_white_listed(benchmark::State& state) {
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state)
    floor_counter->fail_white_listed(fail_ips[i++ % fail_ips.size()]);
  state.SetItemsProcessed(state.iterations());
}

const std::vector<long> fail_ip_counts = {100, 10000, 100000};

void floor_options(benchmark::internal::Benchmark* b) {
  b->ArgNames({"ips", "white", "mixed"})->Threads(1)->Threads(4)->UseRealTime();
  b->Setup(floor_setup)->Teardown(floor_teardown);
}

void floor_arguments(benchmark::internal::Benchmark* b) {
  for (long ips : fail_ip_counts)
    b->Args({ips, 0, 0});
  floor_options(b);
}

void white_listed_arguments(benchmark::internal::Benchmark* b) {
  for (long ips : fail_ip_counts) {
    for (long mixed : {0, 1}) {
      for (long entries : list_sizes)
        b->Args({ips, entries, mixed});
    }
  }
  floor_options(b);
}

BENCHMARK(BM_fail_floor)->Apply(floor_arguments);
BENCHMARK(BM_fail_floor_white_listed)->Apply(white_listed_arguments);

}  // namespace

BENCHMARK_MAIN();
