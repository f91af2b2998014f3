/*
 * Writes 16-bit PCM into a RIFF/WAVE file. create writes a 44-byte header with a zero data length;
 * write appends little-endian samples through a 4 KiB staging buffer and counts the data bytes;
 * update_header rewrites the header with that count and seeks back to the end. finish writes the
 * header a last time and closes the file; after it, write fails while update_header and finish do
 * nothing.
 */
#include "test-mixer/wav_writer.hpp"

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "util/byte_order.hpp"

namespace velmor::mixer {

namespace {

// The RIFF sizes are 32-bit; a longer recording stops growing there rather than wrapping.
constexpr std::uint64_t kMaxData = 0xFFFFFFFFu - 36u;

using util::put_le16;
using util::put_le32;

// E.g. 2 channels at 48000 Hz give block_align 4 and byte rate 192000; the RIFF size is 36 plus
// the data bytes, the rest of the header after its first 8 bytes.
std::array<std::uint8_t, 44> header(std::uint16_t channels, std::uint32_t rate, std::uint32_t data_bytes) {
    std::array<std::uint8_t, 44> h{};
    auto tag = [&](std::size_t at, const char* four) {
        for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(four[i]);
    };
    const std::uint16_t block_align = static_cast<std::uint16_t>(channels * 2u);
    tag(0, "RIFF");
    put_le32(&h[4], 36 + data_bytes);
    tag(8, "WAVE");
    tag(12, "fmt ");
    put_le32(&h[16], 16);  // PCM format chunk size
    put_le16(&h[20], 1);   // PCM
    put_le16(&h[22], channels);
    put_le32(&h[24], rate);
    // Computed in 32 bits.
    put_le32(&h[28], rate * block_align);
    put_le16(&h[32], block_align);
    put_le16(&h[34], 16);  // bits per sample
    tag(36, "data");
    put_le32(&h[40], data_bytes);
    return h;
}

}  // namespace

util::Result<WavWriter> WavWriter::create(const std::string& path, std::uint16_t channels, std::uint32_t sample_rate) {
    // The "e" mode flag opens the file close-on-exec on glibc.
    std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "wbe"));
    if (!file) return util::fail(util::Error::last_os_error().context(fmt::format("creating WAV file {}", path)));
    WavWriter w(std::move(file), path, channels, sample_rate);
    // Written at once so a file that is never updated still starts with a complete header
    // declaring no data.
    if (auto r = w.update_header(); !r) return util::fail(std::move(r.error()));
    return w;
}

util::Result<void> WavWriter::write(std::span<const std::int16_t> samples) {
    if (!file_) return util::fail(fmt::format("writing WAV file {}: already finished", path_));
    // A write that would pass the 32-bit limit is dropped whole and reported as success, so the
    // header size never wraps.
    if (data_bytes_ + samples.size() * 2 > kMaxData) return {};
    std::array<std::uint8_t, 4096> buf{};
    std::size_t used = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The buffer holds 2048 samples and is flushed when full or at the last sample; an empty
        // span writes nothing.
        put_le16(&buf[used], static_cast<std::uint16_t>(samples[i]));
        used += 2;
        if (used == buf.size() || i + 1 == samples.size()) {
            if (std::fwrite(buf.data(), 1, used, file_.get()) != used) {
                return util::fail(util::Error::last_os_error().context(fmt::format("writing WAV file {}", path_)));
            }
            // Only flushed chunks are counted, so after a failed fwrite the count covers just the
            // earlier chunks.
            data_bytes_ += used;
            used = 0;
        }
    }
    return {};
}

util::Result<void> WavWriter::update_header() {
    if (!file_) return {};
    // The cast cannot truncate because write keeps data_bytes_ within kMaxData.
    const auto h = header(channels_, rate_, static_cast<std::uint32_t>(data_bytes_));
    std::FILE* f = file_.get();
    // Seeking back to the end lets the next write append after the data; fflush pushes the header
    // out of the stdio buffer.
    if (std::fseek(f, 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), f) != h.size() ||
        std::fseek(f, 0, SEEK_END) != 0 || std::fflush(f) != 0) {
        return util::fail(util::Error::last_os_error().context(fmt::format("writing WAV header of {}", path_)));
    }
    return {};
}

util::Result<void> WavWriter::finish() {
    if (!file_) return {};
    auto r = update_header();
    // Released so the Close deleter cannot close the stream again and file_ becomes null, marking
    // the writer finished; a header error takes precedence over a close error.
    std::FILE* f = file_.release();
    if (std::fclose(f) != 0 && r) {
        return util::fail(util::Error::last_os_error().context(fmt::format("closing WAV file {}", path_)));
    }
    return r;
}

}  // namespace velmor::mixer
