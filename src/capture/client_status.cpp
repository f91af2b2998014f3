/*
 * Turns JACK client status bits and port-connection failures into text for logs and errors. render
 * names each set status bit, lowest first, joined by " | "; diagnostic and client_error_diagnostic
 * wrap that text, or a failure's ports and reason, in fixed formats, quoting names after lenient
 * decoding when they are not valid UTF-8.
 */
#include "capture/client_status.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "util/text.hpp"

namespace velmor::capture {
namespace {

// The table's order is the order render names bits in; set bits missing from it are left out of
// the text.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 13> kNames{{
    {0x1, "FAILURE"},
    {0x2, "INVALID_OPTION"},
    {0x4, "NAME_NOT_UNIQUE"},
    {0x8, "SERVER_STARTED"},
    {0x10, "SERVER_FAILED"},
    {0x20, "SERVER_ERROR"},
    {0x40, "NO_SUCH_CLIENT"},
    {0x80, "LOAD_FAILURE"},
    {0x100, "INIT_FAILURE"},
    {0x200, "SHM_FAILURE"},
    {0x400, "VERSION_ERROR"},
    {0x800, "BACKEND_ERROR"},
    {0x1000, "CLIENT_ZOMBIE"},
}};

// Text that cannot be quoted as it stands is quoted after lenient decoding.
std::string quote(std::string_view text) {
    return util::is_valid_utf8(text) ? util::quoted(text) : util::quoted(util::decode_lossy(text));
}

}  // namespace

std::string ClientStatus::render() const {
    // Only zero gets the hex form; bits 0x11 render as "ClientStatus(FAILURE | SERVER_FAILED)",
    // and 0x2000 alone as "ClientStatus()".
    if (bits_ == 0) return "ClientStatus(0x0)";
    std::string out = "ClientStatus(";
    bool first = true;
    for (const auto& [bit, name] : kNames) {
        if ((bits_ & bit) == 0) continue;
        if (!first) out += " | ";
        out += name;
        first = false;
    }
    out += ')';
    return out;
}

std::string diagnostic(const ConnectFailure& failure) {
    if (const auto* already = std::get_if<PortAlreadyConnected>(&failure)) {
        return fmt::format("PortAlreadyConnected({}, {})", quote(already->source), quote(already->destination));
    }
    const auto& refused = std::get<PortConnectionError>(failure);
    // A refusal carries either a numeric code or a message; only message text is quoted.
    const std::string reason = std::holds_alternative<int>(refused.code_or_message)
                                   ? fmt::format("Code({})", std::get<int>(refused.code_or_message))
                                   : fmt::format("Message({})", quote(std::get<std::string>(refused.code_or_message)));
    return fmt::format("PortConnectionError {{ source: {}, destination: {}, code_or_message: {} }}",
                       quote(refused.source), quote(refused.destination), reason);
}

std::string client_error_diagnostic(ClientStatus status) { return fmt::format("ClientError({})", status.render()); }

}  // namespace velmor::capture
