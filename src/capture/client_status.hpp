#pragma once
// The status bits of jack_client_open and of the shutdown notification, and the texts the
// program words JACK failures in.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::capture {

/// The 13 JACK status bits this program knows. A raw value with any bit at or above 0x2000 is
/// one it does not understand and is taken as the empty set.
class ClientStatus {
public:
    static constexpr std::uint32_t kKnownBits = 0x1fff;

    constexpr ClientStatus() noexcept = default;
    [[nodiscard]] static constexpr ClientStatus from_raw(std::uint32_t raw) noexcept {
        ClientStatus s;
        s.bits_ = (raw & ~kKnownBits) != 0 ? 0 : raw;
        return s;
    }
    [[nodiscard]] constexpr std::uint32_t bits() const noexcept { return bits_; }
    [[nodiscard]] constexpr bool empty() const noexcept { return bits_ == 0; }

    /// "ClientStatus(FAILURE | SERVER_FAILED)"; the empty set is "ClientStatus(0x0)".
    [[nodiscard]] std::string render() const;

private:
    std::uint32_t bits_ = 0;
};

/// Why the wiring client's jack_connect failed, as the autoconnect warning words it.
struct PortAlreadyConnected {
    std::string source;
    std::string destination;
};
struct PortConnectionError {
    std::string source;
    std::string destination;
    /// A reason of our own, or the code jack_connect returned.
    std::variant<std::string, int> code_or_message;
};
using ConnectFailure = std::variant<PortAlreadyConnected, PortConnectionError>;

/// The diagnostic form, for example
///   PortAlreadyConnected("s:monitor_AUX0", "c-send:in_1")
///   PortConnectionError { source: "a", destination: "b", code_or_message: Code(-1) }
///   PortConnectionError { source: "a", destination: "b", code_or_message: Message("...") }
/// with names and messages as double-quoted escaped literals.
[[nodiscard]] std::string diagnostic(const ConnectFailure& failure);

/// The diagnostic form of a client that could not be opened: "ClientError(ClientStatus(...))".
[[nodiscard]] std::string client_error_diagnostic(ClientStatus status);

}  // namespace velmor::capture
