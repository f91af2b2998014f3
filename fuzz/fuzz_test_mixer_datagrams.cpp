// The test mixer's handling of whatever arrives: the input is cut into datagrams (each one a
// length byte pair and that many bytes, from one of two sources), decoded, answered under
// every reply policy and fed to the tool's bookkeeping, with a tick now and then.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "test-mixer/mixer_book.hpp"
#include "test-mixer/peer_packet.hpp"

using namespace velmor::mixer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MixerConfig config;
    config.senders = {{"studio", 2}, {"a", 1}, {std::string(32, 'x'), 255}};
    config.frames_per_packet = 4;
    config.first_session = 0xFFFFFFFE;  // wraps within a run
    MixerBook book(config);
    std::uint64_t audio_seen = 0;
    book.on_first_sender_audio([&](const AudioPacket& p) { audio_seen += p.samples.size(); });

    const RegisterReply replies[] = {AcceptSpec{}, Reject{4}, Silent{}, RawReply{{0x12}}};
    std::size_t at = 0;
    std::uint32_t round = 0;
    while (at + 2 <= size) {
        const std::size_t len = std::size_t{data[at]} | std::size_t{data[at + 1] & 0x7Fu} << 8;
        const bool second_source = (data[at + 1] & 0x80) != 0;
        at += 2;
        const std::size_t take = len < size - at ? len : size - at;
        // An exact-length copy, so that ASan catches any read past the datagram.
        std::vector<std::uint8_t> datagram(data + at, data + at + take);
        at += take;

        const PeerPacket packet = decode_peer_packet(datagram);
        const auto tag = packet_tag(packet);
        if (datagram.empty() ? tag.has_value() : tag != datagram[0]) std::abort();
        for (const RegisterReply& r : replies) (void)reply_to(packet, r, round);

        std::vector<std::string> lines;
        const auto reply = book.handle(packet, second_source ? "[::1]:2" : "127.0.0.1:1", lines);
        if (reply && !std::holds_alternative<RegisterPacket>(packet)) std::abort();
        if (reply && reply->size() != 15 && reply->size() != 2) std::abort();
        if (++round % 16 == 0) (void)book.tick();
    }
    (void)book.summary();
    return 0;
}
