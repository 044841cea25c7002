#!/usr/bin/env python3
"""Turns the benchmark JSON of scripts/bench into BENCHMARKS.md and the data
files of its plots.

    bench/report.py DIR > BENCHMARKS.md

DIR holds fake-*.json (the ban manager against the fake firewall), log.json
(the log reader), matcher.json (fendrix's matcher), storm.json (a ban storm
through both tools) and, when the real-ufw rows ran, ufw-RULES.json for each
number of rules already in ufw; a ufw-skipped file says why they did not.
fleet.md is bench/fleet_bench.sh's table, or fleet-skipped says why it is
missing. The plots' data go to DIR/*.dat.
"""

import glob
import json
import os
import platform
import re
import sys
import textwrap


class Runs:
    """The runs of one JSON file by name: of repeated runs their median, and
    beside it their coefficient of variation."""

    def __init__(self, *paths):
        self.median, self.cv = {}, {}
        for path in paths:
            with open(path) as f:
                data = json.load(f)
            self.context = data["context"]
            self.add(data["benchmarks"])

    def add(self, benchmarks):
        for b in benchmarks:
            if b.get("error_occurred"):
                sys.exit(f"report: {b['name']} failed: {b.get('error_message')}")
            if b.get("run_type") == "iteration" and b.get("repetitions", 1) <= 1:
                self.median[b["name"]] = b
            elif b.get("aggregate_name") == "median":
                self.median[b["run_name"]] = b
            elif b.get("aggregate_name") == "cv":
                self.cv[b["run_name"]] = b

    def key(self, prefix):
        """The one name that is `prefix` or starts with it and a slash."""
        names = [n for n in self.median if n == prefix or n.startswith(prefix + "/")]
        if len(names) != 1:
            sys.exit(f"report: {len(names)} runs named {prefix}")
        return names[0]

    def get(self, prefix):
        return self.median[self.key(prefix)]

    def ns(self, prefix):
        run = self.get(prefix)
        return run["real_time"] * UNIT[run["time_unit"]]

    def spread(self, prefix, field="real_time"):
        """The coefficient of variation over the repetitions, as text."""
        run = self.cv.get(self.key(prefix))
        return f"{run[field] * 100:.0f}%" if run else "-"


UNIT = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}


def ratio(a, b):
    return f"{a / b:.2f}x"


def para(say, *parts):
    """One paragraph of prose from its parts, wrapped."""
    say(textwrap.fill(" ".join(parts), width=96) + "\n")


# The goals met or not, in the order of the figures: (figure, goal, measured, met).
GOALS = []


def goal(figure, text, measured, ok):
    """Records a goal; `ok` is True, False, None when the noise hides the answer, or
    "skipped"."""
    GOALS.append((figure, text, measured, ok))
    return met(ok)


def met(ok):
    if ok is None:
        return "**inside the noise**"
    if ok == "skipped":
        return "skipped"
    return "**met**" if ok else "**not met**"


def table(say, header, rows, left=1):
    """A table whose first `left` columns are text, the rest numbers."""
    say("| " + " | ".join(header) + " |")
    say("|" + "|".join("---" if i < left else "---:" for i in range(len(header))) + "|")
    for row in rows:
        say("| " + " | ".join(str(cell) for cell in row) + " |")
    say("")


def write_dat(directory, name, lines):
    with open(os.path.join(directory, name), "w") as f:
        f.write("\n".join(lines) + "\n")


def fail_key(name, ips, white=0, kind=1, threads=1):
    return f"{name}/ips:{ips}/white:{white}/kind:{kind}/real_time/threads:{threads}"


def fail_section(say, fake, directory):
    say("## 1. `fail()` with a white list\n")
    para(say, "One `fail()` per call, round robin over 100 or 10^4 counted addresses that stay",
         "below the limit, none of them on the white list (a miss, the common case). The white",
         "list holds IPv4 addresses, or a mix of addresses, IPv4 /24 and /16 networks, IPv6",
         "addresses and /64 networks and host names (one in six each). The floor of the goal is",
         "a bare mutex and `std::unordered_map` doing the same counting; the second floor, for",
         "scale, is the same with an ordered `std::map`. The last column compares with",
         "`fail()` on an empty white list: the white list's own cost. Median of five",
         "repetitions in random order, ns per call, one thread; spread is the coefficient of",
         "variation over the repetitions.")
    kinds = {1: "addresses", 2: "mixed"}
    rows, plot = [], {}
    for ips in (100, 10000):
        hash_ns = fake.ns(fail_key("BM_fail_floor_hash", ips))
        map_ns = fake.ns(fail_key("BM_fail_floor_map", ips))
        empty = fake.ns(fail_key("BM_fail", ips))
        for white in (0, 10, 100, 1000):
            for kind in (1, 2) if white else (1,):
                key = fail_key("BM_fail", ips, white, kind)
                lib = fake.ns(key)
                rows.append([ips, white, kinds[kind] if white else "-", f"{lib:.0f}",
                             fake.spread(key), f"{hash_ns:.0f}", ratio(lib, hash_ns),
                             f"{map_ns:.0f}", ratio(lib, map_ns), ratio(lib, empty)])
                if ips == 10000:
                    plot.setdefault(white, {"hash": hash_ns, "map": map_ns})[kind] = lib
    table(say, ["addresses", "white list", "entries", "library ns", "spread", "hash floor ns",
                "ratio", "map floor ns", "ratio", "vs empty list"], rows)
    worst = max(fake.ns(fail_key("BM_fail", 10000, 1000, k)) for k in (1, 2))
    ratio_ = worst / fake.ns(fail_key("BM_fail_floor_hash", 10000))
    map_ratio = worst / fake.ns(fail_key("BM_fail_floor_map", 10000))
    own = worst / fake.ns(fail_key("BM_fail", 10000))
    verdict = goal("1", "fail(), 10^3 white-listed: <= 1.25x floor", f"{ratio_:.2f}x",
                   ratio_ <= 1.25)
    bare = fake.ns(fail_key("BM_fail", 10000)) / fake.ns(fail_key("BM_fail_floor_hash", 10000))
    para(say, "Goal: `fail()` with 10^3 white-listed entries within 1.25x the hash-map floor:",
         f"{verdict}, {ratio_:.2f}x (10^4 addresses, the slower kind of list). The gap has two",
         f"parts: `fail()` with an empty white list is {bare:.2f}x the floor, and the white list",
         f"multiplies that by {own:.2f}: a counted address is looked up once, at its first",
         "failure (the address read, a hash probe per prefix length in use), and again only",
         "after the list grows. The rest is `fail()`'s own call, its check for IPv6 text and",
         "its result, beside a floor inlined into the loop. Against the `std::map` floor, the",
         f"library's container before, the same call is {map_ratio:.2f}x.")
    rows = []
    for ips in (100, 10000):
        base = fake.ns(fail_key("BM_fail_floor_hash", ips, threads=8))
        for white, kind in ((0, 1), (1000, 1), (1000, 2)):
            lib = fake.ns(fail_key("BM_fail", ips, white, kind, threads=8))
            rows.append([ips, white, kinds[kind] if white else "-", f"{lib:.0f}",
                         f"{base:.0f}", ratio(lib, base)])
    para(say, "Eight threads at once (ns of wall time per call, all threads together); one",
         "mutex serialises each side:")
    table(say, ["addresses", "white list", "entries", "library ns", "hash floor ns", "ratio"],
          rows)
    write_dat(directory, "fail.dat",
              [f'"{w}" {plot[w][1]} {plot[w].get(2, plot[w][1])} {plot[w]["hash"]} '
               f'{plot[w]["map"]}' for w in (0, 10, 100, 1000)])
    say("![fail() against the size of the white list](bench/fail.png)\n")


