"""The sections of BENCHMARKS.md on calls between processes (the cross/ benchmarks).

Every figure comes from one run of fenwari_bench_cross, in which the service's calls, the raw
ping-pongs and the other RPC systems ran interleaved.
"""

from report import Figure, rate_text, ratio, ratio_text, spread, table, time_text, verdict

CROSS_CALLS = ["signalSession", "getVersion"]
LIST_SIZES = [1, 16, 256, 4096]
CALLERS = [1, 2, 4, 8, 16]
PROCESSES = [1, 2, 4, 8, 16, 32, 64]
OVERSUBSCRIBED = [16, 32, 64]
IDLE_CLIENTS = [1, 100]
# What counts as no CPU over the idle window: a millisecond in all the processes together.
IDLE_CPU_NS = 1e6


def threads_name(n):
    return f"cross/threads/signalSession/real_time/threads:{n}"


def processes_name(n, kind="processes"):
    return f"cross/{kind}/signalSession/{n}/real_time"


def pairs_name(n, kind="rawpairs"):
    return f"cross/{kind}/signalSession/{n}/real_time"


def idle_name(n):
    return f"cross/idle/clients/{n}/iterations:1/repeats:1/real_time"


def percent_text(share):
    return "–" if share is None else f"{100 * share:.2g} %"


def count_text(value):
    return "–" if value is None else f"{value:.0f}"


def wake_cost(get):
    """This machine's sleep and wake-up, per side, as this run measured it: half of what the blocking
    raw ping-pong takes beyond the polling one (each of its round trips has two)."""
    raw, poll = get("cross/raw/signalSession"), get("cross/rawpoll/signalSession")
    if raw is None or poll is None or raw.median("time") is None or poll.median("time") is None:
        return None
    return (raw.median("time") - poll.median("time")) / 2


def ratio_of_sum(a, parts, key):
    """Median of a over the sum of the parts' medians; the brackets as in ratio()."""
    if a is None or any(p is None or p.median(key) is None for p in parts) or a.median(key) is None:
        return None
    total = sum(p.median(key) for p in parts)
    if not total:
        return None
    middle = a.median(key) / total
    if len(a.runs) == 1 and all(len(p.runs) == 1 for p in parts):
        return middle, None, None
    return (middle, a.low(key) / sum(p.high(key) for p in parts),
            a.high(key) / sum(p.low(key) for p in parts))


def per_second(value):
    return rate_text(value, "/s")


def with_total_cpu(figure):
    """The figure with the CPU per call of both ends summed in each repetition, as cpu_total_ns."""
    if figure is None:
        return None
    return Figure([dict(run, cpu_total_ns=float(run["cpu_caller_ns"]) + float(run["cpu_far_ns"]))
                   if "cpu_caller_ns" in run and "cpu_far_ns" in run else run for run in figure.runs])


def waiting_modes(budget):
    """(row heading, benchmark kind) of the ways of waiting, the blocking raw ping-pong first."""
    return [("raw ping-pong, blocking", "raw"),
            (f"raw ping-pong, polling {budget} µs before it blocks", "rawpoll"),
            (f"ours, default poll budget ({budget} µs) on both ends", "fenwari"),
            ("ours, poll budget 0 (blocking) on both ends", "fenwari-blocking")]


