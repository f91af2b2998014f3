// The capture and its wiring against real JACK servers: the private PipeWire stack (through
// PipeWire's libjack) and a private jackd with the dummy driver (through jackd2's libjack).
// libjack.so.0 is chosen by LD_LIBRARY_PATH when it is first loaded, so every test that opens
// a client in this process runs in a child process with the environment of its server. The
// wiring runs on a real event loop, as in the program.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>

#include "capture/autoconnect.hpp"
#include "capture/capture_client.hpp"
#include "capture/graph_changes.hpp"
#include "capture/jack_api.hpp"
#include "in_child.hpp"
#include "loop_steps.hpp"
#include "process.hpp"
#include "soundstack.hpp"
#include "util/log.hpp"

namespace velmor::capture {
namespace {

using namespace std::chrono_literals;
using test::ProcessOptions;
using test::run_process;

// Keeps every log line for the test to look at; any thread may log.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(const std::string& part) {
        for (const auto& l : lines()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::size_t count(const std::string& part) {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(part) != std::string::npos ? 1u : 0u;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::string all() {
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        lines_.emplace_back(buf.data(), buf.size());
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

std::shared_ptr<LineSink> capture_log() {
    auto sink = std::make_shared<LineSink>();
    log::init(log::Filter::parse("info"), sink);
    return sink;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

ProcessOptions timeout(std::chrono::milliseconds limit) {
    ProcessOptions o;
    o.timeout = limit;
    return o;
}

std::string unique(const std::string& stem) { return stem + std::to_string(::getpid()); }

// A null sink with aux channels on the private stack, unloaded at the end of the test.
class NullSink {
public:
    NullSink(const std::string& name, int channels) : name_(name) {
        std::string map;
        for (int i = 0; i < channels; ++i) map += (i ? ",aux" : "aux") + std::to_string(i);
        const auto r = run_process({"pactl", "load-module", "module-null-sink", "sink_name=" + name,
                                    "channels=" + std::to_string(channels), "channel_map=" + map,
                                    "sink_properties=device.description=" + name},
                                   timeout(10s));
        if (r.exit_code == 0) module_ = r.out.substr(0, r.out.find_first_of("\r\n"));
        error_ = r.err;
    }
    ~NullSink() {
        if (!module_.empty()) (void)run_process({"pactl", "unload-module", module_}, timeout(10s));
    }
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;
    [[nodiscard]] bool loaded() const { return !module_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    std::string name_, module_, error_;
};

// jack_lsp -c: every port with the ports connected to it.
std::map<std::string, std::vector<std::string>> jack_connections() {
    const auto r = run_process({"jack_lsp", "-c"}, timeout(10s));
    std::map<std::string, std::vector<std::string>> graph;
    std::istringstream in(r.out);
    std::string line, port;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.front() == ' ' || line.front() == '\t') {
            graph[port].push_back(line.substr(line.find_first_not_of(" \t")));
        } else {
            port = line;
            graph[port];
        }
    }
    return graph;
}

test::EnvOverrides stack_env_or_skip(bool& ok) {
    const auto stack = test::read_stack_env();
    ok = stack.has_value();
    return ok ? test::stack_child_env(*stack) : test::EnvOverrides{};
}

util::EventLoop make_loop() {
    auto loop = util::EventLoop::create();
    if (!loop) std::abort();
    return std::move(*loop);
}

TEST(CaptureOnStack, PortsAreAudioInputsNamedInOrder) {
    bool ok = false;
    const auto env = stack_env_or_skip(ok);
    ASSERT_TRUE(ok) << "the private sound stack is not running (VELMOR_STACK_DIR)";
    if (!test::run_test_in_child(env)) return;

    auto log = capture_log();
    const std::string sender = unique("vport");
    auto loop = make_loop();
    Capture capture(sender, 3);
    EXPECT_EQ(capture.client_name(), sender + "-send");
    auto session = capture.start_session(64);
    ASSERT_TRUE(session) << session.error().joined();
    EXPECT_EQ(session->sample_rate(), 48000u);
    EXPECT_TRUE(log->has("Loading jack from libjack.so.0."));
    EXPECT_TRUE(log->has("INFO  velmor_broadcaster::capture] jack client '" + sender + "-send' opened (sample_rate=48000 buffer="))
        << log->all();

    const auto r = run_process({"jack_lsp", "-t", "-p", sender + "-send"}, timeout(10s));
    // Per port: its name, then indented properties and type lines.
    std::vector<std::string> ports;
    std::map<std::string, std::string> details;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() != ' ' && line.front() != '\t') {
            ports.push_back(line);
        } else if (!ports.empty()) {
            details[ports.back()] += line + "\n";
        }
    }
    ASSERT_EQ(ports, (std::vector<std::string>{sender + "-send:in_1", sender + "-send:in_2", sender + "-send:in_3"}))
        << r.out << r.err;
    for (const auto& p : ports) {
        SCOPED_TRACE(p);
        EXPECT_NE(details[p].find("32 bit float mono audio"), std::string::npos) << details[p];
        EXPECT_NE(details[p].find("input"), std::string::npos) << details[p];
    }
    // Without the sink the wiring gives up after its passes, saying so.
    Wiring wiring(loop, {.interval = 10ms, .max_passes = 2});
    wiring.start(capture.client_name(), "no-such-sink", 3);
    ASSERT_TRUE(test::run_steps(loop, {{"the wiring ends", [&] { return !wiring.running(); }}}, 10s));
    EXPECT_TRUE(log->has("autoconnect: gave up after 30 s, some channels may be silent")) << log->all();
}

// Power of the `hz` component over `n` samples from `from` (Goertzel).
double power_at(const std::vector<float>& s, std::size_t from, std::size_t n, double hz) {
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        const double s0 = static_cast<double>(s[i]) + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Rising zero crossings per second over `n` samples from `from`.
double frequency(const std::vector<float>& s, std::size_t from, std::size_t n) {
    std::size_t rising = 0;
    for (std::size_t i = from + 1; i < from + n; ++i) rising += (s[i - 1] < 0 && s[i] >= 0) ? 1u : 0u;
    return static_cast<double>(rising) * 48000.0 / static_cast<double>(n);
}

// A link that goes while the wiring settles (as one the server was still removing does) is
// made again, and the wiring ends only once every link has stayed in place.
TEST(CaptureOnStack, ALinkThatGoesWhileTheWiringSettlesIsMadeAgain) {
    bool ok = false;
    const auto env = stack_env_or_skip(ok);
    ASSERT_TRUE(ok) << "the private sound stack is not running (VELMOR_STACK_DIR)";
    if (!test::run_test_in_child(env)) return;

    auto log = capture_log();
    const std::string sink_name = unique("vsettle");
    const std::string sender = unique("vsettle");
    NullSink sink(sink_name, 2);
    ASSERT_TRUE(sink.loaded()) << sink.error();

    auto loop = make_loop();
    Capture capture(sender, 2);
    auto session = capture.start_session(256);
    ASSERT_TRUE(session) << session.error().joined();
    Wiring wiring(loop, {.interval = 50ms, .max_passes = 200, .settle = 5s});
    wiring.start(capture.client_name(), sink_name, 2);
    const std::string source = sink_name + ":monitor_AUX0";
    const std::string destination = sender + "-send:in_1";
    const std::string made = "autoconnect: " + source + " → " + destination;
    ASSERT_TRUE(test::run_steps(loop,
                                {{"the link made", [&] { return log->has(made); },
                                  [&] {
                                      const auto cut = run_process({"jack_disconnect", source, destination}, timeout(10s));
                                      ASSERT_EQ(cut.exit_code, 0) << cut.err;
                                  }},
                                 {"the link made again", [&] { return log->count(made) == 2; }},
                                 {"the wiring ends", [&] { return !wiring.running(); }}},
                                25s))
        << log->all();
    EXPECT_EQ(log->count(made), 2u) << log->all();
    EXPECT_FALSE(log->has("gave up")) << log->all();
    const auto graph = jack_connections();
    ASSERT_TRUE(graph.contains(source)) << source;
    EXPECT_EQ(graph.at(source), std::vector<std::string>{destination});
}

// After the first wiring the wiring follows the graph through the capture client's
// notifications: a link cut elsewhere is left as it is (said once), and the sink's monitor
// ports that come again with the sink made anew are wired within a second, with the usual
// lines. Timing as in the program.
TEST(CaptureOnStack, AfterTheFirstWiringACutLinkIsLeftAndPortsThatComeAgainAreWired) {
    bool ok = false;
    const auto env = stack_env_or_skip(ok);
    ASSERT_TRUE(ok) << "the private sound stack is not running (VELMOR_STACK_DIR)";
    if (!test::run_test_in_child(env)) return;

    auto log = capture_log();
    const std::string sink_name = unique("vfollow");
    const std::string sender = unique("vfollow");
    std::optional<NullSink> sink;
    sink.emplace(sink_name, 2);
    ASSERT_TRUE(sink->loaded()) << sink->error();

    auto loop = make_loop();
    auto graph = GraphChanges::create();
    ASSERT_TRUE(graph) << graph.error().joined();
    Capture capture(sender, 2, graph->get());
    auto session = capture.start_session(256);
    ASSERT_TRUE(session) << session.error().joined();
    Wiring wiring(loop);
    ASSERT_TRUE(wiring.follow(**graph));
    wiring.start(capture.client_name(), sink_name, 2);
    std::string made[2];
    for (int i = 0; i < 2; ++i) {
        made[i] = fmt::format("] autoconnect: {}:monitor_AUX{} → {}-send:in_{}\n", sink_name, i, sender, i + 1);
    }
    const std::string cut = fmt::format("] autoconnect: {}:monitor_AUX0 → {}-send:in_1 was cut elsewhere; leaving it so\n",
                                        sink_name, sender);
    std::chrono::steady_clock::time_point remade;
    std::chrono::steady_clock::duration rewired{};
    ASSERT_TRUE(test::run_steps(
        loop,
        {{"the first wiring", [&] { return !wiring.running() && log->count(made[0]) == 1 && log->count(made[1]) == 1; },
          [&] {
              const auto r = run_process({"jack_disconnect", sink_name + ":monitor_AUX0", sender + "-send:in_1"}, timeout(10s));
              ASSERT_EQ(r.exit_code, 0) << r.err;
              // Meanwhile other ports of the graph come and go, as other programs' do: the cut
              // link's own ports stay the same, and it stays cut.
              NullSink other(unique("vchurn"), 2);
              ASSERT_TRUE(other.loaded()) << other.error();
          }},
         {"the cut seen", [&] { return log->has(cut); }},
         {"asleep again", [&] { return !wiring.running(); },
          [&] {
              const auto graph_now = jack_connections();
              EXPECT_TRUE(graph_now.at(sink_name + ":monitor_AUX0").empty()) << "the cut link was made again";
              sink.reset();
              sink.emplace(sink_name, 2);
              remade = std::chrono::steady_clock::now();
              ASSERT_TRUE(sink->loaded()) << sink->error();
          }},
         {"the ports that came again wired", [&] { return log->count(made[0]) == 2 && log->count(made[1]) == 2; },
          [&] { rewired = std::chrono::steady_clock::now() - remade; }},
         {"asleep at the end", [&] { return !wiring.running(); }}},
        30s))
        << log->all();
    EXPECT_LT(rewired, 1s) << "from the load's return to the second link";
    EXPECT_EQ(log->count(cut), 1u) << log->all();
    EXPECT_EQ(log->count("was cut elsewhere"), 1u) << log->all();
    EXPECT_FALSE(log->has("WARN")) << log->all();
    const auto graph_now = jack_connections();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(graph_now.at(fmt::format("{}:monitor_AUX{}", sink_name, i)),
                  std::vector<std::string>{fmt::format("{}-send:in_{}", sender, i + 1)})
            << log->all();
    }
}

TEST(CaptureOnStack, AutoconnectWiresEachMonitorToItsPortAndEachToneReachesItsRing) {
    bool ok = false;
    const auto env = stack_env_or_skip(ok);
    ASSERT_TRUE(ok) << "the private sound stack is not running (VELMOR_STACK_DIR)";
    if (!test::run_test_in_child(env)) return;

    auto log = capture_log();
    const std::string sink_name = unique("vsink");
    const std::string sender = unique("vtone");
    NullSink sink(sink_name, 3);
    ASSERT_TRUE(sink.loaded()) << sink.error();

    auto loop = make_loop();
    Capture capture(sender, 3);
    auto session = capture.start_session(1024);
    ASSERT_TRUE(session) << session.error().joined();
    Wiring wiring(loop, {.interval = 100ms, .max_passes = 100});
    wiring.start(capture.client_name(), sink_name, 3);
    std::vector<test::LoopStep> wired;
    for (int i = 0; i < 3; ++i) {
        const std::string line = fmt::format("INFO  velmor_broadcaster::capture] autoconnect: {}:monitor_AUX{} → {}-send:in_{}",
                                             sink_name, i, sender, i + 1);
        wired.push_back({line, [&log, line] { return log->has(line); }});
    }
    ASSERT_TRUE(test::run_steps(loop, std::move(wired), 15s)) << log->all();
    const auto graph = jack_connections();
    for (int i = 0; i < 3; ++i) {
        const auto src = fmt::format("{}:monitor_AUX{}", sink_name, i);
        ASSERT_TRUE(graph.contains(src)) << src;
        EXPECT_EQ(graph.at(src), std::vector<std::string>{fmt::format("{}-send:in_{}", sender, i + 1)}) << src;
    }

    // A different tone in each channel, as raw interleaved floats.
    const double tones[3] = {440.0, 1000.0, 2500.0};
    const auto file = std::filesystem::temp_directory_path() / (unique("velmor-tones-") + ".raw");
    {
        std::ofstream out(file, std::ios::binary);
        for (int f = 0; f < 48000 * 4; ++f) {
            for (const double hz : tones) {
                const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * f / 48000.0));
                out.write(reinterpret_cast<const char*>(&v), sizeof v);
            }
        }
    }
    auto consumers = session->take_consumers();
    ASSERT_EQ(consumers.size(), 3u);
    test::Child player({"paplay", "--raw", "--format=float32le", "--rate=48000", "--channels=3",
                        "--channel-map=aux0,aux1,aux2", "--device=" + sink_name, file.string()},
                       timeout(20s));

