#!/usr/bin/env python3
"""Turns the benchmark JSON into BENCHMARKS.md and the data for its plot.

    bench/report.py FAKE_JSON MASS_JSON [UFW_JSON] PLOT_DATA > BENCHMARKS.md
"""

import json
import platform
import sys


def load(path):
    """The runs of a JSON file by name; of repeated runs, their median."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "iteration" and b.get("repetitions", 1) <= 1:
            runs[b["name"]] = b
        elif b.get("aggregate_name") == "median":
            runs[b["run_name"]] = b
    return data["context"], runs


def ns(run):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * scale


def ratio(a, b):
    return f"{a / b:.2f}x"


def main():
    fake_path, mass_path, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    plot_path = rest.pop()
    context, runs = load(fake_path)
    runs.update(load(mass_path)[1])
    ufw = load(rest[0])[1] if rest else {}
    out = []
    say = out.append

    say("# Benchmarks\n")
    say("Every figure of the library stands beside a floor measured in the same run: the same")
    say("work done as plainly as it can be (a bare mutex and map, the bare command through the")
    say("same pipe, the file read into a vector of strings). Each figure is the median of three")
    say("repetitions run in random order, so that drift of the machine falls on both sides; the")
    say("mass expiry and the real-ufw rows run once. Absolute times are this machine's.\n")
    say(f"Machine: {context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz, "
        f"{platform.system()} {platform.release()}, run {context.get('date')}. "
        "Ban list files live in `$TMPDIR` (here on the machine's disk), so every rewrite pays "
        "for two `fsync` calls.\n")
    say("Reproduce with `scripts/bench` (as root, so the real-ufw rows run in the firewall "
        "sandbox); it rewrites this file and `bench/ban_cost.png`. The benchmarks are built with "
        "the Release preset; the warning that Debian's Google Benchmark prints about being built "
        "as DEBUG concerns the framework's own build.\n")

    say("## `fail()` throughput\n")
    say("Addresses counted below the limit, round robin; ns per call (wall time, all threads).\n")
    say("| addresses | white list | threads | library ns | floor ns | ratio |")
    say("|---:|---:|---:|---:|---:|---:|")
    for ips in (100, 10000, 100000):
        for white in (0, 10, 100):
            for threads in (1, 4, 8):
                key = f"ips:{ips}/white:{white}/real_time/threads:{threads}"
                lib, base = runs[f"BM_fail/{key}"], runs[f"BM_fail_floor/{key}"]
                say(f"| {ips} | {white} | {threads} | {ns(lib):.0f} | {ns(base):.0f} | "
                    f"{ratio(ns(lib), ns(base))} |")

    say("\n## `ban()` and its lift beside the firewall command\n")
    say("Fake firewall that answers at once (one shell, no ufw). The library's own cost is the")
    say("library's time less the floor's: the rewrite of the whole file with its two `fsync`")
    say("calls, the list and the locks. A lift is one worker sweep over the list that lifts one ban.\n")
    say("| bans in list | ban µs | floor µs | own µs | lift µs | floor µs | own µs |")
    say("|---:|---:|---:|---:|---:|---:|---:|")
    plot = []
    for size in (1, 10, 100, 1000, 10000, 100000):
        key = f"bans:{size}/real_time"
        b, bf = ns(runs[f"BM_ban/{key}"]) / 1e3, ns(runs[f"BM_ban_floor/{key}"]) / 1e3
        l, lf = ns(runs[f"BM_lift/{key}"]) / 1e3, ns(runs[f"BM_lift_floor/{key}"]) / 1e3
        say(f"| {size} | {b:.0f} | {bf:.0f} | {b - bf:.0f} | {l:.0f} | {lf:.0f} | {l - lf:.0f} |")
        plot.append(f"{size} {b} {bf}")
    with open(plot_path, "w") as f:
        f.write("\n".join(plot) + "\n")

    if ufw:
        say("\nThe real ufw in the firewall sandbox, 1000 bans in the list, 16 calls each:\n")
        say("| call | library ms | floor ms | ratio |")
        say("|---|---:|---:|---:|")
        for name in ("ban", "lift"):
            key = "bans:1000/iterations:16/real_time"
            lib, base = ns(ufw[f"BM_{name}/{key}"]) / 1e6, ns(ufw[f"BM_{name}_floor/{key}"]) / 1e6
            say(f"| {name} | {lib:.0f} | {base:.0f} | {ratio(lib, base)} |")

    say("\n## Loading the ban list file\n")
    say("Construction on a file of IPv4 bans (the worker's start included). Memory per ban is")
    say("the vector's share, slack included; IPv4 addresses fit inside their strings.\n")
    say("| lines | library ms | floor ms | ratio | bytes per ban |")
    say("|---:|---:|---:|---:|---:|")
    for size in (1000, 10000, 100000, 1000000):
        lib, base = runs[f"BM_load/{size}"], runs[f"BM_load_floor/{size}"]
        say(f"| {size} | {ns(lib) / 1e6:.2f} | {ns(base) / 1e6:.2f} | {ratio(ns(lib), ns(base))} | "
            f"{lib['bytes_per_ban']:.0f} |")

    say("\n## A mass expiry\n")
    say("One sweep lifting every ban of a file that is all due, against the fake firewall. Each")
    say("lift rewrites the rest of the list, so a sweep grows with the square of its size.\n")
    say("| bans | sweep ms | ms per lift | less the command |")
    say("|---:|---:|---:|---:|")
    command = ns(runs["BM_lift_floor/bans:1/real_time"]) / 1e6
    for size in (1000, 10000):
        total = ns(runs[f"BM_mass_expiry/{size}/iterations:1/real_time"]) / 1e6
        say(f"| {size} | {total:.0f} | {total / size:.2f} | {total / size - command:.2f} |")

    say("\n## Cost per ban\n")
    say("![cost per ban against the number of bans](bench/ban_cost.png)")
    print("\n".join(out))


if __name__ == "__main__":
    main()
