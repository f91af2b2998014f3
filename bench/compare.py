#!/usr/bin/env python3
"""velmor-broadcaster and zita-j2n side by side, in one private jackd dummy server at 48 kHz.

Run through `./scripts/bench --compare [SECONDS] [options]`, which builds the programs first.
For every JACK period and channel count, each sender streams over loopback with frames per
packet equal to the period (one packet per cycle for ours; zita-j2n sends a cycle's samples in
as many datagrams as its MTU needs), a 1 kHz tone on every input. Ours goes to
velmor-bench-peer acting as the mixer, zita-j2n to velmor-bench-peer as a plain UDP sink; the
same program is the JACK source of the tones. The runs interleave (ours, zita, ours, zita ...)
and the table shows the median of the runs of each figure.

Figures, all over the measuring window that starts once the sender streams and is warmed up:
- cpu%: CPU-seconds per wall-second of the sender process, all threads (/proc/PID/task/*/schedstat);
- ratio: ours / zita-j2n, of the medians;
- wk/s: context switches per second, voluntary and involuntary, of all the sender's threads
  (/proc/PID/task/*/status); send_wk/s: those of our sender thread alone (the main thread);
- peak/anon: VmHWM and RssAnon of the sender process at the window's end, in MiB;
- p50/p99: the added latency: from the start of the JACK cycle that delivered a packet's last
  frame to the packet's send (its kernel receive time on loopback), that is the delay beyond
  the packet's own duration (see bench/added_latency.hpp). zita-j2n sends a cycle as a burst of
  datagrams; its figure is taken at each burst's last datagram;
- pkt/s: datagrams per second the receiver got; under/rfull: ours' underruns and ring-full
  count in the window (from its -v counters); lost: ours' packets lost by sequence gaps;
  xruns: JACK xruns in the window.
Standard library only.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

STOP_TIMEOUT = 10.0    # seconds a stopped program may take before it is killed
START_TIMEOUT = 30.0   # seconds to wait for a program to come up


class BenchError(Exception):
    pass


# ---- Processes: every one started here is stopped by its own PID, with a time limit.

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent() -> None:
    # In the child before exec: SIGTERM when this script ends in any way, even killed.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Program:
    """A child with its standard output piped (stdout None) or in a file, standard error in a file."""

    def __init__(self, argv: list[str], env: dict[str, str], stdout: Path | None, stderr: Path, name: str):
        self.name = name
        with open(stderr, "wb") as err, open(stdout or os.devnull, "wb") as out:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stderr=err,
                                         stdout=subprocess.PIPE if stdout is None else out,
                                         preexec_fn=_die_with_parent)
        self._buffer = b""

    @property
    def pid(self) -> int:
        return self.proc.pid

    def alive(self) -> bool:
        return self.proc.poll() is None

    def send(self, sig: int) -> None:
        if self.alive():
            self.proc.send_signal(sig)

    def stop(self, sig: int = signal.SIGINT, timeout: float = STOP_TIMEOUT) -> int:
        self.send(sig)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(timeout)

    def read_line(self, timeout: float) -> str:
        """The next line of a piped standard output; BenchError after `timeout` or at its end."""
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            while b"\n" not in self._buffer:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    raise BenchError(f"{self.name}: no output within {timeout:.0f} s")
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    raise BenchError(f"{self.name} ended (status {self.proc.wait(STOP_TIMEOUT)})")
                self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode(errors="replace")


class Processes:
    """Everything started, stopped in reverse order at the end whatever happens."""

    def __init__(self):
        self.started: list[Program] = []

    def start(self, *args, **kwargs) -> Program:
        p = Program(*args, **kwargs)
        self.started.append(p)
        return p

    def stop(self, p: Program, sig: int = signal.SIGINT) -> int:
        status = p.stop(sig)
        self.started.remove(p)
        return status

    def stop_all(self) -> None:
        for p in reversed(self.started):
            p.stop(signal.SIGTERM)
        self.started.clear()


# ---- The private JACK server.

def jack_client_env(server: str) -> dict[str, str]:
    env = dict(os.environ)
    env["JACK_DEFAULT_SERVER"] = server
    env["JACK_NO_AUDIO_RESERVATION"] = "1"
    # jackd2's libjack, not PipeWire's (pw-jack puts that one on LD_LIBRARY_PATH).
    paths = [p for p in env.get("LD_LIBRARY_PATH", "").split(":") if p and "pipewire" not in p]
    env["LD_LIBRARY_PATH"] = ":".join(paths)
    return env


def any_jack_server_runs() -> bool:
    for comm in Path("/proc").glob("[0-9]*/comm"):
        try:
            if comm.read_text().strip() in ("jackd", "jackdbus"):
                return True
        except OSError:
            pass
    return False


def clear_jackd_leftovers(server: str) -> None:
    uid = os.getuid()
    shutil.rmtree(f"/dev/shm/jack-{uid}/{server}", ignore_errors=True)
    for f in Path("/dev/shm").glob("jack_*"):
        if f.name.startswith(f"jack_{server}_") or (f.name.startswith("jack_sem.") and f"_{server}_" in f.name):
            f.unlink(missing_ok=True)


def start_jackd(procs: Processes, server: str, period: int, work: Path) -> Program:
    # jackd2's metadata database is shared by all servers and guarded by a lock inside it; a
    # server killed while holding it makes every later jackd wait for good. With no server
    # running nobody uses it, and jackd makes a new one.
    if not any_jack_server_runs():
        shutil.rmtree(f"/dev/shm/jack_db-{os.getuid()}", ignore_errors=True)
    clear_jackd_leftovers(server)
    env = jack_client_env(server)
    env.pop("JACK_DEFAULT_SERVER")
    log = work / f"jackd-{period}.log"
    jackd = procs.start(["jackd", "-n", server, "-d", "dummy", "-r", "48000", "-p", str(period)], env,
                        work / f"jackd-{period}.out", log, "jackd")
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        lsp = subprocess.run(["jack_lsp"], env=jack_client_env(server), capture_output=True, timeout=10)
        if lsp.returncode == 0:
            return jackd
        if not jackd.alive():
            break
        time.sleep(0.1)
    raise BenchError(f"jackd -p {period} did not come up; see {log}")


# ---- What /proc tells about a process.

def task_counters(pid: int) -> dict[int, tuple[int, int]]:
    """Per thread: (nanoseconds on a CPU, context switches)."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            runtime = int((task / "schedstat").read_text().split()[0])
            status = (task / "status").read_text()
        except (OSError, ValueError, IndexError):
            continue
        switches = sum(int(m) for m in re.findall(r"^(?:voluntary|nonvoluntary)_ctxt_switches:\s+(\d+)", status, re.M))
        out[int(task.name)] = (runtime, switches)
    return out