def goal_rows(get):
    """(goal, measured as, ratio, verdict) for each goal between processes."""
    rows = []

    def add(goal, measured, r, met):
        rows.append([goal, measured, ratio_text(r), "no figures" if r is None else verdict(met(r[0]))])

    for call in CROSS_CALLS:
        add(f"`{call}` ≤ 1.15 × the raw ping-pong polling before it blocks (mean time per call)",
            f"cross/fenwari/{call} ÷ cross/rawpoll/{call}",
            ratio(get(f"cross/fenwari/{call}"), get(f"cross/rawpoll/{call}"), "time"), lambda x: x <= 1.15)
    for call in CROSS_CALLS:
        add(f"p99 of `{call}` ≤ 1.6 × the polling raw ping-pong's p99", f"p99_ns of cross/fenwari/{call} ÷ of "
            f"cross/rawpoll/{call}", ratio(get(f"cross/fenwari/{call}"), get(f"cross/rawpoll/{call}"), "p99_ns"),
            lambda x: x <= 1.6)
    for call in CROSS_CALLS:
        figure = get(f"cross/fenwari/{call}")
        share = figure.median("over_budget") if figure else None
        rows.append([f"calls of `{call}` over the poll budget ≤ 2 %", f"over_budget of cross/fenwari/{call} "
                     "(longest run of them: over_budget_run)",
                     f"{spread(figure, 'over_budget', percent_text)} (run {count_text(figure.median('over_budget_run'))})"
                     if share is not None else "–", "no figures" if share is None else verdict(share <= 0.02)])
    for call in CROSS_CALLS:
        add(f"CPU of both ends per `{call}` ≤ 1.5 × the polling raw ping-pong's",
            f"cpu_caller_ns + cpu_far_ns of cross/fenwari/{call} ÷ of cross/rawpoll/{call}",
            ratio(with_total_cpu(get(f"cross/fenwari/{call}")), with_total_cpu(get(f"cross/rawpoll/{call}")),
                  "cpu_total_ns"), lambda x: x <= 1.5)
    add("16 threads on one connection ≥ 0.5 × 16 client processes with a connection each (calls/s, free-running)",
        "calls/s of threads:16 ÷ of processes/16",
        ratio(get(threads_name(16)), get(processes_name(16)), "items_per_second"), lambda x: x >= 0.5)
    add("16 client processes ≥ 0.7 × 16 raw ping-pong pairs polling before they block (calls/s, free-running)",
        "calls/s of processes/16 ÷ of rawpollpairs/16",
        ratio(get(processes_name(16)), get(pairs_name(16, "rawpollpairs")), "items_per_second"), lambda x: x >= 0.7)
    for n in OVERSUBSCRIBED:
        add(f"{n} client processes, more callers than cores: polling on does not collapse (≥ 1 × polling off)",
            f"calls/s of processes/{n} ÷ of processes-blocking/{n}",
            ratio(get(processes_name(n)), get(processes_name(n, "processes-blocking")), "items_per_second"),
            lambda x: x >= 1)
    for n in IDLE_CLIENTS:
        figure = get(idle_name(n))
        spent = figure.median("cpu_ns") if figure else None
        window = figure.median("window_s") if figure else None
        rows.append([f"{n} idle connected client{'s' if n > 1 else ''} and the service: no CPU "
                     f"(at most {time_text(IDLE_CPU_NS)} in all)",
                     f"CPU of every process over {count_text(window)} s without calls (cross/idle/clients/{n})",
                     time_text(spent) if spent is not None else "–",
                     "no figures" if spent is None else verdict(spent <= IDLE_CPU_NS)])

    for call in CROSS_CALLS:
        add(f"Cap'n Proto RPC's time per call ≥ 3 × ours (`{call}`)", f"cross/capnp/{call} ÷ cross/fenwari/{call}",
            ratio(get(f"cross/capnp/{call}"), get(f"cross/fenwari/{call}"), "time"), lambda x: x >= 3)
    for call in CROSS_CALLS:
        add(f"gRPC's time per call ≥ 6 × ours (`{call}`)", f"cross/grpc/{call} ÷ cross/fenwari/{call}",
            ratio(get(f"cross/grpc/{call}"), get(f"cross/fenwari/{call}"), "time"), lambda x: x >= 6)
    return rows


def context_rows(get):
    """(figure, measured as, ratio) for the comparisons that are no goals: those with a
    blocking ping-pong, which move with this machine's sleep and wake-up while the code does not, and
    the floors themselves."""
    rows = []

    def add(what, measured, r):
        rows.append([what, measured, ratio_text(r)])

    for call in CROSS_CALLS:
        add(f"`{call}` ÷ the blocking raw ping-pong of the same bytes", f"cross/fenwari/{call} ÷ cross/raw/{call}",
            ratio(get(f"cross/fenwari/{call}"), get(f"cross/raw/{call}"), "time"))
    add("16 client processes ÷ 16 blocking raw ping-pong pairs (calls/s)", "calls/s of processes/16 ÷ of rawpairs/16",
        ratio(get(processes_name(16)), get(pairs_name(16)), "items_per_second"))
    add("`updateLights` with 4096 elements ÷ (encode + decode + blocking raw ping-pong of the same bytes)",
        "cross/fenwari/updateLights/4096 ÷ (cross/marshal/LightUpdates/4096 + cross/raw/updateLights/4096)",
        ratio_of_sum(get("cross/fenwari/updateLights/4096"),
                     [get("cross/marshal/LightUpdates/4096"), get("cross/raw/updateLights/4096")], "time"))
    add("raw ping-pong polling before it blocks (the floor) ÷ the blocking one",
        "cross/rawpoll/signalSession ÷ cross/raw/signalSession",
        ratio(get("cross/rawpoll/signalSession"), get("cross/raw/signalSession"), "time"))
    add("shared memory, spinning before a futex wait ÷ the polling raw ping-pong (below the floor: no socket)",
        "cross/rawshm/signalSession ÷ cross/rawpoll/signalSession",
        ratio(get("cross/rawshm/signalSession"), get("cross/rawpoll/signalSession"), "time"))
    add("`signalSession` ÷ shared memory", "cross/fenwari/signalSession ÷ cross/rawshm/signalSession",
        ratio(get("cross/fenwari/signalSession"), get("cross/rawshm/signalSession"), "time"))
    return rows


