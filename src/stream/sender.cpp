#include "stream/sender.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "net/socket.hpp"
#include "stream/packetizer.hpp"
#include "util/log.hpp"

namespace velmor::stream {

namespace {

[[noreturn]] void fatal(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

StreamEnd send_loop(int fd, net::SessionId id, std::uint8_t channels, std::uint16_t frames,
                    std::vector<capture::SampleConsumer> consumers, const util::SessionFlag& flag,
                    SendCounters& counters, const SendTiming& timing) {
    if (consumers.size() != channels) fatal("send_loop: one ring consumer per channel expected");
    if (frames == 0) fatal("send_loop: frames per packet must be at least 1");

    // The packet buffer, sized once; every packet is built in place.
    std::vector<std::uint8_t> buffer(net::audio_packet_size(channels, frames));
    if (!flag.is_set()) return StreamEnd::flag_cleared;

    util::Clock& clock = *timing.clock;
    const std::span<capture::SampleConsumer> sources(consumers);
    // The JACK callback fills the channels one after the other, so the last channel's ring
    // is the last to hold a packet's worth. Waiting on an earlier one would now and then catch
    // a cycle half-way, pad the later channels with zeros and leave them behind the first
    // for the rest of the session.
    capture::SampleConsumer& last = consumers.back();
    std::uint32_t sequence = 0;
    bool unreachable = false;
    while (true) {
        const util::Instant deadline = clock.now() + timing.wait_limit;
        while (true) {
            if (!flag.is_set()) return StreamEnd::flag_cleared;
            if (last.available() >= frames) break;
            if (clock.now() >= deadline) {
                counters.underruns.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            clock.sleep_for(timing.poll);
        }

        packetize(std::span<std::uint8_t>(buffer), id, sequence, channels, frames, sources);
        const int err = net::send_datagram(fd, buffer);
        if (err != 0) {
            // The samples of this packet are gone; the rings keep being drained at the normal
            // pace so that they do not fill up while the mixer is away.
            if (!unreachable) {
                log::warn(log::kNet, "audio send: mixer unreachable ({}), dropping packets silently until it returns",
                          util::sys_error_text(err));
            }
            unreachable = true;
        } else if (unreachable) {
            // A mixer that answers again has lost this session: register anew.
            log::info(log::kNet, "audio send: mixer reachable again — triggering re-register");
            return StreamEnd::mixer_restarted;
        } else {
            counters.packets_sent.fetch_add(1, std::memory_order_relaxed);
        }
        ++sequence;  // wraps; counts failed sends too
        if (!flag.is_set()) return StreamEnd::flag_cleared;
    }
}

}  // namespace velmor::stream
