// How JACK statuses and connection failures are worded in log lines and errors.

#include <gtest/gtest.h>

#include "capture/client_status.hpp"
#include "capture/jack_api.hpp"

namespace velmor::capture {
namespace {

// Set flags are named in bit order from FAILURE to CLIENT_ZOMBIE and joined by " | ", while an
// empty set prints as hex. For example, 0x11 holds bits 0x1 and 0x10, which gives FAILURE |
// SERVER_FAILED, and 0x1fff sets all thirteen known bits.
TEST(ClientStatus, Rendering) {
    const struct {
        std::uint32_t raw;
        const char* text;
    } cases[] = {
        {0x0, "ClientStatus(0x0)"},
        {0x11, "ClientStatus(FAILURE | SERVER_FAILED)"},
        {0x21, "ClientStatus(FAILURE | SERVER_ERROR)"},
        {0x4, "ClientStatus(NAME_NOT_UNIQUE)"},
        {0x1000, "ClientStatus(CLIENT_ZOMBIE)"},
        {0x1fff,
         "ClientStatus(FAILURE | INVALID_OPTION | NAME_NOT_UNIQUE | SERVER_STARTED | SERVER_FAILED | SERVER_ERROR | "
         "NO_SUCH_CLIENT | LOAD_FAILURE | INIT_FAILURE | SHM_FAILURE | VERSION_ERROR | BACKEND_ERROR | CLIENT_ZOMBIE)"},
        // Bits this program does not know make the whole value unknown: the empty set.
        {0x2000, "ClientStatus(0x0)"},
        {0x2011, "ClientStatus(0x0)"},
        {0x80000001, "ClientStatus(0x0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // from_raw decides which bits are known, and render only formats the set it produced.
        EXPECT_EQ(ClientStatus::from_raw(c.raw).render(), c.text);
    }
}

// PortConnectionError carries either a numeric code or a text message, and the two are printed as
// Code(n) and Message("...") inside the same struct-like form.
TEST(ConnectFailure, DiagnosticForms) {
    const struct {
        ConnectFailure failure;
        const char* text;
    } cases[] = {
        {PortAlreadyConnected{"s:monitor_AUX0", "c-send:in_1"}, R"(PortAlreadyConnected("s:monitor_AUX0", "c-send:in_1"))"},
        {PortConnectionError{"a:x", "b:y", -1},
         R"(PortConnectionError { source: "a:x", destination: "b:y", code_or_message: Code(-1) })"},
        {PortConnectionError{"a:x", "b:y", 22},
         R"(PortConnectionError { source: "a:x", destination: "b:y", code_or_message: Code(22) })"},
        {PortConnectionError{"a:x", "b:y", std::string("source port does not produce a signal, it is not an input port")},
         R"(PortConnectionError { source: "a:x", destination: "b:y", code_or_message: Message("source port does not produce a signal, it is not an input port") })"},
        // Names are literals with escapes: quotes, backslashes and control characters.
        {PortAlreadyConnected{"we\"ird\\sink:monitor_AUX0", "tab\there:in_1"},
         R"(PortAlreadyConnected("we\"ird\\sink:monitor_AUX0", "tab\there:in_1"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(diagnostic(c.failure), c.text);
    }
    // client_error_diagnostic wraps the status's own rendering in ClientError(...), and a
    // default-built status renders like raw zero.
    EXPECT_EQ(client_error_diagnostic(ClientStatus::from_raw(0x11)), "ClientError(ClientStatus(FAILURE | SERVER_FAILED))");
    EXPECT_EQ(client_error_diagnostic(ClientStatus{}), "ClientError(ClientStatus(0x0))");
}

// The index is the byte offset where the bad sequence begins. In the last case, bytes 0 and 1 form
// a complete two-byte sequence and byte 2 is plain ASCII, so the truncated sequence starting at
// byte 3 gives index 3.
TEST(JackTexts, Utf8ErrorNamesWhereTheBadSequenceStarts) {
    EXPECT_EQ(utf8_error_text("\xff"), "invalid utf-8 sequence from index 0");
    EXPECT_EQ(utf8_error_text("ab\xc3"), "invalid utf-8 sequence from index 2");
    EXPECT_EQ(utf8_error_text("\xc3\xa9x\xe2\x82"), "invalid utf-8 sequence from index 3");
}

}  // namespace
}  // namespace velmor::capture
