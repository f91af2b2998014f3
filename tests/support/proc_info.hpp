#pragma once
// Test helper: what /proc shows of a process's threads and descriptors.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velmor::test {

/// A small /proc file without its trailing newlines; empty when it cannot be read.
inline std::string read_proc_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text, '\0');
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

/// One line per thread of `pid`: its id, name, kernel wait channel and current system call
/// (/proc/PID/task/*/{comm,wchan,syscall}), for telling what a hung process waits on.
inline std::string thread_waits(pid_t pid) {
    std::string text;
    const std::filesystem::path task_dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(task_dir, ec)) {
        text += task.path().filename().string() + " " + read_proc_text(task.path() / "comm") + ": wchan " +
                read_proc_text(task.path() / "wchan") + ", syscall " + read_proc_text(task.path() / "syscall") + "\n";
    }
    if (ec) text += "cannot list " + task_dir.string() + ": " + ec.message() + "\n";
    return text;
}

/// The names of the threads of `pid` (this process by default), from /proc/PID/task/*/comm.
inline std::vector<std::string> thread_names(pid_t pid = ::getpid()) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

inline long count_threads_named(const std::string& name, pid_t pid = ::getpid()) {
    const auto names = thread_names(pid);
    return std::count(names.begin(), names.end(), name);
}

/// Waits up to `timeout` until no thread of this process is named `name`.
inline bool wait_thread_gone(const std::string& name, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (count_threads_named(name) > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// The descriptors `pid` has open, from /proc/PID/fd.
inline int descriptor_count(pid_t pid = ::getpid()) {
    int n = 0;
    std::error_code ec;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) ++n;
    return n;
}

/// What each descriptor of `pid` refers to ("socket", "pipe", "/dev/null", "anon_inode:[eventfd]"),
/// sorted; the inode numbers of sockets and pipes are left out so that lists compare by kind.
inline std::vector<std::string> descriptor_kinds(pid_t pid = ::getpid()) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.starts_with("socket:[") || target.starts_with("pipe:[")) target = target.substr(0, target.find(":["));
        out.push_back(target);
    }
    std::sort(out.begin(), out.end());
    return out;
}

/// The anonymous memory of `pid` in KiB (RssAnon of /proc/PID/status), or -1.
inline long rss_anon_kib(pid_t pid = ::getpid()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
    }
    return -1;
}

}  // namespace velmor::test
