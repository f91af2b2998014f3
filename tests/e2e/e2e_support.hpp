#pragma once
// Helpers of the whole-program tests: the built velmor-broadcaster as a child talking to the
// private sound stack, the test mixer on a loopback port, and readers of what the program
// wrote. Each test uses a sink name and a mixer port of its own, so that tests can run side
// by side on the one stack.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "test-mixer/test_mixer.hpp"
#include "process.hpp"
#include "soundstack.hpp"

namespace velmor::e2e {

using namespace std::chrono_literals;

/// The environment of a child that uses the private stack for pactl, paplay and JACK.
inline std::optional<test::EnvOverrides> stack_env() {
    const auto stack = test::read_stack_env();
    if (!stack) return std::nullopt;
    test::EnvOverrides env = test::stack_child_env(*stack);
    env["VELMOR_LOG"] = "info";
    env["VELMOR_LOG_STYLE"] = "never";
    return env;
}

/// Plays the two-channel WAV file `wav` into the sink `sink` of the private stack, its
/// channels on the sink's aux0 and aux1, and waits (20 s at most) until it has played.
inline test::ProcessResult play_on_sink(const test::EnvOverrides& env, const std::string& sink, const std::string& wav) {
    test::ProcessOptions play;
    play.env = env;
    play.timeout = 20s;
    return test::run_process({"paplay", "--device=" + sink, "--channel-map=aux0,aux1", "--latency-msec=50", wav}, play);
}

/// velmor-broadcaster running as a child; killed at the end of the test if still running.
/// As a shell's job (`own_group`) it leads a process group of its own.
class Broadcaster {
public:
    Broadcaster(const std::vector<std::string>& args, const test::EnvOverrides& env, bool own_group = false) {
        std::vector<std::string> argv{VELMOR_BROADCASTER_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        test::ProcessOptions options;
        options.env = env;
        options.timeout = 180s;
        options.own_group = own_group;
        child_ = std::make_unique<test::Child>(argv, options);
    }
    [[nodiscard]] pid_t pid() const { return child_->pid(); }
    [[nodiscard]] bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
        return child_->wait_for_stderr(text, timeout);
    }
    void ctrl_c() { child_->signal(SIGINT); }
    /// A terminal's Ctrl-C: SIGINT to the whole foreground job (with own_group).
    void ctrl_c_from_terminal() { child_->signal_group(SIGINT); }
    void signal(int sig) { child_->signal(sig); }
    [[nodiscard]] std::string log_so_far() { return child_->stderr_so_far(); }
    [[nodiscard]] std::string output_so_far() { return child_->stdout_so_far(); }
    [[nodiscard]] test::ProcessResult finish(std::chrono::milliseconds timeout = 15s) { return child_->wait(timeout); }

private:
    std::unique_ptr<test::Child> child_;
};

/// The message part (after "] ") of every log line.
inline std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find("] ");
        if (line.starts_with("[") && at != std::string::npos) out.push_back(line.substr(at + 2));
    }
    return out;
}

inline long count_containing(const std::vector<std::string>& lines, const std::string& text) {
    long n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

/// Index of the first line at or after `from` containing `text`, or -1.
inline long find_line(const std::vector<std::string>& lines, const std::string& text, long from = 0) {
    for (long i = from; i < static_cast<long>(lines.size()); ++i)
        if (lines[static_cast<std::size_t>(i)].find(text) != std::string::npos) return i;
    return -1;
}

/// Whether a line of `pactl list modules short` is a module loaded with sink name `sink`,
/// whichever quoting the program gave the name.
inline bool is_sink_module(const std::string& line, const std::string& sink) {
    const std::string padded = line + " ";
    for (const std::string q : {"\"", "'", ""}) {
        if (padded.find("sink_name=" + q + sink + q + " ") != std::string::npos) return true;
    }
    return false;
}

/// Whether the private server has a null-sink module loaded with `sink` as its name.
inline bool module_loaded(const test::EnvOverrides& env, const std::string& sink) {
    test::ProcessOptions options;
    options.env = env;
    options.timeout = 10s;
    const auto r = test::run_process({"pactl", "list", "modules", "short"}, options);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        if (is_sink_module(line, sink)) return true;
    }
    return false;
}

