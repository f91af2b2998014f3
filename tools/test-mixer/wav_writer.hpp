#pragma once
// A 16-bit PCM WAV file written as samples arrive. The RIFF and data sizes are rewritten by
// update_header() and finish(), so the file is valid after every update and at the end.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "util/error.hpp"

namespace velmor::mixer {

class WavWriter {
public:
    /// Creates (truncates) `path` and writes a header for an empty file.
    [[nodiscard]] static util::Result<WavWriter> create(const std::string& path, std::uint16_t channels,
                                                        std::uint32_t sample_rate);

    /// Appends interleaved samples (a whole number of frames).
    [[nodiscard]] util::Result<void> write(std::span<const std::int16_t> samples);
    /// Rewrites the sizes in the header for what has been written so far.
    [[nodiscard]] util::Result<void> update_header();
    /// Final header; the file is closed.
    [[nodiscard]] util::Result<void> finish();

    [[nodiscard]] std::uint64_t data_bytes() const noexcept { return data_bytes_; }

private:
    struct Close {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    WavWriter(std::unique_ptr<std::FILE, Close> file, std::string path, std::uint16_t channels, std::uint32_t rate)
        : file_(std::move(file)), path_(std::move(path)), channels_(channels), rate_(rate) {}

    std::unique_ptr<std::FILE, Close> file_;
    std::string path_;
    std::uint16_t channels_;
    std::uint32_t rate_;
    std::uint64_t data_bytes_ = 0;
};

}  // namespace velmor::mixer
