// The decoders of the mixer's replies take any datagram: they never read past its end
// (ASan), and what they accept matches the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/protocol.hpp"

using namespace velmor::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Registration reads at most 64 bytes; decode the exact-length copy so ASan sees overreads.
    const std::size_t n = size < kMaxRead ? size : kMaxRead;
    auto* copy = static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n));
    for (std::size_t i = 0; i < n; ++i) copy[i] = data[i];
    const std::span<const std::uint8_t> datagram(copy, n);

    const auto accept = decode_accept_tx(datagram);
    if (accept) {
        if (n < 15 || (copy[1] != 1 && copy[1] != 2)) std::abort();
        if (accept->channels != copy[10] || (accept->session & 0xFF) != copy[2]) std::abort();
        (void)format_session(accept->session);
    } else if (accept.error() == DecodeError::Short ? n >= 15 : n < 15) {
        std::abort();
    }
    const auto reject = decode_reject_tx(datagram);
    if (reject) {
        if (n < 2 || *reject != copy[1] || reject_reason(*reject).empty()) std::abort();
    } else if (n >= 2) {
        std::abort();
    }
    (void)to_string(accept ? DecodeError::BadTag : accept.error());
    std::free(copy);
    return 0;
}