/// Unloads every null-sink module of the private server named `sink`; how many it unloaded.
inline int unload_sink_modules(const test::EnvOverrides& env, const std::string& sink) {
    test::ProcessOptions options;
    options.env = env;
    options.timeout = 10s;
    const auto list = test::run_process({"pactl", "list", "modules", "short"}, options);
    int unloaded = 0;
    std::istringstream in(list.out);
    for (std::string line; std::getline(in, line);) {
        if (!is_sink_module(line, sink)) continue;
        const std::string id = line.substr(0, line.find_first_of(" \t"));
        unloaded += test::run_process({"pactl", "unload-module", id}, options).exit_code == 0 ? 1 : 0;
    }
    return unloaded;
}

/// For a test whose program leaves its sink loaded on purpose (or may, when the test fails
/// halfway): unloads it at the end of the test, after the program (declared later) is gone.
class SinkCleanup {
public:
    SinkCleanup(test::EnvOverrides env, std::string sink) : env_(std::move(env)), sink_(std::move(sink)) {}
    SinkCleanup(const SinkCleanup&) = delete;
    SinkCleanup& operator=(const SinkCleanup&) = delete;
    ~SinkCleanup() { (void)unload_sink_modules(env_, sink_); }

private:
    test::EnvOverrides env_;
    std::string sink_;
};

/// `scripts/soundstack COMMAND` on the stack of VELMOR_STACK_DIR: "stop-pulse" stops its
/// PulseAudio side as a crash or an upgrade does (every sink loaded through it goes),
/// "start-pulse" starts it again and returns once `pactl info` answers.
inline bool soundstack(const std::string& command) {
    const char* dir = std::getenv("VELMOR_STACK_DIR");
    if (dir == nullptr) {
        ADD_FAILURE() << "VELMOR_STACK_DIR is not set";
        return false;
    }
    test::ProcessOptions options;
    options.timeout = 40s;
    const auto r = test::run_process({std::string(VELMOR_SOURCE_DIR) + "/scripts/soundstack", command, dir}, options);
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
    return r.exit_code == 0;
}

/// The names of the sinks of the private server, as `pactl list sinks short` lists them.
inline std::vector<std::string> sink_names(const test::EnvOverrides& env) {
    test::ProcessOptions options;
    options.env = env;
    options.env["LC_ALL"] = "C";
    options.timeout = 10s;
    const auto r = test::run_process({"pactl", "list", "sinks", "short"}, options);
    std::vector<std::string> names;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find('\t');
        if (first == std::string::npos) continue;
        names.push_back(line.substr(first + 1, line.find('\t', first + 1) - first - 1));
    }
    return names;
}

/// How many sinks named `sink` the private server has.
inline long sinks_named(const test::EnvOverrides& env, const std::string& sink) {
    const auto names = sink_names(env);
    return std::count(names.begin(), names.end(), sink);
}

/// A test mixer on 127.0.0.1 with an ephemeral port, accepting with `offer`.
inline std::unique_ptr<mixer::TestMixer> start_mixer(const mixer::AcceptSpec& offer = {}) {
    auto mixer = mixer::TestMixer::start();
    if (!mixer) {
        ADD_FAILURE() << mixer.error().joined();
        return nullptr;
    }
    (*mixer)->respond(offer);
    return std::move(*mixer);
}

struct Tone {
    double hz;
    double amplitude;  // of full scale
};

/// A 16-bit WAV file with one tone per channel.
inline void write_tone_wav(const std::string& path, std::uint32_t rate, double seconds, const std::vector<Tone>& tones) {
    const auto channels = static_cast<std::uint16_t>(tones.size());
    const auto frames = static_cast<std::uint32_t>(rate * seconds);
    const std::uint32_t data_bytes = frames * channels * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (const Tone& t : tones) {
            const double x = t.amplitude * std::sin(2 * M_PI * t.hz * i / rate);
            u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(x * 32767))));
        }
    }
}

