// The nftables backend against the real kernel, beside its floors: what one
// bare libnftables transaction costs, and what allowed traffic gets through
// with the bans held as ufw rules or as set elements.
//
// Runs as root inside scripts/sandbox only (a private network namespace with
// its own ufw, enabled): the table inet fendrix, ufw's rules and the peer
// namespace that sends the traffic all end with the sandbox.
//
// - BM_floor_transaction: one libnftables transaction adding 10^4 elements
//   with timeouts, its text made beforehand; BM_backend_add the same through
//   nft_backend::add, text included.
// - BM_floor_add_one / BM_backend_add_one: one new element added while
//   `present` (plus the ones added before it, at most 999) are in the set,
//   p50 and p99 over the iterations.
// - BM_traffic: new TCP connections per second, or unreplied UDP datagrams
//   per second received, from an allowed peer address for one second, with
//   `bans` deny rules in ufw's user chain (one per address, as ufw writes
//   them, loaded with iptables-restore) or `bans` elements in our set.
// - BM_traffic_v6: the same for IPv6, with /64 networks banned in our
//   masked-lookup hash set or in an interval set.
// - BM_traffic_in_turns: allowed IPv4 traffic with 0 and with 10^5 elements
//   in our set, measured in turns, and their ratio.
// - BM_manager_ban: one ban() of a new address by a ban manager holding 10^6
//   bans, p50 and p99, quiet (the floor) and while restore() reconciles the
//   whole set without a pause on another thread.
// - BM_manager_reconcile: the process CPU time of one restore() at 10^6
//   bans when nothing changed, beside its floor (the sets' binary dump
//   alone), and of the table check each sweep makes (enforcing()); the
//   share of a core they cost at the library's pace (a check each minute, a
//   reconcile each hour while the kernel's notifications arrive).

#include <benchmark/benchmark.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "addresses.h"
#include "fendrix.h"
#include "firewall.h"
#include "netns.h"
#include "nft_netlink.h"
#include "nftables.h"