    // Drain the rings as the sender would, until each has a second of sound.
    std::vector<std::vector<float>> got(3);
    std::vector<std::size_t> onset(3, SIZE_MAX);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    auto enough = [&] {
        for (std::size_t ch = 0; ch < 3; ++ch) {
            if (onset[ch] == SIZE_MAX || got[ch].size() < onset[ch] + 4800 + 48000) return false;
        }
        return true;
    };
    while (!enough() && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t ch = 0; ch < 3; ++ch) {
            while (auto s = consumers[ch].pop()) {
                if (onset[ch] == SIZE_MAX && std::fabs(*s) > 0.1f) onset[ch] = got[ch].size();
                got[ch].push_back(*s);
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    std::filesystem::remove(file);
    ASSERT_TRUE(enough()) << "sound did not arrive in every ring: " << got[0].size() << "/" << got[1].size() << "/"
                          << got[2].size() << " samples\n" << player.stderr_so_far();
    for (std::size_t ch = 0; ch < 3; ++ch) {
        SCOPED_TRACE(ch);
        // Skip the first 100 ms after the onset, where the stream may still ramp up. The
        // channel's own tone must dominate the other two; the crossing count allows for a
        // short dropout of the sound server on a busy machine.
        const std::size_t from = onset[ch] + 4800;
        const double own = power_at(got[ch], from, 48000, tones[ch]);
        for (std::size_t other = 0; other < 3; ++other) {
            if (other != ch) {
                EXPECT_GT(own, 100 * power_at(got[ch], from, 48000, tones[other])) << "tone " << tones[other];
            }
        }
        EXPECT_NEAR(frequency(got[ch], from, 48000), tones[ch], tones[ch] * 0.05);
        float peak = 0;
        for (std::size_t i = onset[ch] + 4800; i < onset[ch] + 4800 + 48000; ++i) peak = std::max(peak, std::fabs(got[ch][i]));
        EXPECT_NEAR(peak, 0.5f, 0.05f);
    }
}

TEST(CaptureWithoutServer, OpenFailsWithTheRenderedStatusAndStartsNoServer) {
    // jackd2's libjack, pointed at a server name nobody runs.
    const std::string name = unique("velmor-none-");
    test::EnvOverrides env{{"JACK_DEFAULT_SERVER", name},
                           {"LD_LIBRARY_PATH", test::ld_library_path_without_pipewire_jack()},
                           {"JACK_NO_AUDIO_RESERVATION", "1"}};
    if (!test::run_test_in_child(env)) return;

    auto log = capture_log();
    Capture capture("vnone", 2);
    auto session = capture.start_session(64);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().messages(),
              (std::vector<std::string>{"opening JACK client (is the JACK server running?)",
                                        "client error, status is ClientStatus(FAILURE | SERVER_FAILED)"}));
    // Option 1 (JackNoStartServer): no server was started under that name.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        EXPECT_EQ(entry.path().filename().string().find(name), std::string::npos) << entry.path();
    }
    // The library is loaded once; a second open fails the same way.
    auto again = capture.start_session(64);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().joined(), session.error().joined());
    EXPECT_EQ(log->count("Loading jack from libjack.so.0."), 1u);
    // The wiring client cannot be opened either: said at each start, which tries again.
    auto loop = make_loop();
    Wiring wiring(loop);
    const std::string failed =
        "WARN  velmor_broadcaster::capture] autoconnect helper client failed: ClientError(ClientStatus(FAILURE | "
        "SERVER_FAILED))";
    for (std::size_t n = 1; n <= 2; ++n) {
        wiring.start(capture.client_name(), "x", 2);
        EXPECT_FALSE(wiring.running());
        EXPECT_EQ(log->count(failed), n) << log->all();
    }
}

