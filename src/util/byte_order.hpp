#pragma once
// Little-endian integers in byte buffers: the one byte order of the mixer protocol and of WAV
// files. Pure, no allocation; the caller guarantees the bytes exist.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmor::util {

inline void put_le16(std::uint8_t* at, std::uint16_t v) noexcept {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_le32(std::uint8_t* at, std::uint32_t v) noexcept {
    put_le16(at, static_cast<std::uint16_t>(v));
    put_le16(at + 2, static_cast<std::uint16_t>(v >> 16));
}

[[nodiscard]] inline std::uint16_t get_le16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

[[nodiscard]] inline std::uint32_t get_le32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return std::uint32_t{get_le16(bytes, at)} | std::uint32_t{get_le16(bytes, at + 2)} << 16;
}

}  // namespace velmor::util