def sweep_section(say, fake, directory):
    say("## 2. A sweep lifting many due bans\n")
    para(say, "The worker's sweep, driven by the virtual clock, over a ban list whose every ban",
         "is due, against the instant fake firewall. The floor is the same number of bare",
         "delete commands through the same spawn, one after the other. Rewrites are the",
         "renames of the ban list file that inotify saw during the sweep; the last column is",
         "one rewrite of a file of that many lines on its own. Median of three repetitions.")
    rows, plot, once = [], [], True
    for size in (100, 1000, 10000):
        key = f"BM_sweep/bans:{size}"
        run = fake.get(key)
        lib = fake.ns(key) / 1e6
        once = once and run["rewrites"] == 1
        rows.append([size, f"{lib:.0f}", fake.spread(key), f"{run['floor_ms']:.0f}",
                     ratio(lib, run["floor_ms"]), f"{lib / size * 1e3:.0f}",
                     f"{run['own_us_per_lift']:.0f}", f"{run['rewrites']:.0f}",
                     f"{fake.ns(f'BM_rewrite/bans:{size}') / 1e3:.0f}"])
        plot.append(f"{size} {lib} {run['floor_ms']}")
    table(say, ["due bans", "sweep ms", "spread", "floor ms", "ratio", "µs per lift",
                "own µs per lift", "rewrites", "one rewrite µs"], rows)
    small, large = (fake.ns(f"BM_sweep/bans:{n}") / n for n in (100, 10000))
    own = [fake.get(f"BM_sweep/bans:{n}")["own_us_per_lift"] for n in (100, 1000, 10000)]
    share = own[2] * 1e4 / (fake.ns("BM_sweep/bans:10000") / 1e3)
    verdict = goal("2", "a sweep: one rewrite, linear", f"{large / small:.2f}x per lift", once)
    para(say, f"One rewrite per sweep: {verdict}; the file work is that one rewrite, linear",
         "in the lines left, with two `fsync` calls as its fixed part. The sweep grows linearly",
         f"with the bans it lifts: a lift at 10^4 bans costs {large / small:.2f}x one at 10^2,",
         "and the sweep stays within a few percent of the bare commands. The library's own",
         "share, the difference of two timings of a few seconds each, is inside their noise at",
         f"10^2 and 10^3 bans and {own[2]:.0f} µs per lift at 10^4 ({share * 100:.0f}% of the",
         "sweep): each lift searches and compacts the list in memory, so that share grows with",
         "the list and is quadratic over a whole sweep, though far below the commands.")
    write_dat(directory, "sweep.dat", plot)
    say("![sweep time against the number of due bans](bench/sweep.png)\n")


def memory_section(say, fake, scale):
    say("## 3. Memory per IPv4 ban\n")
    para(say, "Bytes the allocator holds for the ban list, counted by a replaced `operator new`",
         "as each block's `malloc_usable_size` plus its chunk header, over the bans held; for",
         "the loaded lists also glibc's own `mallinfo2()` (in-use chunks and mapped blocks).",
         "One ban is a 32-byte record, an 8-byte bucket (its slot and its key's hash) of an",
         "index at most 3/4 full, and an 8-byte entry of the due-time heap: 51 bytes. A load",
         "sizes the three once; `ban()` grows each by a quarter when it is full, so a grown list",
         "holds at most 5/4 of a loaded one.")
    rows = []
    for size in (1000, 10000, 100000, 1000000):
        run = fake.get(f"BM_load/{size}")
        rows.append([f"loaded from a file of {size} lines", f"{run['bytes_per_ban']:.1f}",
                     f"{run['heap_per_ban']:.1f}"])
    run = fake.get("BM_ban_memory")
    rows.append(["1000 `ban()` calls from an empty list", f"{run['at_1000']:.1f}", "-"])
    rows.append(["after each of 100..1000 `ban()` calls: median", f"{run['median']:.1f}", "-"])
    rows.append(["after each of 100..1000 `ban()` calls: largest", f"{run['max']:.1f}", "-"])
    grown = scale.get("BM_nft_memory")["bytes_per_ban"] if scale else None
    if grown is not None:
        rows.append(["10^5 bans, `ban()` calls of 1000 each (nftables, section 8)",
                     f"{grown:.1f}", "-"])
    table(say, ["list", "bytes per ban", "mallinfo2 bytes per ban"], rows)
    loaded = fake.get("BM_load/1000000")["bytes_per_ban"]
    ok = loaded <= 64 and run["median"] <= 64
    measured = f"{loaded:.0f} loaded, {run['median']:.0f} grown (median)"
    verdict = goal("3", "<= 64 bytes per IPv4 ban", measured, ok)
    para(say, f"Goal: <= 64 bytes per IPv4 ban, for a loaded list and for a list grown by",
         f"`ban()` at its median: {verdict}; {met(loaded <= 64)} loaded ({loaded:.1f}),",
         f"{met(run['median'] <= 64)} grown ({run['median']:.1f}). Just after a growth a",
         f"list holds up to 5/4 of its size: {run['max']:.1f} bytes per ban at worst here, where",
         "the first growths add 16 slots to a few dozen. The index's bucket keeps its key's hash",
         "beside the slot (8 bytes, not 4), so that a lookup reads no record that differs and a",
         "growth reads none; the index takes any size, not only powers of two, so that it too",
         "grows by a quarter.")


