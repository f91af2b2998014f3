#!/usr/bin/env python3
"""velmor-broadcaster beside zita-j2n and JackTrip, in one private jackd dummy server at 48 kHz.

Run through `./scripts/bench --compare [SECONDS] [options]`, which builds the programs first.
For every JACK period and channel count (a row), each sender streams over loopback with frames
per packet equal to the period, a 1 kHz tone on every input:
- ours to velmor-bench-peer acting as the mixer, one packet per cycle;
- zita-j2n (--16bit) to velmor-bench-peer as a plain UDP sink; it sends a cycle's samples in as
  many datagrams as its MTU needs; rows of up to 64 channels (its limit);
- JackTrip (-b 16) as a P2P client sending the row's channels to velmor-bench-peer as a plain
  UDP sink: a P2P client streams from the start whether or not anything answers, so no
  JackTrip server runs beside it and only the sender is on the machine, as with the others. It
  takes one receive channel (the least it takes; nothing ever arrives on it), so that it does
  not also fill the row's count of output ports every cycle. One datagram per cycle; rows
  whose cycle fits a datagram (16 + 2 x channels x period bytes, at most 65507);
- the floor: velmor-bench-peer --mode floor, a JACK client that only reads the row's ports and
  does nothing else, the least any sender of as many channels spends.
The same program is the JACK source of the tones. The runs interleave (ours, zita, jacktrip,
floor, ours ...) and the table shows the median of the runs of each figure.

With --load N, `stress-ng --cpu N` runs beside the senders for a whole second pass (the busy
table) after the quiet one; --busy-only skips the quiet pass.

Figures, all over the measuring window that starts once the sender streams and is warmed up:
- cpu%: CPU-seconds per wall-second of the sender process, all threads (/proc/PID/task/*/schedstat);
  cpu_range: the lowest and highest of the runs, the run-to-run spread;
- ratio: ours / the cheaper peer of the row (named under vs), of the medians;
- /floor and +floor: ours / the floor, and ours - the floor (CPU % points): our cost above
  what reading the ports costs;
- wk/s: context switches per second, voluntary and involuntary, of all the sender's threads
  (/proc/PID/task/*/status); send_wk/s: those of our sender thread alone (the thread named
  `sender`, or the main thread in a program without one);
- pcyc/s: the JACK cycles per second that completed at least one packet's worth of frames
  (at frames per packet = period, every cycle: rate / period), as the source counted them;
  the sender's wake-ups are to be read against it (send_wk/s <= 1.05 x pcyc/s + 2);
- peak/anon: VmHWM and RssAnon of the sender process at the window's end, in MiB;
- p50/p95/p99: the added latency: from the start of the JACK cycle that delivered a packet's
  last frame to the packet's send (its kernel receive time on loopback), that is the delay
  beyond the packet's own duration (see bench/added_latency.hpp). zita-j2n sends a cycle as a
  burst of datagrams; its figure is taken at each burst's last datagram;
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
import socket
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
        """Stops `p` (at once when it has ended already, or was stopped before)."""
        status = p.stop(sig)
        if p in self.started:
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


def start_jackd(procs: Processes, server: str, period: int, work: Path, rate: int = 48000) -> Program:
    # jackd2's metadata database is shared by all servers and guarded by a lock inside it; a
    # server killed while holding it makes every later jackd wait for good. With no server
    # running nobody uses it, and jackd makes a new one.
    if not any_jack_server_runs():
        shutil.rmtree(f"/dev/shm/jack_db-{os.getuid()}", ignore_errors=True)
    clear_jackd_leftovers(server)
    env = jack_client_env(server)
    env.pop("JACK_DEFAULT_SERVER")
    log = work / f"jackd-{period}.log"
    jackd = procs.start(["jackd", "-n", server, "-d", "dummy", "-r", str(rate), "-p", str(period)], env,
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

# The name of our audio sender's thread; a program without one sends on its main thread.
SENDER_THREAD = "sender"


@dataclass
class Task:
    runtime_ns: int
    switches: int  # context switches, voluntary and involuntary
    name: str


def task_counters(pid: int) -> dict[int, Task]:
    """Per thread, by TID."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            runtime = int((task / "schedstat").read_text().split()[0])
            status = (task / "status").read_text()
            name = (task / "comm").read_text().rstrip("\n")
        except (OSError, ValueError, IndexError):
            continue
        switches = sum(int(m) for m in re.findall(r"^(?:voluntary|nonvoluntary)_ctxt_switches:\s+(\d+)", status, re.M))
        out[int(task.name)] = Task(runtime, switches, name)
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
    tasks: dict[int, Task]
    ticks: int


