#pragma once
// Test helpers for the two kinds of sound server the tests start for themselves:
//  - the private PipeWire stack of scripts/soundstack (CTest fixture "soundstack"), whose
//    directory is in VELMOR_STACK_DIR; its DIR/env lists what children need to reach it;
//  - a private jackd with the dummy driver under a fixed private server name, for tests that
//    need a plain JACK server they may stop or kill.
// Neither ever touches a sound server the tests did not start.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "process.hpp"

namespace velmor::test {

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

/// KEY=VALUE lines of $VELMOR_STACK_DIR/env, or nothing when the variable is unset or the
/// stack is not running there.
[[nodiscard]] std::optional<std::map<std::string, std::string>> read_stack_env();

/// Overrides (for ProcessOptions::env) that make a child talk to the private stack: its
/// variables, PipeWire's libjack first on LD_LIBRARY_PATH, and no JACK_DEFAULT_SERVER (which
/// PipeWire's libjack would read as the name of a PipeWire remote).
[[nodiscard]] EnvOverrides stack_child_env(const std::map<std::string, std::string>& stack);

/// The directory of PipeWire's libjack.so.0 (from the stack's env file or the usual places).
[[nodiscard]] std::optional<std::string> pipewire_jack_libdir();

/// A fixed private jackd server name for this build tree: the same on every run, so a killed
/// server's leftovers are found and cleared, and different between build trees.
[[nodiscard]] std::string private_jackd_name();

/// Removes what a dead jackd of `name` leaves in /dev/shm (its socket and semaphores). Call
/// only when no server of that name runs.
void clear_jackd_leftovers(const std::string& name);
/// Removes jackd2's shared metadata database when no JACK server runs (a server killed while
/// holding its lock would otherwise make every later jackd and client wait for good).
void clear_stale_jack_metadata();

/// `jackd -n NAME -d dummy -r 48000 -p 256`, started by start() and stopped by its PID.
class JackdServer {
public:
    /// Starts the server and waits (at most `timeout`) until a client can reach it. Leftovers
    /// of an earlier killed server of the same name are cleared first. Nothing on failure; the
    /// reason goes to `why` when given.
    [[nodiscard]] static std::unique_ptr<JackdServer> start(const std::string& name = private_jackd_name(),
                                                            std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                                            std::string* why = nullptr);
    JackdServer(const JackdServer&) = delete;
    JackdServer& operator=(const JackdServer&) = delete;
    /// Stops it (stop()).
    ~JackdServer();

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] pid_t pid() const noexcept;
    /// Overrides for a JACK client of this server: JACK_DEFAULT_SERVER=name, and PipeWire's
    /// libjack taken off LD_LIBRARY_PATH so jackd2's libjack.so.0 is the one loaded.
    [[nodiscard]] EnvOverrides client_env() const;

    /// SIGKILL, reap, clear the leftovers (then a short start and stop of the same server name,
    /// so that jackd reclaims the shared memory the killed one left). Idempotent.
    void kill();
    /// SIGTERM, up to 5 s for it to end, then SIGKILL; reap; clear the leftovers. Idempotent.
    void stop();
    /// What jackd wrote so far.
    [[nodiscard]] std::string output();

private:
    explicit JackdServer(std::string name);
    void finish(int sig);
    std::string name_;
    std::unique_ptr<Child> child_;
    std::string log_;
};

/// LD_LIBRARY_PATH of this process without PipeWire's libjack directory (nullopt: unset).
[[nodiscard]] std::optional<std::string> ld_library_path_without_pipewire_jack();

}  // namespace velmor::test
