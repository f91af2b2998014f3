/*
 * Runs a program as a child with piped standard output and error, a chosen environment and
 * optionally its own process group. Child spawns it and starts a reader thread that drains both
 * pipes into Impl's strings under its mutex, notifying on each chunk and once more when both pipes
 * have closed. wait_for_stderr and the so_far getters read that shared state while the child runs.
 * wait polls for exit until a deadline, kills on timeout after optionally gathering stacks, then
 * joins the reader so the output it returns is complete.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "proc_info.hpp"

// The current environment, copied as the base of the child's unless clear_env is set.
extern char** environ;

namespace velmor::test {

struct Child::Impl {
    int out_fd = -1;
    int err_fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::string out;
    std::string err;
    bool drained = false;
    bool stacks_on_timeout = false;
    std::vector<pid_t> stacks_also_of;
    std::thread reader;

    // Loops until both descriptors reach end of file or a read error; a poll failure other than
    // EINTR also ends the loop, and drained is set either way so that waiters stop blocking.
    void read_all() {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard lock(mutex);
                    (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
                    changed.notify_all();
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        std::lock_guard lock(mutex);
        drained = true;
        changed.notify_all();
    }
};

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& options) : impl_(new Impl) {
    impl_->stacks_on_timeout = options.stacks_on_timeout;
    impl_->stacks_also_of = options.stacks_also_of;
    // Keyed by name, so an override replaces an inherited value and an override holding no value
    // removes the variable; the child's environment comes out sorted by name.
    std::map<std::string, std::string> env;
    if (!options.clear_env) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string kv(*e);
            const auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : options.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null, so a child that reads input gets end of file at once.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // An empty mask and default handling for every signal stop blocked or ignored signals of the
    // test program from carrying over into the child.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 creates a new group whose id is the child's pid, which signal_group relies on; the
    // setting takes effect only when own_group adds the flag.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                       (options.own_group ? POSIX_SPAWN_SETPGROUP : 0)));
    const int rc = ::posix_spawnp(&pid_, argp[0], &fa, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The write ends were closed just above, so the reader sees end of file once every process
    // holding them has exited.
    impl_->out_fd = out_pipe[0];
    impl_->err_fd = err_pipe[0];
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        delete impl_;
        throw std::runtime_error(std::string("spawn ") + argv[0] + ": " + std::strerror(rc));
    }
    // Started only after a successful spawn; the thread reaches its state through this object's
    // impl_.
    impl_->reader = std::thread([this] { impl_->read_all(); });
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (impl_->reader.joinable()) impl_->reader.join();
    ::close(impl_->out_fd);
    ::close(impl_->err_fd);
    delete impl_;
}

void Child::signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
}

void Child::signal_group(int sig) const {
    if (pid_ > 0) ::kill(-pid_, sig);
}

bool Child::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    // Wakes on each chunk or on drain; the second find makes both a timeout and a drained stream
    // without the text return false.
    return impl_->changed.wait_for(lock, timeout, [&] {
        return impl_->err.find(text) != std::string::npos || impl_->drained;
    }) && impl_->err.find(text) != std::string::npos;
}

std::string Child::stderr_so_far() {
    std::lock_guard lock(impl_->mutex);
    return impl_->err;
}

std::string Child::stdout_so_far() {
    std::lock_guard lock(impl_->mutex);
    return impl_->out;
}

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
    ProcessResult r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (true) {
        const pid_t w = ::waitpid(pid_, &status, WNOHANG);
        if (w == pid_) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            r.timed_out = true;
            if (impl_->stacks_on_timeout) {
                // Stacks are gathered before the SIGKILL below, while the process still exists.
                r.stacks = thread_stacks(pid_);
                for (const pid_t other : impl_->stacks_also_of) r.stacks += thread_stacks(other);
            }
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Marks the child as reaped, so the destructor neither kills it nor waits for it again.
    pid_ = -1;
    if (impl_->reader.joinable()) impl_->reader.join();
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
    std::lock_guard lock(impl_->mutex);
    r.out = impl_->out;
    r.err = impl_->err;
    return r;
}

std::string thread_stacks(pid_t pid) {
    std::string text = "==== threads of " + std::to_string(pid) + " (" +
                        read_proc_text("/proc/" + std::to_string(pid) + "/comm") + ") ====\n";
    try {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(60);
        const auto r = run_process({"gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt"}, options);
        // Stacks count only when gdb exits 0 and prints a thread line; otherwise the first 300
        // bytes of its error output are kept, followed by the /proc thread waits.
        if (r.exit_code == 0 && r.out.find("Thread ") != std::string::npos) return text + r.out;
        text += "(gdb gave no stacks: " + r.err.substr(0, 300) + ")\n";
    } catch (const std::exception& e) {
        text += std::string("(no gdb: ") + e.what() + ")\n";
    }
    return text + thread_waits(pid);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    Child child(argv, options);
    return child.wait(options.timeout);
}

}  // namespace velmor::test
