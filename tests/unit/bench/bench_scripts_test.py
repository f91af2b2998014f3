"""The arithmetic and parsing of the benchmark scripts (bench/compare.py, bench/control.py)."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))
import compare  # noqa: E402
import control  # noqa: E402
import scrape  # noqa: E402

# `thread apply all bt` of gdb 13 on a broadcaster: a thread of jackd2's libjack, one of ours
# (util::Thread), one started through std::thread, one of PipeWire's, one without symbols, and
# the main thread (no start_thread).
BACKTRACES = """\
Thread 6 (Thread 0x7fdb021fe6c0 (LWP 16997) "velmor-broadcas"):
#0  syscall () at ../sysdeps/unix/sysv/linux/x86_64/syscall.S:38
#1  0x00007fdb03282d93 in ?? () from /lib/x86_64-linux-gnu/libjack.so.0
#2  0x00007fdb0328106c in ?? () from /lib/x86_64-linux-gnu/libjack.so.0
#3  0x00007fdb02ea71f5 in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442
#4  0x00007fdb02f278ec in clone3 () at ../sysdeps/unix/sysv/linux/x86_64/clone3.S:81
Thread 5 (Thread 0x7fdb0197c6c0 (LWP 16999) "heartbeat"):
#0  0x00007fdb02eed545 in __GI___clock_nanosleep (clock_id=0) at ../sysdeps/unix/sysv/linux/clock_nanosleep.c:48
#1  0x000055933e6edee7 in velmor::util::(anonymous namespace)::thread_main (arg=0x5593) at /src/util/thread.cpp:22
#2  0x00007fdb02ea71f5 in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442
#3  0x00007fdb02f278ec in clone3 () at ../sysdeps/unix/sysv/linux/x86_64/clone3.S:81
Thread 4 (Thread 0x7fdb0117b6c0 (LWP 17000) "sender"):
#0  0x00007fdb03282d93 in poll () from /lib/x86_64-linux-gnu/libc.so.6
#1  0x00007fdb030d44a3 in ?? () from /lib/x86_64-linux-gnu/libstdc++.so.6
#2  0x00007fdb02ea71f5 in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442
#3  0x00007fdb02f278ec in clone3 () at ../sysdeps/unix/sysv/linux/x86_64/clone3.S:81
Thread 3 (Thread 0x7fdb0097a6c0 (LWP 17001) "data-loop.0"):
#0  0x00007fdb02f1a26f in epoll_wait () from /lib/x86_64-linux-gnu/libc.so.6
#1  0x00007fdb01a1b2c4 in ?? () from /usr/lib/x86_64-linux-gnu/spa-0.2/support/libspa-support.so
#2  0x00007fdb02ea71f5 in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442
#3  0x00007fdb02f278ec in clone () at ../sysdeps/unix/sysv/linux/x86_64/clone.S:100
Thread 2 (Thread 0x7fdb0097b6c0 (LWP 17002) "mystery"):
#0  0x00007fdb02f1a26f in ?? ()
#1  0x00007fdb02ea71f5 in start_thread (arg=<optimized out>) at ./nptl/pthread_create.c:442
Thread 1 (Thread 0x7fdb032a3740 (LWP 16993) "velmor-broadcas"):
#0  syscall () at ../sysdeps/unix/sysv/linux/x86_64/syscall.S:38
#1  0x000055933e6c425b in velmor::stream::send_loop (fd=19) at /src/stream/sender.cpp:151
"""


class ThreadOrigin(unittest.TestCase):
    def test_where_each_thread_began(self):
        entries = control.parse_thread_entries(BACKTRACES)
        cases = [  # tid, began in
            (16997, "/lib/x86_64-linux-gnu/libjack.so.0"),
            (16999, "/src/util/thread.cpp"),
            (17000, "/lib/x86_64-linux-gnu/libstdc++.so.6"),
            (17001, "/usr/lib/x86_64-linux-gnu/spa-0.2/support/libspa-support.so"),
            (17002, "?"),
        ]
        for tid, where in cases:
            with self.subTest(tid=tid):
                self.assertEqual(entries.get(tid), where)

    def test_which_threads_count(self):
        pid, main = 100, "velmor-broadcas"
        entries = {101: "/lib/x86_64-linux-gnu/libjack.so.0", 102: "/usr/lib/x86_64-linux-gnu/libpipewire-0.3.so.0",
                   103: "/usr/lib/x86_64-linux-gnu/spa-0.2/support/libspa-support.so", 104: "/src/util/thread.cpp",
                   105: "/lib/x86_64-linux-gnu/libstdc++.so.6", 106: "?"}
        cases = [  # what, tid, name, entries, origin
            ("the main thread, whatever it runs", pid, main, entries, "main"),
            ("the sender by its name, wherever it began", 105, "sender", entries, "sender"),
            ("jackd2's libjack", 101, main, entries, "jack"),
            ("PipeWire's libjack", 102, "pw-bench-send", entries, "jack"),
            ("a SPA plugin's loop", 103, "data-loop.0", entries, "jack"),
            ("ours through util::Thread", 104, "heartbeat", entries, "ours"),
            ("ours through std::thread, even unnamed", 105, main, entries, "ours"),
            ("without symbols", 106, "mystery", entries, "ours"),
            ("no gdb: unnamed is the library's", 101, main, None, "jack"),
            ("no gdb: named is ours", 104, "heartbeat", None, "ours"),
        ]
        for what, tid, name, known, origin in cases:
            with self.subTest(what):
                self.assertEqual(control.thread_origin(tid, pid, name, main, known), origin)


class SenderWakeUps(unittest.TestCase):
    def test_the_thread_named_sender_else_the_main_thread(self):
        pid = 100

        def sample(wall, tasks):
            threads = {tid: compare.Task(0, switches, name) for tid, (name, switches) in tasks.items()}
            return compare.Sample(wall, threads, 0)

        cases = [  # what, threads before, threads after (name, context switches), send_wk over 2 s
            ("a sender thread", {pid: ("velmor-broadcas", 10), 101: ("sender", 100), 102: ("heartbeat", 0)},
             {pid: ("velmor-broadcas", 14), 101: ("sender", 700), 102: ("heartbeat", 2)}, 300),
            ("the main thread sends", {pid: ("velmor-broadcas", 10), 102: ("heartbeat", 0)},
             {pid: ("velmor-broadcas", 510), 102: ("heartbeat", 2)}, 250),
            ("a sender thread started in the window", {pid: ("velmor-broadcas", 10)},
             {pid: ("velmor-broadcas", 12), 103: ("sender", 80)}, 40),
        ]
        for what, before, after, send_wk in cases:
            with self.subTest(what):
                figures = compare.usage(pid, sample(0.0, before), sample(2.0, after))
                self.assertEqual(figures["send_wk"], send_wk)


class OursAgainstTheOthers(unittest.TestCase):
    def test_ratio_to_the_cheaper_peer_and_to_the_floor(self):
        def runs(*cpu):
            return [{"cpu": c} for c in cpu]

        cases = [  # what, ours, peers, floor, texts
            ("the cheaper peer by its median, not its cheapest run", runs(2, 3, 4),
             {"zita": runs(5, 6, 50), "jacktrip": runs(4, 8, 8)}, runs(1, 1, 1),
             {"ratio": "0.50", "vs": "zita", "/floor": "3.00", "+floor": "2.00"}),
            ("no peer carries the row", runs(3), {}, runs(2), {"/floor": "1.50", "+floor": "1.00"}),
            ("no floor", runs(3), {"zita": runs(6)}, [], {"ratio": "0.50", "vs": "zita"}),
        ]
        for what, ours, peers, floor, texts in cases:
            with self.subTest(what):
                self.assertEqual(compare.ours_texts(ours, peers, floor), texts)

    def test_spread_of_the_runs(self):
        self.assertEqual(compare.spread([{"cpu": 2.5}, {"cpu": 1.25}, {"cpu": 7.0}], "cpu"), "1.25-7.00")
        self.assertEqual(compare.spread([], "cpu"), "-")

class ScrapeHistogram(unittest.TestCase):
    TEXT = """\
