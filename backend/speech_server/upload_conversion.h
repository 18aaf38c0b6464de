#pragma once
// Any uploaded recording to 16 kHz mono PCM16 WAV, by ffmpeg on two
// temporary files. Every upload is converted; whether its bytes can be
// decoded is for ffmpeg alone to say.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::speech_server {

// A file in the temporary folder (TMPDIR, else /tmp), created exclusively
// with mode 0600 and a unique name ending in `suffix`; removed when the
// object goes (a file that has vanished already is fine).
class TemporaryFile {
public:
    // Throws std::system_error when it cannot be created (folder missing or
    // full, a suffix that cannot be part of a name).
    explicit TemporaryFile(const std::string& suffix);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The demuxers an upload may be read with: the audio files and containers
// clients send, from browsers, phones (CAF, AMR voicemail), Macs (AIFF),
// Windows (WMA in ASF), recorders (AU, W64) and video files (AVI, MPEG program
// streams). Playlists, scripts and image sequences (hls, concat, image2) are
// not among them: they name further files, which ffmpeg would read with the
// backend's rights and hand back to the client as a transcript. Nested inputs
// inherit the list.
inline constexpr const char* kUploadDemuxers = "mp3,ogg,mov,wav,flac,matroska,aac,aiff,caf,asf,amr,au,w64,avi,mpeg";

// A recording refused before or during its conversion; the message is the
// German reason, which the upload routes send with status 400.
class UploadRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The sample rate a WAV header (RIFF, RIFX, RF64 or BW64) declares in its
// "fmt " chunk, when `head` (the file's first bytes) holds one.
std::optional<std::uint32_t> declared_wav_sample_rate(std::string_view head);

struct UploadConverter {
    // Found on PATH when it has no slash.
    std::string program = "ffmpeg";
    // After this ffmpeg is killed and the conversion fails.
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    // A few bytes of audio declared at a very low rate become hours at
    // 16 kHz: a WAV header declaring less than this is refused before
    // ffmpeg runs (UPLOAD_MIN_SAMPLE_RATE_HZ).
    std::uint32_t min_sample_rate = 4000;
    // The WAV that the conversion of an upload of n bytes writes is bounded
    // at wav_ratio × n + wav_extra_bytes, never above wav_cap_bytes (the
    // upload limit); ffmpeg stops there and the upload is refused. Audio
    // compressed more than wav_ratio (a few kB of silence as FLAC) is not
    // what recordings are (UPLOAD_WAV_MAX_RATIO, UPLOAD_WAV_EXTRA_MB).
    std::uint64_t wav_ratio = 64;
    std::uint64_t wav_extra_bytes = std::uint64_t{16} * 1024 * 1024;
    std::uint64_t wav_cap_bytes = std::uint64_t{512} * 1024 * 1024;

    // The bound of the WAV converted from `upload_bytes`.
    std::uint64_t wav_limit(std::uint64_t upload_bytes) const;

    // The argument list: program, "-y", "-protocol_whitelist", "file",
    // "-format_whitelist", kUploadDemuxers, "-i", source, "-vn", "-ac", "1",
    // "-ar", "16000", "-c:a", "pcm_s16le", with a bound "-t" and the
    // seconds of 16 kHz audio that `max_wav_bytes` hold, then output.
    std::vector<std::string> command(const std::filesystem::path& source, const std::filesystem::path& output,
                                     std::optional<std::uint64_t> max_wav_bytes = std::nullopt) const;

    // Converts `source` into `output` (which it overwrites); with
    // `max_wav_bytes`, throws UploadRefused when the WAV reached it. ffmpeg runs
    // without a shell, reads the null device as standard input and writes
    // its output and diagnostics to it; only `file` inputs and the demuxers of
    // kUploadDemuxers are allowed, so a playlist-shaped upload can make it
    // neither fetch addresses nor read other local files. Throws the
    // launch error (std::system_error naming the program), or
    // std::runtime_error "Command '…' returned non-zero exit status N." /
    // "Command '…' timed out after N seconds".
    void convert(const std::filesystem::path& source, const std::filesystem::path& output,
                 std::optional<std::uint64_t> max_wav_bytes = std::nullopt) const;

    // Bytes `length` from `offset` of `file` (an upload inside a spooled
    // request body) into a temporary input ending in `suffix`, converted
    // into a new temporary ".wav" within wav_limit(length); the input is gone
    // when this returns, the WAV goes with the returned object. Throws
    // UploadRefused for a WAV header declaring less than min_sample_rate.
    std::unique_ptr<TemporaryFile> convert_range_to_wav_file(const std::filesystem::path& file, std::uint64_t offset,
                                                             std::uint64_t length, const std::string& suffix) const;

    // The whole conversion in memory: the bytes of the WAV ffmpeg wrote, with
    // the same checks and bound. Both temporary files are gone when it
    // returns or throws.
    std::string normalize_upload_to_wav_bytes(std::string_view audio_bytes, const std::string& suffix) const;

private:
    // Throws UploadRefused when `head` is a WAV header below min_sample_rate.
    void check_declared_rate(std::string_view head) const;
};

}  // namespace orvane::speech_server