def process_ticks(pid: int) -> int:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, of all threads, living or gone


def status_kib(pid: int, key: str) -> int:
    m = re.search(rf"^{key}:\s+(\d+) kB", Path(f"/proc/{pid}/status").read_text(), re.M)
    return int(m.group(1)) if m else 0


@dataclass
class Sample:
    wall: float
    tasks: dict[int, tuple[int, int]]
    ticks: int


def sample(pid: int) -> Sample:
    try:
        return Sample(time.monotonic(), task_counters(pid), process_ticks(pid))
    except OSError as e:
        raise BenchError(f"the sender (PID {pid}) ended during the run: {e}") from e


def usage(pid: int, a: Sample, b: Sample) -> dict[str, float]:
    seconds = b.wall - a.wall
    run_ns = sum(b.tasks[t][0] - a.tasks.get(t, (0, 0))[0] for t in b.tasks)
    switches = sum(b.tasks[t][1] - a.tasks.get(t, (0, 0))[1] for t in b.tasks)
    if any(t not in b.tasks for t in a.tasks):
        # A thread ended in the window: its time is only in the process totals (in ticks).
        run_ns = (b.ticks - a.ticks) * 1e9 / os.sysconf("SC_CLK_TCK")
    main = b.tasks.get(pid, (0, 0))[1] - a.tasks.get(pid, (0, 0))[1]
    return {"cpu": 100.0 * run_ns / 1e9 / seconds, "wk": switches / seconds, "main_wk": main / seconds}


