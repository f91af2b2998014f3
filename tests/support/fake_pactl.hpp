#pragma once
// Test double for `pactl`, for the failures a real sound server cannot be made to show: a
// script named pactl in a private temporary directory that records every argument vector
// and answers each subcommand with canned output and exit status. Put dir() alone on PATH;
// the script needs nothing else from PATH.

#include <filesystem>
#include <string>
#include <vector>

namespace velmor::test {

class FakePactl {
public:
    FakePactl();
    FakePactl(const FakePactl&) = delete;
    FakePactl& operator=(const FakePactl&) = delete;
    ~FakePactl();

    /// The answer to `pactl [options] <subcommand> ...` (`-f json list sinks` is "list"): bytes
    /// on standard output and error, then the exit code, or death by `kill_signal` when
    /// non-zero. Unset subcommands print nothing and exit 0.
    void on(const std::string& subcommand, const std::string& out, const std::string& err = {}, int exit_code = 0,
            int kill_signal = 0);

    /// Every argument vector it was called with (without the program name), in call order.
    [[nodiscard]] std::vector<std::vector<std::string>> calls() const;

    /// The directory holding the script: the value for PATH.
    [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_; }

private:
    std::filesystem::path dir_;
};

/// A private empty directory (removed on destruction): PATH with no pactl at all.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace velmor::test
