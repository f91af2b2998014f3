// velmor-broadcaster as the systemd user unit runs it: the unit's ExecStart expanded from a
// configuration the way systemd expands it (through pw-jack, with the variables of the
// configuration in the environment), NOTIFY_SOCKET on a socket of the test's own, the clean
// stop by the unit's KillSignal, against the private sound stack and the test mixer.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e_support.hpp"
#include "notify_socket.hpp"
#include "systemd_unit.hpp"

namespace velmor::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;


std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/// velmor-broadcaster@INSTANCE.service, started as systemd would: the unit from the source tree
/// bound to the built program, the configuration written to the user's configuration
/// directory (a directory of the test's own), the ExecStart line expanded.
class Service {
public:
    Service(const std::string& instance, const std::string& config, const test::EnvOverrides& stack,
            const std::string& notify_socket, std::optional<std::chrono::microseconds> watchdog = std::nullopt) {
        root_ = fs::path(VELMOR_BINARY_DIR) / "service-e2e" / instance;
        fs::remove_all(root_);
        fs::create_directories(root_ / "config" / "velmor-broadcaster");
        std::ofstream(root_ / "config" / "velmor-broadcaster" / (instance + ".conf")) << config;

        std::string unit = read_file(fs::path(VELMOR_SOURCE_DIR) / "packaging/systemd/velmor-broadcaster@.service.in");
        const std::pair<std::string, std::string> bindings[] = {{"@VELMOR_PW_JACK@", VELMOR_PW_JACK},
                                                                {"@VELMOR_BROADCASTER@", VELMOR_BROADCASTER_BIN},
                                                                {"@VELMOR_DOCDIR@", root_.string()}};
        for (const auto& [placeholder, value] : bindings) {
            for (std::size_t at; (at = unit.find(placeholder)) != std::string::npos;) unit.replace(at, placeholder.size(), value);
        }
        unit_ = test::parse_unit(unit);
        const test::UnitContext context{instance, (root_ / "config").string(), root_.string()};
        const auto env = test::service_environment(unit_, context);
        EXPECT_TRUE(env) << "the configuration file was not found";
        argv_ = test::expand_exec_start(unit_, context, env ? *env : test::Environment{});

        test::ProcessOptions options;
        options.env = stack;
        // pw-jack, as the unit starts the program, is what brings PipeWire's libjack in.
        options.env["LD_LIBRARY_PATH"] = test::ld_library_path_without_pipewire_jack();
        if (env) {
            for (const auto& [key, value] : *env) options.env[key] = value;
        }
        options.env["NOTIFY_SOCKET"] = notify_socket;
        // As systemd sets it for WatchdogSec= (the tests shorten it to see the pings soon).
        if (watchdog) options.env["WATCHDOG_USEC"] = std::to_string(watchdog->count());
        options.timeout = 120s;
        child_ = std::make_unique<test::Child>(argv_, options);
    }
    ~Service() {
        child_.reset();
        fs::remove_all(root_);
    }

    [[nodiscard]] const std::vector<std::string>& argv() const { return argv_; }
    [[nodiscard]] const test::UnitFile& unit() const { return unit_; }
    [[nodiscard]] test::Child& process() { return *child_; }
    /// `systemctl stop`: the unit's KillSignal, to the main process alone (KillMode=mixed; the
    /// program ends its own children).
    void stop() {
        const auto signal = unit_.last("Service", "KillSignal");
        ASSERT_EQ(signal, "SIGINT");
        ASSERT_EQ(unit_.last("Service", "KillMode"), "mixed");
        child_->signal(SIGINT);
    }

private:
    fs::path root_;
    test::UnitFile unit_;
    std::vector<std::string> argv_;
    std::unique_ptr<test::Child> child_;
};

std::string notify_address(const std::string& kind, const std::string& instance) {
    if (kind == "abstract") return "@" + instance + "-" + std::to_string(::getpid());
    // A socket path has room for 107 bytes; a deep build tree gets one in the temporary directory.
    fs::path path = fs::path(VELMOR_BINARY_DIR) / "service-e2e" / (instance + ".notify");
    if (path.string().size() > 100) path = fs::temp_directory_path() / (instance + "-" + std::to_string(::getpid()));
    return path.string();
}