def peer_figures(line: str) -> dict[str, float]:
    return {k: float(v) for k, v in re.findall(r"(\w+)=([-\d.]+)", line)}


# ---- One run of each sender.

@dataclass
class Setup:
    programs: dict[str, str]
    server: str
    work: Path
    seconds: float
    warmup: float
    zita_mtu: int
    procs: Processes
    runs_log: object = None
    counter: int = 0


def stat_counters(path: Path) -> tuple[int, int]:
    """underruns and ring_full of the sender's last [stat] line so far."""
    lines = [l for l in path.read_text(errors="replace").splitlines() if l.startswith("[stat]")]
    if not lines:
        return 0, 0
    m = re.search(r"underruns=(\d+)\s+ring_full=(\d+)", lines[-1])
    return (int(m.group(1)), int(m.group(2))) if m else (0, 0)


def measure(setup: Setup, sender: Program, peer: Program) -> dict[str, float]:
    before = sample(sender.pid)
    peer.send(signal.SIGUSR1)
    time.sleep(setup.seconds)
    after = sample(sender.pid)
    peer.send(signal.SIGUSR2)
    figures = usage(sender.pid, before, after)
    try:
        figures["peak"] = status_kib(sender.pid, "VmHWM") / 1024
        figures["anon"] = status_kib(sender.pid, "RssAnon") / 1024
    except OSError as e:
        raise BenchError(f"the sender (PID {sender.pid}) ended during the run: {e}") from e
    return figures


def latency_figures(result: dict[str, float]) -> dict[str, float]:
    """The added-latency figures of a peer's result line, or none when it had no packets to place."""
    if "latency_p50_us" not in result:
        return {}
    return dict(p50=result["latency_p50_us"], p99=result["latency_p99_us"], lat_min=result["latency_min_us"],
                lat_max=result["latency_max_us"])


def run_ours(setup: Setup, period: int, channels: int) -> dict[str, float]:
    setup.counter += 1
    tag = f"{setup.counter:03d}-ours-p{period}-c{channels}"
    env = jack_client_env(setup.server)
    peer = setup.procs.start([setup.programs["bench_peer"], "--channels", str(channels), "--mode", "mixer",
                              "--frames", str(period), "--jack-name", "bench", "--dump", str(setup.work / tag)],
                             env, None, setup.work / f"{tag}-peer.log", "velmor-bench-peer")
    port = peer.read_line(START_TIMEOUT).removeprefix("port=")
    if peer.read_line(START_TIMEOUT) != "ready":
        raise BenchError("velmor-bench-peer did not get ready")
    stat_path = setup.work / f"{tag}-sender.out"
    sender = setup.procs.start([setup.programs["broadcaster"], "connect", f"127.0.0.1:{port}", "--channels",
                                str(channels), "--name", "bench", "--no-sink", "-v"],
                               env, stat_path, setup.work / f"{tag}-sender.log", "velmor-broadcaster")
    # Streaming once the first counter line is out; then the warm-up (JACK wiring, first cycles).
    deadline = time.monotonic() + START_TIMEOUT
    while "[stat]" not in stat_path.read_text(errors="replace"):
        if time.monotonic() > deadline or not sender.alive():
            raise BenchError(f"velmor-broadcaster did not stream; see {setup.work / (tag + '-sender.log')}")
        time.sleep(0.1)
    time.sleep(setup.warmup)
    under0, full0 = stat_counters(stat_path)
    figures = measure(setup, sender, peer)
    # The counters are printed once a second: wait for the line that covers the window's end.
    time.sleep(1.1)
    under1, full1 = stat_counters(stat_path)
    setup.procs.stop(sender, signal.SIGINT)
    peer.send(signal.SIGINT)
    result = peer_figures(peer.read_line(STOP_TIMEOUT))
    setup.procs.stop(peer)
    # Our audio sender runs on the main thread.
    figures["send_wk"] = figures.pop("main_wk")
    figures.update(under=under1 - under0, rfull=full1 - full0, pkts=result.get("datagrams_per_s", 0),
                   lost=result.get("lost", 0), xruns=result.get("xruns", 0))
    figures.update(latency_figures(result))
    log_run(setup, tag, figures)
    return figures


