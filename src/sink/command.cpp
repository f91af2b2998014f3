#include "sink/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "util/fd.hpp"

extern char** environ;

namespace velmor::sink {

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

// Owner of a started child: until it has been reaped, releasing it kills and reaps it, so
// that no early return leaves a child running or a zombie behind.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }

    [[nodiscard]] Result<ExitStatus> wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            pid_ = -1;  // gone or not ours (ECHILD): never signal the number again
            return fail(Error::from_errno(err));
        }
        pid_ = -1;
        return ExitStatus(status);
    }

private:
    pid_t pid_;
};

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

// Starts `program`. With `out`/`err` given, the child's standard output/error go there and
// its standard input is /dev/null; without, it shares this process's standard streams.
Result<pid_t> spawn(std::string_view program, const std::vector<std::string>& args, const Fd* out,
                    const Fd* err) {
    const std::string name(program);
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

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
    if ((rc = ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults)) != 0 ||
        (rc = ::posix_spawnattr_setsigmask(&setup.attr_, &mask)) != 0 ||
        (rc = ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) != 0) {
        return fail(Error::from_errno(rc));
    }
    // posix_spawnp searches PATH as execvp does, but never falls back to running the file
    // through a shell; a failed exec comes back here as the error number, with no child left.
    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
    if (rc != 0) return fail(Error::from_errno(rc));
    return pid;
}

// Reads both pipes until both have reached end-of-file, whichever has data first.
Result<void> drain(Fd& out_fd, Fd& err_fd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{{{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::array<char, 65536> buf{};
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return fail(Error::last_os_error());
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                sinks[i]->append(buf.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open;
            } else if (errno != EINTR) {
                return fail(Error::last_os_error());
            }
        }
    }
    return {};
}

}  // namespace

Result<CommandOutput> run_captured(std::string_view program, const std::vector<std::string>& args) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return fail(std::move(out_pipe.error()));
    auto err_pipe = make_pipe();
    if (!err_pipe) return fail(std::move(err_pipe.error()));

    auto pid = spawn(program, args, &out_pipe->write, &err_pipe->write);
    if (!pid) return fail(std::move(pid.error()));
    ChildProcess child(*pid);
    // Only the child may hold the write ends now, or the reads below would never see EOF.
    out_pipe->write.reset();
    err_pipe->write.reset();

    CommandOutput output;
    if (auto drained = drain(out_pipe->read, err_pipe->read, output.out, output.err); !drained) {
        return fail(std::move(drained.error()));
    }
    auto status = child.wait();
    if (!status) return fail(std::move(status.error()));
    output.status = *status;
    return output;
}

Result<ExitStatus> run_inherited(std::string_view program, const std::vector<std::string>& args) {
    // Whatever this process has buffered comes before the child's output.
    std::cout.flush();
    std::fflush(nullptr);
    auto pid = spawn(program, args, nullptr, nullptr);
    if (!pid) return fail(std::move(pid.error()));
    ChildProcess child(*pid);
    return child.wait();
}

}  // namespace velmor::sink
