// The test sound servers themselves: the private PipeWire stack answers on its own socket
// only, and a private jackd can be killed and started again under its fixed name.

#include <gtest/gtest.h>

#include <filesystem>

#include "process.hpp"
#include "soundstack.hpp"

namespace velmor::test {
namespace {

// Children get the environment built by stack_child_env. pactl info must print the PULSE_SERVER
// value, which shows it spoke to that socket.
TEST(SoundStack, PactlReachesThePrivateServer) {
    const auto stack = read_stack_env();
    ASSERT_TRUE(stack) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?";
    ProcessOptions options;
    options.env = stack_child_env(*stack);
    options.timeout = std::chrono::seconds(10);
    const auto r = run_process({"pactl", "info"}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(stack->at("PULSE_SERVER")), std::string::npos) << r.out;
}

// Any /dev/shm entry whose file name contains "_" + name + "_" counts as left over by a server of
// that name.
bool has_leftovers(const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        if (entry.path().filename().string().find("_" + name + "_") != std::string::npos) return true;
    }
    return false;
}

TEST(JackdServer, KilledServerCanBeStartedAgainUnderItsName) {
    // Both rounds use the same private name. The second start can only succeed if the first kill
    // released that name.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::string why;
        auto server = JackdServer::start(private_jackd_name(), std::chrono::seconds(15), &why);
        ASSERT_TRUE(server) << why;
        ProcessOptions options;
        options.env = server->client_env();
        options.timeout = std::chrono::seconds(10);
        const auto lsp = run_process({"jack_lsp"}, options);
        EXPECT_EQ(lsp.exit_code, 0) << lsp.err;
        EXPECT_NE(lsp.out.find("system:capture_1"), std::string::npos) << lsp.out;
        server->kill();
        EXPECT_FALSE(has_leftovers(server->name()));
        // jack_lsp is run again with the same client environment and must now fail, showing the
        // kill stopped the server.
        EXPECT_NE(run_process({"jack_lsp"}, options).exit_code, 0) << "the server still answers after the kill";
    }
}

}  // namespace
}  // namespace velmor::test