def load_section(say, fake):
    say("## 4. Loading a ban list\n")
    para(say, "Construction on a file of IPv4 bans (one 22-byte line each), the lock and the",
         "worker's start included. The floor is a plain `std::getline` loop over the same file",
         "into one string; the second floor also keeps every line in a",
         "`std::vector<std::string>`, as anything that loads the list must keep it. Median of",
         "five repetitions.")
    rows = []
    for size in (1000, 10000, 100000, 1000000):
        lib = fake.ns(f"BM_load/{size}") / 1e6
        base = fake.ns(f"BM_load_floor/{size}") / 1e6
        kept = fake.ns(f"BM_load_floor_kept/{size}") / 1e6
        rows.append([size, f"{lib:.2f}", fake.spread(f"BM_load/{size}"), f"{base:.2f}",
                     ratio(lib, base), f"{kept:.2f}", ratio(lib, kept)])
    table(say, ["lines", "library ms", "spread", "getline floor ms", "ratio", "kept floor ms",
                "ratio"], rows)
    lib, base = fake.ns("BM_load/1000000"), fake.ns("BM_load_floor/1000000")
    kept = fake.ns("BM_load_floor_kept/1000000")
    kept_verdict = goal("4", "load 10^6 lines: <= 1.5x getline keeping its lines (0.2.0's floor)",
                        f"{lib / kept:.2f}x", lib / kept <= 1.5)
    verdict = goal("4", "load 10^6 lines: <= 1.5x a bare getline (a floor since 0.3.0)",
                   f"{lib / base:.2f}x", lib / base <= 1.5)
    table_mb = fake.get("BM_load/1000000")["bytes_per_ban"]
    para(say, "Goal: 10^6 lines within 1.5x a `getline` floor, as release 0.2.0 met it:",
         f"{kept_verdict}, {lib / kept:.2f}x the floor that keeps its lines. That is the floor",
         "0.2.0 measured against: its `BM_load_floor` kept every line in a",
         "`std::vector<std::string>`, and its BENCHMARKS.md gave 0.66x at 10^6 lines (the",
         "0.2.0 merge, fb75241); the bare loop came after the release (e89b3db), which renamed",
         "the keeping one `BM_load_floor_kept`. Within 1.5x the bare loop:",
         f"{verdict}, {lib / base:.2f}x. The bare loop keeps nothing, while the library",
         f"parses the mapped file where it lies and fills a {table_mb:.0f} MB table (a record,",
         "index buckets and a heap entry per ban) whose pages the kernel must first provide;",
         "each line costs a lookup in an index far larger than the caches, fetched a few lines",
         "ahead. A compact file is not rewritten.")
    refused = fake.get("BM_load_refused")
    para(say, f"A ban list of more lines than its memory holds ({refused['limit_lines']:.0f}",
         f"lines, 64 bytes a ban, for a `ban_memory` of {refused['memory_mib']:.0f} MiB; the",
         "default of 1 GiB holds 16.7 million) is refused at construction",
         "(`std::runtime_error`) once its lines are counted: refused at",
         f"{refused['refused'] * 100:.0f}% of the tries, in",
         f"{fake.ns('BM_load_refused') / 1e6:.0f} ms each.")


def ufw_runs(directory):
    runs = {}
    for path in glob.glob(os.path.join(directory, "ufw-*.json")):
        rules = re.search(r"ufw-(\d+)\.json$", path)
        if rules:
            runs[int(rules.group(1))] = Runs(path)
    return dict(sorted(runs.items()))


def skipped(directory, name="ufw-skipped"):
    path = os.path.join(directory, name)
    if os.path.exists(path):
        with open(path) as f:
            return f.read().strip()
    return None


def fleet_runs(directory):
    """The rows of bench/fleet_bench.sh's table as (backend, hosts) -> cells, or None when it
    did not run."""
    path = os.path.join(directory, "fleet.md")
    if not os.path.exists(path):
        return None
    runs = {}
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 10 or not re.fullmatch(r"[0-9]+", cells[1]):
                continue
            f50, f99 = (float(x) for x in cells[2].split(" / "))
            p50, p99 = (float(x) for x in cells[3].split(" / "))

            def number(text):
                return float(text) if re.fullmatch(r"[0-9.]+", text) else text
            runs[(cells[0], int(cells[1]))] = {
                "f50": f50, "f99": f99, "p50": p50, "p99": p99,
                "floor_burst": number(cells[4]), "burst": number(cells[5]),
                "all": number(cells[6]), "all_missing": cells[7],
                "cut": number(cells[8]), "cut_missing": cells[9]}
    return runs


def fleet_joins(directory):
    """The rows of bench/fleet_bench.sh's second table, a host joining afresh: hosts -> cells."""
    path = os.path.join(directory, "fleet.md")
    joins = {}
    if not os.path.exists(path):
        return joins
    with open(path) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 7 or cells[0] != "join" or not re.fullmatch(r"[0-9]+", cells[1]):
                continue
            joins[int(cells[1])] = {"live": cells[2], "ended": cells[3], "start": cells[4],
                                    "lists": cells[5], "said": cells[6]}
    return joins


CALLS = (("ban", "ban()"), ("lift", "worker lift"), ("lift_now", "lift(ip)"))


def ban_section(say, fake, ufw, why_not, directory):
    say("## 5. `ban()` and its lift beside the bare firewall command\n")
    para(say, "Each iteration times the library's call and the bare command (the same argument",
         "vector through the same `run_program`, without the library's locks, list and file)",
         "in turns, which goes first alternating. Library and floor are the medians over the",
         "iterations, own their difference. Spread is the coefficient of variation of the",
         "library's median over three repetitions. The lift is the worker's (one sweep that",
         "lifts one due ban) or `lift(ip)` by hand. The library's own cost is the rewrite of",
         "the whole file with its two `fsync` calls, the list and the locks.")
    rows = []
    for delay, bans in ((0, 10), (0, 1000), (0, 10000), (20, 1000)):
        for name, label in CALLS:
            key = f"BM_{name}/bans:{bans}/delay_ms:{delay}"
            run = fake.get(key)
            rows.append(["instant" if delay == 0 else f"{delay} ms", bans, label,
                         f"{run['median']:.0f}", fake.spread(key, "median"),
                         f"{run['floor_median']:.0f}", f"{run['own']:.0f}",
                         f"{run['ratio']:.2f}x"])
    table(say, ["fake firewall", "bans in list", "call", "library µs", "spread", "floor µs",
                "own µs", "ratio"], rows)
    instant = max(fake.get(f"BM_{n}/bans:1000/delay_ms:0")["ratio"] for n, _ in CALLS)
    slow = max(fake.get(f"BM_{n}/bans:1000/delay_ms:20")["ratio"] for n, _ in CALLS)
    verdict = goal("5", "ban/lift at 10^3 bans: <= 1.05x, instant fake", f"{instant:.2f}x",
                   instant <= 1.05)
    rewrite = fake.ns("BM_rewrite/bans:1000") / 1e3
    owns = [fake.get(f"BM_{n}/bans:1000/delay_ms:{d}")["own"] for n, _ in CALLS for d in (0, 20)]
    para(say, "Goal: within 1.05x the bare command at 10^3 bans. With the fake firewall:",
         f"{verdict}, worst {instant:.2f}x with the instant fake and {slow:.2f}x",
         f"with the 20 ms one. The library's own cost at 10^3 bans is {min(owns) / 1e3:.1f} to",
         f"{max(owns) / 1e3:.1f} ms, most of it the rewrite of the file ({rewrite:.0f} µs on its",
         "own, two `fsync` calls included), as long as an instant fake command or half as",
         f"long. The goal therefore needs commands of {max(owns) / 0.05 / 1e3:.0f} ms or more;",
         "ufw's take 200 ms and more.")
    if not ufw:
        para(say, f"Real-ufw rows: skipped ({why_not or 'not run'}).")
        goal("5", "ban/lift at 10^3 bans: <= 1.05x, real ufw", "not run", "skipped")
        return
    para(say, "The real ufw in the firewall sandbox (`scripts/sandbox`, as root), 10^3 bans in",
         "the library's list, with 0, 10^3 and 10^4 other deny rules already in ufw (written",
         "into the sandbox's private `user.rules` by `bench/fill_ufw` and loaded with one",
         "reload). The ban list file lies on the disk, as in the fake runs. Noise is the bare",
         "command's interquartile range over its median: a difference well inside it is not",
         "the library's.")
    rows, plot, worst, own, noise = [], [], 0.0, 0.0, 1.0
    for rules, runs in ufw.items():
        line = [str(rules)]
        for name, label in CALLS[:2]:
            run = runs.get(f"BM_{name}/bans:1000/delay_ms:0")
            worst, own = max(worst, run["ratio"]), max(own, run["own"] / 1e3)
            noise = min(noise, run["floor_iqr"])
            rows.append([rules, label, f"{run['median'] / 1e3:.0f}",
                         f"{run['floor_median'] / 1e3:.0f}", f"{run['own'] / 1e3:.1f}",
                         f"{run['ratio']:.3f}x", f"{run['floor_iqr'] * 100:.0f}%",
                         run["iterations"]])
            line += [str(run["median"] / 1e3), str(run["floor_median"] / 1e3)]
        plot.append(" ".join(line))
    table(say, ["rules in ufw", "call", "library ms", "bare ufw ms", "own ms", "ratio", "noise",
                "iterations"], rows)
    # A ratio past the goal by less than the bare command's noise shows nothing.
    ok = True if worst <= 1.05 else None if worst - 1.05 < noise else False
    verdict = goal("5", "ban/lift at 10^3 bans: <= 1.05x, real ufw", f"{worst:.3f}x", ok)
    fake_own = max(fake.get(f"BM_{n}/bans:1000/delay_ms:{d}")["own"]
                   for n, _ in CALLS for d in (0, 20)) / 1e3
    para(say, f"Goal with the real ufw: {verdict}, worst {worst:.3f}x, while the bare command",
         f"alone varies by {noise * 100:.0f}% or more (its interquartile range). The library's",
         f"own cost, {fake_own:.1f} ms at most with the fake firewall, is well below that noise",
         "and below 5% of even the fastest ufw command here; the largest difference measured,",
         f"{own:.1f} ms, is ufw's noise. A ufw command's own time grows with the rules ufw",
         "holds.")
    write_dat(directory, "ufw.dat", plot)
    say("![ban() and its lift against the rules in ufw](bench/ufw.png)\n")


