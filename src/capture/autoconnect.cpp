#include "capture/autoconnect.hpp"

#include <algorithm>
#include <thread>

#include "capture/client_status.hpp"
#include "capture/jack_api.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velmor::capture {
namespace {

constexpr int kAlreadyConnected = 17;  // EEXIST, as jack_connect returns it

// util::Thread cuts it to the 15 bytes the system keeps.
constexpr char kThreadName[] = "bcast-autoconnect";

ConnectFailure word_failure(const JackApi& api, jack_client_t* client, int code, const std::string& source,
                            const std::string& destination) {
    if (code == kAlreadyConnected) return PortAlreadyConnected{source, destination};
    if (auto* port = api.port_by_name(client, source.c_str());
        port != nullptr && (api.port_flags(port) & JackPortIsInput) != 0) {
        return PortConnectionError{source, destination,
                                   std::string("source port does not produce a signal, it is not an input port")};
    }
    if (auto* port = api.port_by_name(client, destination.c_str());
        port != nullptr && (api.port_flags(port) & JackPortIsOutput) != 0) {
        return PortConnectionError{source, destination,
                                   std::string("destination port cannot be written to, it is not an output port")};
    }
    return PortConnectionError{source, destination, code};
}

}  // namespace

void run_autoconnect(AutoconnectArgs args, AutoconnectTiming timing) {
    const std::string wire_name = args.client_name + "-wire";
    const JackApi* api = nullptr;
    jack_client_t* client = nullptr;
    {
        std::lock_guard lock(jack_client_lock());
        auto loaded = load_jack();
        if (!loaded) {
            log::warn(log::kCapture, "autoconnect helper client failed: {}", loaded.error().message());
            return;
        }
        api = *loaded;
        jack_status_t status{};
        client = api->client_open(wire_name.c_str(), JackNoStartServer, &status);
        if (client == nullptr) {
            log::warn(log::kCapture, "autoconnect helper client failed: {}",
                      client_error_diagnostic(ClientStatus::from_raw(static_cast<std::uint32_t>(status))));
            return;
        }
    }

    const unsigned n = args.channels;
    // Passes in a row that must find every link in place before the wiring ends.
    const auto interval = std::max(timing.interval, std::chrono::milliseconds(1));
    const auto settle_passes = static_cast<unsigned>((timing.settle + interval - std::chrono::milliseconds(1)) / interval);
    unsigned settled = 0;
    unsigned passes = 0;
    while (n != 0) {
        ++passes;
        bool complete = true;
        for (unsigned i = 0; i < n; ++i) {
            const std::string source = fmt::format("{}:monitor_AUX{}", args.sink_name, i);
            const std::string destination = fmt::format("{}:in_{}", args.client_name, i + 1);
            jack_port_t* port = api->port_by_name(client, source.c_str());
            if (port == nullptr || api->port_by_name(client, destination.c_str()) == nullptr) {
                complete = false;
                continue;
            }
            if (api->port_connected_to(port, destination.c_str()) != 0) continue;
            const int code = api->connect(client, source.c_str(), destination.c_str());
            if (code == 0) {
                log::info(log::kCapture, "autoconnect: {} → {}", source, destination);
            } else {
                log::warn(log::kCapture, "autoconnect {} → {}: {}", source, destination,
                          diagnostic(word_failure(*api, client, code, source, destination)));
                complete = false;
            }
        }
        if (complete) {
            if (settled >= settle_passes) break;
            ++settled;
        } else {
            settled = 0;
        }
        // std::this_thread::sleep_for runs on the monotonic clock and resumes after signals.
        std::this_thread::sleep_for(timing.interval);
        if (!complete && passes >= timing.max_passes) {
            log::warn(log::kCapture, "autoconnect: gave up after 30 s, some channels may be silent");
            break;
        }
    }

    std::lock_guard lock(jack_client_lock());
    api->client_close(client);
}

util::Result<util::Thread> start_autoconnect(AutoconnectArgs args, AutoconnectTiming timing) {
    return util::Thread::start(kThreadName, [args = std::move(args), timing]() mutable {
        try {
            run_autoconnect(std::move(args), timing);
        } catch (...) {
            // Out of memory while formatting a line: the capture goes on without wiring.
        }
    });
}

}  // namespace velmor::capture