namespace {

using velkor::internal::nft_backend;
using velkor::internal::nft_element;

using clock_type = std::chrono::steady_clock;
constexpr std::uint16_t port = 7002;
// The banned addresses: 198.18.0.0/15, which the traffic never comes from.
constexpr std::uint32_t first_banned = 198u << 24 | 18u << 16;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::vector<nft_element> banned(std::size_t count, std::uint32_t first = first_banned) {
  std::vector<nft_element> out(count);
  for (std::size_t n = 0; n < count; ++n) {
    const std::uint32_t value = first + static_cast<std::uint32_t>(n);
    out[n].address.v4 = true;
    out[n].address.bytes = {
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    out[n].prefix = 32;
    out[n].timeout_seconds = 3600;
  }
  return out;
}

// "add element inet fendrix v4 { A timeout 3600s, ... }" for `count` addresses.
std::string add_command(std::size_t count, std::uint32_t first = first_banned) {
  std::string out = "add element inet fendrix v4 { ";
  for (std::size_t n = 0; n < count; ++n) {
    if (n != 0) out += ", ";
    out += bench::dotted(first + static_cast<std::uint32_t>(n)) + " timeout 3600s";
  }
  return out + " }";
}

// A bare libnftables context, as the floors use it.
class kernel {
 public:
  kernel() : context(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free) {
    nft_ctx_buffer_output(context.get());
    nft_ctx_buffer_error(context.get());
  }
  void run(const std::string& commands) {
    if (nft_run_cmd_from_buffer(context.get(), commands.c_str()) != 0) {
      throw std::runtime_error(nft_ctx_get_error_buffer(context.get()));
    }
    nft_ctx_get_output_buffer(context.get());
  }

 private:
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> context;
};

// The backend every benchmark shares, made once: the table and its sets.
nft_backend& backend() {
  static nft_backend instance(64);
  return instance;
}

void fill(const std::vector<nft_element>& elements) {
  const std::string error = backend().replace_all(elements);
  if (!error.empty()) throw std::runtime_error(error);
}

// ufw's user input chain (IPv4, or IPv6 when `v6`): `bans` deny rules, then
// the rules that allow the benchmark's traffic, loaded in one restore.
void load_ufw_rules(std::size_t bans, bool v6 = false) {
  const std::string path = "/tmp/fendrix-bench-rules";
  const std::string chain = v6 ? "ufw6-user-input" : "ufw-user-input";
  {
    std::ofstream rules(path);
    rules << "*filter\n-F " << chain << "\n";
    for (std::size_t n = 0; n < bans; ++n) {
      rules << "-A " << chain << " -s " << bench::dotted(first_banned + n) << " -j DROP\n";
    }
    for (const char* protocol : {"tcp", "udp"}) {
      rules << "-A " << chain << " -p " << protocol << " --dport " << port << " -j ACCEPT\n";
    }
    rules << "COMMIT\n";
  }
  const std::string program = v6 ? "/usr/sbin/ip6tables-restore" : "/usr/sbin/iptables-restore";
  const auto result = velkor::internal::run_program({program, "--noflush", path}, 600);
  std::remove(path.c_str());
  if (result.status != 0) throw std::runtime_error(program + ": " + result.err);
}

enum firewall_kind { ufw_rules, nft_set };
enum traffic_kind { tcp, udp };
enum network_layout { masked_hash, interval_set };

// 2001:db8:N::/64 for N below `count`, as elements of prefix 64.
std::vector<nft_element> banned_networks(std::size_t count) {
  std::vector<nft_element> out(count);
  for (std::size_t n = 0; n < count; ++n) {
    out[n].address.bytes = {0x20, 0x01, 0x0d, 0xb8};
    for (int byte = 0; byte < 4; ++byte) {
      out[n].address.bytes[4 + byte] = static_cast<std::uint8_t>(n >> (24 - 8 * byte));
    }
    out[n].prefix = 64;
    out[n].timeout_seconds = 3600;
  }
  return out;
}

// Where the bans of a traffic benchmark are.
struct layout {
  std::size_t ufw_rules = 0;    // IPv4 deny rules in ufw's user chain
  std::size_t v4_elements = 0;  // IPv4 addresses in our set
  std::size_t networks = 0;     // IPv6 /64 networks, in our masked set...
  bool interval = false;        // ...or in an interval set of a table of the benchmark's own

  bool operator==(const layout& o) const {
    return ufw_rules == o.ufw_rules && v4_elements == o.v4_elements && networks == o.networks &&
           interval == o.interval;
  }
};

// The interval set's table, with the same drop rule as ours.
std::string interval_table(const std::vector<nft_element>& networks) {
  std::string command =
      "add table inet bench_interval\n"
      "add set inet bench_interval nets { type ipv6_addr; flags interval, timeout; }\n"
      "add chain inet bench_interval input { type filter hook input priority -300; }\n"
      "add rule inet bench_interval input ip6 saddr @nets drop\n";
  if (networks.empty()) return command;
  command += "add element inet bench_interval nets { ";
  for (std::size_t n = 0; n < networks.size(); ++n) {
    command +=
        (n != 0 ? ", " : "") + velkor::internal::to_text(networks[n].address) + "/64 timeout 3600s";
  }
  return command + " }\n";
}

// What prepare() last made; empty once a benchmark changed it otherwise.
std::optional<layout> prepared;

// Makes the firewall hold `wanted`, unless it does so already.
void prepare(const layout& wanted) {
  if (prepared == wanted) return;
  prepared.reset();
  load_ufw_rules(wanted.ufw_rules);
  load_ufw_rules(0, true);
  kernel nft;
  nft.run("add table inet bench_interval\ndelete table inet bench_interval");
  std::vector<nft_element> ours = banned(wanted.v4_elements);
  const std::vector<nft_element> networks = banned_networks(wanted.networks);
  if (wanted.interval) {
    nft.run(interval_table(networks));
  } else {
    ours.insert(ours.end(), networks.begin(), networks.end());
  }
  fill(ours);
  prepared = wanted;
}

void BM_floor_transaction(benchmark::State& state) {
  kernel nft;
  const std::string command = add_command(10000);
  for (auto _ : state) {
    state.PauseTiming();
    fill({});
    prepared.reset();
    state.ResumeTiming();
    nft.run(command);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_floor_transaction)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_backend_add(benchmark::State& state) {
  const std::vector<nft_element> elements = banned(10000);
  for (auto _ : state) {
    state.PauseTiming();
    fill({});
    prepared.reset();
    state.ResumeTiming();
    if (!backend().add(elements).empty()) state.SkipWithError("add failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_backend_add)->Unit(benchmark::kMillisecond)->Iterations(20);

// Times `add` once per iteration with `present` elements in the set, and
// reports the median and 99th percentile in microseconds.
template <typename Add>
void add_one(benchmark::State& state, Add add) {
  prepare({0, static_cast<std::size_t>(state.range(0))});
  // The new elements stay until the benchmark ends, as bans made in a row
  // do: a change in between would make libnftables read the sets again
  // before each add, which about doubles its cost.
  prepared.reset();
  std::vector<double> samples;
  std::uint32_t next = 10u << 24;
  for (auto _ : state) {
    const auto start = clock_type::now();
    add(next++);
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    samples.push_back(took * 1e6);
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

void BM_floor_add_one(benchmark::State& state) {
  kernel nft;
  add_one(state, [&](std::uint32_t address) { nft.run(add_command(1, address)); });
}
void BM_backend_add_one(benchmark::State& state) {
  add_one(state, [](std::uint32_t address) {
    if (!backend().add(banned(1, address)).empty()) throw std::runtime_error("add failed");
  });
}
void add_one_cases(benchmark::internal::Benchmark* b) {
  b->ArgName("present")->Arg(0)->Arg(10000)->Arg(100000)->Iterations(1000)->UseManualTime();
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_floor_add_one)->Apply(add_one_cases);
BENCHMARK(BM_backend_add_one)->Apply(add_one_cases);

struct endpoints {
  netns::peer peer;
  netns::server server{port};
};

endpoints& traffic_endpoints() {
  static endpoints instance;
  return instance;
}

// New TCP connections, or UDP datagrams received, per second from `source`
// in the peer to `destination`, sent for `seconds`.
double rate(traffic_kind what, const std::string& source, const std::string& destination,
            double seconds) {
  endpoints& ends = traffic_endpoints();
  std::uint64_t count = 0;
  const auto start = clock_type::now();
  if (what == tcp) {
    while (seconds_since(start) < seconds) {
      const int fd = netns::connect_from(ends.peer, source, destination, port, 1000);
      if (fd >= 0) {
        ++count;
        close(fd);
      }
    }
    return static_cast<double>(count) / seconds_since(start);
  }
  const int fd = netns::udp_from(ends.peer, source, destination, port);
  const std::uint64_t before = ends.server.datagrams();
  const char payload[64] = {};
  while (seconds_since(start) < seconds) {
    for (int n = 0; n < 64; ++n) {
      send(fd, payload, sizeof payload, 0);
    }
  }
  const double took = seconds_since(start);
  close(fd);
  // What is still on its way arrives within a moment.
  usleep(100000);
  return static_cast<double>(ends.server.datagrams() - before) / took;
}

const char* rate_name(traffic_kind what) {
  return what == tcp ? "connections_per_s" : "datagrams_per_s";
}

// Whether `source` gets an answer at all; the benchmark fails when not. The
// first connection also resolves the peer's link address.
bool reachable(benchmark::State& state, const std::string& source, const std::string& destination) {
  if (netns::answered(traffic_endpoints().peer, source, destination, port, 3000)) return true;
  state.SkipWithError("the allowed address gets no answer");
  return false;
}

// Reports rate() for one second from `source`.
void measure(benchmark::State& state, traffic_kind what, const std::string& source,
             const std::string& destination) {
  if (!reachable(state, source, destination)) return;
  double measured = 0;
  for (auto _ : state) {
    measured = rate(what, source, destination, 1);
  }
  state.counters[rate_name(what)] = measured;
}

void BM_traffic(benchmark::State& state) {
  const auto where = static_cast<firewall_kind>(state.range(0));
  const auto bans = static_cast<std::size_t>(state.range(1));
  const auto what = static_cast<traffic_kind>(state.range(2));
  state.SetLabel(std::string(where == ufw_rules ? "ufw rules" : "nftables set") +
                 (what == tcp ? ", TCP connections" : ", UDP datagrams"));
  prepare(where == ufw_rules ? layout{bans, 0} : layout{0, bans});
  measure(state, what, netns::peer_addresses[1], netns::local_v4);
}
BENCHMARK(BM_traffic)
    ->ArgNames({"firewall", "bans", "udp"})
    ->ArgsProduct({{ufw_rules, nft_set}, {0, 1000, 10000, 100000}, {tcp, udp}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Allowed IPv6 traffic with `bans` /64 networks banned.
void BM_traffic_v6(benchmark::State& state) {
  const auto kind = static_cast<network_layout>(state.range(0));
  const auto bans = static_cast<std::size_t>(state.range(1));
  const auto what = static_cast<traffic_kind>(state.range(2));
  state.SetLabel(std::string(kind == masked_hash ? "masked hash set" : "interval set") +
                 (what == tcp ? ", TCP connections" : ", UDP datagrams"));
  prepare({0, 0, bans, kind == interval_set});
  measure(state, what, netns::peer_addresses[4], netns::local_v6);
}
BENCHMARK(BM_traffic_v6)
    ->ArgNames({"layout", "networks", "udp"})
    ->ArgsProduct({{masked_hash, interval_set}, {0, 100000}, {tcp, udp}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Allowed IPv4 traffic with 0 and with `bans` elements in our set, in turns,
// so that the machine's drift falls on both alike: the median of each side
// and the median of the pairs' ratios.
void BM_traffic_in_turns(benchmark::State& state) {
  const auto bans = static_cast<std::size_t>(state.range(0));
  const auto what = static_cast<traffic_kind>(state.range(1));
  state.SetLabel(what == tcp ? "TCP connections" : "UDP datagrams");
  prepare({});
  const std::string source = netns::peer_addresses[1];
  if (!reachable(state, source, netns::local_v4)) return;
  std::vector<double> without, with, ratios;
  for (auto _ : state) {
    prepare({});
    without.push_back(rate(what, source, netns::local_v4, 0.5));
    prepare({0, bans});
    with.push_back(rate(what, source, netns::local_v4, 0.5));
    ratios.push_back(with.back() / without.back());
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  state.counters["no_bans_per_s"] = median(without);
  state.counters["bans_per_s"] = median(with);
  // Of each pair, measured a second apart: the drift of the machine cancels.
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_traffic_in_turns)
    ->ArgNames({"bans", "udp"})
    ->ArgsProduct({{100000}, {tcp, udp}})
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

// The ban managers' benchmarks come last: their manager owns the table,
// whose sets the benchmarks above refill at will.
constexpr std::size_t manager_bans = 1000000;
// Their addresses: 100.64.0.0/10, room for 4 * 10^6.
constexpr std::uint32_t first_managed = 100u << 24 | 64u << 16;

// A manager of the nftables backend loaded with `manager_bans` bans of a
// ban list written beforehand, made once.
velkor::fendrix& loaded_manager() {
  static std::unique_ptr<velkor::fendrix> manager;
  if (manager) return *manager;
  // On the disk when scripts/bench says so, as the other ban lists: each
  // ban() pays its fdatasync, quiet or not.
  const char* dir = std::getenv("TMPDIR");
  const std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/fendrix-bench-manager.db";
  {
    std::ofstream list(path, std::ios::trunc);
    const std::string stamp = std::to_string(time(nullptr));
    for (std::size_t n = 0; n < manager_bans; ++n)
      list << bench::dotted(first_managed + static_cast<std::uint32_t>(n)) << '-' << stamp << '\n';
  }
  prepared.reset();
  fill({});
  velkor::options opts;
  opts.backend = velkor::firewall::nftables;
  manager = std::make_unique<velkor::fendrix>(24 * 60, 10, 3, path, opts);
  return *manager;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_manager_ban(benchmark::State& state) {
  velkor::fendrix& manager = loaded_manager();
  std::atomic<bool> stop{false};
  std::atomic<int> reconciles{0};
  std::thread reconciler;
  if (state.range(0) == 1) {
    reconciler = std::thread([&] {
      while (!stop) {
        manager.restore();
        ++reconciles;
      }
    });
  }
  static std::uint32_t next = first_managed + static_cast<std::uint32_t>(manager_bans);
  std::vector<double> samples;
  for (auto _ : state) {
    const std::string ip = bench::dotted(next++);
    const auto start = clock_type::now();
    if (!manager.ban(ip)) state.SkipWithError("ban failed");
    const double took = seconds_since(start);
    state.SetIterationTime(took);
    samples.push_back(took * 1e6);
  }
  stop = true;
  if (reconciler.joinable()) reconciler.join();
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  state.counters["reconciles"] = reconciles.load();
}
BENCHMARK(BM_manager_ban)
    ->ArgName("reconciling")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_manager_reconcile(benchmark::State& state) {
  velkor::fendrix& manager = loaded_manager();
  double reconcile_cpu = 0, dump_cpu = 0, check_cpu = 0, dump_wall = 0;
  for (auto _ : state) {
    double cpu = cpu_seconds();
    if (manager.restore() != 0) state.SkipWithError("something was put back");
    reconcile_cpu += cpu_seconds() - cpu;

    state.PauseTiming();
    cpu = cpu_seconds();
    const auto start = clock_type::now();
    std::vector<nft_element> elements;
    std::string error;
    if (!velkor::internal::dump_set("v4", 32, elements, error)) state.SkipWithError(error.c_str());
    dump_wall += seconds_since(start);
    dump_cpu += cpu_seconds() - cpu;
    cpu = cpu_seconds();
    if (!manager.enforcing().empty()) state.SkipWithError("the table is not whole");
    check_cpu += cpu_seconds() - cpu;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["reconcile_cpu_s"] = reconcile_cpu / n;
  state.counters["floor_dump_cpu_s"] = dump_cpu / n;
  state.counters["floor_dump_s"] = dump_wall / n;
  state.counters["check_cpu_ms"] = check_cpu / n * 1e3;
  state.counters["core_share_pct"] = (reconcile_cpu / n + 60 * check_cpu / n) / 3600 * 100;
}
BENCHMARK(BM_manager_reconcile)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("FENDRIX_SANDBOX") == nullptr || geteuid() != 0) {
    std::cerr << "nftables_bench: run it as root inside scripts/sandbox\n";
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