// jackd2's libjack stops a client's notification thread with an asynchronous cancel when the
// client is closed. A thread caught while it still handles the server's news of other clients
// leaves libjack's process-wide lock held by a dead thread, and the process (and the server
// waiting on it) hangs for good; the sooner a client is closed after it opened, and the busier
// the machine, the likelier. PipeWire's libjack, the one users run with, has no such thread.
// So in the tests against jackd clients live a while before they are closed.
constexpr auto kUnhurried = 300ms;

// A JACK client of the test's own with ports "{name}:monitor_AUX{i}" of the given direction,
// standing in for a sink; active (jackd2 shows only active clients' ports to others). Closed
// with the object, unless it went with its server.
class FakeSink {
public:
    FakeSink(const std::string& name, int channels, JackPortFlags direction) {
        auto opened = JackClientHandle::open(name);
        if (!opened || !opened->handle) {
            ADD_FAILURE() << "cannot open " << name;
            return;
        }
        handle_ = std::move(opened->handle);
        const JackApi& api = handle_->api();
        for (int i = 0; i < channels; ++i) {
            const std::string port = "monitor_AUX" + std::to_string(i);
            if (api.port_register(handle_->get(), port.c_str(), JACK_DEFAULT_AUDIO_TYPE, direction, 0) == nullptr) {
                ADD_FAILURE() << "cannot register " << port;
            }
        }
        if (api.activate(handle_->get()) != 0) ADD_FAILURE() << "cannot activate " << name;
    }
    ~FakeSink() {
        if (handle_ && !handle_->gone()) std::this_thread::sleep_for(kUnhurried);
    }
    FakeSink(const FakeSink&) = delete;
    FakeSink& operator=(const FakeSink&) = delete;

private:
    std::unique_ptr<JackClientHandle> handle_;
};

