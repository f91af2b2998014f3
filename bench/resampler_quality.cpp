// Quality and latency of the sample-rate converters we considered, for the table in
// docs/ARCHITECTURE.md: zita-resampler's VResampler at several filter lengths and libsoxr at
// its standard qualities, at 44.1->48, 48->44.1, 96->48 and 48->96 kHz.
//
// - THD+N: a 1 kHz sine at -6 dBFS through the converter; a least-squares fit of the tone to
//   the output (tone_fit.hpp) leaves the rest, whose level against the tone's is printed.
// - The same at 18 kHz, near the top of the band, where a filter's images and aliases show.
// - Added latency: the converter is driven as the sender will drive it, a packet of F output
//   frames at a time, given only the input frames it takes. After each packet, how much
//   older the newest output frame's sound is than the newest input frame taken for it: the
//   delay the sender adds by waiting for that input. The sound's age comes from the phase of
//   a 100 Hz tone (unambiguous up to 10 ms); the mean over the packets is printed, in output
//   frames and ms.
//
//   build/bench/resampler_quality [frames per packet, 64]

#include <soxr.h>
#include <zita-resampler/vresampler.h>

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "stream/resampler.hpp"
#include "tone_fit.hpp"

namespace {

using namespace velmor;

constexpr double kHigh = 18000;

// One mono converter, driven a packet at a time.
class Engine {
public:
    virtual ~Engine() = default;
    /// Writes out.size() frames, or fewer when `in` runs out; returns {frames made, input
    /// frames taken}. Takes no more input than it needs to make them.
    virtual std::pair<std::size_t, std::size_t> produce(std::span<const float> in, std::span<float> out) = 0;
};

class Zita final : public Engine {
public:
    Zita(double in_rate, double out_rate, unsigned hlen) {
        if (vr_.setup(out_rate / in_rate, 1, hlen) != 0) throw std::runtime_error("VResampler::setup failed");
        // inpsize()/2 - 1 zeros first: output frame 0 then lines up with input frame 0.
        vr_.inp_count = static_cast<unsigned>(vr_.inpsize() / 2 - 1);
        vr_.inp_data = nullptr;
        vr_.out_count = 1;
        vr_.out_data = nullptr;
        vr_.process();
    }
    std::pair<std::size_t, std::size_t> produce(std::span<const float> in, std::span<float> out) override {
        vr_.inp_data = const_cast<float*>(in.data());
        vr_.inp_count = static_cast<unsigned>(in.size());
        vr_.out_data = out.data();
        vr_.out_count = static_cast<unsigned>(out.size());
        vr_.process();
        return {out.size() - vr_.out_count, in.size() - vr_.inp_count};
    }

private:
    VResampler vr_;
};

class Soxr final : public Engine {
public:
    Soxr(double in_rate, double out_rate, unsigned long recipe) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_ = soxr_create(in_rate, out_rate, 1, &error, &io, &quality, &runtime);
        if (error != nullptr) throw std::runtime_error(error);
    }
    ~Soxr() override { soxr_delete(soxr_); }
    Soxr(const Soxr&) = delete;
    Soxr& operator=(const Soxr&) = delete;

    // soxr works in blocks and keeps what it was given: fed a few frames at a time until the
    // packet is complete, it has taken about as little input as it can.
    std::pair<std::size_t, std::size_t> produce(std::span<const float> in, std::span<float> out) override {
        constexpr std::size_t kStep = 4;
        std::size_t made = 0;
        std::size_t taken = 0;
        while (made < out.size()) {
            const std::size_t give = std::min(kStep, in.size() - taken);
            std::size_t idone = 0;
            std::size_t odone = 0;
            soxr_process(soxr_, give == 0 ? nullptr : in.data() + taken, give, &idone, out.data() + made,
                         out.size() - made, &odone);
            taken += idone;
            made += odone;
            if (give == 0 && odone == 0) break;
        }
        return {made, taken};
    }

private:
    soxr_t soxr_ = nullptr;
};

// The converter of src/stream, mono, from one contiguous block.
class Ours final : public Engine {
public:
    Ours(std::uint32_t in_rate, std::uint32_t out_rate, std::uint16_t max_frames) {
        auto made = stream::Resampler::create(1, in_rate, out_rate, max_frames);
        if (!made) throw std::runtime_error(made.error().joined());
        converter_ = std::make_unique<stream::Resampler>(std::move(*made));
    }
    std::pair<std::size_t, std::size_t> produce(std::span<const float> in, std::span<float> out) override {
        const capture::SampleBlock block{in, {}};
        const stream::Converted done = converter_->process(std::span<const capture::SampleBlock>(&block, 1), out.size());
        std::copy(done.samples.begin(), done.samples.end(), out.begin());
        return {done.frames, static_cast<std::size_t>(done.consumed)};
    }

private:
    std::unique_ptr<stream::Resampler> converter_;
};

struct Candidate {
    std::string name;
    std::function<std::unique_ptr<Engine>(std::uint32_t, std::uint32_t, std::uint16_t)> make;
};

