#!/usr/bin/env python3
"""velmor-broadcaster's metrics endpoint scraped often: does a scrape disturb the sender?

Run through `./scripts/bench --scrape [SECONDS] [options]`, which builds the programs first. In
one private `jackd -d dummy -r 48000 -p PERIOD` (64), velmor-bench-peer plays a 1 kHz tone into
CHANNELS (32) ports and acts as the mixer (frames per packet = the period); the broadcaster
streams to it with --no-sink -v --metrics on a loopback port. The runs alternate: quiet (the
endpoint serves, nobody asks), then scraped (GET /metrics every --interval, 100 ms), then quiet
again, --runs pairs (2), each measured for SECONDS (60) after a --warmup (2 s). The table shows
the median per kind of run, and the difference scraped - quiet.

Figures, over each run's window:
- under / rfull: the sender's underruns and samples dropped at a full ring (its -v counters);
  lost: packets missing by sequence at the peer;
- p50/p95/p99_us: the added latency as velmor-bench-peer measures it: from the start of the
  JACK cycle that delivered a packet's last frame to the packet's kernel receive time on
  loopback (bench/added_latency.hpp);
- hist_p95_us: the p95 of the program's own send-delay histogram over the window (from the end
  of the completing cycle to the send; interpolated within its buckets, so coarse), read from
  the endpoint at the window's start and end;
- cpu%: CPU-seconds per wall-second of the broadcaster, all threads;
- main_wk/s, http_wk/s: context switches per second of the main thread (the control loop) and
  of the endpoint's HTTP threads (civetweb-*);
- scrapes, scrape_p50_ms / scrape_max_ms: scrapes done in the window, and how long one took
  (connect to the end of the body); failed: scrapes that got no 200 answer in 5 s.
Standard library only; the processes and the JACK server come from bench/compare.py.
"""

from __future__ import annotations

import argparse
import os
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import compare  # noqa: E402
from compare import BenchError, Processes, Setup  # noqa: E402


def histogram(text: str, name: str) -> list[tuple[float, float]]:
    """The (bound, cumulative count) pairs of a histogram in Prometheus's text format, +Inf last."""
    out = []
    prefix = name + '_bucket{le="'
    for line in text.splitlines():
        if line.startswith(prefix):
            bound, value = line[len(prefix):].split('"}', 1)
            out.append((float("inf") if bound == "+Inf" else float(bound), float(value)))
    return out


def quantile(before: list[tuple[float, float]], after: list[tuple[float, float]], q: float) -> float | None:
    """The q-quantile of what a histogram counted between two readings, interpolated linearly
    within the bucket it falls in (as Prometheus's histogram_quantile does); None when nothing
    was counted."""
    counts = [(bound, b - a) for (bound, b), (_, a) in zip(after, before)]
    total = counts[-1][1] if counts else 0
    if total <= 0:
        return None
    rank = q * total
    lower_bound, lower_count = 0.0, 0.0
    for bound, count in counts:
        if count >= rank:
            if bound == float("inf"):
                return lower_bound
            return lower_bound + (bound - lower_bound) * (rank - lower_count) / max(count - lower_count, 1e-9)
        lower_bound, lower_count = bound, count
    return lower_bound


class Scraper:
    """GET /metrics every `interval` seconds on a thread of its own, until stopped."""

    def __init__(self, port: int, interval: float):
        self.url = f"http://127.0.0.1:{port}/metrics"
        self.interval = interval
        self.durations: list[float] = []
        self.failed = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="scraper")

    def _run(self) -> None:
        due = time.monotonic()
        while not self._stop.is_set():
            started = time.monotonic()
            try:
                with urllib.request.urlopen(self.url, timeout=5) as r:
                    r.read()
                    ok = r.status == 200
            except OSError:
                ok = False
            if ok:
                self.durations.append(time.monotonic() - started)
            else:
                self.failed += 1
            due += self.interval
            self._stop.wait(max(0.0, due - time.monotonic()))

    def __enter__(self) -> "Scraper":
        self._thread.start()
        return self

    def __exit__(self, *_) -> None:
        self._stop.set()
        self._thread.join(10)