def sections(get, context):
    """The goals and tables of the cross-process run; empty when it did not run."""
    if get("cross/fenwari/signalSession") is None and get("cross/raw/signalSession") is None:
        return []
    budget = context.get("poll_budget_us", "?")
    round_ms = context.get("round_ms", "?")
    wake = wake_cost(get)
    out = ["## Between processes\n",
           "The service in a process of its own, reached through the public API (`IPeripherals::Connect`) "
           "over the socket transport from the benchmark process or from client processes, all in one run of "
           "`fenwari_bench_cross` with every comparison interleaved: a raw ping-pong of the same bytes "
           "(frame header included) between two processes with blocking `send`/`recv`, the same polling "
           f"`recv(MSG_DONTWAIT)` for up to {budget} µs (the runtime's default poll budget) before it blocks, "
           "the same bytes through shared memory "
           f"with each side spinning on a sequence number for up to {budget} µs before a futex wait, Cap'n Proto RPC (EzRpc) and gRPC "
           "unary calls over a Unix socket with their servers in processes of their own.\n",
           "Goals are held only against figures of the same run that do not wait on the machine's sleep "
           "and wake-up: the polling raw ping-pong (the floor), many such pairs, and the other RPC systems.\n",
           table(["goal", "measured as", "ratio", "verdict"], goal_rows(get)), "",
           "Context, not goals: the comparisons with a blocking ping-pong, whose ratios flip with this "
           "machine's sleep and wake-up while the code stays the same, and the floors themselves.\n",
           table(["figure", "measured as", "ratio"], context_rows(get)), "",
           f"This machine's sleep and wake-up in this run: {time_text(wake)} per side (half of what the blocking "
           "raw ping-pong takes beyond the polling one, each of its round trips having two). Every comparison "
           "with a blocking ping-pong depends on it: where it is dear, as on virtual machines, blocking waits "
           "are slow and polling gains much; where it is cheap, little. The runtime's poll rule learns it from "
           "its own blocked waits.\n"]
    raw, poll = get("cross/raw/signalSession"), get("cross/rawpoll/signalSession")
    r = ratio(get("cross/fenwari/signalSession"), raw, "time")
    if r is not None and r[0] < 1 and poll is not None:
        out.append(f"> In this run the void call took less time than the blocking raw ping-pong of its bytes "
                   f"({ratio_text(r)}), so that ping-pong is no floor here: the same bytes polled briefly before "
                   f"blocking make the round trip in {spread(poll, 'time', time_text)} against "
                   f"{spread(raw, 'time', time_text)}, so most of the blocking round trip is the waiting side's "
                   "sleep and wake-up.\n")
    for key, what in (("capnp", "Cap'n Proto (capnproto, libcapnp-dev)"), ("grpc", "gRPC (libgrpc++-dev, "
                      "libprotobuf-dev, protobuf-compiler-grpc)")):
        if context and key not in context:
            out.insert(2, f"> {what} was not installed when the benchmarks were built: no figures of it.\n")

    rows = []
    for call in CROSS_CALLS:
        raw, poll, ours = get(f"cross/raw/{call}"), get(f"cross/rawpoll/{call}"), get(f"cross/fenwari/{call}")
        capnp, grpc = get(f"cross/capnp/{call}"), get(f"cross/grpc/{call}")
        shared = get(f"cross/rawshm/{call}")
        rows.append([f"`{call}`", spread(raw, "time", time_text), spread(poll, "time", time_text),
                     ratio_text(ratio(poll, raw, "time")), spread(shared, "time", time_text),
                     spread(ours, "time", time_text),
                     ratio_text(ratio(ours, raw, "time")), spread(capnp, "time", time_text),
                     ratio_text(ratio(capnp, ours, "time")), spread(grpc, "time", time_text),
                     ratio_text(ratio(grpc, ours, "time"))])
    out.append("### Time per call between two processes\n")
    out.append(table(["call", "raw ping-pong", "raw, polling", "polling ÷ raw", "shared memory", "ours",
                      "ours ÷ raw",
                      "Cap'n Proto", "Cap'n Proto ÷ ours", "gRPC", "gRPC ÷ ours"], rows))
    out.append("")

    rows = []
    for call in CROSS_CALLS:
        for heading, kind in waiting_modes(budget):
            figure = get(f"cross/{kind}/{call}")
            rows.append([f"`{call}`", heading, spread(figure, "time", time_text), spread(figure, "p50_ns", time_text),
                         spread(figure, "p99_ns", time_text), spread(figure, "p999_ns", time_text),
                         spread(figure, "over_budget", percent_text), spread(figure, "over_budget_run", count_text)])
    out.append("### The spread of the calls' times\n")
    out.append("Each call of the timed loop timed on its own: the mean (the benchmark's time per call), the median, "
               f"p99 and p99.9 over a repetition's calls, the share of calls that took longer than the poll budget "
               f"({budget} µs) and the longest run of such calls one after another; each the median over the "
               "repetitions, with their range.\n")
    out.append(table(["call", "waiting", "mean", "median", "p99", "p99.9", "over the budget", "longest run over"],
                     rows))
    out.append("")

    rows = []
    for call in CROSS_CALLS:
        raw = with_total_cpu(get(f"cross/raw/{call}"))
        for heading, kind in waiting_modes(budget):
            figure = with_total_cpu(get(f"cross/{kind}/{call}"))
            rows.append([f"`{call}`", heading, spread(figure, "time", time_text),
                         ratio_text(ratio(figure, raw, "time")), spread(figure, "cpu_caller_ns", time_text),
                         spread(figure, "cpu_far_ns", time_text), spread(figure, "cpu_total_ns", time_text),
                         ratio_text(ratio(figure, raw, "cpu_total_ns"))])
    out.append("### Waiting: polling before blocking, and blocking\n")
    out.append("A side that waits for a frame (the caller for its reply, the echo or the service's serving thread "
               "for the next request) either blocks in `recv` at once or first polls with non-blocking reads for "
               "up to a budget. The runtime polls while that pays: a wait whose poll finds the frame earns the "
               "sleep and wake-up it saved less the time it polled, one whose poll runs out costs its length, and "
               "at no credit polling stops, with a probe every so many waits (up to one in 64) that turns it on "
               "again when it finds the frame. It reads the budget at each wait, per process: "
               "`ostrel_standin::SetPollBudget`, starting from "
               f"the environment variable `FENWARI_RUNTIME_POLL_US` (microseconds; default {budget}, 0 turns "
               "polling off; a caller that waits for a reply that another thread of its connection reads spins "
               "the same way, for the budget times the callers waiting, with at most one fewer spinning threads "
               "than cores). Our blocking rows set 0 in the service process and in the calling one. CPU per call: "
               "the CPU time of all threads of the calling process (caller) and of the echo or service process "
               "(far end) over the timed loop, divided by the calls; a side that polls spends CPU while it "
               "waits.\n")
    out.append(table(["call", "waiting", "time per call", "÷ raw blocking", "CPU caller", "CPU far end",
                      "CPU total", "CPU total ÷ raw blocking"], rows))
    out.append("")

    rows = []
    for n in LIST_SIZES:
        raw, ours = get(f"cross/raw/updateLights/{n}"), get(f"cross/fenwari/updateLights/{n}")
        codec = get(f"cross/marshal/LightUpdates/{n}")
        rows.append([f"{n}", ours.label if ours else "–", spread(raw, "time", time_text),
                     spread(codec, "time", time_text), spread(ours, "time", time_text),
                     ratio_text(ratio(ours, raw, "time")), ratio_text(ratio_of_sum(ours, [codec, raw], "time"))])
    out.append("### `updateLights` by list size\n")
    out.append("Ours against the raw ping-pong of the same request and a frame header back, and against that plus "
               "one encode and one decode of the list in this process (the work the call adds on both sides).\n")
    out.append(table(["elements", "request", "raw ping-pong", "encode + decode", "ours", "ours ÷ raw",
                      "ours ÷ (encode + decode + raw)"], rows))
    out.append("")
    out.extend(big_list_note(get))

    rows = []
    for n in PROCESSES:
        threads, processes, pairs = get(threads_name(n)), get(processes_name(n)), get(pairs_name(n))
        blocking, pollpairs = get(processes_name(n, "processes-blocking")), get(pairs_name(n, "rawpollpairs"))

        def counter(key, digits=1):
            if processes is None or processes.median(key) is None:
                return "–"
            return f"{processes.median(key):.{digits}f}"

        rows.append([f"{n}", spread(threads, "items_per_second", per_second),
                     spread(processes, "items_per_second", per_second),
                     spread(blocking, "items_per_second", per_second),
                     spread(pairs, "items_per_second", per_second),
                     spread(pollpairs, "items_per_second", per_second),
                     ratio_text(ratio(threads, processes, "items_per_second")),
                     ratio_text(ratio(processes, blocking, "items_per_second")),
                     ratio_text(ratio(processes, pollpairs, "items_per_second")),
                     f"{counter('service_threads_idle', 0)} → {counter('service_threads', 0)}",
                     counter("service_threads_per_client_connected"), counter("service_threads_per_client"),
                     counter("service_rss_kib_per_client", 0)])
    out.append("### Scaling with callers\n")
    out.append("`signalSession` calls per second, all callers together, each caller calling as fast as it goes for "
               f"{round_ms} ms per iteration (free-running: no caller waits for another between calls): N threads "
               "of the benchmark process on its one connection; N client processes with a connection each (each "
               "command's calls followed by a `getVersion` that checks the connection), to a service process "
               "started for them alone, with the default poll budget or with polling off in the service and "
               "every client; N raw ping-pong pairs of two processes each with the void call's bytes, blocking "
               "or polling before they block. "
               "The service's threads are counted before the clients connect and after their calls; per client: "
               "the growth over N once connected and after the calls. Resident memory per client: the growth of "
               "the service's resident set over N, after the calls.\n")
    out.append(table(["callers", "threads, one connection", "client processes", "client processes, polling off",
                      "raw pairs", "raw pairs, polling", "threads ÷ processes", "polling on ÷ off",
                      "processes ÷ polling raw pairs", "service threads", "threads/client connected",
                      "threads/client after calls", "KiB/client"], rows))
    out.append("")

    rows = []
    for n in IDLE_CLIENTS:
        figure = get(idle_name(n))
        rows.append([f"{n}", count_text(figure.median("window_s")) + " s" if figure else "–",
                     time_text(figure.median("cpu_ns")) if figure else "–",
                     count_text(figure.median("service_threads")) if figure else "–"])
    out.append("### Idle connections\n")
    out.append("A service process and N client processes connected to it after their warm-up calls, past the "
               "serving threads' linger: the CPU time of all of them together over a window without calls, once.\n")
    out.append(table(["idle clients", "window", "CPU of all processes", "service threads"], rows))
    out.append("")
    out.extend(one_connection_note(get, context))
    return out


