// velmor-test-mixer: listens where a velmor-mixer would, accepts the senders named on its
// command line, and shows what arrives from them. A diagnostic tool and a test peer.
//
// Threads: the test mixer's receive thread feeds the book (under a lock); the main thread
// waits for SIGINT/SIGTERM (blocked everywhere, taken with sigtimedwait) and prints the
// per-second lines.

#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "test-mixer/mixer_book.hpp"
#include "net/address.hpp"
#include "test-mixer/test_mixer.hpp"
#include "test-mixer/wav_writer.hpp"
#include "velmor/version.hpp"

namespace {

using namespace velmor;

// Also shown as the example address in the --listen error message.
constexpr const char* kDefaultListen = "127.0.0.1:5005";

// The defaults appear in the help text through capture_default_str; an empty wav means no file is
// written.
struct ToolOptions {
    std::string listen = kDefaultListen;
    std::vector<std::string> senders;
    std::uint32_t rate = 48000;
    std::uint16_t frames = 480;
    std::string wav;
};

// Flushes after each batch so lines appear at once even when stdout is a pipe or a file.
void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& l : lines) std::fputs((l + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Returns 2 for a bad --sender or --listen, 1 when the listener cannot start or the WAV file
// fails, and 0 otherwise.
int run(const ToolOptions& opts) {
    mixer::MixerConfig config;
    config.sample_rate = opts.rate;
    config.frames_per_packet = opts.frames;
    for (const std::string& entry : opts.senders) {
        const auto parsed = mixer::parse_sender_entry(entry);
        if (!parsed) {
            fmt::print(stderr, "Error: invalid --sender \"{}\" (expected NAME:CHANNELS, channels 1 to 255)\n", entry);
            return 2;
        }
        // A name given twice keeps the channel count of its last entry.
        config.senders[parsed->first] = parsed->second;
    }
    // Port 0 is accepted; the banner prints the address the server reports, not the one requested.
    const auto listen = net::parse_host_port(opts.listen, net::PortZero::allowed);
    if (!listen) {
        fmt::print(stderr, "Error: invalid --listen \"{}\" (expected a numeric HOST:PORT, e.g. {} or [::1]:5005)\n",
                   opts.listen, kDefaultListen);
        return 2;
    }
    // Session ids count up from the current time in seconds, converted to SessionId.
    config.first_session = static_cast<net::SessionId>(std::time(nullptr));

    // Blocked before any thread starts, so only sigtimedwait below ever takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Guards book and the WAV state, which the receive thread's handler and the main loop both
    // use.
    std::mutex mutex;
    mixer::MixerBook book(config);
    std::optional<mixer::WavWriter> wav;
    std::optional<util::Error> wav_error;
    // Called from inside book.handle, so it runs on the receive thread with mutex held. The file
    // is created on the first packet so that packet's channel count can be used. After the first
    // create or write error, wav_error is set and nothing more is written.
    book.on_first_sender_audio([&](const mixer::AudioPacket& p) {
        if (opts.wav.empty() || wav_error) return;
        if (!wav) {
            auto created = mixer::WavWriter::create(opts.wav, p.channels, opts.rate);
            if (!created) {
                wav_error = created.error();
                fmt::print(stderr, "Error: {}\n", wav_error->joined());
                return;
            }
            wav.emplace(std::move(*created));
        }
        if (auto r = wav->write(p.samples); !r) {
            wav_error = r.error();
            fmt::print(stderr, "Error: {}\n", wav_error->joined());
        }
    });

    mixer::TestMixer::Options mo;
    mo.host = listen->host;
    mo.port = listen->port;
    mo.record = false;
    // Runs once per received packet: book.handle fills lines and returns the bytes to send back,
    // if any. Printing inside the lock keeps these lines from mixing with the per-second ones.
    mo.handler = [&](const mixer::Received& r) {
        std::vector<std::string> lines;
        std::lock_guard lock(mutex);
        auto reply = book.handle(r.packet, r.from.to_string(), lines);
        print_lines(lines);
        return reply;
    };
    auto mixer = mixer::TestMixer::start(std::move(mo));
    if (!mixer) {
        fmt::print(stderr, "Error: {}\n", mixer.error().joined());
        return 1;
    }
    std::string allowed;
    // Each entry brings its own leading space, so an empty string means no senders were given.
    for (const auto& [name, ch] : config.senders) allowed += fmt::format(" {}:{}", name, ch);
    print_lines({fmt::format("listening on {}  rate={} frames/pkt={}  senders:{}", (*mixer)->server(), opts.rate,
                             opts.frames, allowed.empty() ? " (none: every registration is rejected)" : allowed)});

    // A one-second wait: a timeout, or any return other than a stop signal, leads to one tick, so
    // ticks come about once per second.
    timespec second{1, 0};
    while (true) {
        const int sig = sigtimedwait(&stop_signals, nullptr, &second);
        if (sig == SIGINT || sig == SIGTERM) break;
        std::lock_guard lock(mutex);
        print_lines(book.tick());
        // The result is ignored; only create, write and finish failures affect the exit status.
        if (wav && !wav_error) (void)wav->update_header();
    }

    (*mixer)->close_port();
    int status = 0;
    // wav exists only if audio from the first accepted sender arrived.
    if (wav) {
        if (auto r = wav->finish(); !r) {
            fmt::print(stderr, "Error: {}\n", r.error().joined());
            status = 1;
        }
    }
    // An earlier create or write error fails the run even if finish succeeded.
    if (wav_error) status = 1;
    // The summary comes last, after the port is closed and the WAV file is finished.
    print_lines(book.summary());
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    ToolOptions opts;
    CLI::App app{
        "A stand-in for velmor-mixer: accepts the senders named with --sender, prints one line per second per "
        "sender (packets, packets lost by sequence gaps, reordered or duplicate packets, heartbeats, peak and RMS "
        "level per channel in dBFS), logs registrations and BYEs, and on Ctrl-C prints a summary per sender "
        "(lines starting with \"summary\", in key=value form).",
        "velmor-test-mixer"};
    app.set_version_flag("-V,--version", fmt::format("velmor-test-mixer {}", velmor::kVersion), "Print version");
    app.add_option("-l,--listen", opts.listen, "Numeric address and port to listen on (\"[::1]:5005\" for IPv6)")
        ->capture_default_str();
    app.add_option("-s,--sender", opts.senders,
                   "An allowed sender as NAME:CHANNELS (repeatable); other names are rejected with code 4, a "
                   "different channel count with code 5");
    app.add_option("-r,--rate", opts.rate, "Sample rate announced in ACCEPT_TX, in Hz")
        ->capture_default_str()
        ->check(CLI::Range(1u, 1000000u));
    app.add_option("-f,--frames", opts.frames, "Frames per AUDIO packet announced in ACCEPT_TX")
        ->capture_default_str()
        ->check(CLI::Range(1, 65535));
    app.add_option("-w,--wav", opts.wav,
                   "Write the audio of the first sender that registers to this 16-bit WAV file (its channel count, "
                   "the announced rate), in arrival order; created with that sender's first AUDIO packet and "
                   "finalised on exit");
    // Help and version arrive as a ParseError with exit code 0. app.exit prints the message or
    // usage, and any real parse error becomes status 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return e.get_exit_code() == 0 ? 0 : (rc == 0 ? 0 : 2);
    }
    return run(opts);
}
