#include "process/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "util/event_loop.hpp"
#include "util/fd.hpp"

extern char** environ;

namespace velmor::process {

using util::Error;
using util::Fd;
using util::Result;
using util::fail;

bool ExitStatus::success() const noexcept { return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0; }

std::optional<int> ExitStatus::code() const noexcept {
    if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
    if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
    return std::nullopt;
}

bool ExitStatus::core_dumped() const noexcept { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::text() const {
    if (const auto c = code()) return fmt::format("exit status: {}", *c);
    if (const auto s = signal()) {
        std::string out = fmt::format("signal: {}", *s);
        if (const std::string_view name = signal_name(*s); !name.empty()) {
            out += fmt::format(" ({})", name);
        }
        if (core_dumped()) out += " (core dumped)";
        return out;
    }
    // Stopped or continued children are never reported here (waitpid without WUNTRACED).
    return fmt::format("unrecognized wait status: {} {:#x}", raw_, raw_);
}

std::string_view signal_name(int sig) noexcept {
    switch (sig) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGSTKFLT: return "SIGSTKFLT";
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
        case SIGPWR: return "SIGPWR";
        case SIGSYS: return "SIGSYS";
        default: return {};
    }
}

namespace {

// Spawn attributes and file actions with owners, so every return path destroys them.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attr_);
    }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Keeps a pipe end off the standard stream numbers, which may be free when this process was
// started with a standard stream closed; the child's dup2 onto 0..2 would then clash.
Result<Fd> off_standard_streams(Fd fd) {
    if (fd.get() > 2) return fd;
    return fd.duplicate();
}

Result<Pipe> make_pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(Error::last_os_error());
    Fd r(fds[0]);
    Fd w(fds[1]);
    auto rr = off_standard_streams(std::move(r));
    if (!rr) return fail(std::move(rr.error()));
    auto ww = off_standard_streams(std::move(w));
    if (!ww) return fail(std::move(ww.error()));
    return Pipe{std::move(*rr), std::move(*ww)};
}

// The service manager's variables address this process alone: a child that notified with them
// would speak for us.
bool is_ours_alone(const char* entry) {
    for (const char* name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="}) {
        if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
    }
    return false;
}

// Whether environment entry `entry` sets the variable that `setting` ("KEY=VALUE") sets.
bool same_key(const char* entry, std::string_view setting) {
    const std::string_view key = setting.substr(0, setting.find('=') + 1);
    return std::strncmp(entry, key.data(), key.size()) == 0;
}

// Starts `program`. With `out`/`err` given, the child's standard output/error go there and
// its standard input is /dev/null; without, it shares this process's standard streams.
// `settings` ("KEY=VALUE") replace this process's own values.
Result<pid_t> spawn(std::string_view program, const std::vector<std::string>& args, const Fd* out,
                    const Fd* err, const std::vector<std::string>& settings = {}) {
    const std::string name(program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const bool replaced = std::any_of(settings.begin(), settings.end(),
                                          [e](const std::string& s) { return same_key(*e, s); });
        if (!is_ours_alone(*e) && !replaced) envp.push_back(*e);
    }
    for (const std::string& s : settings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);

    SpawnSetup setup;
    int rc = 0;
    if (out != nullptr && err != nullptr) {
        if ((rc = ::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0 ||
            (rc = ::posix_spawn_file_actions_adddup2(&setup.actions_, out->get(), STDOUT_FILENO)) != 0 ||
            (rc = ::posix_spawn_file_actions_adddup2(&setup.actions_, err->get(), STDERR_FILENO)) != 0) {
            return fail(Error::from_errno(rc));
        }
    }
    // This process ignores SIGPIPE; the child gets the default back, and no blocked signals.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A child of the inherited mode stays in the terminal's foreground group with us; a captured
    // one gets a group of its own, out of reach of the terminal's Ctrl-C.
    if (out != nullptr) flags |= POSIX_SPAWN_SETPGROUP;
    if ((rc = ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults)) != 0 ||
        (rc = ::posix_spawnattr_setsigmask(&setup.attr_, &mask)) != 0 ||
        (rc = ::posix_spawnattr_setpgroup(&setup.attr_, 0)) != 0 ||
        (rc = ::posix_spawnattr_setflags(&setup.attr_, flags)) != 0) {
        return fail(Error::from_errno(rc));
    }
    // posix_spawnp searches PATH as execvp does, but never falls back to running the file
    // through a shell; a failed exec comes back here as the error number, with no child left.
    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions_, &setup.attr_, argv.data(), envp.data());
    if (rc != 0) return fail(Error::from_errno(rc));
    return pid;
}

}  // namespace

// Shared with the sources' handlers for the length of one call: a handler may release the Command.
struct Command::State : std::enable_shared_from_this<Command::State> {
    util::EventLoop& loop;
    CommandOptions options;
    Done done;
    pid_t pid = -1;
    Fd out_fd;
    Fd err_fd;
    util::EventSource out_source;
    util::EventSource err_source;
    util::EventSource child_source;
    util::EventSource timeout_source;
    CommandOutput output;
    std::string partial;  // line mode: the start of a line whose end has not come yet
    bool exited = false;
    bool finished = false;

    State(util::EventLoop& l, CommandOptions o, Done d) : loop(l), options(std::move(o)), done(std::move(d)) {}

