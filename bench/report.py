#!/usr/bin/env python3
"""Turns the benchmark suite's JSON output into BENCHMARKS.md.

Every figure is the median over the repetitions of one run, with the smallest and largest
repetition beside it; every ratio sets two figures of the same run against each other.

usage: report.py --machine LINE --command CMD --out BENCHMARKS.md [--before RESULT.json ...
                 --before-source TEXT] RESULT.json [RESULT.json ...]

With --before, the figures of an earlier revision measured in the same run are set beside the
current ones.
"""

import argparse
import json
import statistics
import sys

import cross_report

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
CALLS = ["signalSession", "updateLights_3", "getVersion", "getV1V2cCommunities_8"]
RECORDS = ["DateTime", "LightUpdate", "ConsoleAttributes", "Error", "Authorisation", "Community"]
LISTS = ["LightUpdates", "ErrorList", "Authorisations", "Communities", "StringList"]


class Figure:
    """The repetitions of one benchmark."""

    def __init__(self, runs):
        self.runs = runs
        self.label = runs[0].get("label", "")

    def values(self, key):
        out = []
        for run in self.runs:
            if key == "time":
                out.append(run["real_time"] * UNIT_NS[run.get("time_unit", "ns")])
            elif key in run:
                out.append(float(run[key]))
        return out

    def median(self, key):
        values = self.values(key)
        return statistics.median(values) if values else None

    def low(self, key):
        values = self.values(key)
        return min(values) if values else None

    def high(self, key):
        values = self.values(key)
        return max(values) if values else None


def load(paths):
    grouped = {}
    contexts = []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        contexts.append(data.get("context", {}))
        for run in data.get("benchmarks", []):
            if run.get("run_type") != "iteration" or run.get("error_occurred"):
                continue
            grouped.setdefault(run["run_name"], []).append(run)
    return {name: Figure(runs) for name, runs in grouped.items()}, contexts


def time_text(ns):
    if ns is None:
        return "–"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def rate_text(value, unit):
    if value is None:
        return "–"
    for prefix, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if value >= scale:
            return f"{value / scale:.3g} {prefix}{unit}"
    return f"{value:.3g} {unit}"


def spread(figure, key, text):
    """Median with the range of the repetitions."""
    if figure is None or figure.median(key) is None:
        return "–"
    if len(figure.runs) == 1:
        return text(figure.median(key))
    return f"{text(figure.median(key))} ({text(figure.low(key))}–{text(figure.high(key))})"


def ratio(a, b, key):
    """Median of a over median of b, with the widest range the repetitions allow."""
    if a is None or b is None or not a.median(key) or not b.median(key):
        return None
    middle = a.median(key) / b.median(key)
    if len(a.runs) == 1 and len(b.runs) == 1:
        return middle, None, None
    return middle, a.low(key) / b.high(key), a.high(key) / b.low(key)


def number(value):
    return f"{value:.2f}" if value >= 0.1 else f"{value:.2g}"


def ratio_text(r):
    if r is None:
        return "–"
    middle, low, high = r
    if low is None:
        return f"{number(middle)}×"
    return f"{number(middle)}× ({number(low)}–{number(high)})"


def allocs(figure, key):
    if figure is None or figure.median(key) is None:
        return "–"
    value = figure.median(key)
    return f"{value:.0f}" if abs(value - round(value)) < 0.05 else f"{value:.2f}"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def verdict(met):
    """met, not met, or context (None: a figure beside the goals, not one)."""
    if met is None:
        return "context"
    return "met" if met else "**not met**"


