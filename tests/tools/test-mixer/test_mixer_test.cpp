/*
 * Tests for the test mixer. They cover how broadcaster datagrams decode into PeerPacket variants
 * and how replies are built from a response spec. TestMixer is a server that records packets over
 * loopback and can close and reopen its port. MixerBook's allow-list, sequence counting, level and
 * summary lines are checked, as are sender-entry parsing, the WAV header and the test-mixer binary
 * end to end. Audio datagrams are built by hand here, so the decoder is checked against explicit
 * bytes. The tool test reads the chosen port from the child's stdout, then registers, sends audio
 * and a BYE, and sends SIGINT.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "net/address.hpp"
#include "net/registration.hpp"
#include "util/event_loop.hpp"
#include "net/socket.hpp"
#include "process.hpp"
#include "test-mixer/mixer_book.hpp"
#include "test-mixer/test_mixer.hpp"
#include "test-mixer/wav_writer.hpp"

namespace velmor::mixer {
namespace {

using net::SessionId;
namespace tag = net::tag;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Bytes = std::vector<std::uint8_t>;

// Layout: a tag byte, the session as 4 little-endian bytes, the sequence as 4 little-endian bytes,
// a channel byte, then 16-bit little-endian samples. The header is 10 bytes, so three samples give
// 16 bytes, which is the size checked for the recorded audio datagram further down.
Bytes audio_bytes(SessionId id, std::uint32_t seq, std::uint8_t channels, const std::vector<std::int16_t>& samples) {
    Bytes out = {tag::AUDIO};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
    out.push_back(channels);
    for (const std::int16_t s : samples) {
        // The cast to uint16_t keeps the two's-complement bits: -1 becomes 0xFF 0xFF and -32768
        // becomes 0x00 0x80.
        const auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

// encode_heartbeat and encode_bye give fixed 5-byte arrays; this copies one into a Bytes so it can
// be sent or handled like any other datagram.
Bytes to_bytes(const std::array<std::uint8_t, 5>& a) { return {a.begin(), a.end()}; }

TEST(PeerPacket, DecodesWhatABroadcasterSends) {
    struct Case {
        const char* what;
        Bytes datagram;
        PeerPacket expected;
    };
    // A register is tag, version, channels, name length, name; the length byte must match the name
    // bytes exactly. Heartbeat and bye carry a little-endian session, so 0x02 0x01 0x00 0x00 reads
    // as 258. Audio must hold whole frames, and samples with zero channels are rejected. 0x11 is
    // the mixer's own accept tag and is not accepted from a peer.
    const Case cases[] = {
        {"register", {0x10, 0x02, 0x03, 0x02, 'h', 'i'}, RegisterPacket{2, 3, "hi"}},
        {"register, name longer than its length byte", {0x10, 0x02, 0x03, 0x01, 'h', 'i'},
         OtherPacket{0x10, "bad length"}},
        {"register, name cut short", {0x10, 0x02, 0x03, 0x05, 'h'}, OtherPacket{0x10, "bad length"}},
        {"register, 3 bytes", {0x10, 0x02, 0x03}, OtherPacket{0x10, "short"}},
        {"heartbeat", {0x05, 0x02, 0x01, 0x00, 0x00}, HeartbeatPacket{258}},
        {"bye", {0x07, 0x02, 0x01, 0x00, 0x00}, ByePacket{258}},
        {"bye, 6 bytes", {0x07, 0x02, 0x01, 0x00, 0x00, 0x00}, OtherPacket{0x07, "bad length"}},
        {"heartbeat, 4 bytes", {0x05, 0x02, 0x01, 0x00}, OtherPacket{0x05, "short"}},
        {"audio", audio_bytes(9, 0xFFFFFFFF, 2, {1, -1, 32767, -32768}), AudioPacket{9, 0xFFFFFFFF, 2, {1, -1, 32767, -32768}}},
        {"audio, odd frame", audio_bytes(9, 1, 2, {1, 2, 3}), OtherPacket{0x13, "bad length"}},
        {"audio, header only", audio_bytes(9, 1, 2, {}), AudioPacket{9, 1, 2, {}}},
        {"audio, no channels with samples", audio_bytes(9, 1, 0, {5}), OtherPacket{0x13, "bad length"}},
        {"audio, 9 bytes", {0x13, 0, 0, 0, 0, 0, 0, 0, 0}, OtherPacket{0x13, "short"}},
        {"empty", {}, OtherPacket{std::nullopt, "empty"}},
        {"mixer's own tag", {0x11, 0x02}, OtherPacket{0x11, "unknown tag"}},
    };
    // SCOPED_TRACE puts the case's description into any failure message from the loop body.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_peer_packet(c.datagram), c.expected);
    }
}

TEST(PeerPacket, RepliesOnlyToRegistrations) {
    const PeerPacket reg = RegisterPacket{2, 1, "a"};
    // The 15 expected bytes are: 0x11, the version 2, the session as 4 bytes, the rate 0xBB80 =
    // 48000 as 4 bytes, the channels 1, 0x01E0 = 480 frames as 2 bytes and slot 0x0102 = 258 as 2
    // bytes. With one accept before, the session is 0xFFFFFFFF + 1, which wraps to 0.
    EXPECT_EQ(reply_to(reg, AcceptSpec{.session = 0xFFFFFFFF, .sample_rate = 48000, .channels = 1,
                                       .frames_per_packet = 480, .slot = 258, .version = 2},
                       1),
              (Bytes{0x11, 0x02, 0x00, 0x00, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x01, 0xE0, 0x01, 0x02, 0x01}))
        << "the session counts on from offer.session by the accepts before, wrapping";
    EXPECT_EQ(reply_to(reg, Reject{5}, 0), (Bytes{0x12, 0x05}));
    EXPECT_EQ(reply_to(reg, Silent{}, 0), std::nullopt);
    EXPECT_EQ(reply_to(reg, RawReply{{0x42}}, 0), (Bytes{0x42}));
    // A spec only answers a registration: a heartbeat gets nothing, even with Reject set.
    EXPECT_EQ(reply_to(HeartbeatPacket{1}, Reject{5}, 0), std::nullopt);
}

// A connected client socket of the test, standing in for a broadcaster.
util::Fd client_for(const TestMixer& mixer) {
    auto fd = net::open_socket(mixer.address());
    EXPECT_TRUE(fd) << fd.error().joined();
    // A 200 ms receive timeout makes a missing reply fail the recv instead of blocking the test.
    timeval tv{0, 200000};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return std::move(*fd);
}

// MSG_NOSIGNAL keeps a send error from raising SIGPIPE. The ASSERT returns only from this helper,
// not from the calling test.
void send_bytes(int fd, const Bytes& b) { ASSERT_GE(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), 0); }

TEST(TestMixer, RecordsDecodesAndReplies) {
    auto m = TestMixer::start();
    ASSERT_TRUE(m) << m.error().joined();
    TestMixer& mixer = **m;
    // The first accept uses session 100 and each later accept counts on from it, as the two
    // replies below show.
    mixer.respond(AcceptSpec{.session = 100});
    util::Fd fd = client_for(mixer);
    send_bytes(fd.get(), {0x10, 0x02, 0x01, 0x01, 'x'});
    std::array<std::uint8_t, 64> buf{};
    ASSERT_EQ(::recv(fd.get(), buf.data(), buf.size(), 0), 15);
    EXPECT_EQ(net::decode_accept_tx(std::span(buf.data(), 15))->session, 100u);
    send_bytes(fd.get(), {0x10, 0x02, 0x01, 0x01, 'x'});
    ASSERT_EQ(::recv(fd.get(), buf.data(), buf.size(), 0), 15);
    EXPECT_EQ(net::decode_accept_tx(std::span(buf.data(), 15))->session, 101u) << "a new session per registration";
    EXPECT_EQ(mixer.accepted(), 2u);

    send_bytes(fd.get(), to_bytes(net::encode_heartbeat(101)));
    send_bytes(fd.get(), audio_bytes(101, 0, 1, {1, 2, 3}));
    send_bytes(fd.get(), {});
    // Five records: two registrations, a heartbeat, the audio packet and the zero-length datagram,
    // which is recorded as an "empty" OtherPacket.
    ASSERT_TRUE(mixer.wait_for([](const auto& all) { return all.size() == 5; }, 2s));
    EXPECT_EQ(mixer.count(tag::REGISTER_TX), 2u);
    EXPECT_THAT(mixer.packets<HeartbeatPacket>(), ElementsAre(HeartbeatPacket{101}));
    EXPECT_THAT(mixer.packets<AudioPacket>(), ElementsAre(AudioPacket{101, 0, 1, {1, 2, 3}}));
    EXPECT_THAT(mixer.packets<OtherPacket>(), ElementsAre(OtherPacket{std::nullopt, "empty"}));
    const auto all = mixer.received();
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.arrival < b.arrival; }));
    // Index 3 is the audio datagram: 10 header bytes plus three 2-byte samples.
    EXPECT_EQ(all[3].bytes.size(), 16u);
    mixer.clear();
    EXPECT_TRUE(mixer.received().empty());
    // After clear nothing is recorded, and no BYE was ever sent, so this waits the full 20 ms and
    // fails.
    EXPECT_FALSE(mixer.wait_for_count(tag::BYE, 1, 20ms));
}

TEST(TestMixer, AliveClosedPortAndRestart) {
    auto m = TestMixer::start();
    ASSERT_TRUE(m);
    TestMixer& mixer = **m;
    // The mixer learns a peer's address only from a received datagram, so before the heartbeat
    // there is no one to send to.
    EXPECT_FALSE(mixer.send_alive()) << "nobody to send to yet";
    util::Fd fd = client_for(mixer);
    send_bytes(fd.get(), to_bytes(net::encode_heartbeat(1)));
    ASSERT_TRUE(mixer.wait_for_count(tag::HEARTBEAT, 1, 2s));
    ASSERT_TRUE(mixer.send_alive(3));
    std::array<std::uint8_t, 64> buf{};
    // With 3 the alive datagram is 4 bytes long, starting with the MIXER_ALIVE tag.
    ASSERT_EQ(::recv(fd.get(), buf.data(), buf.size(), 0), 4);
    EXPECT_EQ(buf[0], tag::MIXER_ALIVE);

    const std::uint16_t port = mixer.port();
    mixer.close_port();
    EXPECT_FALSE(mixer.is_open());
    // The closed port answers with ICMP port-unreachable: the next receive is refused.
    send_bytes(fd.get(), to_bytes(net::encode_heartbeat(1)));
    EXPECT_EQ(::recv(fd.get(), buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    // reopen binds the same port again, so the client's connected socket reaches the mixer without
    // reconnecting.
    ASSERT_TRUE(mixer.reopen());
    EXPECT_EQ(mixer.port(), port);
    send_bytes(fd.get(), to_bytes(net::encode_bye(1)));
    EXPECT_TRUE(mixer.wait_for_count(tag::BYE, 1, 2s));
    // The count is still one: the heartbeat sent while the port was closed was never recorded, and
    // the earlier record survived the close and reopen.
    EXPECT_EQ(mixer.count(tag::HEARTBEAT), 1u);
}

// 0.5 full scale at 440 Hz: peak -6.0 dBFS, RMS -9.0 dBFS.
std::vector<std::int16_t> sine(std::size_t frames, std::uint8_t channels, std::size_t first_frame) {
    std::vector<std::int16_t> out;
    for (std::size_t f = first_frame; f < first_frame + frames; ++f) {
        // Computing from the absolute frame index keeps the sine's phase continuous across
        // packets, including packets that are skipped.
        const double v = 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(f) / 48000.0);
        // Only the first channel carries the tone; any further channel is silent, which gives the
        // -inf levels expected for ch2.
        for (std::uint8_t c = 0; c < channels; ++c) out.push_back(c == 0 ? static_cast<std::int16_t>(v * 32767) : 0);
    }
    return out;
}

TEST(MixerBook, AllowListSequenceGapsLevelsAndSummary) {
    MixerConfig config;
    config.senders = {{"studio", 2}, {"hall", 1}};
    config.first_session = 0x10;
    MixerBook book(config);
    std::vector<std::string> lines;
    auto reply = [&](const Bytes& b, const std::string& from = "127.0.0.1:4000") {
        return book.handle(decode_peer_packet(b), from, lines);
    };

    // Each rejection is answered with 0x12 and a code: 4 for a name not on the allow-list, 5 for a
    // channel mismatch, 2 for a version other than 2.
    EXPECT_EQ(reply({0x10, 0x02, 0x02, 0x05, 'o', 't', 'h', 'e', 'r'}), (Bytes{0x12, 0x04}));
    EXPECT_EQ(reply({0x10, 0x02, 0x01, 0x06, 's', 't', 'u', 'd', 'i', 'o'}), (Bytes{0x12, 0x05}));
    EXPECT_EQ(reply({0x10, 0x01, 0x02, 0x06, 's', 't', 'u', 'd', 'i', 'o'}), (Bytes{0x12, 0x02}));
    const auto accept = reply({0x10, 0x02, 0x02, 0x06, 's', 't', 'u', 'd', 'i', 'o'});
    ASSERT_TRUE(accept);
    // The accepted session is config.first_session (0x10), with 48000 Hz, 2 channels, 480 frames
    // and slot 1.
    EXPECT_EQ(net::decode_accept_tx(*accept), (net::AcceptInfo{0x10, 48000, 2, 480, 1}));
    EXPECT_THAT(lines, ElementsAre(
        "register from 127.0.0.1:4000 name=\"other\" channels=2: rejected, sender name not in allow-list (code 4)",
        "register from 127.0.0.1:4000 name=\"studio\" channels=1: rejected, channel count does not match server config (code 5)",
        "register from 127.0.0.1:4000 name=\"studio\" channels=2: rejected, protocol version mismatch (code 2)",
        "register from 127.0.0.1:4000 name=\"studio\" channels=2: accepted, session=0x00000010 48000 Hz 480 frames/pkt slot=1"));
    ASSERT_EQ(book.first_sender_channels(), 2);

    std::size_t wav_packets = 0;
    book.on_first_sender_audio([&](const AudioPacket&) { ++wav_packets; });
    // 100 packets of 480 frames with sequence 0..99, except: 5 lost, 7 sent twice, 3 late.
    std::size_t frame = 0;
    for (std::uint32_t seq = 0; seq < 100; ++seq) {
        const auto samples = sine(480, 2, frame);
        frame += 480;
        // Frames still advance for the skipped sequences 3 and 5, so the tone stays continuous
        // across the gaps.
        if (seq == 5 || seq == 3) continue;
        (void)reply(audio_bytes(0x10, seq, 2, samples));
        if (seq == 7) (void)reply(audio_bytes(0x10, seq, 2, samples));
        // Sequence 3 arrives late, right after 4, carrying the samples it would have had.
        if (seq == 4) (void)reply(audio_bytes(0x10, 3, 2, sine(480, 2, 3 * 480)));
    }
    (void)reply(to_bytes(net::encode_heartbeat(0x10)));
    (void)reply(to_bytes(net::encode_heartbeat(0x99)));  // no such session
    (void)reply(audio_bytes(0x10, 100, 1, {0}));                                          // wrong channel count
    // Every audio packet of the first sender reaches the callback, the duplicate 7 and the late 3
    // included: 98 in order plus those two make 100.
    EXPECT_EQ(wav_packets, 100u);

    // tick yields one stat line per session and resets its counters, as the second tick's zeros
    // show. The expected lost=2 and reordered=2 match 3 and 5 counted lost, and the late 3 and the
    // repeated 7 counted reordered. The heartbeat to 0x99 and the audio with one channel are not
    // counted for studio.
    const auto stat = book.tick();
    ASSERT_EQ(stat.size(), 1u);
    EXPECT_EQ(stat[0],
              "stat name=\"studio\" session=0x00000010 packets=100 lost=2 reordered=2 heartbeats=1"
              "  ch1 peak=-6.0 rms=-9.0 dBFS  ch2 peak=-inf rms=-inf dBFS");
    EXPECT_EQ(book.tick()[0],
              "stat name=\"studio\" session=0x00000010 packets=0 lost=0 reordered=0 heartbeats=0"
              "  ch1 peak=-inf rms=-inf dBFS  ch2 peak=-inf rms=-inf dBFS");

    // A second sender that goes quiet without BYE is dropped after ten silent ticks.
    ASSERT_TRUE(reply({0x10, 0x02, 0x01, 0x04, 'h', 'a', 'l', 'l'}, "127.0.0.1:5000"));
    // Studio's heartbeats keep it alive while hall receives nothing. Nine ticks still report both
    // sessions, and the tenth reports hall's timeout.
    for (unsigned i = 1; i < MixerBook::kIdleTicks; ++i) {
        (void)reply(to_bytes(net::encode_heartbeat(0x10)));
        EXPECT_EQ(book.tick().size(), 2u) << i;
    }
    (void)reply(to_bytes(net::encode_heartbeat(0x10)));
    EXPECT_THAT(book.tick(), ElementsAre(HasSubstr("name=\"studio\""), HasSubstr("name=\"hall\""),
                                         "timeout name=\"hall\" session=0x00000011: nothing received for 10 s"));

    lines.clear();
    (void)reply(to_bytes(net::encode_bye(0x10)), "127.0.0.1:4000");
    EXPECT_THAT(lines, ElementsAre("bye from 127.0.0.1:4000 name=\"studio\" session=0x00000010"));
    // After studio's BYE and hall's timeout no session is left, so the tick has no lines.
    EXPECT_TRUE(book.tick().empty());
    // heartbeats=11 is the one heartbeat before the first tick, nine in the loop and one more.
    // stray=2 counts the heartbeat to 0x99 and the wrong-channel audio.
    EXPECT_THAT(book.summary(),
                ElementsAre("summary name=\"studio\" sessions=1 packets=100 lost=2 reordered=2 heartbeats=11 byes=1",
                            // The zero-crossing estimate is thrown a little by the gaps.
                            MatchesRegex(R"(summary name="studio" channel=1 peak_dbfs=-6\.0 rms_dbfs=-9\.0 freq_hz=44[0-2]\.[0-9])"),
                            "summary name=\"studio\" channel=2 peak_dbfs=-inf rms_dbfs=-inf freq_hz=0.0",
                            "summary name=\"hall\" sessions=1 packets=0 lost=0 reordered=0 heartbeats=0 byes=0",
                            "summary name=\"hall\" channel=1 peak_dbfs=-inf rms_dbfs=-inf freq_hz=0.0",
                            "summary stray=2"));
}

// Silence before and after a tone (the player not started yet, or done) must not dilute the
// summary's level and frequency of that tone.
TEST(MixerBook, SummaryLeavesOutSilentPackets) {
    MixerConfig config;
    config.senders = {{"studio", 1}};
    MixerBook book(config);
    std::vector<std::string> lines;
    auto reply = [&](const Bytes& b) { return book.handle(decode_peer_packet(b), "127.0.0.1:4000", lines); };
    ASSERT_TRUE(reply({0x10, 0x02, 0x01, 0x06, 's', 't', 'u', 'd', 'i', 'o'}));
    std::uint32_t seq = 0;
    const std::vector<std::int16_t> silence(480, 0);
    // The session id is config.first_session at its default, which the accept above handed out.
    for (int i = 0; i < 50; ++i) (void)reply(audio_bytes(config.first_session, seq++, 1, silence));
    for (std::size_t i = 0; i < 50; ++i) (void)reply(audio_bytes(config.first_session, seq++, 1, sine(480, 1, i * 480)));
    for (int i = 0; i < 50; ++i) (void)reply(audio_bytes(config.first_session, seq++, 1, silence));
    // With 150 packets, the level and frequency still match the 50 tone packets alone, at -6.0 and
    // -9.0 dBFS.
    EXPECT_THAT(book.summary(),
                ElementsAre(HasSubstr("packets=150 lost=0"),
                            MatchesRegex(R"(summary name="studio" channel=1 peak_dbfs=-6\.0 rms_dbfs=-9\.0 freq_hz=4(39|40)\.[0-9])"),
                            "summary stray=0"));
}

TEST(SenderEntry, ParsesNameAndChannels) {
    // The split is at the last colon, so "a:b:255" keeps "a:b" as the name. Leading zeros are
    // accepted.
    EXPECT_EQ(parse_sender_entry("studio:2"), (std::pair<std::string, std::uint8_t>{"studio", 2}));
    EXPECT_EQ(parse_sender_entry("a:b:255"), (std::pair<std::string, std::uint8_t>{"a:b", 255}));
    EXPECT_EQ(parse_sender_entry("studio:002"), (std::pair<std::string, std::uint8_t>{"studio", 2}));
    // The count must be plain digits in 1..255, and the name must not be empty.
    for (const char* bad : {"studio", "studio:", ":2", "studio:0", "studio:256", "studio:2x", "studio:-1", "studio:+2"}) {
        EXPECT_EQ(parse_sender_entry(bad), std::nullopt) << bad;
    }
}

// Returns the whole file as bytes, or nothing when it cannot be opened.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WavWriter, WritesACorrectRiffHeader) {
    const auto path = std::filesystem::path(::testing::TempDir()) / "velmor_wav_writer_test.wav";
    auto w = WavWriter::create(path.string(), 2, 48000);
    ASSERT_TRUE(w) << w.error().joined();
    ASSERT_TRUE(w->write(std::vector<std::int16_t>{1, -1, 0x1234, -32768}));
    ASSERT_TRUE(w->finish());
    // The RIFF size 44 is 36 header bytes plus 8 data bytes. The byte rate is 0x02EE00 = 192000 =
    // 48000 x 2 channels x 2 bytes, with a block align of 4 and 16 bits. The data size is 8: four
    // samples of 2 bytes.
    const Bytes expected = {
        'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,  //
        1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0x00, 4, 0, 16, 0,                     //
        'd', 'a', 't', 'a', 8, 0, 0, 0, 1, 0, 0xFF, 0xFF, 0x34, 0x12, 0x00, 0x80};
    EXPECT_EQ(read_file(path), expected);
    std::filesystem::remove(path);
    // create fails when the file cannot be created, here because its directory does not exist.
    EXPECT_FALSE(WavWriter::create("/nonexistent-dir/x.wav", 1, 48000));
}

// One registration on a loop of its own, to its end.
util::Result<net::AcceptInfo> register_now(int fd, std::string name, std::uint8_t channels,
                                           const net::RegisterTiming& timing) {
    auto loop = util::EventLoop::create();
    if (!loop) return util::fail(loop.error());
    std::optional<util::Result<net::AcceptInfo>> result;
    auto registration = net::Registration::start(*loop, fd, std::move(name), channels, timing,
                                                 [&](util::Result<net::AcceptInfo> r) {
                                                     result = std::move(r);
                                                     loop->exit(0);
                                                 });
    if (!registration) return util::fail(registration.error());
    // A 30 s timer stops the loop if the registration never completes; result then stays empty and
    // the function reports a failure.
    auto guard = loop->add_timer(30s, [&] { loop->exit(1); });
    (void)loop->run();
    if (!result) return util::fail("the registration did not end");
    return std::move(*result);
}

// The tool end to end: a registration, audio, a BYE, Ctrl-C, the summary and the WAV file.
TEST(TestMixerTool, AcceptsAllowedSendersAndSummarisesOnCtrlC) {
    const auto wav = std::filesystem::path(::testing::TempDir()) / "velmor_test_mixer_tool.wav";
    std::filesystem::remove(wav);
    // Port 0 lets the system choose the port, so the port is read back from the tool's "listening
    // on" line.
    test::Child tool({VELMOR_TEST_MIXER_BIN, "--listen", "127.0.0.1:0", "--sender", "studio:1", "--rate", "8000",
                      "--frames", "4", "--wav", wav.string()});
    std::smatch match;
    std::string out;
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+) ");
    // Polls stdout every 10 ms, for at most 200 rounds (about 2 s), until the listening line
    // appears.
    for (int i = 0; i < 200 && !std::regex_search(out, match, listening); ++i) {
        std::this_thread::sleep_for(10ms);
        out = tool.stdout_so_far();
    }
    ASSERT_TRUE(std::regex_search(out, match, listening)) << out;
    const std::string server = "127.0.0.1:" + match[1].str();

    auto address = net::resolve_server(server);
    ASSERT_TRUE(address);
    auto fd = net::open_socket(*address);
    ASSERT_TRUE(fd);
    net::RegisterTiming timing;
    timing.first_wait = 10ms;
    // "stranger" is not an allowed sender, so the tool rejects it and register_now returns a
    // failure.
    EXPECT_FALSE(register_now(fd->get(), "stranger", 1, timing)) << "not on the allow-list";
    const auto accepted = register_now(fd->get(), "studio", 1, timing);
    ASSERT_TRUE(accepted) << accepted.error().joined();
    EXPECT_EQ(accepted->sample_rate, 8000u);
    EXPECT_EQ(accepted->frames_per_packet, 4u);
    send_bytes(fd->get(), audio_bytes(accepted->session, 0, 1, {100, -100, 200, -200}));
    // Sequence 2 follows 0, so sequence 1 counts as lost=1. The peak 400 gives 20 log10(400/32768)
    // = -38.3 dBFS. The mean square of the eight samples is 600000/8 = 75000, an RMS of about
    // 273.9, which gives -41.6 dBFS. The signs change 7 times in 8 samples, 3.5 periods in 1 ms at
    // 8000 Hz, which matches 3500 Hz.
    send_bytes(fd->get(), audio_bytes(accepted->session, 2, 1, {300, -300, 400, -400}));
    send_bytes(fd->get(), to_bytes(net::encode_bye(accepted->session)));
    // Waits up to about 2 s for the tool to log the BYE before interrupting it.
    for (int i = 0; i < 200 && tool.stdout_so_far().find("bye from") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    tool.signal(SIGINT);
    const auto result = tool.wait(5s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("name=\"stranger\" channels=1: rejected, sender name not in allow-list (code 4)"));
    EXPECT_THAT(result.out, HasSubstr("summary name=\"studio\" sessions=1 packets=2 lost=1 reordered=0 heartbeats=0 byes=1\n"
                                      "summary name=\"studio\" channel=1 peak_dbfs=-38.3 rms_dbfs=-41.6 freq_hz=3500.0\n"
                                      "summary stray=0\n"));
    const Bytes file = read_file(wav);
    // A 44-byte header plus 16 data bytes: two packets of four 2-byte samples. The lost packet
    // adds nothing to the file.
    ASSERT_EQ(file.size(), 44u + 16u);
    EXPECT_EQ(Bytes(file.begin() + 22, file.begin() + 24), (Bytes{1, 0})) << "one channel";
    EXPECT_EQ(Bytes(file.begin() + 40, file.begin() + 44), (Bytes{16, 0, 0, 0}));
    // The first samples, 100 and -100, are 0x0064 and 0xFF9C, little-endian.
    EXPECT_EQ(Bytes(file.begin() + 44, file.begin() + 48), (Bytes{100, 0, 0x9C, 0xFF}));
    std::filesystem::remove(wav);
}

TEST(TestMixerTool, RejectsABadCommandLine) {
    const auto help = test::run_process({VELMOR_TEST_MIXER_BIN, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.out, HasSubstr("--sender"));
    const auto bad = test::run_process({VELMOR_TEST_MIXER_BIN, "--sender", "studio"});
    // Exit status 2 marks a command line the tool rejects; --help exits with 0.
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_THAT(bad.err, HasSubstr("invalid --sender \"studio\""));
    // An address without a port is rejected the same way.
    const auto bad_listen = test::run_process({VELMOR_TEST_MIXER_BIN, "--listen", "localhost"});
    EXPECT_EQ(bad_listen.exit_code, 2);
}

}  // namespace
}  // namespace velmor::mixer