#define REQUIRE_STACK(env)                                                                  \
    const auto env = stack_env();                                                           \
    ASSERT_TRUE(env) << "VELMOR_STACK_DIR/env missing: is the soundstack fixture running?"

TEST(Service, ReportsReadyStatusAndStoppingInOrderAndStopsCleanly) {
    REQUIRE_STACK(env);
    for (const std::string kind : {"path", "abstract"}) {
        SCOPED_TRACE(kind);
        mixer::AcceptSpec offer;
        offer.session = 0x5e5e0001;
        auto mixer = start_mixer(offer);
        ASSERT_TRUE(mixer);
        const std::string instance = "velmor-e2e-svc-" + kind;
        fs::create_directories(fs::path(VELMOR_BINARY_DIR) / "service-e2e");
        NotifySocket manager(notify_address(kind, instance));
        // The name comes from the instance.
        Service service(instance, "VELMOR_SERVER=" + mixer->server() + "\nVELMOR_CHANNELS=2\n", *env,
                        manager.address());
        ASSERT_THAT(service.argv(), ElementsAre(VELMOR_PW_JACK, VELMOR_BROADCASTER_BIN, "connect", mixer->server(),
                                                "--channels", "2", "--name", instance));

        const std::string streaming =
            "STATUS=streaming 2 ch to " + mixer->server() + " (session 0x5e5e0001), 100 pps";
        ASSERT_TRUE(manager.wait_for(streaming, 20s)) << service.process().stderr_so_far();
        ASSERT_TRUE(mixer->wait_for_count(net::tag::AUDIO, 20, 10s)) << service.process().stderr_so_far();
        service.stop();
        ASSERT_TRUE(manager.wait_for("STOPPING=1", 5s)) << service.process().stderr_so_far();
        const auto result = service.process().wait(15s);

        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_THAT(without_level_updates(manager.messages()),
                    ElementsAre("READY=1", "STATUS=registering with " + mixer->server(), streaming, "STOPPING=1"));
        // The clean stop: goodbye said, sink removed.
        EXPECT_EQ(mixer->count(net::tag::BYE), 1u);
        EXPECT_FALSE(module_loaded(*env, instance));
        EXPECT_THAT(result.err, HasSubstr("] bye"));
        // Loaded through pw-jack: PipeWire's libjack.
        EXPECT_THAT(result.err, HasSubstr("jack client '" + instance + "-send' opened"));
    }
}