def big_list_note(get):
    """What the call adds to the big list's encode, decode and round trip, when over the goal."""
    ours, codec, raw = (get("cross/fenwari/updateLights/4096"), get("cross/marshal/LightUpdates/4096"),
                        get("cross/raw/updateLights/4096"))
    r = ratio_of_sum(ours, [codec, raw], "time")
    if r is None or r[0] <= 1.1:
        return []
    extra = ours.median("time") - codec.median("time") - raw.median("time")
    within = r[1] is not None and r[1] <= 1.1
    return [f"> `updateLights` with 4096 elements took {time_text(extra)} more than one encode, one decode and "
            f"the raw round trip of its bytes ({ratio_text(r)}"
            + ("; the goal lies within the range of the repetitions" if within else "") + "). Beyond those, the "
            "call copies the received payload out of the read buffer into a buffer of its own on the serving "
            "side, and both sides take buffers of that size fresh from the heap (the per-thread pool keeps "
            "buffers of at most 4 KiB).\n"]


def one_connection_note(get, context):
    """Why many threads on one connection stay below as many connections, with this run's figures."""
    r = ratio(get(threads_name(16)), get(processes_name(16)), "items_per_second")
    if r is None or r[0] >= 0.5:
        return []
    counts = [(n, get(threads_name(n))) for n in CALLERS]
    counts = [(n, f) for n, f in counts if f is not None and f.median("items_per_second") is not None]
    if not counts:
        return []
    n, peak = max(counts, key=lambda item: item[1].median("items_per_second"))
    spinners = context.get("spinning_threads", "?")
    return [f"> 16 threads on one connection make {ratio_text(r)} the calls of 16 connections. One connection's "
            "requests are read and served in turn by one serving thread (the thread that served a request reads "
            "the next, so that a call costs one read and no hand-over between threads), and its callers share "
            "the reading thread of the moment, which hands each reply over: in this run one connection peaks "
            f"at {spread(peak, 'items_per_second', per_second)} with {n} threads. With more callers each waits "
            "behind the others' replies; at most "
            f"{spinners} threads of a process spin at once (one fewer than the cores, so that the peer has one), "
            "and the others sleep and are woken for their reply, a wake-up on each call. Serving one "
            "connection's requests on several threads at once would put a hand-over between threads on every "
            "request in its place.\n"]


