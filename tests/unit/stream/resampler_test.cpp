// The sender's sample-rate converter, driven as the sender will drive it: tones pushed into
// real sample rings a JACK period at a time (rings of an odd size, so that blocks wrap their
// end at ever other frames), and per packet input_frames_for, peek, process, consume.
//
// What comes out is judged by a least-squares fit of each tone (tone_fit.hpp): frequency,
// phase, and THD+N, the level of everything the fit leaves.

#include "stream/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "capture/channel_rings.hpp"
#include "capture/sample_ring.hpp"
#include "tone_fit.hpp"

// Allocations through operator new in this program, counted while `counting` is set: during
// each process call when `watch_process` is.
namespace {
std::atomic<bool> counting{false};
std::atomic<bool> watch_process{false};
std::atomic<int> allocations{0};
}  // namespace

// (GCC takes the malloc and free inside the replacements for a mismatch at the call sites.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace velmor::stream {
namespace {

constexpr double kAmplitude = 0.5011872336272722;  // -6 dBFS
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Channel c's tone: 1 kHz in channel 0, and a frequency of its own in each other channel, so
// that channels mixed up or shifted against each other show.
double tone_of(std::size_t channel) { return 1000.0 + 700.0 * static_cast<double>(channel); }

// The input: a tone per channel at `rate`, until frame `change_at`, from which on the rate is
// `new_rate`. The tones are continuous in time across the change.
struct Input {
    std::uint32_t rate = 0;
    std::uint64_t change_at = kNever;
    std::uint32_t new_rate = 0;

    // The time of input frame n, in seconds.
    [[nodiscard]] double time(double n) const {
        if (n < static_cast<double>(change_at)) return n / rate;
        return static_cast<double>(change_at) / rate + (n - static_cast<double>(change_at)) / new_rate;
    }
    [[nodiscard]] float sample(std::size_t channel, std::uint64_t n) const {
        const double t = time(static_cast<double>(n));
        return static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * tone_of(channel) * t));
    }
};

// Output frames [from, to) of every channel, as process made them.
struct Kept {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::vector<std::vector<float>> channels;
};

// Called after every packet with the converter (its produced() and consumed() counts).
using AfterPacket = std::function<void(const Resampler&)>;

// Streams `input_frames` frames of `input` through `converter` in packets of `frames`, pushed
// into the rings `period` frames at a time; the change of rate, if any, is announced when its
// first frame is pushed (as the capture would learn it). Every packet must come out whole.
Kept stream(Resampler& converter, const Input& input, std::uint64_t input_frames, std::uint16_t frames,
            std::uint32_t period, std::uint64_t keep_from, std::uint64_t keep_to, const AfterPacket& after = {}) {
    const std::size_t channels = converter.channels();
    std::uint64_t bound = Resampler::input_frames_bound(frames, input.rate, converter.output_rate());
    if (input.change_at != kNever) {
        bound = std::max(bound, Resampler::input_frames_bound(frames, input.new_rate, converter.output_rate()));
    }
    std::vector<capture::SampleProducer> producers;
    std::vector<capture::SampleConsumer> consumers;
    for (std::size_t c = 0; c < channels; ++c) {
        auto [producer, consumer] = capture::make_sample_ring((bound + period) | 1);
        producers.push_back(std::move(producer));
        consumers.push_back(std::move(consumer));
    }
    Kept kept{keep_from, keep_to, std::vector<std::vector<float>>(channels)};
    std::vector<capture::SampleBlock> blocks(channels);
    std::vector<float> cycle(period);
    for (std::uint64_t pushed = 0; pushed < input_frames;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(period, input_frames - pushed));
        if (pushed <= input.change_at && input.change_at < pushed + n) {
            const auto changed = converter.change_input_rate(input.change_at, input.new_rate);
            EXPECT_TRUE(changed.has_value()) << changed.error().joined();
        }
        for (std::size_t c = 0; c < channels; ++c) {
            for (std::uint32_t i = 0; i < n; ++i) cycle[i] = input.sample(c, pushed + i);
            EXPECT_EQ(producers[c].push(std::span<const float>(cycle.data(), n)), n) << "the rings overflowed";
        }
        pushed += n;
        // Every packet the rings now hold enough for.
        while (true) {
            const std::uint64_t need = converter.input_frames_for(frames);
            if (capture::frames_available(consumers) < need) break;
            for (std::size_t c = 0; c < channels; ++c) blocks[c] = consumers[c].peek(need);
            const std::uint64_t first = converter.produced();
            counting = watch_process.load();
            const Converted out = converter.process(blocks, frames);
            counting = false;
            EXPECT_EQ(out.frames, frames) << "a packet came out short although the input was there";
            EXPECT_LE(out.consumed, need);
            for (auto& consumer : consumers) consumer.consume(out.consumed);
            for (std::uint64_t j = std::max(first, keep_from); j < std::min(first + out.frames, keep_to); ++j) {
                for (std::size_t c = 0; c < channels; ++c) {
                    kept.channels[c].push_back(out.samples[(j - first) * channels + c]);
                }
            }
            if (after) after(converter);
            if (::testing::Test::HasFailure()) return kept;
        }
    }
    return kept;
}

