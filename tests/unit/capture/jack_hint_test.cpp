/*
 * Tests the start-up hints about JACK and PipeWire: telling a PipeWire-provided libjack from its
 * file path, finding the file a loaded symbol was mapped from, and judging whether a PipeWire
 * daemon runs from its Unix socket. The fixture gives each test a fresh directory of its own and
 * clears the three environment variables the daemon lookup reads, so a result depends only on what
 * the test sets. Its helper binds real sockets there, either still listening or closed again, and
 * the cases check which directories and names the lookup tries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "capture/jack_hint.hpp"
#include "util/fd.hpp"

namespace velmor::capture {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Only a libjack inside a pipewire-0.3/jack directory counts; a path that merely contains
// "pipewire" elsewhere, as under /opt, does not.
TEST(JackHint, TellsPipeWiresLibjackByItsDirectory) {
    struct Case {
        const char* path;
        bool pipewire;
    };
    const Case cases[] = {
        {"/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack/libjack.so.0", true},
        {"/usr/lib64/pipewire-0.3/jack/libjack.so.0.3.65", true},
        {"/usr/lib/x86_64-linux-gnu/libjack.so.0.1.0", false},
        {"/usr/lib/x86_64-linux-gnu/libjack.so.0", false},
        {"/opt/pipewire/libjack.so.0", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_pipewire_jack_path(c.path), c.pipewire);
    }
}

TEST(JackHint, FindsTheFileALoadedSymbolCameFrom) {
    // The address of ::socket lies in the C library, so the resolved file must name libc and exist
    // on disk.
    const auto path = library_path_of(reinterpret_cast<const void*>(&::socket));
    ASSERT_TRUE(path);
    EXPECT_THAT(*path, HasSubstr("libc"));
    EXPECT_TRUE(fs::exists(*path));
}

// A runtime directory of the test's own, with a PipeWire-like daemon socket that answers or a
// socket file left behind by one that is gone.
class RuntimeDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes apart, and remove_all clears
        // what an earlier run with the same id left.
        dir_ = fs::temp_directory_path() / ("velmor-hint-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Cleared so that the environment the tests run in cannot point the lookup at a real
        // daemon.
        for (const char* var : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) ::unsetenv(var);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Listening (a running daemon) unless `stale`, where the listener is closed again.
    util::Fd listen_at(const fs::path& path, bool stale = false) {
        util::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copying at most size minus one bytes leaves the last byte of the zeroed address as the
        // terminator.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        // Closing the listener leaves the socket file that bind created on disk, so the path
        // exists but a connect to it is refused.
        if (stale) fd.reset();
        return fd;
    }

    fs::path dir_;
};

TEST_F(RuntimeDir, PipeWireCountsAsRunningOnlyWhenItsSocketAnswers) {
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    EXPECT_FALSE(pipewire_running()) << "no socket";
    {
        // The listener closes at the end of this block, which leaves exactly the stale file that
        // the next check expects to count as not running.
        const util::Fd daemon = listen_at(dir_ / "pipewire-0");
        EXPECT_TRUE(pipewire_running());
    }
    EXPECT_FALSE(pipewire_running()) << "a socket file nobody listens on";
    ::unsetenv("XDG_RUNTIME_DIR");
    // With none of the three variables set there is no directory to look in, so the answer is
    // false.
    EXPECT_FALSE(pipewire_running()) << "no runtime directory at all";
}

TEST_F(RuntimeDir, TheDaemonIsLookedForWherePipeWireClientsLook) {
    const fs::path other = dir_ / "other";
    fs::create_directories(other);
    // All three listeners stay open for every case; the cases differ only in the environment
    // variables.
    const util::Fd named = listen_at(dir_ / "studio-remote");
    const util::Fd in_other = listen_at(other / "pipewire-0");
    const util::Fd absolute = listen_at(other / "abs");

    struct Case {
        const char* label;
        std::optional<std::string> remote, runtime, xdg;
        bool running;
    };
    const Case cases[] = {
        {"XDG_RUNTIME_DIR without the default socket", {}, {}, dir_.string(), false},
        {"PIPEWIRE_REMOTE names the socket", "studio-remote", {}, dir_.string(), true},
        {"PIPEWIRE_RUNTIME_DIR comes before XDG_RUNTIME_DIR", {}, other.string(), dir_.string(), true},
        {"an empty PIPEWIRE_RUNTIME_DIR counts as unset", {}, "", other.string(), true},
        {"an absolute PIPEWIRE_REMOTE", (other / "abs").string(), {}, {}, true},
        {"a PIPEWIRE_REMOTE nobody listens on", "gone", {}, dir_.string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::pair<const char*, const std::optional<std::string>*> vars[] = {
            {"PIPEWIRE_REMOTE", &c.remote}, {"PIPEWIRE_RUNTIME_DIR", &c.runtime}, {"XDG_RUNTIME_DIR", &c.xdg}};
        // Each case sets or unsets all three variables, so no value carries over from the case
        // before.
        for (const auto& [name, value] : vars) {
            if (*value) {
                ::setenv(name, (*value)->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
        EXPECT_EQ(pipewire_running(), c.running);
    }
}

}  // namespace
}  // namespace velmor::capture