def free_tcp_port() -> int:
    """A loopback TCP port free right now, for the program to listen on."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port: int) -> str:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as r:
        return r.read().decode()


def thread_switches(pid: int) -> dict[str, int]:
    """Context switches of the main thread and of the HTTP threads so far."""
    tasks = compare.task_counters(pid)
    return {"main": tasks[pid].switches if pid in tasks else 0,
            "http": sum(t.switches for t in tasks.values() if t.name.startswith("civetweb"))}


def run_once(setup: Setup, channels: int, period: int, scraped: bool, interval: float) -> dict[str, float]:
    setup.counter += 1
    kind = "scraped" if scraped else "quiet"
    tag = f"{setup.counter:03d}-{kind}-c{channels}"
    peer = compare.start_peer(setup, tag, ["--channels", str(channels), "--mode", "mixer", "--frames", str(period),
                                           "--jack-name", "bench", "--dump", str(setup.work / tag)])
    port = peer.read_line(compare.START_TIMEOUT).removeprefix("port=")
    if peer.read_line(compare.START_TIMEOUT) != "ready":
        raise BenchError("velmor-bench-peer did not get ready")
    metrics_port = free_tcp_port()
    stat_path = setup.work / f"{tag}-sender.out"
    log_path = setup.work / f"{tag}-sender.log"
    sender = setup.procs.start([setup.programs["broadcaster"], "connect", f"127.0.0.1:{port}", "--channels",
                                str(channels), "--name", "bench", "--no-sink", "-v", "--metrics", str(metrics_port)],
                               compare.jack_client_env(setup.server), stat_path, log_path, "velmor-broadcaster")
    deadline = time.monotonic() + compare.START_TIMEOUT
    while "[stat]" not in stat_path.read_text(errors="replace"):
        if time.monotonic() > deadline or not sender.alive():
            raise BenchError(f"velmor-broadcaster did not stream; see {log_path}")
        time.sleep(0.1)
    time.sleep(setup.warmup)
    under0, full0 = compare.stat_counters(stat_path)
    hist0 = histogram(get(metrics_port), "velmor_broadcaster_send_delay_seconds")
    switches0 = thread_switches(sender.pid)
    scraper = Scraper(metrics_port, interval)
    if scraped:
        with scraper:
            figures = compare.measure(setup, sender, peer)
    else:
        figures = compare.measure(setup, sender, peer)
    switches1 = thread_switches(sender.pid)
    hist1 = histogram(get(metrics_port), "velmor_broadcaster_send_delay_seconds")
    time.sleep(1.1)  # the counter line that covers the window's end
    under1, full1 = compare.stat_counters(stat_path)
    result = compare.stop_with_result(setup, sender, peer)
    figures.update(under=under1 - under0, rfull=full1 - full0, lost=result.get("lost", 0),
                   main_wk=(switches1["main"] - switches0["main"]) / setup.seconds,
                   http_wk=(switches1["http"] - switches0["http"]) / setup.seconds,
                   scrapes=len(scraper.durations), failed=scraper.failed)
    figures.update(compare.latency_figures(result))
    p95 = quantile(hist0, hist1, 0.95)
    if p95 is not None:
        figures["hist_p95"] = p95 * 1e6
    if scraper.durations:
        figures["scrape_p50"] = statistics.median(scraper.durations) * 1e3
        figures["scrape_max"] = max(scraper.durations) * 1e3
    compare.log_run(setup, tag, figures)
    return figures


COLUMNS = [  # header, key, format, width
    ("under", "under", ".0f", 5), ("rfull", "rfull", ".0f", 5), ("lost", "lost", ".0f", 4),
    ("p50_us", "p50", ".0f", 6), ("p95_us", "p95", ".0f", 6), ("p99_us", "p99", ".0f", 6),
    ("hist_p95_us", "hist_p95", ".0f", 11), ("cpu%", "cpu", ".2f", 5), ("main_wk/s", "main_wk", ".1f", 9),
    ("http_wk/s", "http_wk", ".1f", 9), ("scrapes", "scrapes", ".0f", 7), ("failed", "failed", ".0f", 6),
    ("scrape_p50_ms", "scrape_p50", ".2f", 13), ("scrape_max_ms", "scrape_max", ".2f", 13),
]


def row(name: str, runs: list[dict[str, float]]) -> str:
    cells = [name.ljust(9)]
    for _, key, fmt, width in COLUMNS:
        cells.append(compare.cell(compare.median(runs, key), fmt).rjust(width))
    return "  ".join(cells)


def main() -> int:
    ap = argparse.ArgumentParser(prog="scripts/bench --scrape", description=__doc__.split("\n\n")[0])
    ap.add_argument("seconds", nargs="?", type=float, default=60.0, help="length of each measuring window (60)")
    ap.add_argument("--runs", type=int, default=2, help="pairs of runs, quiet then scraped (2)")
    ap.add_argument("--channels", type=int, default=32, help="channels (32)")
    ap.add_argument("--period", type=int, default=64, help="JACK period = frames per packet (64)")
    ap.add_argument("--interval", type=float, default=0.1, help="seconds between scrapes (0.1)")
    ap.add_argument("--warmup", type=float, default=2.0, help="seconds of streaming before the window (2)")
    ap.add_argument("--programs", default="build/bench/programs.env", help="name=path lines of the built programs")
    args = ap.parse_args()

    programs = dict(l.split("=", 1) for l in Path(args.programs).read_text().split("\n") if "=" in l)
    for name in ("broadcaster", "bench_peer"):
        if not os.access(programs.get(name, ""), os.X_OK):
            raise BenchError(f"{name} is not built ({programs.get(name)})")
    work = Path(tempfile.mkdtemp(prefix="velmor-scrape."))
    procs = Processes()
    setup = Setup(programs, f"velmor-scrape-{os.getpid()}", work, args.seconds, args.warmup, 1500, 1, procs,
                  open(work / "runs.txt", "w"))
    signal.signal(signal.SIGTERM, compare.interrupt)
    quiet: list[dict[str, float]] = []
    scraped: list[dict[str, float]] = []
    load_start = compare.load_average()
    started = time.time()
    try:
        jackd = compare.start_jackd(procs, setup.server, args.period, work)
        for _ in range(args.runs):
            quiet.append(run_once(setup, args.channels, args.period, False, args.interval))
            scraped.append(run_once(setup, args.channels, args.period, True, args.interval))
        procs.stop(jackd, signal.SIGTERM)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        procs.stop_all()
        compare.clear_jackd_leftovers(setup.server)
        setup.runs_log.close()

    print()
    print(f"velmor-broadcaster --metrics, {args.channels} channels, jackd dummy 48 kHz, period = frames per packet "
          f"= {args.period}, 1 kHz tone, loopback; scraped: GET /metrics every {args.interval * 1000:.0f} ms")
    print(f"median of {args.runs} interleaved runs of each kind, {args.seconds:g} s each (after {args.warmup:g} s "
          f"warm-up); {os.cpu_count()} CPUs, load average {load_start} at start, {compare.load_average()} at end; "
          f"{(time.time() - started) / 60:.1f} min")
    print("run      " + "  " + "  ".join(h.rjust(w) for h, _, _, w in COLUMNS))
    print(row("quiet", quiet))
    print(row("scraped", scraped))
    for key, label in (("p95", "p95_us"), ("hist_p95", "hist_p95_us"), ("cpu", "cpu%")):
        q, s = compare.median(quiet, key), compare.median(scraped, key)
        if q is not None and s is not None:
            print(f"scraped - quiet, {label}: {s - q:+.2f}")
    print("target: no underrun while scraped; p95_us scraped within 50 us of quiet")
    print(f"per-run figures and logs in {work}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print(f"bench --scrape: {e}", file=sys.stderr)
        sys.exit(1)