TEST(CaptureWithJackd, ServerShutdownDuringASessionEndsTheProcessWithStatus1AfterTheWarning) {
    std::string why;
    auto server = test::JackdServer::start(test::private_jackd_name(), 15s, &why);
    ASSERT_TRUE(server) << why;
    // The server is killed on purpose below: only the probe's own stacks can tell anything.
    ProcessOptions options{.env = server->client_env(), .clear_env = false, .timeout = 40s,
                           .stacks_on_timeout = true, .stacks_also_of = {}};
    test::Child probe({VELMOR_CAPTURE_PROBE, "vdown", "2", "64", "wait"}, options);
    ASSERT_TRUE(probe.wait_for_stderr("probe: capture open", 15s)) << probe.stderr_so_far();
    server->kill();
    const auto r = probe.wait(15s);
    EXPECT_FALSE(r.timed_out) << r.stacks;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string warning =
        "WARN  velmor_broadcaster::capture] JACK shutdown: status=ClientStatus(FAILURE | SERVER_ERROR) reason=JACK server has been closed\n";
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("probe: done"), std::string::npos);
}

// Between sessions the client is inactive and belongs to no session: a server that goes away
// then ends nothing (jackd2's libjack tells inactive clients: the warning comes), and the next
// session opens a new client on whichever server runs by then, wired by a new wiring client.
TEST(CaptureWithJackd, AServerGoneBetweenSessionsEndsNoProcessAndTheNextSessionGetsANewClient) {
    const std::string name = test::private_jackd_name();
    if (!test::in_test_child()) {
        test::EnvOverrides env{{"JACK_DEFAULT_SERVER", name},
                               {"LD_LIBRARY_PATH", test::ld_library_path_without_pipewire_jack()},
                               {"JACK_NO_AUDIO_RESERVATION", "1"}};
        (void)test::run_test_in_child(env, std::chrono::seconds(90));
        return;
    }
    std::string why;
    auto server = test::JackdServer::start(name, 15s, &why);
    ASSERT_TRUE(server) << why;
    auto log = capture_log();
    auto loop = make_loop();
    Capture capture("vkept", 1);
    Wiring wiring(loop, {.interval = 50ms, .max_passes = 100, .settle = kUnhurried});
    std::optional<CaptureSession> session;
    std::optional<FakeSink> sink;
    const std::string made = "autoconnect: vkeptsink:monitor_AUX0 → vkept-send:in_1";
    const auto start_session = [&] {
        sink.emplace("vkeptsink", 1, JackPortIsOutput);
        auto started = capture.start_session(64);
        ASSERT_TRUE(started) << started.error().joined();
        session.emplace(std::move(*started));
        wiring.start(capture.client_name(), "vkeptsink", 1);
    };
    ASSERT_TRUE(test::run_steps(
        loop,
        {{"the first session", [] { return true; }, start_session},
         {"the first wiring", [&] { return !wiring.running() && log->count(made) == 1; },
          [&] {
              std::this_thread::sleep_for(kUnhurried);
              session.reset();
              std::this_thread::sleep_for(kUnhurried);
              server->kill();
          }},
         {"the warning", [&] { return log->has("JACK shutdown: status=ClientStatus(FAILURE | SERVER_ERROR)"); },
          [&] {
              sink.reset();
              server = test::JackdServer::start(name, 15s, &why);
              ASSERT_TRUE(server) << why;
              log->clear();
              start_session();
          }},
         {"the second wiring", [&] { return !wiring.running() && log->count(made) == 1; }}},
        60s))
        << log->all();
    EXPECT_TRUE(log->has("jack client 'vkept-send' opened")) << log->all();
    EXPECT_FALSE(log->has("reused")) << log->all();
    std::this_thread::sleep_for(kUnhurried);
    session.reset();
}

