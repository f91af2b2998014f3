#pragma once
// The run's null sink, kept for the whole run. The sound server's PulseAudio side can lose it
// under a running broadcast: pipewire-pulse restarts on an upgrade, a crash or
// `systemctl --user restart pipewire-pulse`, and every module loaded through it goes with it;
// someone may unload it by hand. The keeper watches the server's events (`pactl subscribe`) for
// the whole run, notices the sink's module going or the server itself going away (the watch
// then ends), loads the sink again as soon as the server answers, and unloads at the end the
// module that is loaded then.
//
// The sink carries this run's mark (sink/sink_mark.hpp). Before each load the keeper reads the
// server's list of sinks: a sink of the name that a run which no longer runs left behind is
// unloaded first (a killed run cannot unload its own), and a sink of the name that someone
// else made is never doubled nor unloaded: at the start the run refuses it, later the keeper
// leaves it in place and loads its own once it has gone.
//
// Everything happens on the control loop, one step on the server at a time; the server comes
// through SinkServer, so that tests can give a server of their own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sink/module_args.hpp"
#include "sink/server_text.hpp"
#include "sink/sink_mark.hpp"
#include "util/error.hpp"
#include "util/event_loop.hpp"

namespace velmor::sink {

/// One step on the sound server under way. Releasing it abandons the step: its `done` (or
/// its events) never come.
class ServerStep {
public:
    virtual ~ServerStep() = default;
};

/// The sound server as the keeper uses it, for one sink name and channel count. Every member
/// is called on the loop's thread; each `done` comes once, on the loop's thread, at once or
/// later. A step that cannot start says so through its `done`, and the returned step is null.
class SinkServer {
public:
    virtual ~SinkServer() = default;
    /// Every sink of the server. Errors: the server does not answer, or the list cannot be read.
    [[nodiscard]] virtual std::unique_ptr<ServerStep> list_sinks(
        std::function<void(util::Result<std::vector<ListedSink>>)> done) = 0;
    /// Loads the null sink with `properties` beside its description; the module's index. Logs
    /// the loaded module. Errors as load_null_sink's.
    [[nodiscard]] virtual std::unique_ptr<ServerStep> load(const std::vector<ModuleArg>& properties,
                                                           std::function<void(util::Result<std::uint32_t>)> done) = 0;
    /// Unloads `module`; reports only through the log.
    [[nodiscard]] virtual std::unique_ptr<ServerStep> unload(std::uint32_t module, std::function<void()> done) = 0;
    /// The same, blocking: for a module still loaded when the keeper goes without a release.
    virtual void unload_now(std::uint32_t module) noexcept = 0;
    /// The server's events, `event` once for each, until the watch ends by itself: `ended`
    /// (once; the server went away, or the watch could not start).
    [[nodiscard]] virtual std::unique_ptr<ServerStep> watch(std::function<void(const ServerEvent&)> event,
                                                            std::function<void()> ended) = 0;
};

/// The real server: pactl on `loop` (with kPactlEnv), for the null sink `name` of `channels`
/// channels (1 to 255). `loop` must outlive it.
[[nodiscard]] std::unique_ptr<SinkServer> pactl_server(util::EventLoop& loop, std::string name, std::uint8_t channels);

struct KeeperTiming {
    /// The pause before the server is asked again while it does not answer or refuses the
    /// load, and the shortest time between two starts of the watch. Tests shorten it.
    std::chrono::milliseconds retry{1000};
};

/// What the keeper tells the run: the sink lost (the warning is logged), and the sink back
/// (ours loaded again, or a sink of the name made elsewhere in its place).
struct KeeperReports {
    std::function<void()> lost;
    std::function<void()> back;
};

/// The keeper of the null sink `name`. Main thread (the loop's) only; it must be released
/// before the loop.
class SinkKeeper {
public:
    SinkKeeper(util::EventLoop& loop, std::unique_ptr<SinkServer> server, std::string name, SinkMark mark,
               KeeperReports reports = {}, KeeperTiming timing = {}, StartTimeOf start_time_of = process_start_time);
    SinkKeeper(const SinkKeeper&) = delete;
    SinkKeeper& operator=(const SinkKeeper&) = delete;
    /// Ends the watch and any step under way; a module still loaded (no release came) is
    /// unloaded, blocking.
    ~SinkKeeper();

    /// Starts the watch, reads the list of sinks, unloads the sinks of the name that runs which
    /// no longer run left behind ("null-sink '{name}' (module {m}) was left behind by an
    /// earlier run (pid {p}), which no longer runs: unloading it", then the unload's line),
    /// and loads the sink with this run's mark. `done` once, on the loop: success, or the error
    /// of the list or of the load, or, when a sink of the name was made by someone else,
    /// "a null-sink named '{name}' exists already (module {m}), not made by velmor-broadcaster:
    /// ..." (or "..., made by velmor-broadcaster pid {p}, which still runs: ..."), naming
    /// --no-sink and --sink-name. From success on the sink is kept: when it goes, the warning
    /// "null-sink '{name}' is gone (module {m}); loading it again when the sound server
    /// answers" and `reports.lost`; the list and the load again at once and then once every
    /// `retry` until the server answers and loads it ("loaded null-sink ..." as at the start),
    /// then `reports.back`. Once.
    void start(std::function<void(util::Result<void>)> done);

    /// Ends the watch, lets a step under way finish, and unloads the module loaded then, if
    /// any; `done` once, on the loop, after the unload's line. After a failed start too.
    void release(std::function<void()> done);

    /// The module of this run's sink while it is loaded.
    [[nodiscard]] std::optional<std::uint32_t> module() const noexcept { return module_; }

private:
    void reconcile();
    void start_watch();
    void listed(util::Result<std::vector<ListedSink>> sinks);
    void unload_left_behind();
    void load();
    void loaded(util::Result<std::uint32_t> module);
    void on_event(const ServerEvent& event);
    void watch_ended();
    void lose();
    void back();
    void retry_later();
    void finish_release();
    void fail_start(util::Error error);

    util::EventLoop& loop_;
    std::unique_ptr<SinkServer> server_;
    std::string name_;
    SinkMark mark_;
    KeeperReports reports_;
    KeeperTiming timing_;
    StartTimeOf start_time_of_;

    std::function<void(util::Result<void>)> started_;  // set until the start's outcome
    std::function<void()> released_;                   // set from release() on
    bool releasing_ = false;
    bool lost_ = false;                               // told the run the sink is lost
    std::optional<std::uint32_t> module_;             // this run's sink, loaded
    std::optional<ListedSink> foreign_;               // a sink of the name made elsewhere, in place of ours
    std::vector<ListedSink> left_behind_;             // to unload before the load
    bool reconcile_again_ = false;                    // asked for while a step was under way
    bool load_refusal_told_ = false;                  // warned once that the server refuses the load
    std::unique_ptr<ServerStep> step_;                // the one list, load or unload under way
    std::unique_ptr<ServerStep> watch_;
    util::Instant watch_started_{};
    util::EventSource retry_;
};

}  // namespace velmor::sink
