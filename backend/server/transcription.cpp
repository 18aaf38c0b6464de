#include "server/transcription.h"

#include "server/vad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace hubrin {
namespace {

constexpr int kRecognitionRate = 16000;
constexpr std::size_t kWavHeaderSize = 44;

void put_le(char* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string wav_header(std::uint32_t data_bytes) {
    std::array<char, kWavHeaderSize> h{};
    std::copy_n("RIFF", 4, h.data());
    put_le(h.data() + 4, 36 + data_bytes, 4);
    std::copy_n("WAVEfmt ", 8, h.data() + 8);
    put_le(h.data() + 16, 16, 4);                 // format chunk size
    put_le(h.data() + 20, 1, 2);                  // PCM
    put_le(h.data() + 22, 1, 2);                  // mono
    put_le(h.data() + 24, kRecognitionRate, 4);
    put_le(h.data() + 28, kRecognitionRate * 2, 4);  // byte rate
    put_le(h.data() + 32, 2, 2);                  // block align
    put_le(h.data() + 34, 16, 2);                 // bits per sample
    std::copy_n("data", 4, h.data() + 36);
    put_le(h.data() + 40, data_bytes, 4);
    return std::string(h.data(), h.size());
}

std::int16_t sample_at(std::string_view buffer, std::size_t i) {
    const auto lo = static_cast<unsigned char>(buffer[2 * i]);
    const auto hi = static_cast<unsigned char>(buffer[2 * i + 1]);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
}

}  // namespace

std::vector<float> resample_linear(std::vector<float> samples, double source_rate, double target_rate) {
    if (source_rate == target_rate || samples.empty()) return samples;
    if (!(source_rate > 0) || !(target_rate > 0)) throw std::invalid_argument("Sample rates must be positive");
    const std::size_t n = samples.size();
    const double wanted = std::nearbyint(static_cast<double>(n) * target_rate / source_rate);  // ties to even
    if (!(wanted < static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
        throw std::invalid_argument("Resampled audio would be too long");
    }
    const std::size_t m = std::max<std::size_t>(1, static_cast<std::size_t>(wanted));
    std::vector<float> out(m);
    const double last = static_cast<double>(n - 1);
    // Positions as evenly spaced doubles i × step with the last one exactly
    // n - 1, each stored in single precision; the interpolation in double.
    const double step = m > 1 ? last / static_cast<double>(m - 1) : 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double position = static_cast<double>(static_cast<float>(i + 1 == m && m > 1 ? last : static_cast<double>(i) * step));
        if (position >= last) {
            out[i] = samples[n - 1];
            continue;
        }
        const auto k = static_cast<std::size_t>(position);
        const double f = position - static_cast<double>(k);
        const double a = samples[k];
        const double b = samples[k + 1];
        out[i] = static_cast<float>((b - a) * f + a);
    }
    return out;
}

std::string pcm16_to_wav_bytes(std::string_view buffer, int sample_rate) {
    if (buffer.empty()) return {};
    if (buffer.size() % 2 != 0) throw std::invalid_argument("buffer size must be a multiple of element size");
    if (sample_rate <= 0) throw std::invalid_argument("sample_rate must be positive");
    const std::size_t n = buffer.size() / 2;
    if (sample_rate == kRecognitionRate) {
        if (buffer.size() > std::numeric_limits<std::uint32_t>::max() - 36) throw std::invalid_argument("Audio too long for one WAV file");
        std::string wav = wav_header(static_cast<std::uint32_t>(buffer.size()));
        wav.append(buffer);
        return wav;
    }
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(sample_at(buffer, i)) / 32768.0f;
    const std::vector<float> resampled = resample_linear(std::move(samples), sample_rate, kRecognitionRate);
    const std::uint64_t data_bytes = 2 * static_cast<std::uint64_t>(resampled.size());
    if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36) throw std::invalid_argument("Audio too long for one WAV file");
    std::string wav = wav_header(static_cast<std::uint32_t>(data_bytes));
    wav.resize(kWavHeaderSize + data_bytes);
    char* at = wav.data() + kWavHeaderSize;
    for (const float v : resampled) {
        const float scaled = std::nearbyint(v * 32767.0f);  // single precision, ties to even
        const auto s = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
        put_le(at, static_cast<std::uint16_t>(s), 2);
        at += 2;
    }
    return wav;
}

std::string Transcriber::transcribe(const WavSource& wav, const std::optional<std::string>& language,
                                    const std::optional<std::string>& prompt, const Json& vad_config) const {
    return request_whisper_server(config_, engine_, wav, language, prompt, normalize_engine_vad_config(config_, vad_config));
}

std::string Transcriber::transcribe_wav_bytes(std::string_view audio_wav, const std::optional<std::string>& language,
                                              const std::optional<std::string>& prompt, const Json& vad_config) const {
    return transcribe(audio_wav, language, prompt, vad_config);
}

std::string Transcriber::transcribe_wav_file(const std::filesystem::path& audio_wav, const std::optional<std::string>& language,
                                             const std::optional<std::string>& prompt, const Json& vad_config) const {
    return transcribe(audio_wav, language, prompt, vad_config);
}

std::string Transcriber::transcribe_pcm16(std::string_view buffer, int sample_rate, const std::optional<std::string>& language,
                                          const std::optional<std::string>& prompt, const Json& vad_config) const {
    const std::string wav = pcm16_to_wav_bytes(buffer, sample_rate);
    if (wav.empty()) return {};
    return transcribe_wav_bytes(wav, language, prompt, vad_config);
}

}  // namespace hubrin