def before_and_after(after_get, before_get):
    """The goals and main figures between processes of an earlier revision beside the current ones."""
    if before_get("cross/fenwari/signalSession") is None or after_get("cross/fenwari/signalSession") is None:
        return []
    earlier = {row[0]: row for row in goal_rows(before_get)}
    rows = [[row[0], earlier[row[0]][2] if row[0] in earlier else "–", row[2], row[3]]
            for row in goal_rows(after_get)]
    out = ["Between processes: the cross-process group of each revision, the earlier one run right after the "
           "current one; every ratio sets figures of the same revision's run against each other.\n",
           table(["goal", "before", "after", "verdict after"], rows), ""]
    rows = []
    times = [f"cross/{kind}/{call}" for call in CROSS_CALLS
             for kind in ("raw", "rawpoll", "fenwari", "fenwari-blocking")]
    times += ["cross/rawshm/signalSession"]
    times += [f"cross/{kind}/updateLights/{n}" for n in (256, 4096) for kind in ("raw", "fenwari")]
    for name in times:
        a, b = after_get(name), before_get(name)
        if a is None or b is None:
            continue
        rows.append([f"`{name}`", spread(b, "time", time_text), spread(a, "time", time_text),
                     ratio_text(ratio(a, b, "time"))])
    for name in [threads_name(n) for n in (1, 4, 16)] + [processes_name(16), pairs_name(16)]:
        a, b = after_get(name), before_get(name)
        if a is None or b is None:
            continue
        rows.append([f"`{name}` (calls/s)", spread(b, "items_per_second", per_second),
                     spread(a, "items_per_second", per_second), ratio_text(ratio(b, a, "items_per_second"))])
    out.append("After ÷ before: of the times per call (for calls per second, of the times per call they imply); "
               "below 1 is faster.\n")
    out.append(table(["figure", "before", "after", "after ÷ before"], rows))
    out.append("")
    return out


def second_run(first_get, second_get, second_source, second_context):
    """The closing note: the goals between processes of a second run (another checkout, another
    load) beside this run's, each ratio within its own run."""
    if second_get("cross/fenwari/signalSession") is None:
        return []
    second = {row[0]: row for row in goal_rows(second_get)}
    rows = [[row[0], row[2], row[3], second[row[0]][2] if row[0] in second else "–",
             second[row[0]][3] if row[0] in second else "–"] for row in goal_rows(first_get)]
    loads = second_context.get("load_avg")
    load = (" Load average when its cross-process group started: " + ", ".join(f"{x:.1f}" for x in loads) + "."
            if loads else "")
    return ["## Second run\n",
            f"The cross-process group run again, by the same script, on {second_source}.{load} Every ratio sets "
            "figures of one run against each other; this machine's sleep and wake-up was "
            f"{time_text(wake_cost(first_get))} per side in the first run and {time_text(wake_cost(second_get))} "
            "in the second.\n",
            table(["goal", "this run", "verdict", "second run", "verdict"], rows), ""]
