// The pw-jack hint: when the capture reaches no JACK server, PipeWire runs and the libjack the
// loader found is not PipeWire's, one more log line says to start the program through pw-jack.
// The session error itself stays as it is.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.hpp"

namespace velmor::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the broadcaster under three environments built from the sound-stack env and checks that the
// pw-jack hint is logged only in the first. Each run waits for the session error, stops the
// program with Ctrl-C and reads its log. The error line must appear in every case. When the hint
// is expected, it must come before that line, match its full wording and be the only line naming
// pw-jack.
TEST(JackHint, NamesPwJackOnlyWhenPipeWireRunsAndItsLibjackIsNotTheOneLoaded) {
    const auto stack = stack_env();
    ASSERT_TRUE(stack) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    // Adding the pid gives each test process its own name, so a server or remote left by another
    // run cannot answer to it.
    const std::string nowhere = "velmor-e2e-none-" + std::to_string(::getpid());
    const fs::path empty_runtime = fs::path(VELMOR_BINARY_DIR) / ("jack-hint-runtime-" + std::to_string(::getpid()));
    fs::create_directories(empty_runtime);
    // Owner-only access, so the directory is one only this user's processes read.
    fs::permissions(empty_runtime, fs::perms::owner_all);

    struct Case {
        const char* label;
        test::EnvOverrides env;
        bool hint;
    };
    test::EnvOverrides jackd2_libjack = *stack;
    // Taking PipeWire's JACK library off the search path leaves the loader with another libjack.
    jackd2_libjack["LD_LIBRARY_PATH"] = test::ld_library_path_without_pipewire_jack();
    jackd2_libjack["JACK_DEFAULT_SERVER"] = nowhere;
    test::EnvOverrides no_pipewire = jackd2_libjack;
    // Pointing both runtime directories at the empty directory keeps PipeWire out of reach, which
    // is what the second case needs.
    no_pipewire["XDG_RUNTIME_DIR"] = empty_runtime.string();
    no_pipewire["PIPEWIRE_RUNTIME_DIR"] = empty_runtime.string();
    test::EnvOverrides pipewire_libjack = *stack;
    // Here PipeWire's libjack stays on the path but is sent to a remote that does not exist, so it
    // fails without the hint.
    pipewire_libjack["PIPEWIRE_REMOTE"] = nowhere;
    const Case cases[] = {
        {"jackd2's libjack, no jackd, PipeWire running", jackd2_libjack, true},
        {"jackd2's libjack, no jackd, no PipeWire", no_pipewire, false},
        {"PipeWire's libjack that cannot reach its daemon", pipewire_libjack, false},
    };
    test::clear_stale_jack_metadata();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto mixer = start_mixer();
        ASSERT_TRUE(mixer);
        // --no-sink: without PipeWire there is no sound server for the sink either.
        Broadcaster bc({"connect", mixer->server(), "--channels", "1", "--name", "velmor-e2e-hint", "--no-sink"}, c.env);
        ASSERT_TRUE(bc.wait_for_log("session error: ", 15s)) << bc.log_so_far();
        bc.ctrl_c();
        const auto result = bc.finish();
        // Status 0 because the run ends through Ctrl-C, not through the session error.
        EXPECT_EQ(result.exit_code, 0) << result.err;

        const auto log = messages(result.err);
        const long error = find_line(log, "session error: opening JACK client (is the JACK server running?): client error");
        ASSERT_GE(error, 0) << result.err;
        const long hint = find_line(log, "start the program through pw-jack");
        if (c.hint) {
            ASSERT_GE(hint, 0) << result.err;
            EXPECT_LT(hint, error) << "the hint comes with the failure it explains";
            EXPECT_THAT(log[static_cast<std::size_t>(hint)],
                        ::testing::MatchesRegex("PipeWire is running, but the JACK library in use \\(/.*libjack\\.so[.0-9]*\\) "
                                                "is not PipeWire's: start the program through pw-jack, e\\.g\\. "
                                                "`pw-jack velmor-broadcaster connect \\.\\.\\.`"));
            EXPECT_EQ(count_containing(log, "pw-jack"), 1) << result.err;
        } else {
            // Negative one from find_line means no line contains the text.
            EXPECT_EQ(hint, -1) << result.err;
        }
    }
    // Skipped when an ASSERT above ends the test early.
    fs::remove_all(empty_runtime);
}

}  // namespace
}  // namespace velmor::e2e