def goal_rows(get):
    """(goal, measured as, ratio, met) for each goal, from one run's figures."""
    rows = []
    r = ratio(get("socket/signalSession"), get("pingpong/signalSession"), "time")
    # The ping-pong blocks: the ratio moves with the machine's sleep and wake-up, so it is context.
    rows.append(("void call over the socket within one process ÷ blocking raw ping-pong between two threads "
                 "(context, no goal)", "socket/signalSession ÷ pingpong/signalSession", r, None))
    for threads in (1, 4, 16):
        ours = get(f"throughput/signalSession/real_time/threads:{threads}")
        theirs = get(f"grpc/throughput/signalSession/real_time/threads:{threads}")
        r = ratio(ours, theirs, "items_per_second")
        rows.append((f"≥ 5 × gRPC's calls per second ({threads} thread{'s' if threads > 1 else ''})",
                     "calls/s ours ÷ gRPC's", r, r is not None and r[0] >= 5))
    r = ratio(get("inprocess/signalSession"), get("fresh13"), "time")
    rows.append(("in-process void call ≤ 3 × a fresh 13-byte buffer", "inprocess/signalSession ÷ fresh13", r,
                 r is not None and r[0] <= 3))
    for transport in ("inprocess", "socket"):
        counts = []
        most = None
        for call in CALLS:
            figure = get(f"{transport}/{call}")
            if figure is None:
                continue
            counts.append(f"`{call}` {allocs(figure, 'allocs_call')} / {allocs(figure, 'allocs_serve')}")
            for key in ("allocs_call", "allocs_serve"):
                value = figure.median(key)
                if value is not None and (most is None or value > most):
                    most = value
        if counts:
            where = transport.replace("inprocess", "in-process")
            rows.append((f"≤ 4 heap allocations per call on each side ({where})",
                         "calling / serving side: " + "; ".join(counts), None, most <= 4.0 + 1e-9, most))
    worst_list = None
    for name in LISTS:
        for n in (1, 16, 256):
            r = ratio(get(f"marshal/{name}/{n}"), get(f"memcpy/{name}/{n}"), "bytes_per_second")
            if r and (worst_list is None or r[0] < worst_list[0][0]):
                worst_list = (r, f"{name}/{n}")
    if worst_list:
        rows.append(("record-list marshalling ≥ ½ memcpy's throughput", f"lowest: {worst_list[1]}",
                     worst_list[0], worst_list[0][0] >= 0.5))
    return [row if len(row) == 5 else row + (None,) for row in rows]


def goal_figure(row):
    """The measured side of a goal row: a ratio, or the most allocations."""
    _, _, r, _, most = row
    if most is not None:
        return f"most {most:.0f}"
    return ratio_text(r)


