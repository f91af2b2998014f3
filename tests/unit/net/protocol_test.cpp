/*
 * Checks the wire format byte by byte. It covers the registration request with its byte-capped
 * name, decoding of accept and reject replies with their error order, and five-byte heartbeat and
 * bye packets carrying the session little-endian. It also covers session and error formatting and
 * the float-to-16-bit sample conversion. The three helpers build expected byte vectors from spans,
 * text and concatenation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "net/protocol.hpp"

namespace velmor::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

Bytes text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RegisterTx, NamesAreCutByBytes) {
    const std::string forty(40, 'n');
    const std::string thirty_two(32, 'm');
    // 31 ASCII bytes and a two-byte 'é' (C3 A9): the cut falls inside the character.
    const std::string split = std::string(31, 'a') + "\xC3\xA9";
    struct Case {
        std::string name;
        std::uint8_t channels;
        Bytes expected;
    };
    // Expected layout: tag 0x10, a fixed byte 0x02, the channel count, the name length capped at
    // 32 (0x20), then the name bytes. Forty 'n's keep their first 32 bytes, and the split case
    // keeps only 0xC3 of 'é', showing the cut counts bytes, not characters.
    const Case cases[] = {
        {"studio", 2, concat({0x10, 0x02, 0x02, 0x06}, text_bytes("studio"))},
        {"", 1, {0x10, 0x02, 0x01, 0x00}},
        {forty, 255, concat({0x10, 0x02, 0xFF, 0x20}, text_bytes(forty.substr(0, 32)))},
        {thirty_two, 8, concat({0x10, 0x02, 0x08, 0x20}, text_bytes(thirty_two))},
        {split, 2, concat(concat({0x10, 0x02, 0x02, 0x20}, text_bytes(std::string(31, 'a'))), {0xC3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytes_of(encode_register_tx(c.name, c.channels).span()), c.expected);
    }
}

TEST(AcceptTx, DecodesFifteenBytesAndChecksLengthThenVersion) {
    // session 258, 48000 Hz, 2 ch, 480 frames, slot 7
    const Bytes body = {0x02, 0x01, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x02, 0xE0, 0x01, 0x07, 0x00};
    // The body decodes little-endian: 02 01 00 00 → 258, 80 BB 00 00 → 0xBB80 = 48000, then 02
    // channels, E0 01 → 480 frames and 07 00 → slot 7. With tag and version that makes 15 bytes.
    const AcceptInfo info{258, 48000, 2, 480, 7};
    auto with_version = [&](std::uint8_t v) { return concat({0x11, v}, body); };
    auto cut = [](Bytes b) {
        b.pop_back();
        return b;
    };
    struct Case {
        const char* what;
        Bytes datagram;
        std::expected<AcceptInfo, DecodeError> expected;
    };
    // Length is checked before version, so 14 bytes with version 9 is Short, not BadVersion. Only
    // versions 1 and 2 pass, trailing bytes are ignored, and all-0xFF shows the widths: 32-bit
    // session and rate, 8-bit channels, 16-bit frames and slot.
    const Case cases[] = {
        {"version 1", with_version(1), info},
        {"version 2", with_version(2), info},
        {"version 0", with_version(0), std::unexpected(DecodeError::BadVersion)},
        {"version 3", with_version(3), std::unexpected(DecodeError::BadVersion)},
        {"14 bytes, version 2", cut(with_version(2)),
         std::unexpected(DecodeError::Short)},
        {"14 bytes, version 9", cut(with_version(9)),
         std::unexpected(DecodeError::Short)},
        {"empty", {}, std::unexpected(DecodeError::Short)},
        {"40 bytes, the rest ignored", concat(with_version(2), Bytes(25, 0xEE)), info},
        {"all ones", concat({0x11, 0x02}, Bytes(13, 0xFF)), AcceptInfo{0xFFFFFFFF, 0xFFFFFFFF, 255, 65535, 65535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode_accept_tx(c.datagram), c.expected);
    }
}

TEST(RejectTx, DecodesTheCodeAndMapsItToItsReason) {
    // A reject needs the tag byte 0x12 plus a code; the code is returned unchanged, even 0xFF, and
    // any later bytes are ignored.
    EXPECT_EQ(decode_reject_tx(Bytes{}), std::unexpected(DecodeError::Short));
    EXPECT_EQ(decode_reject_tx(Bytes{0x12}), std::unexpected(DecodeError::Short));
    EXPECT_EQ(decode_reject_tx(Bytes{0x12, 0x04}), 4);
    EXPECT_EQ(decode_reject_tx(Bytes{0x12, 0xFF, 0x01, 0x02}), 0xFF);

    // Only codes 1 to 5 have their own text; 0 and every code above 5 map to "unknown".
    const std::pair<std::uint8_t, std::string_view> reasons[] = {
        {0, "unknown"},
        {1, "server at capacity"},
        {2, "protocol version mismatch"},
        {3, "server internal error"},
        {4, "sender name not in allow-list"},
        {5, "channel count does not match server config"},
        {6, "unknown"},
        {255, "unknown"},
    };
    for (const auto& [code, text] : reasons) EXPECT_EQ(reject_reason(code), text) << int{code};
}

TEST(SessionPackets, CarryTheSessionLittleEndian) {
    // Heartbeat (0x05) and bye (0x07) are a tag followed by the session lowest byte first:
    // 0xA1B2C3D4 → D4 C3 B2 A1.
    EXPECT_EQ(encode_heartbeat(258), (std::array<std::uint8_t, 5>{0x05, 0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(encode_bye(258), (std::array<std::uint8_t, 5>{0x07, 0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(encode_bye(0xA1B2C3D4), (std::array<std::uint8_t, 5>{0x07, 0xD4, 0xC3, 0xB2, 0xA1}));
    // format_session always prints eight lowercase hex digits after 0x, padding with zeros: 258 →
    // 0x00000102.
    EXPECT_EQ(format_session(258), "0x00000102");
    EXPECT_EQ(format_session(0xDEADBEEF), "0xdeadbeef");
    EXPECT_EQ(to_string(DecodeError::Short), "Short");
    EXPECT_EQ(to_string(DecodeError::BadTag), "BadTag");
    EXPECT_EQ(to_string(DecodeError::BadVersion), "BadVersion");
    EXPECT_EQ(to_string(DecodeError::BadSession), "BadSession");
}

TEST(SampleToS16, ClampsScalesAndTruncatesTowardZero) {
    const float inf = std::numeric_limits<float>::infinity();
    // Samples are clamped to ±1, scaled by 32767 and truncated toward zero: 0.5 → 16383.5 → 16383
    // and -0.25 → -8191.75 → -8191. ±2 and ±inf clamp to ±32767, and NaN of either sign gives 0.
    const std::pair<float, std::int16_t> cases[] = {
        {1.0f, 32767},  {-1.0f, -32767}, {0.5f, 16383},  {-0.25f, -8191}, {2.0f, 32767},
        {-2.0f, -32767}, {inf, 32767},   {-inf, -32767}, {0.0f, 0},       {-0.0f, 0},
        {1e-6f, 0},     {-1e-6f, 0},     {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
    };
    // The sweep that follows steps by a power of two, so from -1.5 every sum is exact and it
    // passes through -1.0 itself, whose result -32767 is the lowest allowed.
    for (const auto& [x, expected] : cases) EXPECT_EQ(sample_to_s16(x), expected) << x;
    // -32768 is never produced, whatever the input.
    for (float x = -1.5f; x <= 1.5f; x += 1.0f / 65536.0f) ASSERT_GT(sample_to_s16(x), -32768) << x;
}

}  // namespace
}  // namespace velmor::net
