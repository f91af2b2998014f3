/*
 * Tests the status texts the service reports and how ServiceStatus delivers them to the service
 * manager. The pure formatting functions are checked against fixed strings first. Then a Manager
 * binds a datagram socket on an abstract Unix name, points the notify-socket variable at it and
 * hands out a ServiceNotifier. Each test drives ServiceStatus through a sequence of stage calls
 * and compares every datagram received, in order. The expected lists show which calls send a
 * message and which are swallowed: repeats, levels outside streaming, and stages hidden by a lost
 * sink.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "main/service_status.hpp"
#include "util/fd.hpp"

namespace velmor::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ServiceStatusText, SaysWhatTheRunDoes) {
    net::AcceptInfo accept;
    accept.session = 0x5f3a0001;
    accept.sample_rate = 48000;
    accept.frames_per_packet = 480;
    EXPECT_EQ(registering_status("mixer.example:5005"), "registering with mixer.example:5005");
    // Packets per second are the sample rate over the frames per packet: 48000 / 480 = 100.
    EXPECT_EQ(streaming_status("mixer.example:5005", 8, accept),
              "streaming 8 ch to mixer.example:5005 (session 0x5f3a0001), 100 pps");

    struct Rate {
        std::uint32_t rate;
        std::uint16_t frames;
        net::SessionId session;
        const char* text;
    };
    // 48000 / 64 = 750, and 44100 / 480 = 91.875 is shown as 91.9. Zero frames is expected to give
    // 0 pps. The session is printed as eight hex digits with leading zeros.
    const Rate rates[] = {
        {48000, 64, 0x1, "streaming 2 ch to [::1]:5005 (session 0x00000001), 750 pps"},
        {44100, 480, 0xffffffff, "streaming 2 ch to [::1]:5005 (session 0xffffffff), 91.9 pps"},
        {48000, 0, 0x2, "streaming 2 ch to [::1]:5005 (session 0x00000002), 0 pps"},
    };
    for (const Rate& r : rates) {
        SCOPED_TRACE(r.text);
        accept.sample_rate = r.rate;
        accept.frames_per_packet = r.frames;
        accept.session = r.session;
        EXPECT_EQ(streaming_status("[::1]:5005", 2, accept), r.text);
        // The same rate at both ends says nothing more; another says it is converted.
        EXPECT_EQ(streaming_status("[::1]:5005", 2, accept, r.rate), r.text);
        // A rate that differs from the accepted one adds a resampling note: the fourth argument's
        // rate comes first and the accepted rate after the arrow.
        EXPECT_EQ(streaming_status("[::1]:5005", 2, accept, 96000),
                  r.text + fmt::format(", resampling 96000 → {} Hz", r.rate));
    }

    struct Wait {
        SessionStage reached;
        int seconds;
        const char* text;
    };
    // The stage reached before the wait picks the cause. After registering the mixer never
    // answered, after accepted the session failed, after capturing JACK failed, and after
    // streaming the mixer restarted.
    const Wait waits[] = {
        {SessionStage::registering, 8, "mixer unreachable; next attempt in 8 s"},
        {SessionStage::accepted, 2, "session failed; next attempt in 2 s"},
        {SessionStage::capturing, 30, "JACK capture failed; next attempt in 30 s"},
        {SessionStage::streaming, 1, "mixer restarted; next attempt in 1 s"},
    };
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.text);
        EXPECT_EQ(waiting_status(w.reached, std::chrono::seconds(w.seconds)), w.text);
    }
    EXPECT_EQ(sink_lost_status(), "sink lost: waiting for the sound server");
}

TEST(ServiceStatusText, LevelsShowEachChannelsPeakAndTheSilence) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        std::vector<double> peaks;
        std::uint64_t silent;
        const char* text;
    };
    // Peaks are shown to one decimal with a Unicode minus sign, so -0.04 rounds to an unsigned
    // "0.0" and minus infinity shows as "inf" after the sign. At most eight channels are shown,
    // then an ellipsis. The silent count is added only when it is not zero, and with no peaks and
    // no silence the text is empty.
    const Case cases[] = {
        {"nothing measured", {}, 0, ""},
        {"a tone and a quieter one", {-6.0206, -12.04}, 0, ", peak \u22126.0/\u221212.0 dBFS"},
        {"digital silence", {-kInf, -kInf}, 12, ", peak \u2212inf/\u2212inf dBFS, silent for 12 s"},
        {"full scale, and a hair below it", {0.0, -0.04}, 0, ", peak 0.0/0.0 dBFS"},
        {"the quietest 16-bit sample", {-90.309}, 0, ", peak \u221290.3 dBFS"},
        {"silence with no peaks to show", {}, 5, ", silent for 5 s"},
        {"eight channels, all shown", {-1, -2, -3, -4, -5, -6, -7, -8}, 0,
         ", peak \u22121.0/\u22122.0/\u22123.0/\u22124.0/\u22125.0/\u22126.0/\u22127.0/\u22128.0 dBFS"},
        {"nine channels: the first eight, then more", {-1, -2, -3, -4, -5, -6, -7, -8, -9}, 0,
         ", peak \u22121.0/\u22122.0/\u22123.0/\u22124.0/\u22125.0/\u22126.0/\u22127.0/\u22128.0/\u2026 dBFS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(levels_status(c.peaks, c.silent), c.text);
    }
}

// The service manager's end of NOTIFY_SOCKET, on an abstract name.
class Manager {
public:
    // The '@' marks an abstract name, and the pid keeps test processes running at once from
    // binding the same name.
    Manager() : name_("@velmor-status-" + std::to_string(::getpid())) {
        socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The value-initialised address leaves sun_path[0] zero, as an abstract name needs, and
        // the characters after '@' are copied from index 1 on.
        std::memcpy(a.sun_path + 1, name_.data() + 1, name_.size() - 1);
        // The length covers only the leading zero byte and the name, not the whole of sun_path.
        // Otherwise the trailing zero bytes would become part of the abstract name and the
        // notifier would not reach it.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&a), length), 0);
    }
    // Clears the variable that notifier() set, so later tests cannot find a socket that no longer
    // exists.
    ~Manager() { ::unsetenv(util::kNotifySocketVar); }
    [[nodiscard]] util::ServiceNotifier notifier() const {
        ::setenv(util::kNotifySocketVar, name_.c_str(), 1);
        auto n = util::ServiceNotifier::from_environment();
        EXPECT_TRUE(n);
        return n ? std::move(*n) : util::ServiceNotifier{};
    }
    // Everything that arrived, until nothing comes for 200 ms.
    [[nodiscard]] std::vector<std::string> received() const {
        std::vector<std::string> out;
        pollfd p{socket_.get(), POLLIN, 0};
        // Each recv returns one datagram, that is, one message. The loop ends once poll sees
        // nothing for 200 ms or recv fails.
        while (::poll(&p, 1, 200) > 0) {
            char buffer[512];
            const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
            if (n < 0) break;
            out.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    std::string name_;
    util::Fd socket_;
};

TEST(ServiceStatus, ReportsEachStageAndWhyItWaits) {
    const Manager manager;
    ServiceStatus status(manager.notifier(), "127.0.0.1:5005", 2);
    net::AcceptInfo accept;
    accept.session = 0xabc;
    accept.sample_rate = 48000;
    accept.frames_per_packet = 480;

    // The calls on accepted and capturing send nothing themselves; they only set the stage the
    // next waiting call reports. Registering is sent again on every attempt.
    status.ready();
    status.registering();  // no answer
    status.waiting(2s);
    status.registering();
    status.accepted(accept);
    status.capturing();  // no JACK server
    status.waiting(4s);
    status.registering();
    status.accepted(accept);
    status.waiting(8s);  // failed before the capture
    status.registering();
    status.accepted(accept);
    status.capturing();
    status.streaming();
    status.waiting(1s);  // the mixer came back after an outage
    status.stopping();

    EXPECT_THAT(manager.received(),
                ElementsAre("READY=1", "STATUS=registering with 127.0.0.1:5005",
                            "STATUS=mixer unreachable; next attempt in 2 s", "STATUS=registering with 127.0.0.1:5005",
                            "STATUS=JACK capture failed; next attempt in 4 s",
                            "STATUS=registering with 127.0.0.1:5005", "STATUS=session failed; next attempt in 8 s",
                            "STATUS=registering with 127.0.0.1:5005",
                            "STATUS=streaming 2 ch to 127.0.0.1:5005 (session 0x00000abc), 100 pps",
                            "STATUS=mixer restarted; next attempt in 1 s", "STOPPING=1"));
}

// The streaming line carries the last second's levels: a line when they change, none when they
// do not, none outside streaming, and a new session starts without them.
TEST(ServiceStatus, StreamingLineCarriesTheLevelsWhenTheyChange) {
    const Manager manager;
    ServiceStatus status(manager.notifier(), "127.0.0.1:5005", 2);
    net::AcceptInfo accept;
    accept.session = 0xabc;
    accept.sample_rate = 48000;
    accept.frames_per_packet = 64;
    const double tone[] = {-6.02, -12.0};
    const double quiet[] = {-72.0, -std::numeric_limits<double>::infinity()};

    status.registering();
    status.levels(tone, 0);  // not streaming: nothing
    status.accepted(accept);
    status.capturing();
    status.streaming();
    status.levels(tone, 0);
    // A repeated text is suppressed, while a changed silent count changes the text, so both quiet
    // calls below are sent.
    status.levels(tone, 0);  // the same text: nothing
    status.levels(quiet, 1);
    status.levels(quiet, 2);
    status.jack_rate(44100);  // keeps the levels
    status.waiting(1s);
    status.levels(tone, 0);  // between sessions: nothing
    status.registering();
    status.accepted(accept);
    status.streaming();  // without the last session's levels

    // 48000 / 64 = 750 pps. The resampling note sits before the levels and outlives the session,
    // while the levels do not.
    const std::string line = "STATUS=streaming 2 ch to 127.0.0.1:5005 (session 0x00000abc), 750 pps";
    EXPECT_THAT(manager.received(),
                ElementsAre("STATUS=registering with 127.0.0.1:5005", line,
                            line + ", peak \u22126.0/\u221212.0 dBFS",
                            line + ", peak \u221272.0/\u2212inf dBFS, silent for 1 s",
                            line + ", peak \u221272.0/\u2212inf dBFS, silent for 2 s",
                            line + ", resampling 44100 \u2192 48000 Hz, peak \u221272.0/\u2212inf dBFS, silent for 2 s",
                            "STATUS=mixer restarted; next attempt in 1 s", "STATUS=registering with 127.0.0.1:5005",
                            line + ", resampling 44100 \u2192 48000 Hz"));
}

// While the sink is lost the status says so, whatever the sessions do meanwhile; once it is
// back, the status of the stage the run has reached by then.
TEST(ServiceStatus, ALostSinkHidesTheStagesUntilItIsBack) {
    const Manager manager;
    ServiceStatus status(manager.notifier(), "127.0.0.1:5005", 2);
    net::AcceptInfo accept;
    accept.session = 0xabc;
    accept.sample_rate = 48000;
    accept.frames_per_packet = 480;

    status.ready();
    status.registering();
    status.accepted(accept);
    status.capturing();
    status.streaming();
    status.sink_lost();
    status.sink_lost();  // a second loss before the sink came back says nothing new
    status.sink_back();
    status.sink_lost();
    status.waiting(1s);  // the mixer restarted meanwhile
    status.registering();
    status.accepted(accept);
    status.capturing();
    status.streaming();
    // The run streamed again while the sink was lost, so sink_back reports that stage. The second
    // sink_back finds the sink present and sends nothing.
    status.sink_back();
    status.sink_back();

    EXPECT_THAT(manager.received(),
                ElementsAre("READY=1", "STATUS=registering with 127.0.0.1:5005",
                            "STATUS=streaming 2 ch to 127.0.0.1:5005 (session 0x00000abc), 100 pps",
                            "STATUS=sink lost: waiting for the sound server",
                            "STATUS=streaming 2 ch to 127.0.0.1:5005 (session 0x00000abc), 100 pps",
                            "STATUS=sink lost: waiting for the sound server",
                            "STATUS=streaming 2 ch to 127.0.0.1:5005 (session 0x00000abc), 100 pps"));
}

}  // namespace
}  // namespace velmor::app