def run_zita(setup: Setup, period: int, channels: int) -> dict[str, float]:
    setup.counter += 1
    tag = f"{setup.counter:03d}-zita-p{period}-c{channels}"
    env = jack_client_env(setup.server)
    peer = setup.procs.start([setup.programs["bench_peer"], "--channels", str(channels), "--mode", "sink",
                              "--jack-name", "bench", "--connect", "bench-zita:in_", "--dump", str(setup.work / tag)],
                             env, None, setup.work / f"{tag}-peer.log", "velmor-bench-peer")
    port = peer.read_line(START_TIMEOUT).removeprefix("port=")
    # 16-bit samples, as ours sends.
    sender = setup.procs.start(["zita-j2n", "--jname", "bench-zita", "--chan", str(channels), "--16bit", "--mtu",
                                str(setup.zita_mtu), "127.0.0.1", port],
                               env, setup.work / f"{tag}-sender.out", setup.work / f"{tag}-sender.log", "zita-j2n")
    if peer.read_line(START_TIMEOUT) != "ready":
        raise BenchError("velmor-bench-peer could not wire zita-j2n")
    time.sleep(setup.warmup)
    figures = measure(setup, sender, peer)
    setup.procs.stop(sender, signal.SIGINT)
    peer.send(signal.SIGINT)
    result = peer_figures(peer.read_line(STOP_TIMEOUT))
    setup.procs.stop(peer)
    figures.pop("main_wk")
    figures.update(pkts=result.get("datagrams_per_s", 0), xruns=result.get("xruns", 0))
    figures.update(latency_figures(result))
    log_run(setup, tag, figures)
    return figures


def log_run(setup: Setup, tag: str, figures: dict[str, float]) -> None:
    line = tag + " " + " ".join(f"{k}={v:.4g}" for k, v in figures.items())
    print(line, file=setup.runs_log, flush=True)
    print(f"  {line}", file=sys.stderr, flush=True)


# ---- The table.

def median(runs: list[dict[str, float]], key: str) -> float | None:
    values = [r[key] for r in runs if key in r]
    return statistics.median(values) if values else None


def cell(value: float | None, fmt: str) -> str:
    return "-" if value is None else format(value, fmt)


COLUMNS = [  # header, key, format, width
    ("period", None, "", 6), ("ch", None, "", 4), ("sender", None, "", 7),
    ("cpu%", "cpu", ".2f", 7), ("ratio", None, "", 6), ("wk/s", "wk", ".0f", 6), ("send_wk/s", "send_wk", ".0f", 9),
    ("peak_MiB", "peak", ".1f", 8), ("anon_MiB", "anon", ".2f", 8), ("p50_us", "p50", ".0f", 7),
    ("p99_us", "p99", ".0f", 7), ("pkt/s", "pkts", ".0f", 6), ("under", "under", ".0f", 5),
    ("rfull", "rfull", ".0f", 6), ("lost", "lost", ".0f", 5), ("xruns", "xruns", ".0f", 5),
]


def table_row(period: int, channels: int, name: str, runs: list[dict[str, float]], ratio: str) -> str:
    cells = []
    for header, key, fmt, width in COLUMNS:
        if header == "period":
            text = str(period)
        elif header == "ch":
            text = str(channels)
        elif header == "sender":
            text = name
        elif header == "ratio":
            text = ratio
        else:
            text = cell(median(runs, key), fmt)
        cells.append(text.rjust(width) if header != "sender" else text.ljust(width))
    return "  ".join(cells)


def table_header() -> str:
    return "  ".join(h.ljust(w) if h == "sender" else h.rjust(w) for h, _, _, w in COLUMNS)


def load_average() -> str:
    return Path("/proc/loadavg").read_text().split()[0]


def interrupt(*_) -> None:
    """SIGTERM ends the run like Ctrl-C: through the cleanup of main()."""
    raise KeyboardInterrupt()