    // Reads what the pipe holds now; at end-of-file the source goes.
    void read_from(Fd& fd, util::EventSource& source, std::string& sink, bool lines) {
        std::array<char, 65536> buf{};
        while (true) {
            const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n > 0) {
                if (lines) {
                    take_lines(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                } else {
                    sink.append(buf.data(), static_cast<std::size_t>(n));
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0) {
                finish(fail(Error::last_os_error()));
                return;
            }
            if (lines && !partial.empty()) options.on_line(std::exchange(partial, {}));
            source.reset();
            fd.reset();
            maybe_done();
            return;
        }
    }

    void take_lines(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t lf = bytes.find('\n');
            if (lf == std::string_view::npos) {
                partial.append(bytes);
                return;
            }
            partial.append(bytes.substr(0, lf));
            bytes.remove_prefix(lf + 1);
            options.on_line(std::exchange(partial, {}));
            if (finished) return;  // the handler released us
        }
    }

    void maybe_done() {
        if (exited && !out_fd && !err_fd) finish(std::move(output));
    }

    // The last thing a handler does: `done` may release the Command and with it this state.
    void finish(Result<CommandOutput> result) {
        if (finished) return;
        finished = true;
        Done call = std::move(done);
        timeout_source.reset();
        out_source.reset();
        err_source.reset();
        child_source.reset();  // kills and reaps a child that is still running
        if (call) call(std::move(result));
    }
};

Command::Command(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

Command::~Command() {
    if (!state_) return;
    state_->finished = true;
    state_->done = nullptr;
    state_->timeout_source.reset();
    state_->out_source.reset();
    state_->err_source.reset();
    state_->child_source.reset();
}

pid_t Command::pid() const noexcept { return state_->pid; }

Result<std::unique_ptr<Command>> Command::start(util::EventLoop& loop, std::string_view program,
                                                const std::vector<std::string>& args, CommandOptions options,
                                                Done done) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return fail(std::move(out_pipe.error()));
    auto err_pipe = make_pipe();
    if (!err_pipe) return fail(std::move(err_pipe.error()));
    // Our read ends only: the loop reads what is there and goes back to waiting.
    for (const Fd* fd : {&out_pipe->read, &err_pipe->read}) {
        if (::fcntl(fd->get(), F_SETFL, O_NONBLOCK) != 0) return fail(Error::last_os_error());
    }

    auto state = std::make_shared<State>(loop, std::move(options), std::move(done));
    auto pid = spawn(program, args, &out_pipe->write, &err_pipe->write, state->options.env);
    if (!pid) return fail(std::move(pid.error()));
    state->pid = *pid;
    State* s = state.get();
    auto child = loop.add_child(*pid, [s](int status) {
        const auto keep = s->shared_from_this();
        s->exited = true;
        s->output.status = ExitStatus(status);
        s->child_source.reset();
        s->maybe_done();
    });
    if (!child) {
        // Not watched: end and reap it here, so that no child is left behind.
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(std::move(child.error()));
    }
    state->child_source = std::move(*child);
    // Only the child may hold the write ends now, or the reads would never see end-of-file.
    out_pipe->write.reset();
    err_pipe->write.reset();
    state->out_fd = std::move(out_pipe->read);
    state->err_fd = std::move(err_pipe->read);

    const bool lines = static_cast<bool>(state->options.on_line);
    auto out_source = loop.add_io(s->out_fd.get(), EPOLLIN,
                                  [s, lines](std::uint32_t) {
                                      const auto keep = s->shared_from_this();
                                      s->read_from(s->out_fd, s->out_source, s->output.out, lines);
                                  });
    if (!out_source) return fail(std::move(out_source.error()));
    state->out_source = std::move(*out_source);
    auto err_source = loop.add_io(s->err_fd.get(), EPOLLIN,
                                  [s](std::uint32_t) {
                                      const auto keep = s->shared_from_this();
                                      s->read_from(s->err_fd, s->err_source, s->output.err, false);
                                  });
    if (!err_source) return fail(std::move(err_source.error()));
    state->err_source = std::move(*err_source);

    if (state->options.timeout > util::Duration::zero()) {
        const std::chrono::duration<double> limit = state->options.timeout;
        auto timer = loop.add_timer(state->options.timeout, [s, limit] {
            const auto keep = s->shared_from_this();
            s->finish(fail(fmt::format("timed out after {:g} s", limit.count())));
        });
        if (!timer) return fail(std::move(timer.error()));
        state->timeout_source = std::move(*timer);
    }
    return std::unique_ptr<Command>(new Command(std::move(state)));
}

Result<CommandOutput> run_captured(std::string_view program, const std::vector<std::string>& args,
                                   util::Duration timeout, const std::vector<std::string>& env) {
    // The loop watches the child through its process descriptor, which wants SIGCHLD blocked
    // here for the while.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &chld, &previous);
    struct Restore {
        sigset_t mask;
        ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{previous};

    auto loop = util::EventLoop::create();
    if (!loop) return fail(std::move(loop.error()));
    std::optional<Result<CommandOutput>> result;
    CommandOptions options;
    options.timeout = timeout;
    options.env = env;
    auto command = Command::start(*loop, program, args, std::move(options), [&](Result<CommandOutput> r) {
        result = std::move(r);
        loop->exit(0);
    });
    if (!command) return fail(std::move(command.error()));
    if (const int r = loop->run(); r < 0) return fail(Error::from_errno(-r));
    command->reset();
    if (!result) return fail("the command's loop ended without its result");
    return std::move(*result);
}

Result<ExitStatus> run_inherited(std::string_view program, const std::vector<std::string>& args) {
    // Whatever this process has buffered comes before the child's output.
    std::cout.flush();
    std::fflush(nullptr);
    auto pid = spawn(program, args, nullptr, nullptr);
    if (!pid) return fail(std::move(pid.error()));
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        return fail(Error::last_os_error());
    }
    return ExitStatus(status);
}

}  // namespace velmor::process
