#include "voicebot/pcm16_audio.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <cstdint>
#include <stdexcept>

namespace orvane::voicebot {
namespace {

constexpr const char* kOneWaveform = "TTS muss genau eine Audiowellenform liefern.";
constexpr const char* kBadMono = "TTS lieferte keine gültigen Mono-Audiodaten.";
constexpr const char* kBadRate = "Ungültige TTS-Abtastrate.";
constexpr double kKaiserBeta = 5.0;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// firwin(taps, cutoff, window=("kaiser", 5.0)): the windowed sinc,
// normalised to unit gain at zero frequency.
std::vector<double> kaiser_lowpass(int taps, double cutoff) {
    const double alpha = 0.5 * (taps - 1);
    const double i0_beta = std::cyl_bessel_i(0.0, kKaiserBeta);
    std::vector<double> h(static_cast<std::size_t>(taps));
    double sum = 0.0;
    for (int n = 0; n < taps; ++n) {
        const double m = n - alpha;
        const double ratio = taps > 1 ? 2.0 * n / (taps - 1) - 1.0 : 0.0;
        const double window = std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / i0_beta;
        h[static_cast<std::size_t>(n)] = cutoff * sinc(cutoff * m) * window;
        sum += h[static_cast<std::size_t>(n)];
    }
    for (double& v : h) v /= sum;
    return h;
}

void reduce(int& up, int& down) {
    if (up < 1 || down < 1) throw std::invalid_argument("resample_poly: up und down muessen mindestens 1 sein.");
    const int g = std::gcd(up, down);
    up /= g;
    down /= g;
}

}  // namespace

std::vector<float> resample_poly_taps(int up, int down) {
    reduce(up, down);
    const int max_rate = std::max(up, down);
    const int half_len = 10 * max_rate;
    const std::vector<double> designed = kaiser_lowpass(2 * half_len + 1, 1.0 / max_rate);
    std::vector<float> taps(designed.size());
    // SciPy casts the design to the input's float32 first and scales then.
    for (std::size_t i = 0; i < designed.size(); ++i) taps[i] = static_cast<float>(designed[i]) * static_cast<float>(up);
    return taps;
}

std::vector<float> resample_poly(std::span<const float> samples, int up, int down) {
    reduce(up, down);
    if (samples.empty()) return {};
    if (up == 1 && down == 1) return {samples.begin(), samples.end()};
    const std::vector<float> h = resample_poly_taps(up, down);
    const long long half_len = 10LL * std::max(up, down);
    const long long taps = static_cast<long long>(h.size());
    const long long n_in = static_cast<long long>(samples.size());
    const long long n_out = (n_in * up + down - 1) / down;
    // The filter is padded in front so that output k sits at the centre of
    // its taps: output k is sample (k + pre_remove) * down of the zero-stuffed
    // signal filtered by [pre_pad zeros, h].
    const long long pre_pad = down - half_len % down;
    const long long pre_remove = (half_len + pre_pad) / down;
    std::vector<float> out(static_cast<std::size_t>(n_out));
    for (long long k = 0; k < n_out; ++k) {
        const long long m = (k + pre_remove) * down - pre_pad;  // position in the stuffed signal at tap 0
        // Taps t with (m - t) a multiple of up and 0 <= (m - t) / up < n_in.
        long long t = m % up;
        if (t < 0) t += up;
        double acc = 0.0;
        // Skip taps that land past the end of the input.
        const long long last_index = n_in - 1;
        if ((m - t) / up > last_index) t += ((m - t) / up - last_index) * up;
        for (; t < taps; t += up) {
            const long long idx = (m - t) / up;
            if (idx < 0) break;
            acc += static_cast<double>(h[static_cast<std::size_t>(t)]) * samples[static_cast<std::size_t>(idx)];
        }
        out[static_cast<std::size_t>(k)] = static_cast<float>(acc);
    }
    return out;
}

tts::shaping::PcmBytes pcm16_audio(const std::vector<Waveform>& waveforms, int sample_rate, int target_rate) {
    if (waveforms.size() != 1) throw std::invalid_argument(kOneWaveform);
    return pcm16_audio(waveforms.front(), sample_rate, target_rate);
}

std::span<const float> mono_samples(const Waveform& waveform) {
    // Dropping every axis of size one must leave exactly one axis.
    std::size_t axes = 0, count = 1;
    if (waveform.shape.empty()) {
        axes = waveform.samples.size() == 1 ? 0 : 1;
        count = waveform.samples.size();
    } else {
        for (const std::size_t n : waveform.shape) {
            count *= n;
            if (n != 1) ++axes;
        }
        if (count != waveform.samples.size()) throw std::invalid_argument(kBadMono);
    }
    if (axes != 1) throw std::invalid_argument(kBadMono);
    return waveform.samples;
}

tts::shaping::PcmBytes pcm16_audio(const Waveform& waveform, int sample_rate, int target_rate) {
    return pcm16_audio(mono_samples(waveform), sample_rate, target_rate);
}

tts::shaping::PcmBytes pcm16_audio(std::span<const float> samples, int sample_rate, int target_rate) {
    if (samples.empty() || !std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
        throw std::invalid_argument(kBadMono);
    }
    if (sample_rate <= 0 || target_rate <= 0) throw std::invalid_argument(kBadRate);
    std::vector<float> audio;
    if (sample_rate != target_rate) {
        const int g = std::gcd(sample_rate, target_rate);
        audio = resample_poly(samples, target_rate / g, sample_rate / g);
    } else {
        audio.assign(samples.begin(), samples.end());
    }
    float peak = 0.0f;
    for (const float v : audio) peak = std::max(peak, std::fabs(v));
    // Loud audio is brought down to the ceiling; quiet audio is never raised.
    if (peak > kPcmPeakCeiling) {
        const float gain = static_cast<float>(kPcmPeakCeiling / peak);
        for (float& v : audio) v *= gain;
    }
    tts::shaping::PcmBytes out(audio.size() * 2, '\0');
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // NumPy keeps float32 for a float32 array times a Python float, so
        // the product is rounded to float32 before rounding half to even.
        const float scaled = std::nearbyint(audio[i] * static_cast<float>(kPcmScale));
        const auto s = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
        const auto u = static_cast<std::uint16_t>(s);
        out[2 * i] = static_cast<char>(u & 0xff);
        out[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

}  // namespace orvane::voicebot