struct RateCase {
    std::uint32_t in;
    std::uint32_t out;
    std::uint8_t channels;
    std::uint16_t frames;
    std::uint32_t period;
};

std::string rate_name(const ::testing::TestParamInfo<RateCase>& info) {
    return std::to_string(info.param.in) + "_to_" + std::to_string(info.param.out);
}

class ResamplerRates : public ::testing::TestWithParam<RateCase> {};

// Sixty seconds of input, packet by packet: after every packet the output count is within one
// frame of the exact ratio (the input the converter took, less what its filter reads ahead,
// times out / in), so it cannot drift; and a second of output well inside holds every tone at
// its frequency and level, clean and in time.
TEST_P(ResamplerRates, TonesKeepTheirFrequencyCleanAndTheCountStaysOnTheRatio) {
    const RateCase rc = GetParam();
    auto made = Resampler::create(rc.channels, rc.in, rc.out, rc.frames);
    ASSERT_TRUE(made.has_value()) << made.error().joined();
    Resampler& converter = *made;
    const double ratio = static_cast<double>(rc.out) / rc.in;

    double worst = 0;
    const Kept kept = stream(converter, Input{rc.in}, 60ull * rc.in, rc.frames, rc.period, rc.out, 2ull * rc.out,
                             [&](const Resampler& r) {
                                 const double exact =
                                     static_cast<double>(r.consumed() - r.lookahead()) * ratio;
                                 worst = std::max(worst, std::abs(static_cast<double>(r.produced()) - exact));
                             });
    ASSERT_FALSE(HasFailure());
    EXPECT_LE(worst, 1.0) << "the output count strayed from the ratio";
    EXPECT_NEAR(static_cast<double>(converter.produced()), 60.0 * rc.out, static_cast<double>(rc.frames) + 64);

    for (std::size_t c = 0; c < rc.channels; ++c) {
        SCOPED_TRACE(::testing::Message() << "channel " << c);
        const test::ToneFit fit = test::fit_tone(kept.channels[c], rc.out, tone_of(c));
        EXPECT_NEAR(fit.frequency, tone_of(c), tone_of(c) * 5e-4);
        EXPECT_NEAR(fit.amplitude, kAmplitude, kAmplitude * 0.01);
        EXPECT_LE(fit.thd_n_db, -90.0);
        // Output frame j carries the input's sound of time j / out (the filter's delay is in
        // the input it waits for, not in the output): the tone's phase says so to 0.01 rad,
        // where one input frame is 0.07 to 0.14 rad at 1 kHz.
        const double expected = 2 * std::numbers::pi * tone_of(c) * static_cast<double>(kept.from) / rc.out;
        EXPECT_NEAR(std::remainder(fit.phase - expected, 2 * std::numbers::pi), 0.0, 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerRates,
                         ::testing::Values(RateCase{44100, 48000, 2, 64, 1024}, RateCase{48000, 44100, 11, 147, 256},
                                           RateCase{96000, 48000, 1, 1, 128}, RateCase{48000, 96000, 9, 256, 1024}),
                         rate_name);

struct ChangeCase {
    const char* label;
    std::uint32_t out;
    std::uint32_t before;
    std::uint32_t after;
    std::uint16_t frames;
};

// The JACK rate changes at an input frame that is no packet's or period's boundary. Output
// frames before it come from the old rate, after it from the new: the tone keeps its
// frequency on both sides, and its phase after the change is where the phase before it
// leads (a change one input frame off would turn it by 0.07 to 0.14 rad). The count keeps to
// the exact ratio, the time of the input counted at each rate.
TEST(ResamplerChange, TheRateChangesExactlyAtItsFrame) {
    const ChangeCase cases[] = {
        {"44.1 kHz to 96 kHz, mixer at 48 kHz", 48000, 44100, 96000, 480},
        {"96 kHz to 44.1 kHz, mixer at 48 kHz", 48000, 96000, 44100, 64},
        {"48 kHz to the mixer's 44.1 kHz", 44100, 48000, 44100, 100},
    };
    for (const ChangeCase& cc : cases) {
        SCOPED_TRACE(cc.label);
        auto made = Resampler::create(1, cc.before, cc.out, cc.frames);
        ASSERT_TRUE(made.has_value()) << made.error().joined();
        Resampler& converter = *made;
        const std::uint64_t change = cc.before + 12345;  // about 1.1 to 1.3 s in
        const Input input{cc.before, change, cc.after};
        const double change_time = input.time(static_cast<double>(change));
        const auto at_output = [&](double seconds) { return static_cast<std::uint64_t>(seconds * cc.out); };

        double worst = 0;
        const std::uint64_t total = change + 2ull * cc.after;
        const Kept kept = stream(converter, input, total, cc.frames, 256, at_output(change_time - 0.5),
                                 at_output(change_time + 0.5), [&](const Resampler& r) {
                                     // Once the new filter's lookahead is in the count.
                                     if (r.change_pending() || r.consumed() < change + 2 * r.lookahead()) return;
                                     const double in_time = input.time(static_cast<double>(r.consumed() - r.lookahead()));
                                     worst = std::max(worst, std::abs(static_cast<double>(r.produced()) - in_time * cc.out));
                                 });
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(converter.input_rate(), cc.after);
        EXPECT_LE(worst, 1.0) << "the output count strayed from the ratio after the change";

        // Half a second on either side, less 5 ms around the change where the filter spans it.
        const std::vector<float>& out = kept.channels[0];
        const auto index = [&](double seconds) { return static_cast<std::size_t>(at_output(seconds) - kept.from); };
        const std::size_t before_end = index(change_time - 0.005);
        const std::size_t after_begin = index(change_time + 0.005);
        ASSERT_GT(out.size(), after_begin + 1000);
        const test::ToneFit before = test::fit_tone(std::span(out).first(before_end), cc.out, 1000);
        const test::ToneFit after = test::fit_tone(std::span(out).subspan(after_begin), cc.out, 1000);
        EXPECT_NEAR(before.frequency, 1000, 0.5);
        EXPECT_NEAR(after.frequency, 1000, 0.5);
        EXPECT_LE(after.thd_n_db, -90.0);
        const double lead = 2 * std::numbers::pi * 1000 * static_cast<double>(after_begin) / cc.out;
        EXPECT_NEAR(std::remainder(after.phase - before.phase - lead, 2 * std::numbers::pi), 0.0, 0.01);
    }
}

TEST(ResamplerChange, AChangeAtTheVeryFirstFrameTakesEffectAtOnce) {
    // The new filter starts on silence before frame 0, as the first one did.
    auto made = Resampler::create(2, 44100, 48000, 480);
    ASSERT_TRUE(made.has_value());
    Resampler& converter = *made;
    ASSERT_TRUE(converter.change_input_rate(0, 96000).has_value());
    const Input input{96000};
    double worst = 0;
    stream(converter, input, 96000, 480, 1024, 0, 0, [&](const Resampler& r) {
        const double exact = static_cast<double>(r.consumed() - r.lookahead()) / 2;
        worst = std::max(worst, std::abs(static_cast<double>(r.produced()) - exact));
    });
    EXPECT_EQ(converter.input_rate(), 96000u);
    EXPECT_LE(worst, 1.0);
}

// What a sender thread may not do per packet: allocate. Not in a plain packet, nor in the one
// that switches filters (the new filter was made when the change was announced).
TEST(ResamplerCost, ProcessAllocatesNothing) {
    auto made = Resampler::create(3, 44100, 48000, 256);
    ASSERT_TRUE(made.has_value());
    Resampler& converter = *made;
    allocations = 0;
    watch_process = true;
    stream(converter, Input{44100, 30000, 96000}, 60000, 256, 1024, 0, 0);
    watch_process = false;
    EXPECT_EQ(converter.input_rate(), 96000u) << "the change took effect";
    EXPECT_EQ(allocations.load(), 0);
}

TEST(ResamplerErrors, RefusedRatesNameBothRates) {
    struct Case {
        std::uint32_t in;
        std::uint32_t out;
        const char* message;
    };
    const Case cases[] = {
        {384000, 16000, "cannot convert 384000 Hz to 16000 Hz: the output rate must be at least 1/16 of the input rate"},
        {7999, 48000, "cannot convert 7999 Hz to 48000 Hz: rates from 8000 to 384000 Hz are supported"},
        {48000, 384001, "cannot convert 48000 Hz to 384001 Hz: rates from 8000 to 384000 Hz are supported"},
        {0, 48000, "cannot convert 0 Hz to 48000 Hz: rates from 8000 to 384000 Hz are supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto made = Resampler::create(2, c.in, c.out, 64);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().joined(), c.message);
    }
    // The ends of what it takes are fine.
    EXPECT_TRUE(Resampler::create(1, 8000, 384000, 64).has_value());
    EXPECT_TRUE(Resampler::create(1, 256000, 16000, 64).has_value());

    // A change to a rate it cannot take leaves the converter as it was; so does a second
    // change before the first took effect.
    auto made = Resampler::create(2, 44100, 16000, 64);
    ASSERT_TRUE(made.has_value());
    const auto refused = made->change_input_rate(1000, 384000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().joined(),
              "cannot convert 384000 Hz to 16000 Hz: the output rate must be at least 1/16 of the input rate");
    EXPECT_FALSE(made->change_pending());
    ASSERT_TRUE(made->change_input_rate(1000, 48000).has_value());
    const auto second = made->change_input_rate(2000, 96000);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().joined(),
              "cannot change the input rate to 96000 Hz at frame 2000: the change to 48000 Hz at frame 1000 has not "
              "taken effect yet");
}

}  // namespace
}  // namespace velmor::stream