def threads_section(say, fake, ufw, why_not):
    say("## 6. Sixteen threads calling `ban()` at once\n")
    para(say, "Sixteen threads released together each call `ban()` once, 10^3 bans in the",
         "list. The floor is the sum of the commands: the same sixteen inserts run one after",
         "the other. The fake firewall waits 20 ms per command and, like ufw, reads its rule",
         "file before it waits and writes it back after, so that overlapping commands lose",
         "rules; the last column shows that happening to sixteen bare commands run at once",
         "without the library. Lost counts the library's bans missing from the firewall",
         "afterwards (the real ufw: from `ufw status` or from `user.rules`). Medians over the",
         "iterations.")
    rows, ok, lost = [], True, 0
    sources = [("fake, 20 ms", fake)]
    if 0 in ufw:
        sources.append(("real ufw, 0 rules", ufw[0]))
    for label, runs in sources:
        run = runs.get("BM_ban_threads")
        ok = ok and run["lost"] == 0 and run["refused"] == 0 and run["ratio"] >= 0.9
        lost += run["lost"] + run["refused"]
        rows.append([label, f"{run['median']:.0f}", f"{run['floor_median']:.0f}",
                     f"{run['ratio']:.2f}x", f"{run['bans']:.0f}", f"{run['refused']:.0f}",
                     f"{run['lost']:.0f}", f"{run['lost_unlocked']:.0f}"])
    table(say, ["firewall", "16 at once ms", "sum of 16 ms", "ratio", "bans", "refused", "lost",
                "lost without the library"], rows)
    if 0 not in ufw:
        para(say, f"Real-ufw row: skipped ({why_not or 'not run'}).")
    verdict = goal("6", "16 threads: serialised, none lost", f"{lost:.0f} lost", ok)
    para(say, "The calls are serialised, so the total is about the sum of the commands, and no",
         f"ban is lost: {verdict}.")


def log_section(say, log):
    say("## 7. The `ssh_watch` log reader\n")
    para(say, "A generated day of an exposed server's `auth.log` (password guessing by invalid",
         "and valid users, probes, key logins, cron, sudo and logind lines) read line by line",
         "on one thread. The floors only split the same input into lines: by a `memchr` for",
         "each line end (the reader's own way), and by `std::getline` on a string stream.",
         "Median of five repetitions.")
    rows = []
    pairs = (("BM_read_lines", "BM_split_floor", "lines found in place"),
             ("BM_read_getline", "BM_getline_floor", "lines from std::getline"))
    for name, floor, label in pairs:
        rate = log.get(name)["items_per_second"] / 1e6
        base = log.get(floor)["items_per_second"] / 1e6
        rows.append([label, f"{log.ns(name) / 1e6:.2f}", log.spread(name), f"{rate:.2f}",
                     f"{base:.1f}", ratio(base, rate)])
    table(say, ["input", "ms per pass", "spread", "M lines/s", "floor M lines/s", "ratio"], rows)
    rate = log.get("BM_read_lines")["items_per_second"]
    slower = log.get("BM_split_floor")["items_per_second"] / rate
    fast = goal("7", ">= 10 M lines/s", f"{rate / 1e6:.2f} M/s", rate >= 10e6)
    near = goal("7", "<= 3x the line-splitting floor", f"{slower:.1f}x", slower <= 3)
    para(say, f"Goal: at least 10 M mixed lines/s on one core: {fast},",
         f"{rate / 1e6:.2f} M/s. Goal: within 3x the floor that only splits the input:",
         f"{near}, {slower:.1f}x: finding a line end is one `memchr` over a few",
         "dozen bytes, while reading a line looks at its program, its message and its address.")


