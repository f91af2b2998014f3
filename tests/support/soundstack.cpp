#include "soundstack.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace velmor::test {
namespace {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

// Where the PID of the running private jackd is kept, so that a server left behind by a test
// run that was killed can be recognised as ours and stopped by that PID.
std::filesystem::path jackd_pid_file(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("velmor-jackd-" + name + ".pid");
}

// A jackd recorded in the PID file that still runs under `name`: ours, left over.
std::optional<pid_t> recorded_jackd(const std::string& name) {
    std::ifstream in(jackd_pid_file(name));
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return std::nullopt;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string cmdline(4096, '\0');
    cmd.read(cmdline.data(), static_cast<std::streamsize>(cmdline.size()));
    cmdline.resize(static_cast<std::size_t>(cmd.gcount()));
    std::string expected = "jackd";
    expected += '\0';
    expected += "-n";
    expected += '\0';
    expected += name;
    expected += '\0';
    if (cmdline.rfind(expected, 0) != 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool is_pipewire_jack_dir(const std::string& dir) {
    return dir.find("pipewire") != std::string::npos && std::filesystem::exists(dir + "/libjack.so.0");
}

}  // namespace

std::optional<std::map<std::string, std::string>> read_stack_env() {
    const char* dir = std::getenv("VELMOR_STACK_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    std::ifstream in(std::string(dir) + "/env");
    if (!in) return std::nullopt;
    std::map<std::string, std::string> vars;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
}

std::optional<std::string> pipewire_jack_libdir() {
    if (auto env = read_stack_env()) {
        if (auto it = env->find("VELMOR_PW_JACK_LIBDIR"); it != env->end()) return it->second;
    }
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack", "/usr/lib/aarch64-linux-gnu/pipewire-0.3/jack",
                            "/usr/lib64/pipewire-0.3/jack", "/usr/lib/pipewire-0.3/jack"}) {
        if (std::filesystem::exists(std::string(dir) + "/libjack.so.0")) return dir;
    }
    return std::nullopt;
}

std::optional<std::string> ld_library_path_without_pipewire_jack() {
    const char* current = std::getenv("LD_LIBRARY_PATH");
    if (current == nullptr) return std::nullopt;
    std::string kept;
    for (const auto& dir : split(current, ':')) {
        if (dir.empty() || is_pipewire_jack_dir(dir)) continue;
        if (!kept.empty()) kept += ':';
        kept += dir;
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

EnvOverrides stack_child_env(const std::map<std::string, std::string>& stack) {
    EnvOverrides env;
    for (const auto& [key, value] : stack) env[key] = value;
    std::string path = stack.contains("LD_LIBRARY_PATH") ? stack.at("LD_LIBRARY_PATH") : pipewire_jack_libdir().value_or("");
    if (const char* current = std::getenv("LD_LIBRARY_PATH"); current != nullptr && *current != '\0') {
        for (const auto& dir : split(current, ':')) {
            if (!dir.empty() && dir != path) path += ":" + dir;
        }
    }
    env["LD_LIBRARY_PATH"] = path;
    env["JACK_DEFAULT_SERVER"] = std::nullopt;
    env["PIPEWIRE_REMOTE"] = std::nullopt;
    env["PULSE_COOKIE"] = std::nullopt;
    env["PULSE_RUNTIME_PATH"] = std::nullopt;
    return env;
}

std::string private_jackd_name() {
    // FNV-1a of the stack directory, which names the build tree; a stable, short, glob-free name.
    const char* dir = std::getenv("VELMOR_STACK_DIR");
    std::string key = dir != nullptr ? dir : "velmor";
    std::uint32_t h = 2166136261u;
    for (const char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "velmor-t%08x", h);
    return buf;
}

void clear_jackd_leftovers(const std::string& name) {
    // jackd2 names them jack_<name>_<uid>_<n> (the server socket) and
    // jack_sem.<uid>_<name>_<what> (the semaphores of the server and its clients).
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string file = entry.path().filename().string();
        const bool socket = file.starts_with("jack_" + name + "_");
        bool semaphore = false;
        if (file.starts_with("jack_sem.")) {
            const auto us = file.find('_', 9);
            semaphore = us != std::string::npos && file.compare(us + 1, name.size() + 1, name + "_") == 0;
        }
        if (socket || semaphore) std::filesystem::remove(entry.path(), ec);
    }
}

static bool any_jack_server_runs() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (comm && std::getline(comm, name) && (name == "jackd" || name == "jackdbus")) return true;
    }
    return false;
}

