/*
 * Turns raw PCM16 audio into a 16 kHz mono WAV in memory and sends it to the whisper server with
 * normalised VAD settings. PCM input goes through pcm16_to_wav_bytes, which copies the samples
 * when the rate already fits and otherwise interpolates them straight into the finished WAV
 * buffer. WAV bytes and WAV files skip that step, and all paths meet in Transcriber::transcribe.
 * resample_linear offers the same interpolation for float samples, so both share one rule for
 * output length and positions.
 */
#include "speech_server/transcription.h"

#include "speech_server/vad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>

namespace orvane::speech_server {
namespace {

constexpr int kRecognitionRate = 16000;
constexpr std::size_t kWavHeaderSize = 44;

// Writes the low byte first whatever the byte order of the machine: 16000 is 0x3E80 and becomes 80
// 3E 00 00. bytes must not exceed 4, since a shift by 32 bits or more is undefined for this type.
void put_le(char* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string wav_header(std::uint32_t data_bytes) {
    std::array<char, kWavHeaderSize> h{};
    std::copy_n("RIFF", 4, h.data());
    // The RIFF size counts what follows its own field: 44 - 8 = 36 header bytes plus the data.
    // Callers must make sure that the sum fits 32 bits, or it would wrap.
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

// Reads the samples of PCM16 pieces (a sample may straddle two pieces)
// without gathering them into one buffer first; cheap when the indexes asked
// for rise, as the interpolation's do (each one at most one step back).
class PieceReader {
public:
    // Holds views only, so the piece list and the audio behind it must outlive the reader.
    explicit PieceReader(std::span<const std::string_view> pieces) : pieces_(pieces) {}
    float sample(std::size_t i) {
        const auto lo = static_cast<unsigned char>(byte(2 * i));
        const auto hi = static_cast<unsigned char>(byte(2 * i + 1));
        // The cast to a signed 16-bit type restores the sign: bytes FF FF give -1, not 65535.
        // Dividing by 32768 maps the range to -1.0 up to just below 1.0.
        return static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8))) / 32768.0f;
    }

private:
    // Moves from the current piece to the one that holds the offset, stepping over empty pieces.
    // With pieces of 3 and 5 bytes, offset 3 moves start_ to 3 and reads byte 0 of the second. The
    // offset must be below the total size, as nothing stops the walk at the end.
    char byte(std::size_t at) {
        while (at < start_) start_ -= pieces_[--piece_].size();
        while (at >= start_ + pieces_[piece_].size()) start_ += pieces_[piece_++].size();
        return pieces_[piece_][at - start_];
    }
    std::span<const std::string_view> pieces_;
    std::size_t piece_ = 0;
    std::size_t start_ = 0;  // offset of pieces_[piece_]
};

// The number of samples that `n` samples at `source_rate` become at
// `target_rate`: round-half-even(n × target ÷ source), at least 1.
std::size_t resampled_count(std::size_t n, double source_rate, double target_rate) {
    // Written as negated comparisons so that NaN is refused as well.
    if (!(source_rate > 0) || !(target_rate > 0)) throw std::invalid_argument("Sample rates must be positive");
    // Five samples from 32000 to 16000 Hz give 2.5, which becomes 2.
    const double wanted = std::nearbyint(static_cast<double>(n) * target_rate / source_rate);  // ties to even
    // Has to come before the cast below, because converting a double that is out of range to an
    // integer is undefined.
    if (!(wanted < static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
        throw std::invalid_argument("Resampled audio would be too long");
    }
    return std::max<std::size_t>(1, static_cast<std::size_t>(wanted));
}

// Linear interpolation of `n` samples (read through `at`, in rising order)
// onto `m` evenly spaced positions, handing each output sample to `emit`.
template <class At, class Emit>
void resample_into(std::size_t n, std::size_t m, At&& at, Emit&& emit) {
    // n must be at least 1, or n - 1 would wrap around; both callers return early on empty input.
    const double last = static_cast<double>(n - 1);
    // Positions as evenly spaced doubles i × step with the last one exactly
    // n - 1, each stored in single precision; the interpolation in double.
    const double step = m > 1 ? last / static_cast<double>(m - 1) : 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double position = static_cast<double>(static_cast<float>(i + 1 == m && m > 1 ? last : static_cast<double>(i) * step));
        // Rounding to single precision can lift a position up to the last sample before the final
        // step. Taking that sample directly also keeps at(k + 1) from reading past the end.
        if (position >= last) {
            emit(at(n - 1));
            continue;
        }
        const auto k = static_cast<std::size_t>(position);
        // Position 2.25 gives k = 2 and f = 0.25: three quarters of sample 2 and one quarter of
        // sample 3.
        const double f = position - static_cast<double>(k);
        const double a = at(k);
        const double b = at(k + 1);
        emit(static_cast<float>((b - a) * f + a));
    }
}

}  // namespace