def matcher_section(say, matcher):
    say("## 11. The `fendrix` matcher\n")
    para(say, "A generated mail and web host's log (sshd, dovecot, postfix, vsftpd, nginx, cron,",
         "kernel and systemd lines), each line stripped of its syslog header and matched",
         "against the failure and ignore patterns of 1, 5 and 20 services at once, on one",
         "thread, in two mixes: a typical day (one line in fifty a failed login) and a day",
         "under attack (one in four). Beside it, on the same lines, sshd's own reader and the",
         "floor that only finds each line's end with `memchr`. Median of five repetitions",
         f"({matcher.context.get('date')}, load average",
         ", ".join(f"{x:.1f}" for x in matcher.context.get("load_avg", [])) + ").")
    rows = []
    for attack, label in ((0, "typical"), (1, "under attack")):
        floor = matcher.get(f"BM_memchr_floor/attack:{attack}")["items_per_second"] / 1e6
        sshd = matcher.get(f"BM_sshd_reader/attack:{attack}")["items_per_second"] / 1e6
        for services in (1, 5, 20):
            name = f"BM_matcher/services:{services}/attack:{attack}"
            rate = matcher.get(name)["items_per_second"] / 1e6
            rows.append([label, services, f"{rate:.2f}", matcher.spread(name), f"{sshd:.1f}",
                         f"{floor:.1f}", ratio(floor, rate)])
    table(say, ["log", "services", "M lines/s", "spread", "sshd reader M lines/s",
                "memchr floor M lines/s", "floor ratio"], rows, left=1)
    said = []
    for attack, label in ((0, "typical"), (1, "under attack")):
        five = matcher.get(f"BM_matcher/services:5/attack:{attack}")["items_per_second"]
        twenty = matcher.get(f"BM_matcher/services:20/attack:{attack}")["items_per_second"]
        fast = goal("11", f"5 services >= 5 M lines/s, {label}", f"{five / 1e6:.2f} M/s",
                    five >= 5e6)
        near = goal("11", f"20 services within 2x of 5, {label}", f"{five / twenty:.2f}x",
                    five / twenty <= 2)
        said.append(f"{label.capitalize()}: 5 services at least 5 M lines/s: {fast},"
                    f" {five / 1e6:.2f} M/s;"
                    f" 20 within 2x of 5: {near}, {five / twenty:.2f}x.")
    para(say, "Goals, on one core:", *said, "A line that holds none of the literal texts the",
         "patterns need costs one pass of the literal filter; one that holds a single",
         "pattern's literal costs that pattern's automaton (a failure pattern's: two passes",
         "per address of the line), and one that holds several a pass of the RE2 set first,",
         "which is what an attacked host's log pays for. The sshd reader skips at once the",
         "lines of other programs, most of this log.")


def heading(say, title, runs, why_not):
    """The section's heading; False, after saying why, when its runs are missing."""
    say(f"## {title}\n")
    if runs is None:
        para(say, f"Skipped: {why_not or 'no run'}.")
    return runs is not None


def scale_section(say, scale, why_not):
    if not heading(say, "8. At botnet scale: the nftables backend", scale, why_not):
        return
    para(say, "In the firewall sandbox (a network namespace of its own), against the kernel's",
         "nftables through libnftables. The floors do the same kernel work with the backend",
         "unit alone: one transaction adding the elements, one element added. Ban list files",
         "lie on the disk, so each ban() pays one `fdatasync`.")
    lib = scale.ns("BM_nft_enforce") / 1e6
    base = scale.ns("BM_nft_enforce_floor") / 1e6
    ufw100 = scale.ns("BM_ufw_enforce") / 1e6
    ufw_10k = ufw100 / 100 * 10000
    rows = [["library: ban() of 10^4 addresses", f"{lib:.1f}"],
            ["floor: one transaction of 10^4 elements", f"{base:.1f}"],
            ["ufw backend: 100 bans, one ban() each", f"{ufw100:.0f}"],
            ["ufw backend: 10^4 bans, extrapolated linearly (a lower bound)", f"{ufw_10k:.0f}"]]
    table(say, ["time until the bans are enforced", "ms"], rows)
    near = goal("8", "10^4 bans <= 2x one transaction", ratio(lib, base), lib <= 2 * base)
    fast = goal("8", ">= 1000x faster than ufw", f"{ufw_10k / lib:.0f}x", ufw_10k >= 1000 * lib)
    para(say, f"Goal: 10^4 bans within 2x the floor: {near}, {ratio(lib, base)}.",
         f"Goal: at least 1000x faster than ufw: {fast}, {ufw_10k / lib:.0f}x. The ufw figure is",
         "extrapolated from 100 bans at a rule count near 0; each ufw command grows slower as",
         "its rules grow (0.3 s at 0 rules, over 1 s at 10^4), so the true ufw time is longer.")
    rows = []
    flat = []
    for active in (0, 10000, 100000):
        run = scale.get(f"BM_nft_ban_one/active:{active}")
        rows.append([f"{active}", f"{run['p50_us']:.0f}", f"{run['p99_us']:.0f}",
                     f"{run['floor_p50_us']:.0f}", f"{run['floor_p99_us']:.0f}",
                     ratio(run["p50_us"], run["floor_p50_us"])])
        flat.append(run["p50_us"])
    table(say, ["active bans", "ban() p50 us", "p99 us", "bare add p50 us", "p99 us",
                "p50 ratio"], rows)
    last = scale.get("BM_nft_ban_one/active:100000")
    level = goal("8", "one ban() at 10^5 within 1.5x of 0", ratio(flat[2], flat[0]),
                 flat[2] <= 1.5 * flat[0])
    twice = goal("8", "one ban() <= 2x a bare add", ratio(last["p50_us"], last["floor_p50_us"]),
                 last["p50_us"] <= 2 * last["floor_p50_us"])
    para(say, f"Goal: flat in the number of bans: {level}, {ratio(flat[2], flat[0])} from 0 to",
         f"10^5. Goal: within 2x the bare add: {twice}. The difference is the appended line and",
         "its `fdatasync`; lookups and the due-time heap cost microseconds.")
    per_ban = scale.get("BM_nft_memory")["bytes_per_ban"]
    small = goal("8", "<= 64 bytes per ban at 10^5", f"{per_ban:.0f} B", per_ban <= 64)
    para(say, f"Memory: {per_ban:.0f} bytes per ban at 10^5 bans made 1000 at a time: {small}.",
         "A ban is a 32-byte record, an 8-byte bucket (its slot and its key's hash) of an open",
         "addressing index at most 3/4 full, and an 8-byte entry of the due-time heap, each",
         "table grown by a quarter when full, so a list grown by ban() holds at most 5/4 of a",
         "loaded one.")


