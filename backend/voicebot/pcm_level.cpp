/*
 * Measures, widens and time-stretches 16-bit call audio held in byte strings. For a stretch, the
 * WAV header is parsed into a view of the sample bytes, the samples become floats for the time
 * scaler, and the result is wrapped as a new WAV file. Nothing is kept between calls.
 */
#include "voicebot/pcm_level.h"

#include "tts/shaping/time_scaler.h"
#include "tts/shaping/wav_encoding.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvane::voicebot {
namespace {

// Builds the value from the highest byte down. The cast to unsigned char keeps bytes of 0x80 and
// above from being sign-extended; the caller must ensure that four bytes exist at the offset.
std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// frames points into the string given to read_wav, so that string must outlive the view and stay
// unmodified.
struct WavView {
    int channels = 0;
    int sample_width = 0;  // bytes
    int rate = 0;
    std::string_view frames;
};

// Reads the stored header as a WAV reader does: RIFF/WAVE, a PCM fmt chunk,
// then the data chunk.
WavView read_wav(const std::string& data) {
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0) throw std::invalid_argument("file does not start with RIFF id");
    if (data.compare(8, 4, "WAVE") != 0) throw std::invalid_argument("not a WAVE file");
    WavView out;
    bool have_fmt = false;
    std::size_t at = 12;
    while (at + 8 <= data.size()) {
        const std::string id = data.substr(at, 4);
        const std::size_t size = le32(data, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > data.size()) throw std::invalid_argument("fmt chunk too short");
            if (le16(data, body) != 1) throw std::invalid_argument("unknown format: " + std::to_string(le16(data, body)));
            out.channels = le16(data, body + 2);
            out.rate = static_cast<int>(le32(data, body + 4));
            // Bits per sample rounded up to whole bytes: 16 gives 2, and 12 also gives 2.
            out.sample_width = (le16(data, body + 14) + 7) / 8;
            have_fmt = true;
        } else if (id == "data") {
            if (!have_fmt) throw std::invalid_argument("data chunk before fmt chunk");
            // A declared size that runs past the end of the file is cut to the bytes present.
            const std::size_t n = std::min(size, data.size() - body);
            out.frames = std::string_view(data).substr(body, n);
            return out;
        }
        // Chunks are padded to an even length: a body at 20 with size 5 puts the next header at
        // 26.
        at = body + size + (size & 1);
    }
    throw std::invalid_argument(have_fmt ? "data chunk missing" : "fmt chunk and/or data chunk missing");
}

}  // namespace

std::int64_t calculate_rms(std::string_view pcm16) {
    if (pcm16.empty()) return 0;
    if (pcm16.size() % 2 != 0) throw std::invalid_argument("buffer size must be a multiple of element size");
    const std::size_t n = pcm16.size() / 2;
    std::vector<std::int16_t> samples(n);
    std::memcpy(samples.data(), pcm16.data(), pcm16.size());
    double sum = 0;
    for (std::int16_t s : samples) sum += s;
    // Samples 100 and 300 have mean 200 and deviations of 100 each, so the result is 100.
    const double mean = sum / static_cast<double>(n);
    double squares = 0;
    for (std::int16_t s : samples) {
        const double d = s - mean;
        squares += d * d;
    }
    return static_cast<std::int64_t>(std::sqrt(squares / static_cast<double>(n)));
}

std::string pcm8_to_pcm16(std::string_view pcm8) {
    std::string out(pcm8.size() * 2, '\0');
    for (std::size_t i = 0; i < pcm8.size(); ++i) {
        // The extremes fit 16 bits: 0 becomes -32768 and 255 becomes 32512.
        const auto v = static_cast<std::int16_t>((static_cast<int>(static_cast<unsigned char>(pcm8[i])) - 128) * 256);
        const auto u = static_cast<std::uint16_t>(v);
        out[2 * i] = static_cast<char>(u & 0xff);
        out[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

std::string stretch_wav_bytes(std::string wav_data, double speed) {
    // Tested before parsing, so at normal speed even bytes that are not a WAV file come back
    // unchanged.
    if (std::fabs(speed - 1.0) < 0.001) return wav_data;
    const WavView wav = read_wav(wav_data);
    if (wav.channels != 1 || wav.sample_width != 2) return wav_data;
    // Integer division drops a trailing odd byte.
    const std::size_t n = wav.frames.size() / 2;
    if (n == 0) return wav_data;
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s = 0;
        std::memcpy(&s, wav.frames.data() + 2 * i, 2);
        samples[i] = static_cast<float>(s / 32767.0);
    }
    const std::vector<float> stretched = tts::shaping::stretch_audio(samples, wav.rate, speed);
    return tts::shaping::wav_bytes(stretched, wav.rate);
}

double monotonic_seconds() {
    // The clock's starting point is unspecified, so only differences between two readings mean
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace orvane::voicebot