std::vector<float> tone(double hz, double rate, std::size_t frames, double amplitude) {
    std::vector<float> x(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        x[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return x;
}

struct Run {
    std::vector<float> out;
    std::vector<std::pair<std::size_t, std::size_t>> ends;  // (input taken, output made) after each packet
};

Run drive(Engine& engine, const std::vector<float>& in, std::size_t frames_per_packet) {
    Run run;
    std::size_t taken = 0;
    std::vector<float> packet(frames_per_packet);
    while (true) {
        const auto [made, used] = engine.produce(std::span(in).subspan(taken), packet);
        taken += used;
        run.out.insert(run.out.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(made));
        if (made < frames_per_packet) break;
        run.ends.emplace_back(taken, run.out.size());
    }
    return run;
}

void measure(const Candidate& candidate, std::uint32_t in_rate, std::uint32_t out_rate, std::size_t packet) {
    const double fin = in_rate;
    const double fout = out_rate;
    const double amplitude = std::pow(10.0, -6.0 / 20);
    const auto skip = static_cast<std::size_t>(0.1 * fout);

    auto engine = candidate.make(in_rate, out_rate, static_cast<std::uint16_t>(packet));
    const Run thd = drive(*engine, tone(1000, fin, in_rate * 2, amplitude), packet);
    // The ends left out: the filter filling at the start, and soxr's flush at the end (the
    // input stops there without a fade).
    const auto middle = [&](const std::vector<float>& out) { return std::span(out).subspan(skip, out.size() - 2 * skip); };
    const test::ToneFit fit = test::fit_tone(middle(thd.out), fout, 1000);
    engine = candidate.make(in_rate, out_rate, static_cast<std::uint16_t>(packet));
    const Run high = drive(*engine, tone(kHigh, fin, in_rate * 2, amplitude), packet);
    const test::ToneFit high_fit = test::fit_tone(middle(high.out), fout, kHigh);

    engine = candidate.make(in_rate, out_rate, static_cast<std::uint16_t>(packet));
    const Run lat = drive(*engine, tone(100, fin, in_rate, amplitude), packet);
    const test::ToneFit slow = test::fit_tone(middle(lat.out), fout, 100);
    // Output frame j carries the input's sound of time j / fout - delay.
    const double period = 1 / slow.frequency;
    double delay = static_cast<double>(skip) / fout - slow.phase / (2 * std::numbers::pi * slow.frequency);
    delay -= period * std::floor((delay + 0.002) / period);  // into [-2, 8) ms
    double sum = 0;
    double worst = 0;
    std::size_t count = 0;
    for (const auto& [taken, made] : lat.ends) {
        if (made < skip) continue;
        const double newest_in = static_cast<double>(taken - 1) / fin;
        const double newest_sound = static_cast<double>(made - 1) / fout - delay;
        const double added = newest_in - newest_sound;
        sum += added;
        worst = std::max(worst, added);
        ++count;
    }
    const double mean = sum / static_cast<double>(count);
    fmt::print("| {:<17} | {:>4.1f} -> {:>4.1f} | {:>6.1f} | {:>+8.5f} | {:>6.1f} | {:>6.1f} | {:>5.2f} | {:>5.2f} |\n",
               candidate.name, fin / 1000, fout / 1000, fit.thd_n_db, (fit.frequency / 1000 - 1) * 100,
               high_fit.thd_n_db, mean * fout, mean * 1000, worst * 1000);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t packet = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    std::vector<Candidate> candidates;
    for (const unsigned hlen : {16u, 24u, 32u, 48u}) {
        candidates.push_back({fmt::format("zita hlen {}", hlen), [hlen](std::uint32_t in, std::uint32_t out, std::uint16_t) {
                                  return std::make_unique<Zita>(in, out, hlen);
                              }});
    }
    const std::pair<const char*, unsigned long> recipes[] = {
        {"soxr LQ", SOXR_LQ}, {"soxr MQ", SOXR_MQ}, {"soxr HQ", SOXR_HQ},
        {"soxr HQ min-ph", SOXR_HQ | SOXR_MINIMUM_PHASE}};
    for (const auto& [name, recipe] : recipes) {
        candidates.push_back({name, [recipe](std::uint32_t in, std::uint32_t out, std::uint16_t) {
                                  return std::make_unique<Soxr>(in, out, recipe);
                              }});
    }
    candidates.push_back({"stream::Resampler", [](std::uint32_t in, std::uint32_t out, std::uint16_t frames) {
                              return std::make_unique<Ours>(in, out, frames);
                          }});

    fmt::print("packets of {} output frames\n\n", packet);
    fmt::print("| converter         | kHz          | THD+N  | f err %   | 18 kHz | lat fr | lat ms | max ms |\n");
    fmt::print("|---|---|---|---|---|---|---|---|\n");
    const std::pair<std::uint32_t, std::uint32_t> rates[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}, {48000, 96000}};
    for (const Candidate& candidate : candidates) {
        for (const auto& [in, out] : rates) measure(candidate, in, out, packet);
    }
    return 0;
}