def parse_list(text: str) -> list[int]:
    return [int(x) for x in text.replace(",", " ").split()]


def main() -> int:
    ap = argparse.ArgumentParser(prog="scripts/bench --compare", description=__doc__.split("\n\n")[0])
    ap.add_argument("seconds", nargs="?", type=float, default=15.0, help="length of each measuring window (15)")
    ap.add_argument("--runs", type=int, default=3, help="runs of each sender per configuration (3)")
    ap.add_argument("--periods", default="256 64", help="JACK periods = frames per packet ('256 64')")
    ap.add_argument("--channels", default="2 8 32", help="channel counts of both senders ('2 8 32')")
    ap.add_argument("--solo", default="64:255",
                    help="PERIOD:CHANNELS configurations for ours alone, beyond zita-j2n's 64 channels ('64:255')")
    ap.add_argument("--warmup", type=float, default=2.0, help="seconds of streaming before the window (2)")
    ap.add_argument("--zita-mtu", type=int, default=1500, help="zita-j2n's --mtu (1500, its default)")
    ap.add_argument("--programs", default="build/bench/programs.env", help="name=path lines of the built programs")
    args = ap.parse_args()

    programs = dict(l.split("=", 1) for l in Path(args.programs).read_text().split("\n") if "=" in l)
    for name in ("broadcaster", "bench_peer"):
        if not os.access(programs.get(name, ""), os.X_OK):
            raise BenchError(f"{name} is not built ({programs.get(name)})")
    if shutil.which("zita-j2n") is None:
        raise BenchError("zita-j2n is not installed (Debian package zita-njbridge; ./scripts/install-deps)")

    periods = parse_list(args.periods)
    channels = parse_list(args.channels)
    solo: dict[int, list[int]] = {}
    for entry in args.solo.replace(",", " ").split():
        p, c = entry.split(":")
        solo.setdefault(int(p), []).append(int(c))
    for p in solo:
        if p not in periods:
            periods.append(p)

    work = Path(tempfile.mkdtemp(prefix="velmor-compare."))
    procs = Processes()
    setup = Setup(programs, f"velmor-compare-{os.getpid()}", work, args.seconds, args.warmup, args.zita_mtu, procs,
                  open(work / "runs.txt", "w"))
    signal.signal(signal.SIGTERM, interrupt)
    load_start = load_average()
    started = time.time()
    rows: list[str] = []
    try:
        for period in periods:
            jackd = start_jackd(procs, setup.server, period, work)
            pairs = channels if period in parse_list(args.periods) else []
            for ch in pairs:
                ours, zita = [], []
                for _ in range(args.runs):  # interleaved: ours, zita, ours, zita ...
                    ours.append(run_ours(setup, period, ch))
                    zita.append(run_zita(setup, period, ch))
                o, z = median(ours, "cpu"), median(zita, "cpu")
                rows.append(table_row(period, ch, "zita", zita, ""))
                rows.append(table_row(period, ch, "ours", ours, f"{o / z:.2f}" if o and z else "-"))
            for ch in solo.get(period, []):
                ours = [run_ours(setup, period, ch) for _ in range(args.runs)]
                rows.append(table_row(period, ch, "ours", ours, "-"))
            procs.stop(jackd, signal.SIGTERM)
            clear_jackd_leftovers(setup.server)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        procs.stop_all()
        clear_jackd_leftovers(setup.server)
        setup.runs_log.close()

    print()
    print(f"velmor-broadcaster vs zita-j2n (--16bit --mtu {args.zita_mtu}): jackd dummy 48 kHz, "
          f"frames per packet = period, 1 kHz tone on every input, loopback")
    print(f"median of {args.runs} interleaved runs of {args.seconds:g} s each (after {args.warmup:g} s warm-up); "
          f"{os.cpu_count()} CPUs, load average {load_start} at start, {load_average()} at end; "
          f"{(time.time() - started) / 60:.1f} min")
    print(table_header())
    for r in rows:
        print(r)
    print(f"per-run figures and logs in {work}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print(f"bench --compare: {e}", file=sys.stderr)
        sys.exit(1)