TEST(Service, PingsTheWatchdogFromItsLoopWhileItRuns) {
    REQUIRE_STACK(env);
    auto mixer = start_mixer();
    ASSERT_TRUE(mixer);
    const std::string instance = "velmor-e2e-svc-watchdog";
    fs::create_directories(fs::path(VELMOR_BINARY_DIR) / "service-e2e");
    NotifySocket manager(notify_address("abstract", instance));
    Service service(instance, "VELMOR_SERVER=" + mixer->server() + "\nVELMOR_CHANNELS=2\n", *env, manager.address(),
                    std::chrono::milliseconds(400));
    ASSERT_TRUE(manager.wait_for_count("STATUS=streaming", 1, 20s)) << service.process().stderr_so_far();
    const std::size_t before = manager.pings();
    // Half a period at most between two pings: some ten in 2 s, and never fewer than four.
    (void)manager.wait_for_count("never sent", 1, 2s);
    EXPECT_GE(manager.pings() - before, 4u);
    service.stop();
    const auto result = service.process().wait(15s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(without_level_updates(manager.messages()),
                ElementsAre("READY=1", ::testing::StartsWith("STATUS=registering"),
                            ::testing::StartsWith("STATUS=streaming"), "STOPPING=1"));
}

TEST(Service, IsReadyWhileTheMixerDoesNotAnswer) {
    REQUIRE_STACK(env);
    auto mixer = start_mixer();
    ASSERT_TRUE(mixer);
    mixer->respond(mixer::Silent{});
    const std::string instance = "velmor-e2e-svc-silent";
    fs::create_directories(fs::path(VELMOR_BINARY_DIR) / "service-e2e");
    NotifySocket manager(notify_address("path", instance));
    Service service(instance, "VELMOR_SERVER=" + mixer->server() + "\nVELMOR_CHANNELS=1\n", *env, manager.address());

    // Ready before the mixer has answered anything: the program's own retries carry the outage.
    ASSERT_TRUE(manager.wait_for("STATUS=registering with " + mixer->server(), 10s)) << service.process().stderr_so_far();
    EXPECT_TRUE(mixer->wait_for_count(net::tag::REGISTER_TX, 1, 5s));
    service.stop();
    const auto result = service.process().wait(15s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(manager.messages(),
                ElementsAre("READY=1", "STATUS=registering with " + mixer->server(), "STOPPING=1"));
    EXPECT_FALSE(module_loaded(*env, instance));
}

TEST(Service, StatusSaysWhyTheRunWaits) {
    REQUIRE_STACK(env);
    struct Case {
        const char* label;
        const char* instance;
        const char* extra_env;  // one more line of the configuration
        bool restart_mixer;
        const char* waiting;
    };
    const Case cases[] = {
        // PipeWire's libjack pointed at a daemon that does not exist: the capture cannot open.
        {"no JACK", "velmor-e2e-svc-nojack", "PIPEWIRE_REMOTE=velmor-nowhere\n", false,
         "STATUS=JACK capture failed; next attempt in 2 s"},
        {"mixer restarted", "velmor-e2e-svc-restart", "", true, "STATUS=mixer restarted; next attempt in 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        mixer::AcceptSpec offer;
        offer.session = 0x7100;
        auto mixer = start_mixer(offer);
        ASSERT_TRUE(mixer);
        fs::create_directories(fs::path(VELMOR_BINARY_DIR) / "service-e2e");
        NotifySocket manager(notify_address("abstract", c.instance));
        Service service(c.instance,
                        "VELMOR_SERVER=" + mixer->server() + "\nVELMOR_CHANNELS=2\n" + std::string(c.extra_env), *env,
                        manager.address());
        if (c.restart_mixer) {
            ASSERT_TRUE(mixer->wait_for_count(net::tag::AUDIO, 20, 20s)) << service.process().stderr_so_far();
            mixer->close_port();
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(mixer->reopen());
        }
        const std::string registering = "STATUS=registering with " + mixer->server();
        ASSERT_TRUE(manager.wait_for(c.waiting, 15s)) << service.process().stderr_so_far();
        // After the wait, the next session.
        ASSERT_TRUE(manager.wait_for_count(registering, 2, 5s)) << service.process().stderr_so_far();
        const std::string streaming = "STATUS=streaming 2 ch to " + mixer->server() + " (session 0x0000710";
        if (c.restart_mixer) {
            // The test mixer numbers its sessions on.
            ASSERT_TRUE(manager.wait_for(streaming + "1), 100 pps", 15s)) << service.process().stderr_so_far();
        }
        service.stop();
        const auto result = service.process().wait(15s);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const auto messages = without_level_updates(manager.messages());
        if (c.restart_mixer) {
            EXPECT_THAT(messages, ElementsAre("READY=1", registering, streaming + "0), 100 pps", c.waiting, registering,
                                              streaming + "1), 100 pps", "STOPPING=1"));
        } else {
            ASSERT_GE(messages.size(), 5u);
            EXPECT_THAT(std::vector(messages.begin(), messages.begin() + 4),
                        ElementsAre("READY=1", registering, c.waiting, registering));
            EXPECT_EQ(messages.back(), "STOPPING=1");
        }
        EXPECT_FALSE(module_loaded(*env, c.instance));
    }
}

}  // namespace
}  // namespace velmor::e2e
