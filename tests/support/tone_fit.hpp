#pragma once
// What a converter did to a tone: its frequency, level and phase as a least-squares fit finds
// them, and the level of everything else (THD+N).
//
// The fit is of the tone's own model, a x cos(wt) + b x sin(wt) + c, with w refined by
// Gauss-Newton steps from the nominal frequency (the four-parameter sine fit of IEEE 1057).
// Unlike an FFT it has no bins and so no leakage: no window is needed, the stretch need not
// hold whole periods, and the frequency comes out to a few parts in 1e9 on a clean tone. The
// residual, the samples minus the fitted tone, is all the rest: harmonics, images, aliases
// and noise. The fitted DC is left out of it, as an analyser's high-pass would.

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

namespace velmor::test {

struct ToneFit {
    double frequency = 0;  // Hz
    double amplitude = 0;  // peak
    /// The tone's phase at the stretch's first sample, in radians: it is amplitude x
    /// sin(2 pi f t + phase) with t = 0 there.
    double phase = 0;
    /// Everything but the tone and DC against the tone, in dB (RMS to RMS).
    double thd_n_db = 0;
};

namespace detail {

// Solves the n x n system m x = v in place (Gaussian elimination with partial pivoting).
template <std::size_t N>
std::array<double, N> solve(std::array<std::array<double, N>, N> m, std::array<double, N> v) {
    for (std::size_t col = 0; col < N; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < N; ++r) {
            if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
        }
        std::swap(m[col], m[pivot]);
        std::swap(v[col], v[pivot]);
        for (std::size_t r = col + 1; r < N; ++r) {
            const double f = m[r][col] / m[col][col];
            for (std::size_t k = col; k < N; ++k) m[r][k] -= f * m[col][k];
            v[r] -= f * v[col];
        }
    }
    std::array<double, N> x{};
    for (std::size_t i = N; i-- > 0;) {
        double s = v[i];
        for (std::size_t k = i + 1; k < N; ++k) s -= m[i][k] * x[k];
        x[i] = s / m[i][i];
    }
    return x;
}

}  // namespace detail

/// Fits a tone near `nominal_hz` to `x`, sampled at `rate` Hz. `x` should hold a few periods
/// at least; the start of a converter's output (its filter filling) is the caller's to skip.
inline ToneFit fit_tone(std::span<const float> x, double rate, double nominal_hz) {
    const std::size_t n = x.size();
    // Time from the stretch's middle: the frequency column is then orthogonal to the others'
    // mean, which keeps the normal equations well conditioned over long stretches.
    const double mid = (static_cast<double>(n) - 1) / 2;
    const auto t = [&](std::size_t i) { return (static_cast<double>(i) - mid) / rate; };
    double w = 2 * std::numbers::pi * nominal_hz;
    double a = 0;
    double b = 0;
    double c = 0;
    for (int step = 0; step < 30; ++step) {
        // Columns: cos, sin, 1 and, from the second step on, the derivative in w.
        const bool with_w = step > 0;
        std::array<std::array<double, 4>, 4> m{};
        std::array<double, 4> v{};
        for (std::size_t i = 0; i < n; ++i) {
            const double ti = t(i);
            const double co = std::cos(w * ti);
            const double si = std::sin(w * ti);
            const std::array<double, 4> col = {co, si, 1.0, with_w ? ti * (-a * si + b * co) : 0.0};
            const double r = double{x[i]} - (with_w ? a * co + b * si + c : 0.0);
            for (std::size_t p = 0; p < 4; ++p) {
                for (std::size_t q = 0; q < 4; ++q) m[p][q] += col[p] * col[q];
                v[p] += col[p] * r;
            }
        }
        if (!with_w) m[3][3] = 1;  // no frequency step yet: a, b and c from the nominal w
        const std::array<double, 4> d = detail::solve(m, v);
        if (!with_w) {
            a = d[0];
            b = d[1];
            c = d[2];
            continue;
        }
        a += d[0];
        b += d[1];
        c += d[2];
        w += d[3];
        if (std::abs(d[3]) < w * 1e-13) break;
    }
    double residual = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double ti = t(i);
        const double e = double{x[i]} - (a * std::cos(w * ti) + b * std::sin(w * ti) + c);
        residual += e * e;
    }
    ToneFit fit;
    fit.frequency = w / (2 * std::numbers::pi);
    fit.amplitude = std::hypot(a, b);
    // a cos(wt) + b sin(wt) = A sin(wt + atan2(a, b)), moved from the middle to the start.
    fit.phase = std::remainder(std::atan2(a, b) - w * mid / rate, 2 * std::numbers::pi);
    const double tone_power = fit.amplitude * fit.amplitude / 2;
    fit.thd_n_db = 10 * std::log10(residual / static_cast<double>(n) / tone_power);
    return fit;
}

}  // namespace velmor::test
