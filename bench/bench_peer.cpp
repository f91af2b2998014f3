// velmor-bench-peer: the far side of one sender in `./scripts/bench --compare`. In the sender's
// JACK server it is the source: a client with one output port per channel, "monitor_AUX0" ...,
// playing a 1 kHz tone into each, and it notes when every JACK cycle runs. On loopback it is
// the receiver: as a mixer (answers REGISTER_TX with ACCEPT_TX, takes the AUDIO packets) or as
// a plain UDP sink, with the kernel's receive time of every datagram.
//
//   velmor-bench-peer --channels N [--mode mixer --frames F | --mode sink] [--connect PREFIX]
//   velmor-bench-peer --channels N --mode floor
//
// Standard output: "port=P" once the UDP port is bound, "ready" once the JACK ports are up
// (and wired to PREFIX1 ... PREFIXN with --connect), then on SIGINT/SIGTERM one line of
// key=value figures for the window from SIGUSR1 to SIGUSR2 (or to the end): datagrams and
// bytes per second, JACK cycles per second, for a mixer the packets lost by sequence gaps and
// the cycles per second that completed at least one packet of F frames, the added latency
// (see added_latency.hpp), and the JACK xruns.
//
// With --mode floor it is neither: only a JACK client with the input ports in_1 ... in_N whose
// process callback reads every sample of every port and does nothing else, the least any
// sender of N channels must spend. It prints "ready" once active and ends on SIGINT/SIGTERM;
// a source wires itself to it with --connect NAME:in_.
//
// Threads: main (signals, draining the cycle log), the receive thread, JACK's process thread
// (tone and cycle log: no lock, allocation or system call) and JACK's notification thread
// (xrun count). They share the cycle log ring and atomics only. A floor has no receive thread
// and its main thread only waits for the stop signal.

#include <jack/jack.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "added_latency.hpp"
#include "util/fd.hpp"

namespace {

using velmor::util::Fd;

constexpr std::uint8_t kRegisterTx = 0x10;
constexpr std::uint8_t kAcceptTx = 0x11;
constexpr std::uint8_t kAudio = 0x13;
constexpr std::uint8_t kProtocolVersion = 2;
constexpr std::uint32_t kFirstSession = 0x62656e63;
// One period of a 1 kHz tone at 48 kHz, at half of full scale.
constexpr std::size_t kTonePeriod = 48;

struct Options {
    unsigned channels = 2;
    std::string jack_name = "bench";
    std::string mode = "mixer";
    std::string connect;
    unsigned frames = 256;
    unsigned rate = 48000;
    std::string dump;
};

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "velmor-bench-peer: %s\n", message.c_str());
    std::exit(1);
}