void clear_stale_jack_metadata() {
    // jackd2's server and clients share a metadata database in /dev/shm/jack_db-<uid> guarded
    // by a lock inside it. A server killed while holding that lock leaves it held, and every
    // later jackd or client on the machine then waits for it for good. With no JACK server
    // running, nobody can be using it: remove it, and jackd makes a new one.
    if (any_jack_server_runs()) return;
    std::error_code ec;
    std::filesystem::remove_all("/dev/shm/jack_db-" + std::to_string(::getuid()), ec);
}

JackdServer::JackdServer(std::string name) : name_(std::move(name)) {}

JackdServer::~JackdServer() { stop(); }

pid_t JackdServer::pid() const noexcept { return child_ ? child_->pid() : -1; }

EnvOverrides JackdServer::client_env() const {
    return {{"JACK_DEFAULT_SERVER", name_},
            {"LD_LIBRARY_PATH", ld_library_path_without_pipewire_jack()},
            {"JACK_NO_AUDIO_RESERVATION", "1"}};
}

std::unique_ptr<JackdServer> JackdServer::start(const std::string& name, std::chrono::milliseconds timeout,
                                                std::string* why) {
    auto say = [&](std::string text) {
        if (why != nullptr) *why = std::move(text);
    };
    std::unique_ptr<JackdServer> server(new JackdServer(name));
    ProcessOptions lsp;
    lsp.env = server->client_env();
    lsp.timeout = std::chrono::seconds(5);
    if (const auto stale = recorded_jackd(name)) {
        // Left behind by an earlier run of ours that was killed before it could stop it.
        ::kill(*stale, SIGKILL);
        for (int i = 0; i < 100 && ::kill(*stale, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (run_process({"jack_lsp"}, lsp).exit_code == 0) {
        say("a JACK server named " + name + " already runs and was not started by these tests");
        return nullptr;
    }
    clear_jackd_leftovers(name);
    clear_stale_jack_metadata();

    ProcessOptions options;
    options.env = server->client_env();
    options.env["JACK_DEFAULT_SERVER"] = std::nullopt;
    server->child_ = std::make_unique<Child>(
        std::vector<std::string>{"jackd", "-n", name, "-d", "dummy", "-r", "48000", "-p", "256"}, options);
    std::ofstream(jackd_pid_file(name)) << server->child_->pid() << "\n";

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (run_process({"jack_lsp"}, lsp).exit_code == 0) return server;
        if (::kill(server->child_->pid(), 0) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server->stop();
    say("jackd -n " + name + " did not come up: " + server->log_);
    return nullptr;
}

void JackdServer::finish(int sig) {
    if (!child_) return;
    child_->signal(sig);
    auto result = child_->wait(std::chrono::seconds(5));  // kills it after the limit
    log_ += result.out + result.err;
    child_.reset();
    std::error_code ec;
    std::filesystem::remove(jackd_pid_file(name_), ec);
    clear_jackd_leftovers(name_);
}

void JackdServer::kill() {
    if (!child_) return;
    finish(SIGKILL);
    clear_stale_jack_metadata();
    // A killed jackd leaves its shared memory (about 100 MB in /dev/shm) registered to a dead
    // PID; the next jackd start reclaims it. Start and stop one at once, so that none is left.
    ProcessOptions options;
    options.env = client_env();
    options.env["JACK_DEFAULT_SERVER"] = std::nullopt;
    Child again(std::vector<std::string>{"jackd", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256"}, options);
    ProcessOptions lsp;
    lsp.env = client_env();
    lsp.timeout = std::chrono::seconds(5);
    for (int i = 0; i < 100 && run_process({"jack_lsp"}, lsp).exit_code != 0; ++i) {
        if (::kill(again.pid(), 0) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    again.signal(SIGTERM);
    (void)again.wait(std::chrono::seconds(5));
    clear_jackd_leftovers(name_);
}

void JackdServer::stop() { finish(SIGTERM); }

std::string JackdServer::output() {
    if (!child_) return log_;
    return log_ + child_->stdout_so_far() + child_->stderr_so_far();
}

}  // namespace velmor::test
