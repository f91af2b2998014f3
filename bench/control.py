#!/usr/bin/env python3
"""Two measurements of velmor-broadcaster's control side, in a private JACK server.

Run through `./scripts/bench --control [options]`, which builds the programs first. The
broadcaster streams (--no-sink) from a private `jackd -d dummy -r 48000 -p PERIOD`, or with
--server pipewire from a private PipeWire stack (scripts/soundstack, its quantum forced to
PERIOD, the programs on PipeWire's libjack), to a stand-in mixer in this script on loopback that
answers REGISTER_TX with ACCEPT_TX and then sends nothing. velmor-bench-peer is the JACK source
of the tones (client `bench`, ports monitor_AUX*), which the broadcaster wires to itself.

- bye: from SIGINT to the BYE leaving. Per run the broadcaster is started, streams for --settle
  seconds and a random fraction of --jitter more (so that the SIGINT lands at any point of a loop
  the program runs on a period, rather than always at the same one), and gets SIGINT; the figure is the time from just before the kill() call to the
  kernel's receive time of the session's BYE (tag 0x07, 4-byte session id) on loopback
  (SO_TIMESTAMPNS; both on CLOCK_REALTIME). --runs runs; the median and the worst.
  Targets: median under 20 ms, worst under 100 ms.
- wakeups: the wake-ups of the broadcaster's own threads while it streams without -v: the
  voluntary and involuntary context switches per second over a --window of seconds
  (/proc/PID/task/*/status), per thread and in total, leaving out the thread named `sender` and
  the threads the JACK library started. Which thread the JACK library started is read from its
  stack (gdb's backtrace: the function it started in lies in libjack, libpipewire or a SPA
  plugin); without gdb, an unnamed thread (one that kept the process's name) is taken for one.
  Also lists every thread of the process. Target: at most 3 a second in total.
Standard library only (and gdb, when installed, for the threads' origin).
"""

from __future__ import annotations

import argparse
import os
import random
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare import (START_TIMEOUT, STOP_TIMEOUT, BenchError, Processes, Program,  # noqa: E402
                     clear_jackd_leftovers, interrupt, jack_client_env, load_average, start_jackd, task_counters)

SENDER_THREAD = "sender"
TAG_BYE = 0x07
TAG_REGISTER_TX = 0x10
TAG_ACCEPT_TX = 0x11
TAG_AUDIO = 0x13
PROTOCOL_VERSION = 2
FIRST_SESSION = 0x63746c00
BYE_TIMEOUT = 5.0
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux; SCM_TIMESTAMPNS is the same number
TIMESPEC = struct.Struct("@qq")
# Where a thread of the JACK library begins: jackd2's libjack, or PipeWire's libjack and the
# libpipewire and SPA plugins under it.
JACK_LIBRARY = re.compile(r"libjack|pipewire|libspa|/spa-")


# ---- The stand-in mixer.

@dataclass
class Bye:
    session: int
    realtime_ns: int  # the kernel's receive time


