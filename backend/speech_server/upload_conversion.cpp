/*
 * Turns an upload into 16 kHz mono WAV by running ffmpeg as a child process between two temporary
 * files. Both entry points take the same path: the head is checked for a declared sample rate, the
 * upload is written to a temporary input, wav_limit sets the bound, and convert starts ffmpeg,
 * waits up to a deadline and judges the exit status and the output size. They differ in where the
 * bytes come from and in whether a file or its contents are returned. Descriptors and temporary
 * files belong to objects whose destructors release them, so an exception cleans up as well.
 */
#include "speech_server/upload_conversion.h"

#include "process_spawn.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace orvane::speech_server {
namespace {

using Clock = std::chrono::steady_clock;

// Where a WAV header's "fmt " chunk is looked for: the start of the file.
constexpr std::size_t kHeadBytes = 64 * 1024;

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Owns one descriptor. Copying is deleted because two owners would close the same number twice,
// perhaps after it had been reused. A negative number is allowed and left alone, which wait_until
// relies on when it gets no pidfd.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int open_or_throw(const fs::path& path, int flags) {
    // O_CLOEXEC keeps the descriptor from staying open in a program that any thread starts
    // meanwhile.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, "open " + path.string());
    return fd;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(errno, "write " + path.string());
        // write may take fewer bytes than offered, so the view moves on by what was taken and the
        // rest is offered again.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Kernel-side copy where the file systems allow it, else through a buffer.
void copy_range(int from, std::uint64_t offset, std::uint64_t length, int to, const fs::path& path) {
    // `in` is the read position of both loops: copy_file_range advances it and pread is given it.
    // The target is written at its own file position, so when the first loop breaks off, the
    // second continues exactly there with `left` bytes to go.
    auto in = static_cast<loff_t>(offset);
    std::uint64_t left = length;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(from, &in, to, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        if (n < 0) throw_errno(errno, "copy to " + path.string());
        // End of file before `length` bytes. `left` would not shrink any more, so without this
        // throw the loop would never end.
        if (n == 0) throw std::runtime_error("The upload ended early while it was being copied");
        left -= static_cast<std::uint64_t>(n);
    }
    std::string block(std::min<std::uint64_t>(left, 1 << 20), '\0');
    while (left > 0) {
        const ssize_t n = ::pread(from, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size())), in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno(errno, "read the upload");
        if (n == 0) throw std::runtime_error("The upload ended early while it was being copied");
        write_all(to, std::string_view(block.data(), static_cast<std::size_t>(n)), path);
        in += n;
        left -= static_cast<std::uint64_t>(n);
    }
}

std::uint32_t read_u32(std::string_view bytes, std::size_t at, bool little_endian) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        // The most significant byte comes first, which is index 3 in little endian: 80 3E 00 00
        // gives 0x3E80 = 16000. The cast to unsigned char keeps bytes from 0x80 up from being
        // sign-extended over the higher bits. Callers make sure that four bytes exist at `at`.
        const auto b = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + (little_endian ? 3 - i : i)]));
        v = v << 8 | b;
    }
    return v;
}

// Whole units of 1024 × 1024 bytes, rounded down.
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)); }

// The command as Python's subprocess names it in its errors.
std::string command_text(const std::vector<std::string>& argv) {
    // For messages only: the parts are not escaped, and convert hands the list itself to the
    // spawn, never this text.
    std::string out = "[";
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i) out += ", ";
        out += "'" + argv[i] + "'";
    }
    return out + "]";
}

// Waits for `pid` until `deadline`; the wait status, or nullopt when it still runs.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
    // A pidfd becomes readable when the process ends, so poll wakes at once. Where none can be
    // opened the number is negative, and the loop sleeps at most 5 ms between checks instead.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const Fd guard(pidfd);
    for (;;) {
        int status = 0;
        // Asked before the deadline is looked at, so a child that has ended is reaped even when
        // time is just up. Once its status is returned, the pid may be reused and must not be
        // killed or waited for again.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) throw_errno(errno, "waitpid");
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 5)));
        }
    }
}

}  // namespace