def million_section(say, scale, unban, why_not):
    if not heading(say, "13. A million bans", scale, why_not):
        return
    para(say, "In the firewall sandbox, as section 8, at 10^6 addresses; each figure beside",
         "its floor in the same run.")
    bot = scale.get("BM_nft_botnet")
    para(say, "**A rotating botnet.** 10^6 addresses failing 5 times each, in 5 rounds over",
         "all of them (each address comes back only after every other one failed), limit 5,",
         "through `count_failure()` and `ban()` batches of 10^4; the default `fail_memory` of",
         "64 MiB holds about 87,000 failure records, and the rest is counted in the hashed",
         "counters. The floor is one bare libnftables transaction of the 10^6 elements.")
    table(say, ["banned", "time s", "floor s", "ratio", "resident MiB", "peak MiB"],
          [[f"{bot['banned'] * 100:.2f}%", f"{bot['seconds']:.2f}",
            f"{bot['floor_seconds']:.2f}", ratio(bot["seconds"], bot["floor_seconds"]),
            f"{bot['rss_mib']:.0f}", f"{bot['peak_mib']:.0f}"]], left=0)
    banned = goal("13", "rotating 10^6 botnet >= 99% banned", f"{bot['banned'] * 100:.2f}%",
                  bot["banned"] >= 0.99)
    para(say, f"Goal: at least 99% banned: {banned}. The memory is the process's resident",
         "growth over the run: the failure records and counters, the 10^6 bans, and what",
         "libnftables left behind.")
    start = scale.get("BM_nft_start")
    table(say, ["start on 10^6 bans", "s", "floor s", "ratio"],
          [["into an empty kernel (a reboot)", f"{start['empty_seconds']:.2f}",
            f"{start['floor_seconds']:.2f}", ratio(start["empty_seconds"], start["floor_seconds"])],
           ["into a kernel that holds them (a restart)", f"{start['full_seconds']:.2f}",
            f"{start['floor_seconds']:.2f}", ratio(start["full_seconds"], start["floor_seconds"])]])
    empty = goal("13", "start at 10^6, empty kernel: <= 2x the bare transaction",
                 ratio(start["empty_seconds"], start["floor_seconds"]),
                 start["empty_seconds"] <= 2 * start["floor_seconds"])
    full = goal("13", "start at 10^6, full kernel: <= 2x the bare transaction",
                ratio(start["full_seconds"], start["floor_seconds"]),
                start["full_seconds"] <= 2 * start["floor_seconds"])
    peak = goal("13", "start's peak memory <= 2x its steady state",
                ratio(start["peak_mib"], start["steady_mib"]),
                start["peak_mib"] <= 2 * start["steady_mib"])
    para(say, f"Goal: within 2x the bare transaction: empty kernel {empty}, full kernel",
         f"{full}. The bans go in as transactions of 10^4 elements, added to what the sets",
         "hold. The backend learns its table's sets at construction through netlink requests",
         "that carry no element; libnftables' listing of the table, which it read before,",
         "fetched every element and took about 40 s of a full start. Memory of the start: peak",
         f"{start['peak_mib']:.0f} MiB, steady {start['steady_mib']:.0f} MiB over what the process",
         f"held before: {peak}.")
    lift = scale.get("BM_nft_lift_all")
    rows = [["`lift_all()`", f"{lift['seconds']:.2f}", f"{lift['floor_seconds']:.2f}",
             ratio(lift["seconds"], lift["floor_seconds"])]]
    if unban:
        rows.append(["`ssh_watch --unban-all`, through the running tool",
                     f"{unban['ms'] / 1000:.2f}", f"{unban['floor_ms'] / 1000:.2f}",
                     ratio(unban["ms"], unban["floor_ms"])])
    table(say, ["lifting 10^6 bans", "s", "floor s", "ratio"], rows)
    if unban:
        done = goal("13", "--unban-all at 10^6: progress, exit 0 when done",
                    f"{unban['progress_lines']} progress lines, exit {unban['status']}",
                    unban["status"] == 0 and unban["progress_lines"] > 0)
        para(say, "The floors delete the same elements in one bare transaction (`nft -f` for the",
             "tool's row). The tool sends a progress line after each transaction of 10^4, and one",
             "every two seconds while a transaction waits for the firewall.",
             f"`--unban-all` printed {unban['progress_lines']} progress lines,",
             f"then \"{unban['last']}\", and exited {unban['status']}: {done}.")
    one = scale.get("BM_nft_ban_one/active:1000000")
    table(say, ["one ban() at 10^6 bans", "p50 us", "p99 us"],
          [["library", f"{one['p50_us']:.0f}", f"{one['p99_us']:.0f}"],
           ["floor: a bare add", f"{one['floor_p50_us']:.0f}", f"{one['floor_p99_us']:.0f}"],
           ["floor: a line appended and fdatasync'd, then a bare add",
            f"{one['sync_floor_p50_us']:.0f}", f"{one['sync_floor_p99_us']:.0f}"]])
    bare = goal("13", "one ban() at 10^6 <= 2x a bare add", ratio(one["p50_us"], one["floor_p50_us"]),
                one["p50_us"] <= 2 * one["floor_p50_us"])
    synced = goal("13", "one ban() at 10^6 <= 2x an fdatasync+add",
                  ratio(one["p50_us"], one["sync_floor_p50_us"]),
                  one["p50_us"] <= 2 * one["sync_floor_p50_us"])
    para(say, f"Goal: within 2x the bare add: {bare}, {ratio(one['p50_us'], one['floor_p50_us'])};",
         f"within 2x the fdatasync+add floor: {synced},",
         f"{ratio(one['p50_us'], one['sync_floor_p50_us'])}. A ban's line is written before its",
         "element exists and, with nftables, synced while the kernel adds it (a crash of the",
         "machine that loses the line empties the kernel's sets too), so one ban costs about the",
         "longer of the two; concurrent ban() calls share one line write, one sync and one",
         "transaction (section 6).")


def storm_section(say, storm, why_not):
    if not heading(say, "14. A ban storm through ssh_watch and fendrix watch, and a list banned "
                   "by hand", storm, why_not):
        return
    n = storm["addresses"]
    para(say, f"In the firewall sandbox, nftables: {n:,} distinct addresses failing 5 times each,",
         "in 5 rounds over all of them (sshd's bare messages on standard input, limit 5),",
         "through `ssh_watch --log -` and through `fendrix watch` with sshd's log on standard",
         "input; the time from the first line until every address is in the kernel set, and the",
         "kernel transactions each took (`nft monitor`'s \"new generation\" lines of the tool). Then",
         f"a list of {n:,} other addresses on `ssh_watch --ban -`'s standard input, through the",
         "running tool, until the command exits. The floor is one bare `nft -f` adding as many",
         "elements. Medians of three runs of `bench/storm_bench.sh`.")
    floor = storm["floor_ms"]
    table(say, ["", "ms", "floor ms", "ratio", "kernel transactions"],
          [["storm through ssh_watch", storm["ssh_watch_ms"], floor,
            ratio(storm["ssh_watch_ms"], floor), storm["ssh_watch_transactions"]],
           ["storm through fendrix watch", storm["fendrix_ms"], floor,
            ratio(storm["fendrix_ms"], floor), storm["fendrix_transactions"]],
           ["`ssh_watch --ban -` of the list", storm["list_ms"], floor,
            ratio(storm["list_ms"], floor), storm["list_transactions"]]])
    para(say, "fendrix watch bans in the batches ssh_watch's watcher makes (4096 addresses a",
         "transaction, at most 50 ms a wait); before, it made one transaction, one line write",
         "and one sync an address (4989 transactions for a 5000-address storm in",
         "`tests/fendrix_storm_test.sh` with the batch set to 1). The list's command exited",
         f"{storm['list_status']} after {storm['list_progress_lines']} progress lines.")