def sample(pid: int) -> Sample:
    try:
        return Sample(time.monotonic(), task_counters(pid), process_ticks(pid))
    except OSError as e:
        raise BenchError(f"the sender (PID {pid}) ended during the run: {e}") from e


def usage(pid: int, a: Sample, b: Sample) -> dict[str, float]:
    """cpu and wk of the whole process, send_wk of the sender thread (see SENDER_THREAD)."""
    seconds = b.wall - a.wall
    none = Task(0, 0, "")
    run_ns = sum(b.tasks[t].runtime_ns - a.tasks.get(t, none).runtime_ns for t in b.tasks)
    switches = sum(b.tasks[t].switches - a.tasks.get(t, none).switches for t in b.tasks)
    if any(t not in b.tasks for t in a.tasks):
        # A thread ended in the window: its time is only in the process totals (in ticks).
        run_ns = (b.ticks - a.ticks) * 1e9 / os.sysconf("SC_CLK_TCK")
    senders = [t for t, task in b.tasks.items() if task.name == SENDER_THREAD] or [pid]
    send = sum(b.tasks[t].switches - a.tasks.get(t, none).switches for t in senders if t in b.tasks)
    return {"cpu": 100.0 * run_ns / 1e9 / seconds, "wk": switches / seconds, "send_wk": send / seconds}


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
    jacktrip_receive: int
    procs: Processes
    runs_log: object = None
    counter: int = 0
    load: Program | None = None  # stress-ng of a busy pass
    jack_rate: int = 48000    # jackd's rate
    mixer_rate: int = 48000   # the rate the stand-in mixer asks ours for (it converts when they differ)


def stat_counters(path: Path) -> tuple[int, int]:
    """underruns and ring_full of the sender's last [stat] line so far."""
    lines = [l for l in path.read_text(errors="replace").splitlines() if l.startswith("[stat]")]
    if not lines:
        return 0, 0
    m = re.search(r"underruns=(\d+)\s+ring_full=(\d+)", lines[-1])
    return (int(m.group(1)), int(m.group(2))) if m else (0, 0)


def measure(setup: Setup, sender: Program, peer: Program) -> dict[str, float]:
    if setup.load is not None and not setup.load.alive():
        raise BenchError("stress-ng ended before the busy pass did")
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
    return dict(p50=result["latency_p50_us"], p95=result["latency_p95_us"], p99=result["latency_p99_us"],
                lat_min=result["latency_min_us"], lat_max=result["latency_max_us"])


def start_peer(setup: Setup, tag: str, argv: list[str]) -> Program:
    return setup.procs.start([setup.programs["bench_peer"], *argv], jack_client_env(setup.server), None,
                             setup.work / f"{tag}-peer.log", "velmor-bench-peer")


def stop_with_result(setup: Setup, sender: Program, peer: Program) -> dict[str, float]:
    """Stops the sender, then the peer, and returns the peer's figures."""
    setup.procs.stop(sender, signal.SIGINT)
    peer.send(signal.SIGINT)
    result = peer_figures(peer.read_line(STOP_TIMEOUT))
    setup.procs.stop(peer)
    return result