std::optional<std::uint32_t> declared_wav_sample_rate(std::string_view head) {
    if (head.size() < 12 || head.substr(8, 4) != "WAVE") return std::nullopt;
    const std::string_view riff = head.substr(0, 4);
    if (riff != "RIFF" && riff != "RIFX" && riff != "RF64" && riff != "BW64") return std::nullopt;
    const bool little_endian = riff != "RIFX";
    // Chunks follow each other, each padded to an even length.
    for (std::size_t at = 12; at + 8 <= head.size();) {
        const std::uint32_t size = read_u32(head, at + 4, little_endian);
        if (head.substr(at, 4) == "fmt ") {
            if (size < 8 || at + 16 > head.size()) return std::nullopt;
            // The rate follows the 8-byte chunk header, the 2-byte format tag and the 2-byte
            // channel count. With "fmt " at byte 12, the usual place, it is read from byte 24.
            return read_u32(head, at + 12, little_endian);
        }
        // Computed in 64 bits, so a declared size near 4 GiB cannot wrap round to an earlier
        // chunk. An odd size is followed by a pad byte: a chunk at 36 with size 5 leads to 50. One
        // reaching beyond `head` ends the search without a rate.
        const std::uint64_t next = at + 8 + std::uint64_t{size} + (size & 1);
        if (next > head.size()) return std::nullopt;
        at = static_cast<std::size_t>(next);
    }
    return std::nullopt;
}

TemporaryFile::TemporaryFile(const std::string& suffix) {
    // A NUL would cut the name short where it is passed as a C string, and a slash would move the
    // file into another folder.
    if (suffix.find('\0') != std::string::npos || suffix.find('/') != std::string::npos) {
        throw std::system_error(EINVAL, std::generic_category(), "Invalid file name ending '" + suffix + "'");
    }
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string name = (dir / "tmp").string() + "XXXXXX" + suffix;
    // Replaces the six X in `name` with the unique part; the suffix length tells it where they
    // end. The descriptor is closed at once because later users open the file by its path.
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw_errno(errno, "Cannot create a temporary file in " + dir.string());
    ::close(fd);
    path_ = name;
}

TemporaryFile::~TemporaryFile() { ::unlink(path_.c_str()); }

std::uint64_t UploadConverter::wav_limit(std::uint64_t upload_bytes) const {
    // Past the cap already (or the product would not fit in 64 bits).
    if (wav_ratio != 0 && upload_bytes > wav_cap_bytes / wav_ratio) return wav_cap_bytes;
    // With the defaults, 1 MB uploaded may become 64 + 16 = 80 MB, and from 8 MB on the cap of 512
    // MB applies. The check above keeps the product within the cap, and the extra is clamped to it
    // before the addition.
    return std::min(wav_ratio * upload_bytes + std::min(wav_extra_bytes, wav_cap_bytes), wav_cap_bytes);
}

std::vector<std::string> UploadConverter::command(const fs::path& source, const fs::path& output,
                                                  std::optional<std::uint64_t> max_wav_bytes) const {
    // "-y" is needed because the output already exists as an empty temporary file, and with the
    // null device as input nobody could confirm the overwrite. The options before "-i" govern the
    // input, those after it the output.
    std::vector<std::string> argv = {program, "-y", "-protocol_whitelist", "file", "-format_whitelist", kUploadDemuxers,
                                     "-i", source.string(), "-vn", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le"};
    if (max_wav_bytes) {
        // 32,000 bytes a second of 16 kHz 16-bit mono; ffmpeg cuts the audio
        // to the sample, also out of one decoded frame of hours.
        argv.push_back("-t");
        // A bound of 80 MB is 83,886,080 bytes, which gives "2621.440000" seconds.
        argv.push_back(fmt::format("{:.6f}", static_cast<double>(*max_wav_bytes) / 32000.0));
    }
    argv.push_back(output.string());
    return argv;
}

void UploadConverter::convert(const fs::path& source, const fs::path& output, std::optional<std::uint64_t> max_wav_bytes) const {
    const std::vector<std::string> argv = command(source, output, max_wav_bytes);
    const Fd null_in(open_or_throw("/dev/null", O_RDONLY));
    const Fd null_out(open_or_throw("/dev/null", O_WRONLY));
    bootstrap::SpawnRequest request;
    request.argv = argv;
    request.stdin_fd = null_in.get();
    request.stdout_fd = null_out.get();
    request.stderr_fd = null_out.get();
    const pid_t pid = bootstrap::spawn_process(request);
    std::optional<int> status;
    try {
        // From here on the child has to be reaped on each way out. If waiting itself fails, it is
        // killed first, so that it does not go on working on files the caller is about to remove.
        status = wait_until(pid, Clock::now() + timeout);
    } catch (...) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        throw;
    }
    if (!status) {
        ::kill(pid, SIGKILL);
        // The kill alone would leave a zombie; the wait is repeated when a signal interrupts it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(timeout).count();
        throw std::runtime_error("Command '" + command_text(argv) + "' timed out after " + fmt::format("{:g}", seconds) + " seconds");
    }
    // Tested first, because WEXITSTATUS means something only for a process that exited by itself.
    if (WIFSIGNALED(*status)) {
        throw std::runtime_error("Command '" + command_text(argv) + "' died with signal " + std::to_string(WTERMSIG(*status)) + ".");
    }
    if (WEXITSTATUS(*status) != 0) {
        throw std::runtime_error("Command '" + command_text(argv) + "' returned non-zero exit status " +
                                 std::to_string(WEXITSTATUS(*status)) + ".");
    }
    std::error_code ec;
    // "-t" bounds the audio data and the WAV header comes on top, so output that was cut reaches
    // the limit. When file_size fails it returns the largest value; `ec`, tested after the call,
    // keeps that from counting as a refusal.
    if (max_wav_bytes && fs::file_size(output, ec) >= *max_wav_bytes && !ec) {
        throw UploadRefused("Die Aufnahme ergäbe umgewandelt mehr als " + megabytes(*max_wav_bytes) +
                            " MB Audio; erlaubt ist das " + std::to_string(wav_ratio) + "-Fache der hochgeladenen Datei und " +
                            megabytes(wav_extra_bytes) + " MB, höchstens " + megabytes(wav_cap_bytes) + " MB.");
    }
}