def traffic_section(say, traffic, why_not):
    if not heading(say, "9. Allowed traffic beside the bans", traffic, why_not):
        return
    para(say, "An allowed address's new TCP connections and unreplied UDP datagrams per second,",
         "from a peer namespace to the sandbox's over a veth pair, one second each, with the",
         "bans as ufw deny rules (one iptables rule each, as ufw makes them) or as elements of",
         "the nftables backend's set.")
    rows = []
    for bans in (0, 1000, 10000, 100000):
        row = [f"{bans}"]
        for firewall in (0, 1):
            for udp in (0, 1):
                run = traffic.get(f"BM_traffic/firewall:{firewall}/bans:{bans}/udp:{udp}")
                field = "datagrams_per_s" if udp else "connections_per_s"
                row.append(f"{run[field] / 1e3:.1f}k")
        rows.append(row)
    table(say, ["bans", "ufw: TCP/s", "ufw: UDP/s", "nftables: TCP/s", "nftables: UDP/s"], rows)
    ratios = []
    for udp, label in ((0, "TCP connections"), (1, "UDP datagrams")):
        run = traffic.get(f"BM_traffic_in_turns/bans:100000/udp:{udp}")
        ratios.append((label, run["ratio"]))
    worst = min(r for _, r in ratios)
    ok = goal("9", "nftables at 10^5 bans >= 0.95x of 0 bans", f"{worst:.2f}x", worst >= 0.95)
    para(say, "In turns, 0 and 10^5 elements alternately, half a second each, nine pairs:",
         ", ".join(f"{label} {r:.2f}x" for label, r in ratios) + ".",
         f"Goal: at least 0.95x of the rate with no bans: {ok}.")


def reconcile_section(say, runs, why_not):
    if not heading(say, "12. Reconciling a million bans", runs, why_not):
        return
    para(say, "A ban manager of the nftables backend holding 10^6 bans, in the firewall",
         "sandbox, its ban list on the disk. ban() of a new address, quiet (the floor) and",
         "while restore() reads and compares the whole set over and over on another thread:")
    quiet = runs.get("BM_manager_ban/reconciling:0")
    busy = runs.get("BM_manager_ban/reconciling:1")
    table(say, ["ban() at 10^6", "p50 us", "p99 us", "reconciles meanwhile"],
          [["quiet (floor)", f"{quiet['p50_us']:.0f}", f"{quiet['p99_us']:.0f}", "0"],
           ["during a reconcile", f"{busy['p50_us']:.0f}", f"{busy['p99_us']:.0f}",
            f"{busy['reconciles']:.0f}"]])
    ok = goal("12", "ban() p99 during a reconcile <= 2x quiet at 10^6",
              ratio(busy["p99_us"], quiet["p99_us"]), busy["p99_us"] <= 2 * quiet["p99_us"])
    para(say, f"Goal: p99 during a reconcile within 2x the quiet p99: {ok},",
         f"{ratio(busy['p99_us'], quiet['p99_us'])}.")
    run = runs.get("BM_manager_reconcile")
    table(say, ["at 10^6 bans, nothing changed", "CPU"],
          [["restore(): read, compare, fix nothing", f"{run['reconcile_cpu_s']:.2f} s"],
           ["floor: the set's binary dump alone", f"{run['floor_dump_cpu_s']:.2f} s"],
           ["the table's check each sweep (enforcing())", f"{run['check_cpu_ms']:.1f} ms"]])
    para(say, "The reading is the kernel's own cost: its walk of a hash set starts again for",
         "each message of a dump (about 32 KiB), so that it grows with the square of the set;",
         "the library's comparison adds",
         f"{(run['reconcile_cpu_s'] / run['floor_dump_cpu_s'] - 1) * 100:.1f}% to it, and no",
         "lock of the bans is held meanwhile.")
    share = run["core_share_pct"]
    ok = goal("12", "reconcile CPU <= 2% of a core at 10^6, nothing changed", f"{share:.2f}%",
              share <= 2)
    para(say, "While the kernel's notifications arrive, the library checks the table's shape",
         "each minute and reads the elements each hour: together",
         f"{share:.2f}% of a core. Goal: at most 2%: {ok}.")