class StandInMixer:
    """A mixer on 127.0.0.1: accepts every REGISTER_TX with a new session id and then sends
    nothing; counts the AUDIO packets of each session and notes every BYE with its kernel
    receive time. Its own thread; the others wait on it through the wait_* calls."""

    def __init__(self, rate: int, frames: int):
        self.rate = rate
        self.frames = frames
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.settimeout(0.1)  # the stop flag is looked at after every timeout
        self.port = self.sock.getsockname()[1]
        self.session = 0
        self.audio: dict[int, int] = {}
        self.byes: list[Bye] = []
        self.changed = threading.Condition()
        self.stopping = False
        # A daemon: a failure elsewhere never leaves the script waiting for it at exit.
        self.thread = threading.Thread(target=self._run, name="stand-in-mixer", daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.stopping = True
        self.thread.join()
        self.sock.close()

    def _run(self) -> None:
        while not self.stopping:
            try:
                data, ancillary, _, peer = self.sock.recvmsg(2048, socket.CMSG_SPACE(TIMESPEC.size))
            except (socket.timeout, InterruptedError):
                continue
            stamp = time.clock_gettime_ns(time.CLOCK_REALTIME)
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= TIMESPEC.size:
                    sec, nsec = TIMESPEC.unpack_from(value)
                    stamp = sec * 1_000_000_000 + nsec
            if not data:
                continue
            with self.changed:
                if data[0] == TAG_REGISTER_TX and len(data) >= 4:
                    self.session = FIRST_SESSION + len(self.audio)
                    self.audio[self.session] = 0
                    slot = 0
                    reply = struct.pack("<BBIIBHH", TAG_ACCEPT_TX, PROTOCOL_VERSION, self.session, self.rate, data[2],
                                        self.frames, slot)
                    self.sock.sendto(reply, peer)
                elif data[0] == TAG_AUDIO and len(data) >= 10:
                    session = struct.unpack_from("<I", data, 1)[0]
                    if session in self.audio:
                        self.audio[session] += 1
                elif data[0] == TAG_BYE and len(data) >= 5:
                    self.byes.append(Bye(struct.unpack_from("<I", data, 1)[0], stamp))
                self.changed.notify_all()

    def wait_streaming(self, sender: Program, after: int, timeout: float) -> int:
        """The session id once the first AUDIO packet of a session later than `after` is in."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not (self.session > after and self.audio[self.session] > 0):
                left = deadline - time.monotonic()
                if left <= 0 or not sender.alive():
                    raise BenchError("velmor-broadcaster did not stream to the stand-in mixer")
                self.changed.wait(min(left, 0.1))
            return self.session

    def wait_bye(self, session: int, timeout: float) -> Bye | None:
        with self.changed:
            self.changed.wait_for(lambda: any(b.session == session for b in self.byes), timeout)
            return next((b for b in self.byes if b.session == session), None)


# ---- The JACK server: a private jackd, or a private PipeWire stack.

class JackServer:
    def __init__(self, kind: str, period: int, work: Path, procs: Processes, root: Path):
        self.kind = kind
        self.work = work
        self.root = root
        self.procs = procs
        if kind == "jackd":
            self.name = f"velmor-control-{os.getpid()}"
            self.env = jack_client_env(self.name)
            self.jackd = start_jackd(procs, self.name, period, work)
            return
        self.stack = work / "soundstack"
        self._soundstack("start")
        self.env = dict(os.environ)
        for key in ("JACK_DEFAULT_SERVER", "PULSE_COOKIE", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE"):
            self.env.pop(key, None)
        for line in (self.stack / "env").read_text().splitlines():
            key, _, value = line.partition("=")
            self.env[key] = value
        # Every JACK client of the graph runs with this period.
        subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(period)], env=self.env,
                       check=True, capture_output=True, timeout=10)

    def _soundstack(self, command: str) -> None:
        log = self.work / "soundstack.log"
        with open(log, "ab") as out:
            if subprocess.run([str(self.root / "scripts/soundstack"), command, str(self.stack)], stdout=out,
                              stderr=out, timeout=60).returncode != 0:
                raise BenchError(f"scripts/soundstack {command} failed; see {log}")

    def describe(self, period: int) -> str:
        if self.kind == "jackd":
            return f"a private jackd -d dummy -r 48000 -p {period} (jackd2's libjack)"
        return f"a private PipeWire stack, quantum {period} (PipeWire's libjack)"

    def stop(self) -> None:
        if self.kind == "jackd":
            self.procs.stop(self.jackd, signal.SIGTERM)
            clear_jackd_leftovers(self.name)
        else:
            self._soundstack("stop")


# ---- The runs.

@dataclass
class Setup:
    programs: dict[str, str]
    work: Path
    procs: Processes
    server: JackServer
    mixer: StandInMixer
    channels: int
    counter: int = 0


def start_broadcaster(setup: Setup, verbose: bool = False) -> tuple[Program, int]:
    """A broadcaster streaming to the stand-in mixer, and its session id."""
    setup.counter += 1
    tag = f"{setup.counter:03d}-broadcaster"
    argv = [setup.programs["broadcaster"], "connect", f"127.0.0.1:{setup.mixer.port}", "--channels",
            str(setup.channels), "--name", "bench", "--no-sink"] + (["-v"] if verbose else [])
    previous = setup.mixer.session
    sender = setup.procs.start(argv, setup.server.env, setup.work / f"{tag}.out", setup.work / f"{tag}.log",
                               "velmor-broadcaster")
    return sender, setup.mixer.wait_streaming(sender, previous, START_TIMEOUT)


@dataclass
class ByeRun:
    bye_ms: float | None  # None: no BYE within BYE_TIMEOUT
    exit_ms: float | None  # from the kill() to the process's end, as this script saw it
    status: int | None


def run_bye(setup: Setup, settle: float) -> ByeRun:
    sender, session = start_broadcaster(setup)
    time.sleep(settle)
    if not sender.alive():
        raise BenchError(f"velmor-broadcaster ended while streaming; see {setup.work}")
    killed_ns = time.clock_gettime_ns(time.CLOCK_REALTIME)
    killed = time.monotonic()
    os.kill(sender.pid, signal.SIGINT)
    bye = setup.mixer.wait_bye(session, BYE_TIMEOUT)
    try:
        status = sender.proc.wait(STOP_TIMEOUT)
        exit_ms = (time.monotonic() - killed) * 1000
    except subprocess.TimeoutExpired:
        status, exit_ms = None, None
    setup.procs.stop(sender, signal.SIGKILL)  # gone already unless it hung
    return ByeRun(None if bye is None else (bye.realtime_ns - killed_ns) / 1e6, exit_ms, status)


@dataclass
class ThreadFigure:
    tid: int
    name: str
    origin: str  # main, sender, jack (the JACK library's), ours
    where: str  # where it began, as the backtrace showed it
    voluntary: float  # per second
    involuntary: float

    @property
    def counted(self) -> bool:
        return self.origin not in ("sender", "jack")


def switch_counts(pid: int) -> dict[int, tuple[str, int, int]]:
    """Per thread: name, voluntary and involuntary context switches."""
    out = {}
    for tid, task in task_counters(pid).items():
        try:
            status = Path(f"/proc/{pid}/task/{tid}/status").read_text()
        except OSError:
            continue
        vol = re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M)
        invol = re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", status, re.M)
        out[tid] = (task.name, int(vol.group(1)) if vol else 0, int(invol.group(1)) if invol else 0)
    return out


def thread_entries(pid: int, work: Path) -> dict[int, str] | None:
    """Per thread, the library or source file of the function it started in, from gdb; None
    without gdb or when it could not attach."""
    if shutil.which("gdb") is None:
        return None
    out = work / f"gdb-{pid}.txt"
    try:
        with open(out, "wb") as f:
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off", "-ex",
                            "set width 0", "-ex", "thread apply all bt"], stdin=subprocess.DEVNULL, stdout=f,
                           stderr=subprocess.STDOUT, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    return parse_thread_entries(out.read_text(errors="replace"))


def parse_thread_entries(text: str) -> dict[int, str]:
    """The frame above start_thread (or clone) of each thread of `thread apply all bt`."""
    entries: dict[int, str] = {}
    tid = None
    frames: list[str] = []

    def close() -> None:
        if tid is None:
            return
        base = next((i for i, f in enumerate(frames) if re.search(r"\b(start_thread|clone3?)\b", f)), len(frames))
        entry = frames[base - 1] if base > 0 else ""
        m = re.search(r" from (\S+)\s*$", entry) or re.search(r" at (\S+):\d+\s*$", entry)
        entries[tid] = m.group(1) if m else "?"

    for line in text.splitlines():
        header = re.match(r"^Thread \d+ \(.*\(LWP (\d+)\)", line)
        if header:
            close()
            tid, frames = int(header.group(1)), []
        elif tid is not None and line.startswith("#"):
            frames.append(line)
    close()
    return entries


def thread_origin(tid: int, pid: int, name: str, main_name: str, entries: dict[int, str] | None) -> str:
    """main, sender, jack (started by the JACK library) or ours. `entries`: where each thread
    began (thread_entries), None to go by names alone."""
    if tid == pid:
        return "main"
    if name == SENDER_THREAD:
        return "sender"
    if entries is not None and tid in entries:
        return "jack" if JACK_LIBRARY.search(entries[tid]) else "ours"
    # By name: jackd2's libjack leaves its threads unnamed, so they keep the process's name.
    return "jack" if name == main_name else "ours"


def run_wakeups(setup: Setup, settle: float, window: float) -> tuple[list[ThreadFigure], bool, float]:
    """Per thread figures, whether the origins came from backtraces, and the window's length."""
    sender, _ = start_broadcaster(setup)
    time.sleep(settle)  # the wiring settles, start-up threads end
    pid = sender.pid
    try:
        before = switch_counts(pid)
        start = time.monotonic()
        time.sleep(window)
        after = switch_counts(pid)
        seconds = time.monotonic() - start
    except OSError as e:
        raise BenchError(f"velmor-broadcaster (PID {pid}) ended during the window: {e}") from e
    entries = thread_entries(pid, setup.work)
    setup.procs.stop(sender, signal.SIGINT)
    main_name = after.get(pid, ("", 0, 0))[0]
    figures = []
    for tid, (name, vol, invol) in sorted(after.items()):
        vol0, invol0 = before.get(tid, (name, 0, 0))[1:]
        where = (entries or {}).get(tid, "") if tid != pid else ""  # the main thread began with the process
        figures.append(ThreadFigure(tid, name, thread_origin(tid, pid, name, main_name, entries), where,
                                    (vol - vol0) / seconds, (invol - invol0) / seconds))
    return figures, entries is not None, seconds


# ---- The report.

def ms(value: float | None) -> str:
    return "-" if value is None else f"{value:.1f}"


def report_bye(runs: list[ByeRun]) -> list[str]:
    byes = [r.bye_ms for r in runs if r.bye_ms is not None]
    exits = [r.exit_ms for r in runs if r.exit_ms is not None]
    lines = [f"SIGINT -> BYE on loopback, {len(runs)} runs: "
             + (f"median {statistics.median(byes):.1f} ms, worst {max(byes):.1f} ms, best {min(byes):.1f} ms"
                if byes else "no BYE at all")
             + "  (targets: median < 20 ms, worst < 100 ms)"]
    if len(byes) < len(runs):
        lines.append(f"  no BYE within {BYE_TIMEOUT:g} s in {len(runs) - len(byes)} of {len(runs)} runs")
    lines.append("  per run (ms): " + " ".join(ms(r.bye_ms) for r in runs))
    statuses = sorted({r.status for r in runs}, key=lambda s: (s is None, s))
    lines.append("  SIGINT -> process end: "
                 + (f"median {statistics.median(exits):.1f} ms, worst {max(exits):.1f} ms" if exits else "-")
                 + "; exit statuses: " + ", ".join("hung" if s is None else str(s) for s in statuses))
    return lines


def report_wakeups(figures: list[ThreadFigure], from_backtraces: bool, seconds: float) -> list[str]:
    how = "the function each began in (gdb)" if from_backtraces else "thread names (no gdb: unnamed = libjack's)"
    lines = [f"wake-ups while streaming without -v to a mixer that sends nothing, over {seconds:.1f} s "
             f"(origin from {how}):",
             f"  {'tid':>7}  {'thread':<16} {'origin':<7} {'wk/s':>7} {'vol/s':>7} {'invol/s':>7}  began in"]
    for f in figures:
        mark = "" if f.counted else "  (not counted)"
        lines.append(f"  {f.tid:>7}  {f.name:<16} {f.origin:<7} {f.voluntary + f.involuntary:>7.1f} "
                     f"{f.voluntary:>7.1f} {f.involuntary:>7.1f}  {f.where or '-'}{mark}")
    by_name: dict[str, float] = {}
    for f in figures:
        if f.counted:
            by_name[f.name] = by_name.get(f.name, 0.0) + f.voluntary + f.involuntary
    total = sum(by_name.values())
    lines.append("  by name (counted): " + ", ".join(f"{n} {v:.1f}" for n, v in sorted(by_name.items())))
    lines.append(f"  total of all threads but `{SENDER_THREAD}` and the JACK library's: {total:.1f}/s  (target <= 3)")
    jack = [f for f in figures if f.origin == "jack"]
    others = [f"{f.name} ({f.origin})" if f.origin in ("main", "sender") else f.name
              for f in figures if f.origin != "jack"]
    lines.append(f"  threads while streaming: {', '.join(others)}; {len(jack)} of the JACK library"
                 + (f" ({', '.join(sorted({f.name for f in jack}))})" if jack else ""))
    return lines


def main() -> int:
    ap = argparse.ArgumentParser(prog="scripts/bench --control", description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", choices=("bye", "wakeups"), help="one of the two measurements")
    ap.add_argument("--runs", type=int, default=20, help="runs of SIGINT -> BYE (20)")
    ap.add_argument("--settle", type=float, default=1.0, help="seconds of streaming before the SIGINT (1)")
    ap.add_argument("--jitter", type=float, default=1.0,
                    help="up to this many seconds more before the SIGINT, at random, run by run (1)")
    ap.add_argument("--window", type=float, default=10.0, help="seconds over which the wake-ups are counted (10)")
    ap.add_argument("--wakeup-settle", type=float, default=3.0,
                    help="seconds of streaming before the wake-ups' window: the wiring settles (3)")
    ap.add_argument("--channels", type=int, default=2, help="channels of the broadcast (2)")
    ap.add_argument("--period", type=int, default=256, help="JACK period = frames per packet (256)")
    ap.add_argument("--server", choices=("jackd", "pipewire"), default="jackd",
                    help="the private JACK server: jackd -d dummy (default) or a PipeWire stack")
    ap.add_argument("--programs", default="build/bench/programs.env", help="name=path lines of the built programs")
    args = ap.parse_args()

    programs = dict(l.split("=", 1) for l in Path(args.programs).read_text().split("\n") if "=" in l)
    for name in ("broadcaster", "bench_peer"):
        if not os.access(programs.get(name, ""), os.X_OK):
            raise BenchError(f"{name} is not built ({programs.get(name)})")
    if args.runs < 1 or args.window <= 0:
        raise BenchError("--runs and --window must be positive")

    root = Path(__file__).resolve().parent.parent
    work = Path(tempfile.mkdtemp(prefix="velmor-control."))
    procs = Processes()
    signal.signal(signal.SIGTERM, interrupt)
    mixer = StandInMixer(48000, args.period)
    server = None
    lines: list[str] = []
    load_start = load_average()
    try:
        server = JackServer(args.server, args.period, work, procs, root)
        source = procs.start([programs["bench_peer"], "--channels", str(args.channels), "--mode", "sink",
                              "--jack-name", "bench"], server.env, None, work / "source.log", "velmor-bench-peer")
        source.read_line(START_TIMEOUT)  # port=, unused
        if source.read_line(START_TIMEOUT) != "ready":
            raise BenchError("velmor-bench-peer did not get ready")
        setup = Setup(programs, work, procs, server, mixer, args.channels)
        lines.append(f"velmor-broadcaster --channels {args.channels} --no-sink in {server.describe(args.period)}, "
                     f"to a stand-in mixer on loopback; {os.cpu_count()} CPUs, load average {load_start} at start")
        if args.only in (None, "bye"):
            runs = []
            for i in range(args.runs):
                runs.append(run_bye(setup, args.settle + random.uniform(0, args.jitter)))
                r = runs[-1]
                print(f"  bye run {i + 1}: {ms(r.bye_ms)} ms to the BYE, {ms(r.exit_ms)} ms to the end, "
                      f"status {r.status}", file=sys.stderr, flush=True)
            lines += report_bye(runs)
        if args.only in (None, "wakeups"):
            lines += report_wakeups(*run_wakeups(setup, args.wakeup_settle, args.window))
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        try:
            procs.stop_all()
            if server is not None:
                server.stop()
        finally:
            mixer.close()
    print()
    for line in lines:
        print(line)
    print(f"load average {load_average()} at end; logs in {work}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print(f"bench --control: {e}", file=sys.stderr)
        sys.exit(1)