def before_and_after(after, before, before_source, after_source):
    """The section that sets an earlier revision's figures beside the current ones."""
    out = ["## Before and after\n",
           f"The figures of {before_source} (before) measured in the same run as those of "
           f"{after_source or 'the current tree'} (after): each group of the earlier revision ran right after "
           "the same group of the current one, and both are held against the same gRPC figures. The baselines "
           "(raw ping-pong, fresh buffer) show how much the machine itself moved between the two.\n"]
    # gRPC runs once, with the current revision: both revisions are held against the same figures.
    def before_get(name):
        return after.get(name) if name.startswith("grpc/") else before.get(name)

    before_goals = {row[0]: row for row in goal_rows(before_get)}
    rows = []
    for row in goal_rows(after.get):
        earlier = before_goals.get(row[0])
        rows.append([row[0], goal_figure(earlier) if earlier else "–", goal_figure(row), verdict(row[3])])
    out.append(table(["goal", "before", "after", "verdict after"], rows))
    out.append("")

    rows = []
    names = ["fresh13"] + [f"{kind}/{call}" for call in CALLS for kind in ("pingpong", "socket", "inprocess")]
    for name in names:
        a, b = after.get(name), before.get(name)
        if a is None or b is None:
            continue
        rows.append([f"`{name}`", spread(b, "time", time_text), spread(a, "time", time_text),
                     ratio_text(ratio(a, b, "time")),
                     f"{allocs(b, 'allocs_call')} / {allocs(b, 'allocs_serve')}",
                     f"{allocs(a, 'allocs_call')} / {allocs(a, 'allocs_serve')}"])
    for threads in (1, 4, 16):
        name = f"throughput/signalSession/real_time/threads:{threads}"
        a, b = after.get(name), before.get(name)
        if a is None or b is None:
            continue
        rows.append([f"{threads} thread{'s' if threads > 1 else ''} on one connection (calls/s)",
                     spread(b, "items_per_second", lambda v: rate_text(v, "/s")),
                     spread(a, "items_per_second", lambda v: rate_text(v, "/s")),
                     ratio_text(ratio(b, a, "items_per_second")),
                     f"{allocs(b, 'allocs_call')} / {allocs(b, 'allocs_serve')}",
                     f"{allocs(a, 'allocs_call')} / {allocs(a, 'allocs_serve')}"])
    for name in RECORDS + [f"{l}/{n}" for l in LISTS for n in (1, 16, 256)]:
        a, b = after.get(f"marshal/{name}"), before.get(f"marshal/{name}")
        if a is None or b is None:
            continue
        rows.append([f"`marshal/{name}`", spread(b, "time", time_text), spread(a, "time", time_text),
                     ratio_text(ratio(a, b, "time")), allocs(b, "allocs_op"), allocs(a, "allocs_op")])
    out.append("After ÷ before is the ratio of the times per call (for the throughput rows, of the times per "
               "call that the calls per second imply): below 1 is faster. Allocations: calling / serving side "
               "per call, or per encode + decode.\n")
    out.append(table(["figure", "before", "after", "after ÷ before", "allocs before", "allocs after"], rows))
    out.append("")
    out.extend(cross_report.before_and_after(after.get, before.get))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", required=True)
    parser.add_argument("--command", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--source", default="")
    parser.add_argument("--note", action="append", default=[])
    parser.add_argument("--before", action="append", default=[])
    parser.add_argument("--before-source", default="an earlier revision")
    parser.add_argument("--second", action="append", default=[],
                        help="results of a second run (another checkout, another load) for the closing note")
    parser.add_argument("--second-source", default="a second checkout")
    parser.add_argument("--closing", help="a Markdown file whose text closes the report")
    parser.add_argument("results", nargs="+")
    args = parser.parse_args()

    figures, contexts = load(args.results)
    get = figures.get
    repetitions = max((len(f.runs) for f in figures.values()), default=0)
    date = next((c.get("date") for c in contexts if c.get("date")), "")
    loads = [c.get("load_avg") for c in contexts if c.get("load_avg")]
    header_bytes = next((c.get("frame_header_bytes") for c in contexts if c.get("frame_header_bytes")), "?")

    out = []
    out.append("# Benchmarks\n")
    out.append(f"Written by `{args.command}` on {date}; do not edit by hand.\n")
    if args.source:
        out.append(f"Source: {args.source}.")
    out.append(f"Machine: {args.machine}.")
    if loads:
        out.append("Load average at the start of each benchmark binary: " +
                   "; ".join(", ".join(f"{x:.1f}" for x in l) for l in loads) + ".")
    out.append("")
    out.append(f"Each figure is the median of {repetitions} repetition{'s' if repetitions != 1 else ''}, "
               "run interleaved in random order, "
               "with the smallest and largest repetition in brackets. Each ratio divides two medians of this "
               "run; its brackets are the widest range the repetitions allow (lowest over highest, highest "
               "over lowest). Allocations are heap allocations per call (global `operator new` counted in "
               "the benchmark binary, which adds a few nanoseconds to each allocation of the measured code and of "
               "its baselines alike) in steady state.\n")
    for note in args.note:
        out.append(f"> {note}\n")

    # Goals.
    goals = [[text, measured, goal_figure((text, measured, r, met, most)), verdict(met)]
             for text, measured, r, met, most in goal_rows(get)]
    out.append("## Goals\n")
    out.append(table(["goal", "measured as", "ratio", "verdict"], goals))
    out.append("")

    cross_context = next((c for c in contexts if "poll_budget_us" in c), {})
    out.extend(cross_report.sections(get, cross_context))

    if args.before:
        out.extend(before_and_after(figures, load(args.before)[0], args.before_source, args.source))

    # Calls.
    rows = []
    for call in CALLS:
        direct, inproc = get(f"direct/{call}"), get(f"inprocess/{call}")
        sock, ping, grpc = get(f"socket/{call}"), get(f"pingpong/{call}"), get(f"grpc/{call}")
        rows.append([f"`{call}`", spread(direct, "time", time_text), spread(inproc, "time", time_text),
                     ratio_text(ratio(inproc, direct, "time")), spread(ping, "time", time_text),
                     spread(sock, "time", time_text), ratio_text(ratio(sock, ping, "time")),
                     spread(grpc, "time", time_text), ratio_text(ratio(grpc, sock, "time"))])
    out.append("## Time per call\n")
    out.append("In-process: over the in-process pair, against a direct virtual call of the same implementation. "
               "Socket: over the socket transport (both ends in this process, one calling thread), against a raw "
               "Unix-socket ping-pong between two threads with blocking `read`/`write` of the same request and "
               f"reply sizes plus the transport's {header_bytes}-byte frame header. gRPC: the same call as a "
               "unary call over a Unix socket, server in the same process.\n")
    out.append(table(["call", "direct", "in-process", "÷ direct", "raw ping-pong", "socket", "÷ ping-pong",
                      "gRPC", "gRPC ÷ socket"], rows))
    out.append("")
    fresh = get("fresh13")
    out.append(f"A fresh 13-byte buffer allocated, filled and read: {spread(fresh, 'time', time_text)}; "
               f"in-process `signalSession` ÷ that: "
               f"{ratio_text(ratio(get('inprocess/signalSession'), fresh, 'time'))}.\n")
    sizes = [f"`{call}` {get(f'pingpong/{call}').label}" for call in CALLS if get(f"pingpong/{call}")]
    if sizes:
        out.append("Ping-pong sizes: " + "; ".join(sizes) + ".\n")

    # Allocations.
    rows = []
    for call in CALLS:
        inproc, sock, grpc = get(f"inprocess/{call}"), get(f"socket/{call}"), get(f"grpc/{call}")
        rows.append([f"`{call}`", allocs(get(f"direct/{call}"), "allocs_call"), allocs(inproc, "allocs_call"),
                     allocs(inproc, "allocs_serve"), allocs(sock, "allocs_call"), allocs(sock, "allocs_serve"),
                     allocs(sock, "allocs_other"), allocs(grpc, "allocs_call"), allocs(grpc, "allocs_serve"),
                     allocs(grpc, "allocs_other")])
    out.append("## Heap allocations per call\n")
    out.append("Calling side: the thread that calls. Serving side: the threads that served a call (in-process, the "
               "part of the calling thread's work inside `Send`). Other: the rest of the process, such as a "
               "connection's reader threads that served nothing. The direct call allocates what the "
               "implementation itself returns. gRPC's core allocates much of its memory with `malloc`, which "
               "the count does not see: its figures are lower bounds.\n")
    out.append(table(["call", "direct", "in-process calling", "in-process serving", "socket calling",
                      "socket serving", "socket other", "gRPC calling", "gRPC serving", "gRPC other"], rows))
    out.append("")

    # Throughput.
    rows = []
    for threads in (1, 4, 16):
        ours = get(f"throughput/signalSession/real_time/threads:{threads}")
        theirs = get(f"grpc/throughput/signalSession/real_time/threads:{threads}")
        rows.append([f"{threads} thread{'s' if threads > 1 else ''}, one connection",
                     spread(ours, "items_per_second", lambda v: rate_text(v, "/s")),
                     allocs(ours, "allocs_call"), allocs(ours, "allocs_serve"),
                     spread(theirs, "items_per_second", lambda v: rate_text(v, "/s")),
                     ratio_text(ratio(ours, theirs, "items_per_second"))])
    procs = get("throughput/signalSession/processes/4/real_time")
    rows.append(["4 client processes, a connection each", spread(procs, "items_per_second", lambda v: rate_text(v, "/s")),
                 allocs(procs, "allocs_call"), allocs(procs, "allocs_serve"), "–", "–"])
    out.append("## Throughput\n")
    out.append("`signalSession` calls per second over the socket transport, all calling threads together; a client "
               "process's calling-side allocations count every thread of that process.\n")
    out.append(table(["callers", "calls/s", "allocs calling", "allocs serving", "gRPC calls/s", "ours ÷ gRPC"], rows))
    out.append("")

    # Marshalling.
    rows = []
    for name in RECORDS + [f"{l}/{n}" for l in LISTS for n in (1, 16, 256)]:
        ours, copy = get(f"marshal/{name}"), get(f"memcpy/{name}")
        if ours is None:
            continue
        rows.append([f"`{name}`", ours.label, spread(ours, "time", time_text),
                     spread(ours, "bytes_per_second", lambda v: rate_text(v, "B/s")),
                     spread(copy, "bytes_per_second", lambda v: rate_text(v, "B/s")),
                     ratio_text(ratio(ours, copy, "bytes_per_second")), allocs(ours, "allocs_op")])
    out.append("## Marshalling\n")
    out.append("`Encode` into a reused stream followed by `Decode`, against `memcpy` of the same bytes into a "
               "preallocated buffer and out of it again.\n")
    out.append(table(["value", "bytes", "encode + decode", "throughput", "memcpy throughput", "÷ memcpy",
                      "allocs"], rows))
    out.append("")

    if args.second:
        second_figures, second_contexts = load(args.second)
        second_context = next((c for c in second_contexts if "poll_budget_us" in c), {})
        out.extend(cross_report.second_run(get, second_figures.get, args.second_source, second_context))

    if args.closing:
        with open(args.closing) as f:
            out.append(f.read().rstrip("\n") + "\n")

    missing = [name for name in ("socket/signalSession", "inprocess/signalSession",
                                              "cross/fenwari/signalSession") if name not in figures]
    with open(args.out, "w") as f:
        f.write("\n".join(out))
    if missing:
        print("report.py: missing figures: " + ", ".join(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