def free_udp_port() -> int:
    """A loopback UDP port free right now, for a program that wants to be told one to bind."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_ours(setup: Setup, period: int, channels: int) -> dict[str, float]:
    setup.counter += 1
    tag = f"{setup.counter:03d}-ours-p{period}-c{channels}"
    env = jack_client_env(setup.server)
    peer = start_peer(setup, tag, ["--channels", str(channels), "--mode", "mixer", "--frames", str(period),
                                   "--rate", str(setup.mixer_rate), "--jack-name", "bench",
                                   "--dump", str(setup.work / tag)])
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
    result = stop_with_result(setup, sender, peer)
    figures.update(under=under1 - under0, rfull=full1 - full0, pkts=result.get("datagrams_per_s", 0),
                   lost=result.get("lost", 0), xruns=result.get("xruns", 0))
    if "packet_cycles_per_s" in result:
        figures["pcyc"] = result["packet_cycles_per_s"]
    # The added latency places packet n in the cycle that completed it, one packet a cycle: a
    # converting sender sends packets of the mixer's rate from cycles of another, so it has none.
    if setup.jack_rate == setup.mixer_rate:
        figures.update(latency_figures(result))
    log_run(setup, tag, figures)
    return figures


def run_peer_sender(setup: Setup, tag: str, channels: int, jack_name: str, input_prefix: str,
                    argv: list[str]) -> dict[str, float]:
    """A peer sender (argv, with PORT where the sink's port goes) streaming to a UDP sink."""
    peer = start_peer(setup, tag, ["--channels", str(channels), "--mode", "sink", "--jack-name", "bench",
                                   "--connect", f"{jack_name}:{input_prefix}", "--dump", str(setup.work / tag)])
    port = peer.read_line(START_TIMEOUT).removeprefix("port=")
    sender = setup.procs.start([port if a == "PORT" else a for a in argv], jack_client_env(setup.server),
                               setup.work / f"{tag}-sender.out", setup.work / f"{tag}-sender.log", argv[0])
    if peer.read_line(START_TIMEOUT) != "ready":
        raise BenchError(f"velmor-bench-peer could not wire {argv[0]}")
    time.sleep(setup.warmup)
    figures = measure(setup, sender, peer)
    result = stop_with_result(setup, sender, peer)
    figures.pop("send_wk")
    figures.update(pkts=result.get("datagrams_per_s", 0), xruns=result.get("xruns", 0))
    figures.update(latency_figures(result))
    log_run(setup, tag, figures)
    return figures


def run_zita(setup: Setup, period: int, channels: int) -> dict[str, float]:
    setup.counter += 1
    tag = f"{setup.counter:03d}-zita-p{period}-c{channels}"
    # 16-bit samples, as ours sends.
    return run_peer_sender(setup, tag, channels, "bench-zita", "in_",
                           ["zita-j2n", "--jname", "bench-zita", "--chan", str(channels), "--16bit", "--mtu",
                            str(setup.zita_mtu), "127.0.0.1", "PORT"])


def run_jacktrip(setup: Setup, period: int, channels: int) -> dict[str, float]:
    setup.counter += 1
    tag = f"{setup.counter:03d}-jacktrip-p{period}-c{channels}"
    # A P2P client: it sends from the start, to the peer port, whether or not anything answers.
    # -D: no wiring of its own to the server's system ports.
    return run_peer_sender(setup, tag, channels, "bench-jacktrip", "send_",
                           ["jacktrip", "--client", "127.0.0.1", "--sendchannels", str(channels),
                            "--receivechannels", str(setup.jacktrip_receive), "--bitres", "16",
                            "--clientname", "bench-jacktrip", "--nojackportsconnect",
                            "--bindport", str(free_udp_port()), "--peerport", "PORT"])


def run_floor(setup: Setup, period: int, channels: int) -> dict[str, float]:
    setup.counter += 1
    tag = f"{setup.counter:03d}-floor-p{period}-c{channels}"
    floor = setup.procs.start([setup.programs["bench_peer"], "--channels", str(channels), "--mode", "floor",
                               "--jack-name", "bench-floor"], jack_client_env(setup.server), None,
                              setup.work / f"{tag}-floor.log", "velmor-bench-peer --mode floor")
    if floor.read_line(START_TIMEOUT) != "ready":
        raise BenchError("velmor-bench-peer --mode floor did not get ready")
    source = start_peer(setup, tag, ["--channels", str(channels), "--mode", "sink", "--jack-name", "bench",
                                     "--connect", "bench-floor:in_"])
    source.read_line(START_TIMEOUT)  # port=, unused
    if source.read_line(START_TIMEOUT) != "ready":
        raise BenchError("velmor-bench-peer could not wire the floor")
    time.sleep(setup.warmup)
    figures = measure(setup, floor, source)
    result = stop_with_result(setup, floor, source)
    figures.pop("send_wk")
    figures.update(xruns=result.get("xruns", 0))
    log_run(setup, tag, figures)
    return figures


def log_run(setup: Setup, tag: str, figures: dict[str, float]) -> None:
    line = tag + " " + " ".join(f"{k}={v:.4g}" for k, v in figures.items())
    print(line, file=setup.runs_log, flush=True)
    print(f"  {line}", file=sys.stderr, flush=True)


# The peers, and which rows each can carry.
UDP_MAX_PAYLOAD = 65507
JACKTRIP_HEADER = 16
PEERS = {
    "zita": (run_zita, lambda period, channels: channels <= 64),
    "jacktrip": (run_jacktrip, lambda period, channels: (
        channels <= 255 and JACKTRIP_HEADER + 2 * channels * period <= UDP_MAX_PAYLOAD)),
}


# ---- The table.

def median(runs: list[dict[str, float]], key: str) -> float | None:
    values = [r[key] for r in runs if key in r]
    return statistics.median(values) if values else None


def cell(value: float | None, fmt: str) -> str:
    return "-" if value is None else format(value, fmt)


def spread(runs: list[dict[str, float]], key: str) -> str:
    values = [r[key] for r in runs if key in r]
    return f"{min(values):.2f}-{max(values):.2f}" if values else "-"


COLUMNS = [  # header, key (None: a text of the row), format, width
    ("period", None, "", 6), ("ch", None, "", 4), ("sender", None, "", 8),
    ("cpu%", "cpu", ".2f", 6), ("cpu_range", None, "", 11), ("ratio", None, "", 5), ("vs", None, "", 8),
    ("/floor", None, "", 6), ("+floor", None, "", 6),
    ("wk/s", "wk", ".0f", 6), ("send_wk/s", "send_wk", ".0f", 9), ("pcyc/s", "pcyc", ".0f", 6),
    ("peak_MiB", "peak", ".1f", 8), ("anon_MiB", "anon", ".2f", 8), ("p50_us", "p50", ".0f", 7),
    ("p95_us", "p95", ".0f", 7), ("p99_us", "p99", ".0f", 7), ("pkt/s", "pkts", ".0f", 6), ("under", "under", ".0f", 5),
    ("rfull", "rfull", ".0f", 5), ("lost", "lost", ".0f", 5), ("xruns", "xruns", ".0f", 5),
]
LEFT = ("sender", "vs")


def table_row(period: int, channels: int, name: str, runs: list[dict[str, float]],
              texts: dict[str, str] | None = None) -> str:
    texts = dict(texts or {}, period=str(period), ch=str(channels), sender=name, cpu_range=spread(runs, "cpu"))
    cells = []
    for header, key, fmt, width in COLUMNS:
        text = texts.get(header, "") if key is None else cell(median(runs, key), fmt)
        cells.append(text.ljust(width) if header in LEFT else text.rjust(width))
    return "  ".join(cells)


def table_header() -> str:
    return "  ".join(h.ljust(w) if h in LEFT else h.rjust(w) for h, _, _, w in COLUMNS)


def ours_texts(ours: list[dict[str, float]], peers: dict[str, list[dict[str, float]]],
               floor: list[dict[str, float]]) -> dict[str, str]:
    """ratio and vs (against the cheaper peer), /floor and +floor of our row."""
    texts = {}
    o = median(ours, "cpu")
    costs = {name: median(runs, "cpu") for name, runs in peers.items()}
    costs = {name: c for name, c in costs.items() if c}
    if o is not None and costs:
        cheaper = min(costs, key=costs.get)
        texts.update(ratio=f"{o / costs[cheaper]:.2f}", vs=cheaper)
    f = median(floor, "cpu")
    if o is not None and f:
        texts.update({"/floor": f"{o / f:.2f}", "+floor": f"{o - f:.2f}"})
    return texts


def run_row(setup: Setup, period: int, channels: int, peers: list[str], runs: int, with_floor: bool) -> list[str]:
    """The runs of one row, interleaved; its lines of the table (the peers, the floor, ours)."""
    row_peers = [p for p in peers if PEERS[p][1](period, channels)]
    ours: list[dict[str, float]] = []
    theirs: dict[str, list[dict[str, float]]] = {p: [] for p in row_peers}
    floor: list[dict[str, float]] = []
    for _ in range(runs):
        ours.append(run_ours(setup, period, channels))
        for p in row_peers:
            theirs[p].append(PEERS[p][0](setup, period, channels))
        if with_floor:
            floor.append(run_floor(setup, period, channels))
    lines = [table_row(period, channels, p, theirs[p]) for p in row_peers]
    if with_floor:
        lines.append(table_row(period, channels, "floor", floor))
    lines.append(table_row(period, channels, "ours", ours, ours_texts(ours, theirs, floor)))
    return lines


def load_average() -> str:
    return Path("/proc/loadavg").read_text().split()[0]


def interrupt(*_) -> None:
    """SIGTERM ends the run like Ctrl-C: through the cleanup of main()."""
    raise KeyboardInterrupt()


def parse_list(text: str) -> list[int]:
    return [int(x) for x in text.replace(",", " ").split()]


@dataclass
class Pass:
    load: int  # stress-ng --cpu workers, 0 for none
    rows: list[str] = field(default_factory=list)
    load_start: str = ""
    load_end: str = ""
    minutes: float = 0.0

    def title(self) -> str:
        return f"busy pass: stress-ng --cpu {self.load} beside the senders" if self.load else "quiet pass"


def run_pass(setup: Setup, plan: dict[int, list[int]], args: argparse.Namespace, peers: list[str],
             this: Pass) -> None:
    this.load_start = load_average()
    started = time.time()
    if this.load:
        # Long enough for the pass (it is stopped at the pass's end); a bound in case nothing stops it.
        senders = 2 + len(peers)
        bound = sum(len(c) for c in plan.values()) * args.runs * senders * (args.seconds + args.warmup + 15) + 600
        setup.load = setup.procs.start(["stress-ng", "--cpu", str(this.load), "--timeout", f"{int(bound)}s"],
                                       dict(os.environ), setup.work / f"stress-ng-{this.load}.out",
                                       setup.work / f"stress-ng-{this.load}.log", "stress-ng")
        time.sleep(1)  # its workers up
    try:
        for period, row_channels in plan.items():
            jackd = start_jackd(setup.procs, setup.server, period, setup.work, setup.jack_rate)
            for ch in row_channels:
                this.rows += run_row(setup, period, ch, peers, args.runs, not args.no_floor)
            setup.procs.stop(jackd, signal.SIGTERM)
            clear_jackd_leftovers(setup.server)
    finally:
        if setup.load is not None:
            setup.procs.stop(setup.load, signal.SIGTERM)
            setup.load = None
    this.load_end = load_average()
    this.minutes = (time.time() - started) / 60


def main() -> int:
    ap = argparse.ArgumentParser(prog="scripts/bench --compare", description=__doc__.split("\n\n")[0])
    ap.add_argument("seconds", nargs="?", type=float, default=15.0, help="length of each measuring window (15)")
    ap.add_argument("--runs", type=int, default=3, help="runs of each sender per row (3)")
    ap.add_argument("--periods", default="256 64", help="JACK periods = frames per packet ('256 64')")
    ap.add_argument("--channels", default="2 8 32", help="channel counts of the rows at every period ('2 8 32')")
    ap.add_argument("--extra", "--solo", default="64:255",
                    help="more rows, as PERIOD:CHANNELS, with the peers that carry them ('64:255')")
    ap.add_argument("--peers", default="zita jacktrip", help="the peer senders ('zita jacktrip'; '' for ours alone)")
    ap.add_argument("--no-floor", action="store_true", help="no do-nothing client of each row's channels")
    ap.add_argument("--load", type=int, default=0, metavar="N",
                    help="also a busy pass with `stress-ng --cpu N` running beside the senders")
    ap.add_argument("--busy-only", action="store_true", help="with --load, only the busy pass")
    ap.add_argument("--warmup", type=float, default=2.0, help="seconds of streaming before the window (2)")
    ap.add_argument("--zita-mtu", type=int, default=1500, help="zita-j2n's --mtu (1500, its default)")
    ap.add_argument("--jacktrip-receive", type=int, default=1,
                    help="JackTrip's --receivechannels (1: the least; nothing arrives on them)")
    ap.add_argument("--jack-rate", type=int, default=48000, help="the JACK server's sample rate (48000)")
    ap.add_argument("--mixer-rate", type=int, default=0,
                    help="the rate the stand-in mixer asks ours for (default: the JACK rate; another one makes ours "
                         "convert)")
    ap.add_argument("--programs", default="build/bench/programs.env", help="name=path lines of the built programs")
    args = ap.parse_args()

    programs = dict(l.split("=", 1) for l in Path(args.programs).read_text().split("\n") if "=" in l)
    for name in ("broadcaster", "bench_peer"):
        if not os.access(programs.get(name, ""), os.X_OK):
            raise BenchError(f"{name} is not built ({programs.get(name)})")
    peers = args.peers.replace(",", " ").split()
    for p in peers:
        if p not in PEERS:
            raise BenchError(f"unknown peer '{p}' (known: {' '.join(PEERS)})")
    for p, package in (("zita", "zita-njbridge"), ("jacktrip", "jacktrip")):
        program = "zita-j2n" if p == "zita" else p
        if p in peers and shutil.which(program) is None:
            raise BenchError(f"{program} is not installed (Debian package {package}; ./scripts/install-deps)")
    if args.load < 0 or (args.busy_only and not args.load):
        raise BenchError("--busy-only needs --load N with N >= 1")
    if args.load and shutil.which("stress-ng") is None:
        raise BenchError("stress-ng is not installed (Debian package stress-ng; ./scripts/install-deps)")

    # The rows, by period: the grid, then the extra ones.
    plan: dict[int, list[int]] = {p: parse_list(args.channels) for p in parse_list(args.periods)}
    for entry in args.extra.replace(",", " ").split():
        p, c = entry.split(":")
        plan.setdefault(int(p), [])
        if int(c) not in plan[int(p)]:
            plan[int(p)].append(int(c))

    passes = ([] if args.busy_only else [Pass(0)]) + ([Pass(args.load)] if args.load else [])
    work = Path(tempfile.mkdtemp(prefix="velmor-compare."))
    procs = Processes()
    setup = Setup(programs, f"velmor-compare-{os.getpid()}", work, args.seconds, args.warmup, args.zita_mtu,
                  args.jacktrip_receive, procs, open(work / "runs.txt", "w"), jack_rate=args.jack_rate,
                  mixer_rate=args.mixer_rate or args.jack_rate)
    signal.signal(signal.SIGTERM, interrupt)
    try:
        for this in passes:
            print(f"{this.title()}:", file=sys.stderr, flush=True)
            print(f"# {this.title()}", file=setup.runs_log, flush=True)
            run_pass(setup, plan, args, peers, this)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        procs.stop_all()
        clear_jackd_leftovers(setup.server)
        setup.runs_log.close()

    receive = f"{args.jacktrip_receive} receive channel{'s' if args.jacktrip_receive != 1 else ''}"
    names = ", ".join({"zita": f"zita-j2n (--16bit --mtu {args.zita_mtu})",
                       "jacktrip": f"jacktrip (-b 16, P2P client, {receive})"}[p] for p in peers)
    for this in passes:
        print()
        print(f"{this.title()}: velmor-broadcaster vs {names or 'nothing'}; jackd dummy 48 kHz, "
              f"frames per packet = period, 1 kHz tone on every input, loopback")
        print(f"median of {args.runs} interleaved runs of {args.seconds:g} s each (after {args.warmup:g} s warm-up); "
              f"{os.cpu_count()} CPUs, load average {this.load_start} at start, {this.load_end} at end; "
              f"{this.minutes:.1f} min")
        print(table_header())
        for r in this.rows:
            print(r)
    print()
    print("ratio: ours / the cheaper peer (vs); /floor, +floor: ours / and - the floor's cpu%; "
          "target for ours: send_wk/s <= 1.05 x pcyc/s + 2")
    print(f"per-run figures and logs in {work}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print(f"bench --compare: {e}", file=sys.stderr)
        sys.exit(1)