std::int64_t now_ns(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void write_le(std::uint8_t* p, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// ---- The JACK side.

// Cycle starts from the process callback to the main thread: a single-producer single-consumer
// log the main thread drains every 20 ms (it holds about 85 s of 16-frame cycles).
class CycleLog {
public:
    /// Process thread.
    void push(jack_time_t start) noexcept {
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) == slots_.size()) {
            lost_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        slots_[w % slots_.size()] = start;
        written_.store(w + 1, std::memory_order_release);
    }
    /// Main thread.
    void drain_into(std::vector<std::uint64_t>& out) {
        const std::uint64_t w = written_.load(std::memory_order_acquire);
        std::uint64_t r = read_.load(std::memory_order_relaxed);
        for (; r != w; ++r) out.push_back(slots_[r % slots_.size()]);
        read_.store(r, std::memory_order_release);
    }
    [[nodiscard]] std::uint64_t lost() const noexcept { return lost_.load(std::memory_order_relaxed); }

private:
    std::array<std::uint64_t, 1 << 18> slots_{};
    alignas(128) std::atomic<std::uint64_t> written_{0};
    alignas(128) std::atomic<std::uint64_t> read_{0};
    std::atomic<std::uint64_t> lost_{0};
};

class ToneSource {
public:
    explicit ToneSource(const Options& options) : channels_(options.channels) {
        for (std::size_t i = 0; i < kTonePeriod; ++i) {
            const double turn = static_cast<double>(i) / static_cast<double>(kTonePeriod);
            tone_[i] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * turn));
        }
        phases_.assign(channels_, 0);
        // Channels a little apart in phase, so that no two carry the same samples.
        for (unsigned c = 0; c < channels_; ++c) phases_[c] = (c * 7) % kTonePeriod;
        ports_.reserve(channels_);

        jack_status_t status{};
        client_ = ::jack_client_open(options.jack_name.c_str(), JackNoStartServer, &status);
        if (client_ == nullptr) die(fmt::format("opening JACK client '{}' (status 0x{:x})", options.jack_name,
                                                static_cast<unsigned>(status)));
        for (unsigned c = 0; c < channels_; ++c) {
            jack_port_t* port = ::jack_port_register(client_, fmt::format("monitor_AUX{}", c).c_str(),
                                                     JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            if (port == nullptr) die(fmt::format("registering port monitor_AUX{}", c));
            ports_.push_back(port);
        }
        ::jack_set_process_callback(client_, &ToneSource::process, this);
        ::jack_set_xrun_callback(client_, &ToneSource::xrun, this);
        if (::jack_activate(client_) != 0) die("activating the JACK client");
    }
    ToneSource(const ToneSource&) = delete;
    ToneSource& operator=(const ToneSource&) = delete;
    ~ToneSource() {
        ::jack_deactivate(client_);
        ::jack_client_close(client_);
    }

    /// Wires output i to `prefix` + (i + 1), waiting up to 10 s for those ports to appear and
    /// take a connection: a client registers its ports before it activates, and the server
    /// refuses to connect the ports of a client that is not active yet.
    void connect(const std::string& prefix) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (unsigned c = 0; c < channels_; ++c) {
            const std::string target = fmt::format("{}{}", prefix, c + 1);
            while (true) {
                const bool exists = ::jack_port_by_name(client_, target.c_str()) != nullptr;
                const int rc = exists ? ::jack_connect(client_, ::jack_port_name(ports_[c]), target.c_str()) : 0;
                if (exists && (rc == 0 || rc == EEXIST)) break;
                if (std::chrono::steady_clock::now() > deadline) {
                    die(exists ? fmt::format("connecting {} to {}: {}", ::jack_port_name(ports_[c]), target, rc)
                               : fmt::format("no JACK port {} after 10 s", target));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }

    [[nodiscard]] CycleLog& cycles() noexcept { return log_; }
    [[nodiscard]] const CycleLog& cycles() const noexcept { return log_; }
    [[nodiscard]] std::uint64_t xruns() const noexcept { return xruns_.load(std::memory_order_relaxed); }
    [[nodiscard]] jack_nframes_t period() const noexcept { return ::jack_get_buffer_size(client_); }

private:
    static int process(jack_nframes_t frames, void* arg) noexcept {
        auto& self = *static_cast<ToneSource*>(arg);
        // When the cycle really runs. jack_get_cycle_times gives the start its clock filter
        // predicted, which on a loaded machine is off by up to a period either way: packets
        // would seem to leave before their cycle. The capture side is wired to these ports, so
        // JACK runs it after this callback, in the same cycle.
        self.log_.push(::jack_get_time());
        for (unsigned c = 0; c < self.channels_; ++c) {
            auto* out = static_cast<float*>(::jack_port_get_buffer(self.ports_[c], frames));
            std::size_t phase = self.phases_[c];
            for (jack_nframes_t i = 0; i < frames; ++i) {
                out[i] = self.tone_[phase];
                phase = phase + 1 == kTonePeriod ? 0 : phase + 1;
            }
            self.phases_[c] = phase;
        }
        return 0;
    }
    static int xrun(void* arg) noexcept {
        static_cast<ToneSource*>(arg)->xruns_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }

    const unsigned channels_;
    std::array<float, kTonePeriod> tone_{};
    std::vector<std::size_t> phases_;
    std::vector<jack_port_t*> ports_;
    CycleLog log_;
    std::atomic<std::uint64_t> xruns_{0};
    jack_client_t* client_ = nullptr;
};

// The floor: a client that takes in N ports and nothing else. Every sample is read (folded
// into one word the callback publishes, so that the reads stay in the program), as any sender
// must read them; nothing is kept or passed on.
class FloorClient {
public:
    explicit FloorClient(const Options& options) {
        ports_.reserve(options.channels);
        jack_status_t status{};
        client_ = ::jack_client_open(options.jack_name.c_str(), JackNoStartServer, &status);
        if (client_ == nullptr) die(fmt::format("opening JACK client '{}' (status 0x{:x})", options.jack_name,
                                                static_cast<unsigned>(status)));
        for (unsigned c = 0; c < options.channels; ++c) {
            jack_port_t* port = ::jack_port_register(client_, fmt::format("in_{}", c + 1).c_str(),
                                                     JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
            if (port == nullptr) die(fmt::format("registering port in_{}", c + 1));
            ports_.push_back(port);
        }
        ::jack_set_process_callback(client_, &FloorClient::process, this);
        if (::jack_activate(client_) != 0) die("activating the JACK client");
    }
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;
    ~FloorClient() {
        ::jack_deactivate(client_);
        ::jack_client_close(client_);
    }

private:
    static int process(jack_nframes_t frames, void* arg) noexcept {
        auto& self = *static_cast<FloorClient*>(arg);
        std::uint32_t fold = 0;
        for (jack_port_t* port : self.ports_) {
            const auto* in = static_cast<const float*>(::jack_port_get_buffer(port, frames));
            for (jack_nframes_t i = 0; i < frames; ++i) fold ^= std::bit_cast<std::uint32_t>(in[i]);
        }
        self.fold_.store(fold, std::memory_order_relaxed);
        return 0;
    }

    std::vector<jack_port_t*> ports_;
    std::atomic<std::uint32_t> fold_{0};
    jack_client_t* client_ = nullptr;
};

// ---- The network side.

struct Datagram {
    std::int64_t realtime_ns;  // the kernel's receive time
    std::size_t bytes;
    std::uint32_t session;     // AUDIO only
    std::uint32_t sequence;    // AUDIO only
    bool audio;
};

class Receiver {
public:
    explicit Receiver(const Options& options) : options_(options) {
        socket_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!socket_) die(fmt::format("socket: {}", std::strerror(errno)));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            die(fmt::format("bind: {}", std::strerror(errno)));
        }
        socklen_t len = sizeof addr;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        const int on = 1;
        if (::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
            die(fmt::format("SO_TIMESTAMPNS: {}", std::strerror(errno)));
        }
        // Room for a second of the largest stream, so that a receiver held up by the loaded
        // machine loses nothing (beyond rmem_max as root).
        const int room = 32 << 20;
        if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
            (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        }
        timeval tv{0, 100'000};  // the stop flag is looked at after every timeout
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        datagrams_.reserve(1 << 20);
        thread_ = std::thread([this] { run(); });
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { stop(); }

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    /// Joins the receive thread; afterwards datagrams() may be read.
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] const std::vector<Datagram>& datagrams() const noexcept { return datagrams_; }
    [[nodiscard]] std::uint32_t last_session() const noexcept { return session_; }

private:
    void run() {
        std::vector<std::uint8_t> buffer(65536);
        std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
        while (!stop_.load(std::memory_order_relaxed)) {
            sockaddr_in from{};
            iovec iov{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            const ssize_t n = ::recvmsg(socket_.get(), &msg, 0);
            if (n < 0) continue;  // timeout or a signal
            Datagram d{now_ns(CLOCK_REALTIME), static_cast<std::size_t>(n), 0, 0, false};
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    d.realtime_ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
                }
            }
            if (options_.mode == "mixer" && n >= 4 && buffer[0] == kRegisterTx) {
                accept(from, buffer[2]);
                continue;
            }
            if (options_.mode == "mixer" && n >= 10 && buffer[0] == kAudio) {
                d.audio = true;
                d.session = read_le32(&buffer[1]);
                d.sequence = read_le32(&buffer[5]);
            }
            datagrams_.push_back(d);
        }
    }

    void accept(const sockaddr_in& to, std::uint8_t channels) {
        session_ = kFirstSession + sessions_++;
        std::array<std::uint8_t, 15> reply{};
        reply[0] = kAcceptTx;
        reply[1] = kProtocolVersion;
        write_le(&reply[2], session_, 4);
        write_le(&reply[6], options_.rate, 4);
        reply[10] = channels;
        write_le(&reply[11], options_.frames, 2);
        (void)::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    const Options options_;
    Fd socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Receive thread only until stop().
    std::vector<Datagram> datagrams_;
    std::uint32_t session_ = 0;
    std::uint32_t sessions_ = 0;
    std::thread thread_;
};

// ---- Clocks: the kernel stamps datagrams with CLOCK_REALTIME, JACK's cycle times are on
// its own microsecond clock (CLOCK_MONOTONIC with jackd2's default clock source). A pair of
// readings at each end of the window maps one onto the other, whatever JACK's clock is.

struct ClockPair {
    std::int64_t realtime_ns = 0;
    double jack_us = 0;
};

ClockPair read_clock_pair() {
    ClockPair best;
    std::int64_t narrowest = INT64_MAX;
    for (int i = 0; i < 5; ++i) {
        const std::int64_t before = now_ns(CLOCK_REALTIME);
        const jack_time_t jack = ::jack_get_time();
        const std::int64_t after = now_ns(CLOCK_REALTIME);
        if (after - before < narrowest) {
            narrowest = after - before;
            best = {before + (after - before) / 2, static_cast<double>(jack)};
        }
    }
    return best;
}

double to_jack_us(std::int64_t realtime_ns, const ClockPair& a, const ClockPair& b) {
    const double span_ns = static_cast<double>(b.realtime_ns - a.realtime_ns);
    const double rate = span_ns > 0 ? (b.jack_us - a.jack_us) * 1000.0 / span_ns : 1.0;
    return a.jack_us + static_cast<double>(realtime_ns - a.realtime_ns) * rate / 1000.0;
}

// The cycles whose start lies in [from_us, to_us]: all of them, and those that completed at
// least one packet of `frames` frames, counting packets from the first cycle logged (with
// `period` >= `frames` every cycle does; with a longer packet, one cycle in about frames/period).
struct CycleCounts {
    std::uint64_t all = 0;
    std::uint64_t packet_completing = 0;
};

CycleCounts count_cycles(const std::vector<std::uint64_t>& cycles, double from_us, double to_us, std::uint64_t period,
                         std::uint64_t frames) {
    CycleCounts counts;
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        const auto t = static_cast<double>(cycles[i]);
        if (t < from_us || t > to_us) continue;
        ++counts.all;
        if (frames > 0 && (i + 1) * period / frames > i * period / frames) ++counts.packet_completing;
    }
    return counts;
}

void print_figures(const Receiver& receiver, const std::vector<std::uint64_t>& cycles, std::uint64_t cycles_lost,
                   std::uint64_t xruns, const ClockPair& start, const ClockPair& end, bool mixer,
                   std::uint64_t period, std::uint64_t frames, const std::string& dump) {
    const double seconds = static_cast<double>(end.realtime_ns - start.realtime_ns) / 1e9;
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lost = 0;
    std::vector<velmor::bench::PacketArrival> arrivals;
    std::vector<double> sink_arrivals;  // a plain sender's datagrams, numbered by burst below
    bool have_previous = false;
    std::uint32_t previous = 0;
    for (const Datagram& d : receiver.datagrams()) {
        if (d.realtime_ns < start.realtime_ns || d.realtime_ns > end.realtime_ns) continue;
        if (mixer && (!d.audio || d.session != receiver.last_session())) continue;
        ++datagrams;
        bytes += d.bytes;
        if (!mixer) {
            sink_arrivals.push_back(to_jack_us(d.realtime_ns, start, end));
            continue;
        }
        // Within one bench run the sequence never wraps; a late or repeated packet is no loss.
        if (have_previous && d.sequence > previous + 1) lost += d.sequence - previous - 1;
        if (!have_previous || d.sequence > previous) previous = d.sequence;
        have_previous = true;
        arrivals.push_back({d.sequence, to_jack_us(d.realtime_ns, start, end)});
    }
    std::string line = fmt::format("seconds={:.2f} datagrams_per_s={:.1f} kib_per_s={:.1f} xruns={} cycle_log_lost={}",
                                   seconds, static_cast<double>(datagrams) / seconds,
                                   static_cast<double>(bytes) / 1024.0 / seconds, xruns, cycles_lost);
    if (!mixer && !sink_arrivals.empty()) {
        // One burst of datagrams a cycle: as many as the window's datagrams per cycle in it.
        const auto in_window = std::count_if(cycles.begin(), cycles.end(), [&](std::uint64_t c) {
            const auto t = static_cast<double>(c);
            return t >= sink_arrivals.front() && t <= sink_arrivals.back();
        });
        if (in_window > 0) {
            const auto per_cycle = static_cast<std::size_t>(
                std::lround(static_cast<double>(sink_arrivals.size()) / static_cast<double>(in_window)));
            // Within a burst the datagrams follow each other within microseconds.
            arrivals = velmor::bench::burst_ends(sink_arrivals, per_cycle, 200.0);
        }
    }
    if (!dump.empty()) {
        // The raw material of the latency figures, for a look by hand.
        if (std::FILE* f = std::fopen((dump + "-cycles.txt").c_str(), "w")) {
            for (const std::uint64_t c : cycles) fmt::print(f, "{}\n", c);
            std::fclose(f);
        }
        if (std::FILE* f = std::fopen((dump + "-arrivals.txt").c_str(), "w")) {
            for (const auto& a : arrivals) fmt::print(f, "{} {:.1f}\n", a.sequence, a.arrival_us);
            std::fclose(f);
        }
    }
    const CycleCounts counts = count_cycles(cycles, start.jack_us, end.jack_us, period, mixer ? frames : 0);
    line += fmt::format(" cycles_per_s={:.1f}", static_cast<double>(counts.all) / seconds);
    if (mixer) {
        line += fmt::format(" lost={} packet_cycles_per_s={:.1f}", lost,
                            static_cast<double>(counts.packet_completing) / seconds);
    }
    if (const auto figures = velmor::bench::added_latency(cycles, arrivals)) {
        line += fmt::format(" latency_packets={} latency_min_us={:.0f} latency_p50_us={:.0f}", figures->packets,
                            figures->min_us, figures->p50_us);
        line += fmt::format(" latency_p95_us={:.0f} latency_p99_us={:.0f} latency_max_us={:.0f}", figures->p95_us,
                            figures->p99_us, figures->max_us);
    }
    std::puts(line.c_str());
    std::fflush(stdout);
}

// The floor's whole life: up, "ready", and waiting for the end without a wake-up of its own.
int run_floor(const Options& options, const sigset_t& signals) {
    const FloorClient floor(options);
    std::puts("ready");
    std::fflush(stdout);
    while (true) {
        const int sig = sigwaitinfo(&signals, nullptr);
        if (sig == SIGINT || sig == SIGTERM) return 0;
    }
}

int run(const Options& options) {
    // Blocked before any thread starts, so that only sigtimedwait below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (options.mode == "floor") return run_floor(options, signals);

    Receiver receiver(options);
    std::printf("port=%u\n", static_cast<unsigned>(receiver.port()));
    std::fflush(stdout);
    // On the heap: the cycle log is 2 MiB.
    const auto source_owner = std::make_unique<ToneSource>(options);
    ToneSource& source = *source_owner;
    if (!options.connect.empty()) source.connect(options.connect);
    std::puts("ready");
    std::fflush(stdout);

    std::vector<std::uint64_t> cycles;
    cycles.reserve(1 << 20);
    ClockPair start = read_clock_pair();
    std::uint64_t xruns_before = source.xruns();
    std::optional<ClockPair> end;
    std::uint64_t xruns_after = 0;
    const timespec tick{0, 20'000'000};
    while (true) {
        const int sig = sigtimedwait(&signals, nullptr, &tick);
        source.cycles().drain_into(cycles);
        if (sig == SIGUSR1) {
            start = read_clock_pair();
            xruns_before = source.xruns();
        } else if (sig == SIGUSR2 && !end) {
            end = read_clock_pair();
            xruns_after = source.xruns();
        } else if (sig == SIGINT || sig == SIGTERM) {
            break;
        }
    }
    if (!end) {
        end = read_clock_pair();
        xruns_after = source.xruns();
    }
    receiver.stop();
    source.cycles().drain_into(cycles);
    print_figures(receiver, cycles, source.cycles().lost(), xruns_after - xruns_before, start, *end,
                  options.mode == "mixer", source.period(), options.frames, options.dump);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"The source and the receiver of one sender in ./scripts/bench --compare", "velmor-bench-peer"};
    app.add_option("-c,--channels", options.channels,
                   "Output ports (monitor_AUX0 ...), each with a 1 kHz tone; with --mode floor input ports")
        ->check(CLI::Range(1u, 255u));
    app.add_option("--jack-name", options.jack_name, "JACK client name")->capture_default_str();
    app.add_option("--mode", options.mode,
                   "mixer: answer REGISTER_TX and take AUDIO packets; sink: count datagrams; "
                   "floor: only read N input ports in_1 ... (no tone, no socket)")
        ->check(CLI::IsMember({"mixer", "sink", "floor"}))
        ->capture_default_str();
    app.add_option("--connect", options.connect, "Wire output i to the JACK port PREFIX(i+1), e.g. zita-j2n:in_");
    app.add_option("--frames", options.frames, "Frames per packet announced in ACCEPT_TX")
        ->check(CLI::Range(1u, 65535u))
        ->capture_default_str();
    app.add_option("--rate", options.rate, "Sample rate announced in ACCEPT_TX")->capture_default_str();
    app.add_option("--dump", options.dump, "Also write the cycle starts and the packet arrivals to PREFIX-*.txt");
    CLI11_PARSE(app, argc, argv);
    return run(options);
}