std::vector<float> resample_linear(std::vector<float> samples, double source_rate, double target_rate) {
    // Equal rates or empty input return unchanged before the rates are checked, so an invalid rate
    // raises no error in these cases.
    if (source_rate == target_rate || samples.empty()) return samples;
    const std::size_t m = resampled_count(samples.size(), source_rate, target_rate);
    std::vector<float> out;
    out.reserve(m);
    resample_into(
        samples.size(), m, [&](std::size_t k) { return samples[k]; }, [&](float v) { out.push_back(v); });
    return out;
}

std::string pcm16_to_wav_bytes(std::string_view buffer, int sample_rate) {
    // The span points at the local view, which lasts for the whole call.
    return pcm16_to_wav_bytes(std::span<const std::string_view>(&buffer, 1), sample_rate);
}

std::string pcm16_to_wav_bytes(std::span<const std::string_view> pieces, int sample_rate) {
    std::size_t bytes = 0;
    for (const std::string_view p : pieces) bytes += p.size();
    // Silence about the rate is intended by the order here: without any bytes the result is empty,
    // even when sample_rate is invalid.
    if (bytes == 0) return {};
    // Only the total must be even. Pieces of 3 and 5 bytes are fine and hold 4 samples, one of
    // them split across the two.
    if (bytes % 2 != 0) throw std::invalid_argument("buffer size must be a multiple of element size");
    if (sample_rate <= 0) throw std::invalid_argument("sample_rate must be positive");
    const std::size_t n = bytes / 2;
    if (sample_rate == kRecognitionRate) {
        // Checked before the cast to 32 bits, leaving room for the 36 header bytes that wav_header
        // adds.
        if (bytes > std::numeric_limits<std::uint32_t>::max() - 36) throw std::invalid_argument("Audio too long for one WAV file");
        std::string wav = wav_header(static_cast<std::uint32_t>(bytes));
        wav.reserve(kWavHeaderSize + bytes);
        for (const std::string_view p : pieces) wav.append(p);
        return wav;
    }
    const std::size_t m = resampled_count(n, sample_rate, kRecognitionRate);
    const std::uint64_t data_bytes = 2 * static_cast<std::uint64_t>(m);
    if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36) throw std::invalid_argument("Audio too long for one WAV file");
    std::string wav = wav_header(static_cast<std::uint32_t>(data_bytes));
    // The full size is set first because the samples are written through a raw pointer.
    // resample_into emits exactly m samples of 2 bytes, which fills the space, and the string must
    // not be resized while the pointer is in use.
    wav.resize(kWavHeaderSize + data_bytes);
    char* at = wav.data() + kWavHeaderSize;
    PieceReader reader(pieces);
    resample_into(
        n, m, [&](std::size_t k) { return reader.sample(k); },
        [&](float v) {
            // Reading divides by 32768 but writing multiplies by 32767, so full scale can't
            // overflow. Sample 16384 reads as 0.5, scales to 16383.5 and rounds to 16384; -32768
            // comes back as -32767.
            const float scaled = std::nearbyint(v * 32767.0f);  // single precision, ties to even
            const auto s = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
            put_le(at, static_cast<std::uint16_t>(s), 2);
            at += 2;
        });
    return wav;
}

std::string Transcriber::transcribe(const WavSource& wav, const std::optional<std::string>& language,
                                    const std::optional<std::string>& prompt, const Json& vad_config) const {
    // The settings are normalised here, at the one point all the public calls pass through, so
    // callers may hand in raw or null JSON.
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
    return transcribe_pcm16(std::span<const std::string_view>(&buffer, 1), sample_rate, language, prompt, vad_config);
}

std::string Transcriber::transcribe_pcm16(std::span<const std::string_view> pieces, int sample_rate,
                                          const std::optional<std::string>& language, const std::optional<std::string>& prompt,
                                          const Json& vad_config) const {
    const std::string wav = pcm16_to_wav_bytes(pieces, sample_rate);
    // No audio means no request: the caller gets an empty text.
    if (wav.empty()) return {};
    return transcribe_wav_bytes(wav, language, prompt, vad_config);
}

}  // namespace orvane::speech_server