/// A 48-kHz WAV file of tones (one per channel) in the temporary directory, named after `name`,
/// and removed again when the test ends, however it ends.
class ToneFile {
public:
    ToneFile(const std::string& name, double seconds, const std::vector<Tone>& tones)
        : path_((std::filesystem::temp_directory_path() / (name + ".wav")).string()) {
        write_tone_wav(path_, 48000, seconds, tones);
    }
    ~ToneFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    ToneFile(const ToneFile&) = delete;
    ToneFile& operator=(const ToneFile&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// What one channel of the received audio holds where it is not silent.
struct Analysis {
    std::size_t sounding = 0;  // samples in the 10-ms blocks that are not silent
    double hz = 0;             // the median of the frequencies of the sounding 50-ms stretches
    double peak = 0;           // of full scale
};

/// Leaves out silence, and measures the frequency stretch by stretch from the distance between
/// rising zero crossings, taking the median: a dropout of the sound server under load (the
/// test machine is busy with other tests) spoils a stretch or two, not the result.
inline Analysis analyse(const std::vector<std::int16_t>& samples, std::uint32_t rate, int threshold = 300) {
    Analysis a;
    const auto peak_of = [&](std::size_t from, std::size_t n) {
        int peak = 0;
        for (std::size_t i = from; i < from + n; ++i) peak = std::max(peak, std::abs(int{samples[i]}));
        return peak;
    };
    const std::size_t block = rate / 100;
    int peak = 0;
    for (std::size_t start = 0; start + block <= samples.size(); start += block) {
        const int p = peak_of(start, block);
        if (p <= threshold) continue;
        a.sounding += block;
        peak = std::max(peak, p);
    }
    std::vector<double> estimates;
    const std::size_t stretch = rate / 20;
    for (std::size_t start = 0; start + stretch <= samples.size(); start += stretch) {
        if (peak_of(start, stretch) <= threshold) continue;
        std::size_t first = 0, last = 0, rising = 0;
        for (std::size_t i = start + 1; i < start + stretch; ++i) {
            if (samples[i - 1] < 0 && samples[i] >= 0) {
                if (rising++ == 0) first = i;
                last = i;
            }
        }
        if (rising >= 3) estimates.push_back(static_cast<double>(rising - 1) * rate / static_cast<double>(last - first));
    }
    if (!estimates.empty()) {
        std::nth_element(estimates.begin(), estimates.begin() + static_cast<long>(estimates.size() / 2), estimates.end());
        a.hz = estimates[estimates.size() / 2];
    }
    a.peak = peak / 32767.0;
    return a;
}

/// Every channel's samples of the AUDIO packets of `session`, in sequence order as received.
inline std::vector<std::vector<std::int16_t>> channel_samples(const std::vector<mixer::AudioPacket>& audio,
                                                              net::SessionId session, std::size_t channels) {
    std::vector<std::vector<std::int16_t>> out(channels);
    for (const auto& p : audio) {
        if (p.session != session) continue;
        for (std::size_t c = 0; c < channels; ++c) {
            const auto ch = p.channel(c);
            out[c].insert(out[c].end(), ch.begin(), ch.end());
        }
    }
    return out;
}

/// How long a tone lasted in the stream: the 1-ms blocks (48 samples at 48 kHz) holding a
/// sample above `threshold`, in samples. Dropped audio shortens it, padding does not add to
/// it. Counted block by block rather than from the first to the last loud sample: on a loaded
/// machine the player itself now and then runs dry and the sound server plays a few ms of
/// silence inside the tone, which delays the rest of it without losing any.
inline std::size_t tone_length(const std::vector<std::int16_t>& samples, int threshold = 300) {
    constexpr std::size_t kBlock = 48;
    std::size_t loud = 0;
    for (std::size_t at = 0; at < samples.size(); at += kBlock) {
        const std::size_t end = std::min(samples.size(), at + kBlock);
        for (std::size_t i = at; i < end; ++i) {
            if (std::abs(int{samples[i]}) > threshold) {
                loud += kBlock;
                break;
            }
        }
    }
    return loud;
}

/// The "[stat]" lines in `out`, in order.
struct Stat {
    long pps, underruns, ring_full;
};
inline std::vector<Stat> stats(const std::string& out) {
    static const std::regex line(R"(\[stat\] (\d+) pps  underruns=(\d+)  ring_full=(\d+))");
    std::vector<Stat> all;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        all.push_back({std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3])});
    return all;
}

/// One of the whole stack's clock settings forced (clock.force-quantum, clock.force-rate) for
/// the life of the guard, as a user or a device forces it; the default given back at its end.
class ForcedClock {
public:
    ForcedClock(test::EnvOverrides env, std::string setting) : env_(std::move(env)), setting_(std::move(setting)) {}
    ForcedClock(const ForcedClock&) = delete;
    ForcedClock& operator=(const ForcedClock&) = delete;
    ~ForcedClock() { (void)force(0); }

    /// `value` from now on (0: the default). False when pw-metadata failed.
    [[nodiscard]] bool force(std::uint32_t value) {
        test::ProcessOptions options;
        options.env = env_;
        options.timeout = 10s;
        return test::run_process({"pw-metadata", "-n", "settings", "0", setting_, std::to_string(value)}, options)
                   .exit_code == 0;
    }

private:
    test::EnvOverrides env_;
    std::string setting_;
};

}  // namespace velmor::e2e