void UploadConverter::check_declared_rate(std::string_view head) const {
    const auto rate = declared_wav_sample_rate(head);
    // Recordings without a readable WAV rate pass, and so does the minimum itself: by default 4000
    // is accepted and 3999 refused.
    if (rate && *rate < min_sample_rate) {
        throw UploadRefused("Die Aufnahme gibt eine Abtastrate von " + std::to_string(*rate) + " Hz an; Aufnahmen unter " +
                            std::to_string(min_sample_rate) + " Hz werden nicht transkribiert.");
    }
}

std::unique_ptr<TemporaryFile> UploadConverter::convert_range_to_wav_file(const fs::path& file, std::uint64_t offset,
                                                                          std::uint64_t length, const std::string& suffix) const {
    {
        const Fd from(open_or_throw(file, O_RDONLY));
        std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(length, kHeadBytes)), '\0');
        const ssize_t n = ::pread(from.get(), head.data(), head.size(), static_cast<off_t>(offset));
        if (n < 0) throw_errno(errno, "read the upload");
        // pread returns less when the file ends early; the zero bytes left over must not be parsed
        // as header.
        head.resize(static_cast<std::size_t>(n));
        check_declared_rate(head);
    }
    const TemporaryFile source(suffix);
    {
        const Fd from(open_or_throw(file, O_RDONLY));
        const Fd to(open_or_throw(source.path(), O_WRONLY | O_TRUNC));
        // Both descriptors close at the end of this block, so the input is complete before ffmpeg
        // opens it by name.
        copy_range(from.get(), offset, length, to.get(), source.path());
    }
    // Held by pointer so that the file can outlive this call; if convert throws, it is deleted
    // together with `source`.
    auto normalized = std::make_unique<TemporaryFile>(".wav");
    convert(source.path(), normalized->path(), wav_limit(length));
    return normalized;
}

std::string UploadConverter::normalize_upload_to_wav_bytes(std::string_view audio_bytes, const std::string& suffix) const {
    // substr shortens the range by itself when the upload is smaller than kHeadBytes.
    check_declared_rate(audio_bytes.substr(0, kHeadBytes));
    const TemporaryFile source(suffix);
    {
        const Fd to(open_or_throw(source.path(), O_WRONLY | O_TRUNC));
        write_all(to.get(), audio_bytes, source.path());
    }
    const TemporaryFile normalized(".wav");
    convert(source.path(), normalized.path(), wav_limit(audio_bytes.size()));
    std::ifstream in(normalized.path(), std::ios::binary);
    if (!in) throw_errno(errno ? errno : ENOENT, "open " + normalized.path().string());
    // Read completely here, because `normalized` deletes the file on return.
    std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw_errno(EIO, "read " + normalized.path().string());
    return wav;
}

}  // namespace orvane::speech_server
