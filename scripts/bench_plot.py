#!/usr/bin/env python3
"""Turns the benchmark programs' JSON results into the report under docs/bench:
one PNG per lock family (throughput against threads, every contender), drawn
with gnuplot, and README.md with the medians as ratios to each family's
reference and the machine the run was made on.

    bench_plot.py RESULTS_DIR OUT_DIR
"""

import json
import os
import platform
import statistics
import subprocess
import sys
from collections import defaultdict

# Workload prefix -> (title, reference contender, one-thread workload or None)
FAMILIES = {
    "contended": ("Mutex lock+unlock, tiny critical section", "pthread", "uncontended"),
    "contended+work": ("Mutex lock+unlock with work between critical sections", "pthread", "uncontended"),
    "read100": ("Reader-writer lock, 100% reads", "pthread_rwlock", None),
    "read95": ("Reader-writer lock, 95% reads / 5% writes", "pthread_rwlock", None),
    "recursive_d1": ("Recursive lock, depth 1", "std::recursive_mutex", "recursive_d1_uncontended"),
    "recursive_d3": ("Recursive lock, depth 3", "std::recursive_mutex", "recursive_d3_uncontended"),
    "barrier": ("Barrier cycles", "pthread_barrier", None),
}
OTHER = {
    "create_join": ("Thread create+join", "std"),
    "tsd_get": ("Thread-specific data, get", "pthread"),
    "tsd_set": ("Thread-specific data, set", "pthread"),
    "uncontended": ("Uncontended mutex lock+unlock", "pthread"),
    "uncontended_read": ("Uncontended read lock+unlock", "pthread_rwlock"),
    "recursive_d1_uncontended": ("Uncontended recursive lock, depth 1", "std::recursive_mutex"),
    "recursive_d3_uncontended": ("Uncontended recursive lock, depth 3", "std::recursive_mutex"),
}


def parse(name):
    """'read95/pthread_rwlock/8/min_time:0.100/manual_time' -> (read95, pthread_rwlock, 8)."""
    parts = name.split("/")
    threads = 1
    for p in parts[2:]:
        if p.isdigit():
            threads = int(p)
            break
    return parts[0], parts[1] if len(parts) > 1 else "", threads


def load(results_dir):
    """{(workload, contender, threads): median ns per item} and the context."""
    samples = defaultdict(list)
    context = {}
    for file in sorted(os.listdir(results_dir)):
        if not file.endswith(".json"):
            continue
        with open(os.path.join(results_dir, file)) as f:
            data = json.load(f)
        context = data.get("context", context)
        for b in data["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            rate = b.get("items_per_second")
            if not rate:
                continue
            workload, contender, threads = parse(b.get("run_name", b["name"]))
            if workload == "uncontended" and file.startswith("bench_rwlock"):
                workload = "uncontended_read"  # a read lock+unlock, not a mutex's
            samples[(workload, contender, threads)].append(1e9 / rate)
    return {k: statistics.median(v) for k, v in samples.items()}, context


def machine(context):
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %s CPUs, %s, %s" % (model, context.get("num_cpus", os.cpu_count()), platform.system(),
                                    platform.release())


def plot(out_dir, workload, title, reference, medians, single):
    contenders = sorted({c for (w, c, _) in medians if w == workload}, key=lambda c: (c != reference, c))
    threads = sorted({t for (w, _, t) in medians if w == workload})
    if not contenders:
        return None
    rows = []
    for t in threads:
        row = [str(t)]
        for c in contenders:
            ns = medians.get((workload, c, t))
            if ns is None and t == 1 and single:
                ns = medians.get((single, c, 1))
            row.append("%.4f" % (1e3 / ns) if ns else "NaN")
        rows.append(" ".join(row))
    if single and 1 not in threads:
        row = ["1"] + ["%.4f" % (1e3 / medians[(single, c, 1)]) if (single, c, 1) in medians else "NaN"
                       for c in contenders]
        rows.insert(0, " ".join(row))
    data = os.path.join(out_dir, workload.replace("+", "_") + ".dat")
    with open(data, "w") as f:
        f.write("# threads " + " ".join(c.replace(" ", "_") for c in contenders) + "\n")
        f.write("\n".join(rows) + "\n")
    png = workload.replace("+", "_") + ".png"
    lines = ", ".join("'%s' using 1:%d with linespoints lw 2 pt %d title '%s'" % (data, i + 2, i + 4, c)
                      for i, c in enumerate(contenders))
    script = "\n".join([
        "set terminal pngcairo noenhanced size 900,540 font 'Sans,11'",
        "set output '%s'" % os.path.join(out_dir, png),
        "set title '%s'" % title,
        "set xlabel 'threads'",
        "set ylabel 'million operations per second, all threads (log scale)'",
        "set logscale x 2",
        "set xtics (%s)" % ", ".join(str(t) for t in sorted(set(threads) | ({1} if single else set()))),
        "set xrange [0.9:%g]" % (max(threads) * 1.15),
        "set grid",
        "set key outside right",
        "set logscale y",
        "plot " + lines,
    ])
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.remove(data)
    return png


def ratio_table(medians, workload, reference):
    lines = []
    for (w, c, t) in sorted(medians, key=lambda k: (k[0], k[2], k[1])):
        if w != workload:
            continue
        ref = medians.get((w, reference, t))
        lines.append("| %s | %s | %d | %.1f | %s |" % (w, c, t, medians[(w, c, t)],
                                                     "%.2f" % (medians[(w, c, t)] / ref) if ref else "-"))
    return lines


def main():
    results_dir, out_dir = sys.argv[1], sys.argv[2]
    medians, context = load(results_dir)
    doc = ["# Benchmark report", "",
           "Made by `scripts/bench_report.sh`; medians of interleaved repetitions. "
           "Machine: %s; run on %s." % (machine(context), context.get("date", "an unknown date")), "",
           "Ratios are time per operation over the reference's (below 1 is faster than the "
           "reference). Multi-threaded figures are wall time from a common start until the last "
           "thread ends, divided by all threads' operations.", ""]
    for workload, (title, reference, single) in FAMILIES.items():
        png = plot(out_dir, workload, title, reference, medians, single)
        if png:
            doc += ["## %s" % title, "", "![%s](%s)" % (title, png), ""]
    doc += ["## Ratios", "", "| workload | contender | threads | ns/op | ratio |", "|---|---|---|---|---|"]
    references = {w: r for w, (_, r, _) in FAMILIES.items()}
    references.update({w: r for w, (_, r) in OTHER.items()})
    for workload in sorted({w for (w, _, _) in medians}):
        doc += ratio_table(medians, workload, references.get(workload, ""))
    with open(os.path.join(out_dir, "README.md"), "w") as f:
        f.write("\n".join(doc) + "\n")


if __name__ == "__main__":
    main()