TEST(CaptureWithJackd, SecondTakeConsumersAborts) {
    std::string why;
    auto server = test::JackdServer::start(test::private_jackd_name(), 15s, &why);
    ASSERT_TRUE(server) << why;
    const auto r = run_process({VELMOR_CAPTURE_PROBE, "vtwice", "1", "64", "twice"},
                               {.env = server->client_env(), .clear_env = false, .timeout = 20s,
                                .stacks_on_timeout = true, .stacks_also_of = {server->pid()}});
    EXPECT_EQ(r.term_signal, SIGABRT) << r.err << r.stacks;
    EXPECT_NE(r.err.find("take_consumers called twice\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("survived"), std::string::npos);
}

// The parent starts a private jackd and reruns the test in a child that talks to it; in the
// child this returns true and the test body runs. False in the parent.
bool in_child_with_jackd(std::unique_ptr<test::JackdServer>& server) {
    if (test::in_test_child()) return true;
    std::string why;
    server = test::JackdServer::start(test::private_jackd_name(), 15s, &why);
    if (!server) {
        ADD_FAILURE() << why;
        return false;
    }
    (void)test::run_test_in_child(server->client_env(), std::chrono::seconds(90), {server->pid()});
    if (::testing::Test::HasFailure()) std::cout << "---- jackd said ----\n" << server->output() << "---- end of jackd ----\n";
    return false;
}

TEST(CaptureWithJackd, RefusedConnectionIsWarnedEveryPassThenGivenUp) {
    std::unique_ptr<test::JackdServer> server;
    if (!in_child_with_jackd(server)) return;

    // A "sink" whose monitor port is an input: it cannot feed the capture port.
    auto log = capture_log();
    FakeSink sink("vfake", 1, JackPortIsInput);
    auto loop = make_loop();
    Capture capture("vrefused", 1);
    auto session = capture.start_session(64);
    ASSERT_TRUE(session) << session.error().joined();
    Wiring wiring(loop, {.interval = 200ms, .max_passes = 3});
    wiring.start(capture.client_name(), "vfake", 1);
    ASSERT_TRUE(test::run_steps(loop, {{"the wiring ends", [&] { return !wiring.running(); }}}, 10s));
    EXPECT_TRUE(log->has("WARN  velmor_broadcaster::capture] autoconnect: gave up after 30 s, some channels may be silent"))
        << log->all();
    const std::string refused =
        "WARN  velmor_broadcaster::capture] autoconnect vfake:monitor_AUX0 → vrefused-send:in_1: PortConnectionError { "
        "source: \"vfake:monitor_AUX0\", destination: \"vrefused-send:in_1\", code_or_message: Message(\"source port "
        "does not produce a signal, it is not an input port\") }";
    EXPECT_EQ(log->count(refused), 3u) << log->all();
}

TEST(CaptureWithJackd, UndrainedRingsFillUpAndEveryFurtherSampleIsCounted) {
    std::unique_ptr<test::JackdServer> server;
    if (!in_child_with_jackd(server)) return;

    auto log = capture_log();
    const struct {
        std::uint16_t frames_per_packet;
        std::uint64_t capacity;
    } cases[] = {
        {16, 1024},  // four periods of 256 frames, more than eight packets
        {200, 1600}, // eight packets, more than four periods: the last cycle that fits is cut
        {0, 0},      // no capacity
    };
    // One client, a session per case.
    Capture capture("vfull", 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames_per_packet);
        auto session = capture.start_session(c.frames_per_packet);
        ASSERT_TRUE(session) << session.error().joined();
        const CaptureWatch watch = session->watch();
        EXPECT_EQ(watch.ring_capacity, c.capacity);
        EXPECT_EQ(watch.period->load(), 256u);
        EXPECT_EQ(watch.sample_rate, 48000u);
        auto consumers = session->take_consumers();
        const auto& full = *session->ring_full();
        ASSERT_TRUE(wait_until([&] { return full.load() >= 4 * 2 * 256; }, 10s)) << full.load();
        // Nobody drains: every ring holds exactly its capacity, and whatever else the periods
        // brought (2 channels x 256 frames each) was counted.
        for (auto& consumer : consumers) EXPECT_EQ(consumer.available(), c.capacity);
        const std::uint64_t seen = full.load();
        EXPECT_EQ((seen + 2 * c.capacity) % (2 * 256), 0u) << seen;
    }
    EXPECT_EQ(log->count("jack client 'vfull-send' opened"), 1u) << log->all();
    std::this_thread::sleep_for(kUnhurried);
}

// A client the server had to give another name is used as it is; the next session tries for
// the name again with a new client.
TEST(CaptureWithJackd, RenamedClientIsReportedAndStillGetsItsPorts) {
    std::unique_ptr<test::JackdServer> server;
    if (!in_child_with_jackd(server)) return;

    auto log = capture_log();
    auto first = std::make_optional<Capture>("vdup", 1);
    auto first_session = first->start_session(64);
    ASSERT_TRUE(first_session) << first_session.error().joined();
    Capture second("vdup", 2);
    auto second_session = second.start_session(64);
    ASSERT_TRUE(second_session) << second_session.error().joined();
    std::string renamed;
    for (const auto& line : log->lines()) {
        if (line.find("status=ClientStatus(NAME_NOT_UNIQUE))") != std::string::npos) renamed = line;
    }
    ASSERT_FALSE(renamed.empty()) << log->all();
    const auto start = renamed.find("jack client '") + 13;
    const std::string actual = renamed.substr(start, renamed.find('\'', start) - start);
    EXPECT_NE(actual, "vdup-send");
    const auto r = run_process({"jack_lsp", actual}, timeout(10s));
    EXPECT_NE(r.out.find(actual + ":in_2"), std::string::npos) << r.out << r.err;

    // Each close, too, waits until the news of jack_lsp and of the other client is handled.
    std::this_thread::sleep_for(kUnhurried);
    { const CaptureSession ending = std::move(*first_session); }
    first.reset();
    std::this_thread::sleep_for(kUnhurried);
    { const CaptureSession ending = std::move(*second_session); }
    auto again = second.start_session(64);
    ASSERT_TRUE(again) << again.error().joined();
    EXPECT_TRUE(log->has("jack client 'vdup-send' opened (sample_rate=48000 buffer=256")) << log->all();
    const auto ports = run_process({"jack_lsp", "vdup-send"}, timeout(10s));
    EXPECT_NE(ports.out.find("vdup-send:in_2"), std::string::npos) << ports.out << ports.err;
    std::this_thread::sleep_for(kUnhurried);
}

}  // namespace
}  // namespace velmor::capture