# TYPE velmor_broadcaster_send_delay_seconds histogram
velmor_broadcaster_send_delay_seconds_count {total}
velmor_broadcaster_send_delay_seconds_bucket{{le="5e-05"}} {a}
velmor_broadcaster_send_delay_seconds_bucket{{le="0.0001"}} {b}
velmor_broadcaster_send_delay_seconds_bucket{{le="0.00025"}} {c}
velmor_broadcaster_send_delay_seconds_bucket{{le="+Inf"}} {total}
"""

    def test_buckets_are_read_in_order_with_inf_last(self):
        h = scrape.histogram(self.TEXT.format(a=1, b=2, c=3, total=4), "velmor_broadcaster_send_delay_seconds")
        self.assertEqual(h, [(5e-05, 1), (0.0001, 2), (0.00025, 3), (float("inf"), 4)])

    def test_quantile_of_what_was_counted_between_two_readings(self):
        name = "velmor_broadcaster_send_delay_seconds"
        before = scrape.histogram(self.TEXT.format(a=10, b=10, c=10, total=10), name)
        # Between the readings: 0 below 50 us, 50 in (50, 100] us, 50 in (100, 250] us.
        after = scrape.histogram(self.TEXT.format(a=10, b=60, c=110, total=110), name)
        cases = [  # q, expected seconds
            (0.5, 0.0001),                         # the top of the second bucket
            (0.25, 0.000075),                      # half way through it
            (0.95, 0.0001 + 0.00015 * 45 / 50),    # 45 of the 50 in (100, 250] us
        ]
        for q, expected in cases:
            with self.subTest(q=q):
                self.assertAlmostEqual(scrape.quantile(before, after, q), expected)
        self.assertIsNone(scrape.quantile(before, before, 0.95))
        # Beyond the last bound: the last bound, as Prometheus says.
        beyond = scrape.histogram(self.TEXT.format(a=10, b=10, c=10, total=20), name)
        self.assertEqual(scrape.quantile(before, beyond, 0.95), 0.00025)


if __name__ == "__main__":
    unittest.main()