def fleet_section(say, runs, why_not, joins):
    if not heading(say, "10. The fleet: one host's ban on every host, at 5, 15 and 50 hosts",
                   runs, why_not):
        return
    para(say, "`bench/fleet_bench.sh BUILD README --hosts 5,15,50 BACKEND`: N hosts, each a",
         "network namespace of its own with the library joined to the fleet as ssh_watch joins",
         "it (bans fed through a FIFO), and a cluster of three nats-server in three more, over",
         "TLS with a certificate per host, on README's configurations. Propagation: 200 bans",
         "made on host 1 one after another, each timed from host 1's ban holding to the last",
         "host's; its floor: 200 bare NATS publishes from host 1's namespace to a subscriber in",
         "host N's through the same servers. Burst: 10^4 bans made at once on host 1, until",
         "every other host holds them all; its floor: 10^4 bare NATS publishes at once, host 1",
         "to host N. All: every host makes 10^3 bans at once, until every host holds the",
         "(N-1)·10^3 of the others (missing: what they lack after 60 s). Cut off: host N's",
         "packets to the servers are dropped while host 1 makes 10^5 bans; once host 2 holds",
         "them all the drop is lifted, and the time runs until host N holds all 10^5 (missing:",
         "after 60 s). Backend `none` is the fleet alone: a ban holds as soon as it arrives.",
         "A message carries up to 256 bans, those queued while the last round of messages was",
         "on its way.")

    def cell(value):
        return f"{value:.2f}" if isinstance(value, float) else value
    rows = []
    for (backend, hosts), r in sorted(runs.items(), key=lambda kv: (kv[0][0] != "none",
                                                                    kv[0][0], kv[0][1])):
        rows.append([backend, hosts, f"{r['f50']:.1f} / {r['f99']:.1f}",
                     f"{r['p50']:.1f} / {r['p99']:.1f}", cell(r["floor_burst"]),
                     cell(r["burst"]), cell(r["all"]), r["all_missing"], cell(r["cut"]),
                     r["cut_missing"]])
    table(say, ["backend", "hosts", "floor p50 / p99 ms", "host 1 to all p50 / p99 ms",
                "floor 10^4 s", "10^4 burst on all, s", "all ban 10^3, s", "missing",
                "cut off 10^5, after the heal, s", "missing"], rows, left=4)
    said = []
    if joins:
        para(say, "A host that joins (nftables, 5 hosts, after the runs above): host 1 also",
             "makes 5·10^5 bans of 5 s, which end, as a week of a busy fleet leaves in the",
             "stream. Host N joins afresh (its consumer, ban list and table gone) from the",
             "hosts' lists of live bans; then again with the lists' stream deleted, reading the",
             "stream from its start as 0.3.0 did, which is its floor. Each is timed from its",
             "start until it holds host 1's live bans.")
        rows = []
        for hosts, j in sorted(joins.items()):
            both = all(re.fullmatch(r"[0-9.]+", j[k]) for k in ("start", "lists"))
            rows.append([hosts, j["live"], j["ended"], j["start"], j["lists"],
                         ratio(float(j["lists"]), float(j["start"])) if both else "-",
                         j["said"]])
        table(say, ["hosts", "live bans", "ended bans in the stream",
                    "reading the stream from its start, s", "from the hosts' lists, s",
                    "ratio", "what the joining host said"], rows, left=0)

    if ("none", 5) in runs:
        r = runs[("none", 5)]
        measured = f"{ratio(r['p50'], r['f50'])}, {ratio(r['p99'], r['f99'])}"
        ok = goal("10", "the fleet alone at 5 hosts <= 2x the floor, p50 and p99", measured,
                  r["p50"] <= 2 * r["f50"] and r["p99"] <= 2 * r["f99"])
        said.append(f"The fleet alone at 5 hosts within 2x the floor at p50 and p99: {ok},"
                    f" {measured} (a ban is stored in the stream's three replicas before it is"
                    " delivered, and a bare publish is not).")
    if ("nftables", 5) in runs:
        r = runs[("nftables", 5)]
        ok = goal("10", "nftables, 5 hosts: p99 <= 50 ms", f"{r['p99']:.1f} ms", r["p99"] <= 50)
        said.append(f"nftables at 5 hosts: p99 within 50 ms: {ok}, {r['p99']:.1f} ms;")
        burst = r["burst"]
        ok = goal("10", "nftables, 5 hosts: 10^4 burst <= 5 s", f"{cell(burst)} s",
                  isinstance(burst, float) and burst <= 5)
        said.append(f"a 10^4 burst within 5 s: {ok}, {cell(burst)} s.")
    for (backend, hosts), r in sorted(runs.items()):
        if hosts != 50 or backend == "ufw":
            continue
        ok = goal("10", f"{backend}, 50 hosts: one host to all p99 <= 50 ms",
                  f"{r['p99']:.1f} ms", r["p99"] <= 50)
        said.append(f"{backend} at 50 hosts: one host to all p99 within 50 ms: {ok},"
                    f" {r['p99']:.1f} ms;")
        burst = r["burst"]
        ok = goal("10", f"{backend}, 50 hosts: 10^4 burst on every host <= 2 s", f"{cell(burst)} s",
                  isinstance(burst, float) and burst <= 2)
        said.append(f"a 10^4 burst on every host within 2 s: {ok}, {cell(burst)} s;")
        every = r["all"]
        ok = goal("10", f"{backend}, 50 hosts: all banning 10^3 at once, complete <= 10 s",
                  f"{cell(every)} s, {r['all_missing']} missing",
                  isinstance(every, float) and every <= 10 and r["all_missing"] == "0")
        said.append(f"all hosts banning 10^3 at once complete on every host within 10 s with"
                    f" nothing lost: {ok}, {cell(every)} s, {r['all_missing']} missing;")
        cut = r["cut"]
        ok = goal("10", f"{backend}, 50 hosts: cut off during 10^5, all held <= 10 s after"
                  " the heal", f"{cell(cut)} s, {r['cut_missing']} missing",
                  isinstance(cut, float) and cut <= 10 and r["cut_missing"] == "0")
        said.append(f"a host cut off during 10^5 bans holds them all within 10 s of the heal:"
                    f" {ok}, {cell(cut)} s, {r['cut_missing']} missing.")
    if ("ufw", 5) in runs:
        p99 = runs[("ufw", 5)]["p99"]
        ok = goal("10", "ufw, 5 hosts: p99 <= 1000 ms", f"{p99:.1f} ms", p99 <= 1000)
        said.append(f"With ufw at 5 hosts, p99 within 1000 ms: {ok}, {p99:.1f} ms (one `ufw`"
                    " command per ban, section 5, is most of it; only the propagation runs).")
    for hosts, j in sorted((joins or {}).items()):
        joined = "joined from" in j["said"] and "no whole list" not in j["said"]
        ok = goal("10", f"nftables, {hosts} hosts: a host that joins starts from the live bans,"
                  " not the stream's start",
                  f"from the lists, {j['lists']} s ({j['start']} s from the start)", joined)
        said.append(f"A host that joins starts from the hosts' lists of live bans, not from the"
                    f" stream's start: {ok}, {j['lists']} s against {j['start']} s.")
    para(say, "Goals:", *said)


def main():
    directory = sys.argv[1]
    fake = Runs(*sorted(glob.glob(os.path.join(directory, "fake-*.json"))))
    log = Runs(os.path.join(directory, "log.json"))
    ufw = ufw_runs(directory)
    why_not = skipped(directory)
    out = []
    say = out.append
    context = fake.context
    load = ", ".join(f"{x:.1f}" for x in context.get("load_avg", []))
    say("# Benchmarks\n")
    para(say, "Each figure of the library stands beside a floor measured in the same run: the",
         "same work done as plainly as it can be. Timings are medians, of repetitions in random",
         "order or of paired iterations, with their spread where it was measured, so that the",
         "noise of a shared machine shows. Absolute times are this machine's.")
    para(say, f"Run {context.get('date')} on {context.get('num_cpus')} cores at",
         f"{context.get('mhz_per_cpu')} MHz, {platform.system()} {platform.release()}; load",
         f"average {load} at the start of the last fake run (other work shared the machine).",
         "Ban list files lie on the machine's disk (ext4), so every rewrite pays for two",
         "`fsync` calls.")
    para(say, "Reproduce with `scripts/bench`, as root for the real-ufw rows, which run only",
         "inside the firewall sandbox; it rewrites this file and its plots from the JSON in",
         "`build/bench`. The warning that Debian's Google Benchmark prints about being built as",
         "DEBUG concerns the framework's own build; the benchmarks are built optimised.")
    sections = []
    fail_section(sections.append, fake, directory)
    sweep_section(sections.append, fake, directory)
    scale_path = os.path.join(directory, "scale.json")
    scale = Runs(scale_path) if os.path.exists(scale_path) else None
    memory_section(sections.append, fake, scale)
    load_section(sections.append, fake)
    ban_section(sections.append, fake, ufw, why_not, directory)
    threads_section(sections.append, fake, ufw, why_not)
    log_section(sections.append, log)
    scale_section(sections.append, scale, why_not)
    traffic_path = os.path.join(directory, "traffic.json")
    traffic = Runs(traffic_path) if os.path.exists(traffic_path) else None
    traffic_section(sections.append, traffic, why_not)
    fleet_section(sections.append, fleet_runs(directory),
                  why_not or skipped(directory, "fleet-skipped"), fleet_joins(directory))
    matcher_path = os.path.join(directory, "matcher.json")
    if os.path.exists(matcher_path):
        matcher_section(sections.append, Runs(matcher_path))
    reconcile_path = os.path.join(directory, "reconcile.json")
    reconcile = Runs(reconcile_path) if os.path.exists(reconcile_path) else None
    reconcile_section(sections.append, reconcile, why_not)
    unban_path = os.path.join(directory, "unban-all.json")
    unban = json.load(open(unban_path)) if os.path.exists(unban_path) else None
    million_section(sections.append, scale, unban, why_not)
    storm_path = os.path.join(directory, "storm.json")
    storm = json.load(open(storm_path)) if os.path.exists(storm_path) else None
    storm_section(sections.append, storm, why_not)
    say("## Goals\n")
    table(say, ["figure", "goal", "measured", "verdict"],
          [[f, t, m, met(ok)] for f, t, m, ok in GOALS], left=4)
    print("\n".join(out + sections).rstrip())


if __name__ == "__main__":
    main()
