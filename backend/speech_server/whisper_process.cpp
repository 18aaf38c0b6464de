/*
 * Builds the whisper server's command line, probes whether it answers HTTP, and runs it as a child
 * process whose output goes to the log. The constructor makes two pipes, starts the program and
 * hands each read end to a reader thread, which closes it when done. exit_status() is where the
 * child is normally reaped; has_exited(), wait_exit_until() and stop() build on its stored result.
 * Shutdown ends the process first and the readers after it, so that output written up to the end
 * can still be logged.
 */
#include "speech_server/whisper_process.h"

#include "speech_server/logging.h"
#include "speech_server/models.h"

#include "process_spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvane::speech_server {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and never goes below zero, because poll() takes a negative
// timeout as "wait without limit". With 1.7 ms left it gives 1, past the deadline 0.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The time left is computed anew after each interrupting signal, so signals cannot stretch the
// wait. True also covers an error or hang-up on the socket; the caller's next socket call reports
// it.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, remaining_ms(deadline));
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

std::string rstrip(std::string line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// Logs every line of `fd` until its end. After a stop request it still reads
// whatever is there, and ends at the first quiet moment.
void read_lines(std::stop_token stop, int fd, std::string prefix) {
    try {
        std::string pending;
        char block[8192];
        std::optional<Clock::time_point> drain_until;
        for (;;) {
            if (stop.stop_requested()) {
                // A descendant that keeps the pipe open must not hold up a stop for long.
                if (!drain_until) drain_until = Clock::now() + std::chrono::seconds(2);
                if (Clock::now() >= *drain_until) break;
            }
            pollfd p{fd, POLLIN, 0};
            // The 100 ms limit lets an idle reader notice a stop request soon; a poll() without
            // limit would sleep until the next output.
            const int rc = ::poll(&p, 1, 100);
            if (rc < 0 && errno == EINTR) continue;
            if (rc == 0) {
                if (stop.stop_requested()) break;
                continue;
            }
            const ssize_t n = ::read(fd, block, sizeof block);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) {
                logger()->debug("Failed to stream {} output: {}", prefix, std::strerror(errno));
                break;
            }
            if (n == 0) break;
            pending.append(block, static_cast<std::size_t>(n));
            // One block can hold several lines or part of one: "ab\ncd" logs "ab" and keeps "cd"
            // until its newline arrives.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                logger()->info("{}: {}", prefix, rstrip(pending.substr(0, end)));
                pending.erase(0, end + 1);
            }
        }
        if (!pending.empty()) logger()->info("{}: {}", prefix, rstrip(pending));
    } catch (const std::exception& e) {
        logger()->debug("Failed to stream {} output: {}", prefix, e.what());
    } catch (...) {
        logger()->debug("Failed to stream {} output", prefix);
    }
    ::close(fd);
}

}  // namespace

std::vector<std::string> build_whisper_server_args(const ServerConfig& config) {
    std::vector<std::string> args{whisper_binary_path(config).string(),
                                  "--model",
                                  model_path(config).string(),
                                  "--host",
                                  config.WHISPER_SERVER_HOST,
                                  "--port",
                                  std::to_string(config.WHISPER_SERVER_PORT),
                                  "--language",
                                  config.DEFAULT_LANGUAGE.empty() ? "auto" : config.DEFAULT_LANGUAGE};
    if (!config.WHISPER_SERVER_THREADS.empty()) {
        args.push_back("--threads");
        args.push_back(config.WHISPER_SERVER_THREADS);
    }
    return args;
}

std::string internal_whisper_base_url(const ServerConfig& config) {
    return "http://" + config.WHISPER_SERVER_HOST + ":" + std::to_string(config.WHISPER_SERVER_PORT);
}

bool check_internal_whisper_server(const ServerConfig& config, std::chrono::milliseconds timeout) {
    try {
        // One deadline covers connecting, sending and reading together; the steps do not get the
        // full timeout each.
        const auto deadline = Clock::now() + timeout;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(config.WHISPER_SERVER_PORT));
        // inet_pton() takes numeric IPv4 addresses only, so a host name such as "localhost" makes
        // the probe false. The port test catches values that the cast to 16 bits would have
        // changed, for example 65537 to 1.
        if (config.WHISPER_SERVER_PORT <= 0 || config.WHISPER_SERVER_PORT > 65535 ||
            ::inet_pton(AF_INET, config.WHISPER_SERVER_HOST.c_str(), &addr.sin_addr) != 1) {
            return false;
        }
        const Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (s.get() < 0) return false;
        if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // On a non-blocking socket EINPROGRESS means the connect is still under way. Becoming
            // writable shows that it finished, and SO_ERROR tells whether it succeeded.
            if (errno != EINPROGRESS || !wait_for(s.get(), POLLOUT, deadline)) return false;
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
        }
        // Keep-alive on purpose: this side closes first, so the closed
        // connection waits out TIME_WAIT on an ephemeral port and never on the
        // whisper port, which the port lease must be able to bind again.
        const std::string request = "GET / HTTP/1.1\r\nHost: " + config.WHISPER_SERVER_HOST + ":" +
                                    std::to_string(config.WHISPER_SERVER_PORT) + "\r\nAccept-Encoding: identity\r\n\r\n";
        for (std::size_t sent = 0; sent < request.size();) {
            if (!wait_for(s.get(), POLLOUT, deadline)) return false;
            // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error; without it SIGPIPE
            // could end the server.
            const ssize_t n = ::send(s.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        // The whole reply is read: by its Content-Length, else to its end.
        std::string reply;
        std::optional<std::size_t> total;
        char block[4096];
        while (!total || reply.size() < *total) {
            if (!wait_for(s.get(), POLLIN, deadline)) return false;
            const ssize_t n = ::recv(s.get(), block, sizeof block, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) return false;
            if (n == 0) break;
            reply.append(block, static_cast<std::size_t>(n));
            if (!total) {
                const auto head_end = reply.find("\r\n\r\n");
                if (head_end == std::string::npos) continue;
                std::string head = reply.substr(0, head_end);
                for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                const auto cl = head.find("\r\ncontent-length:");
                // 17 is the length of the searched text with its leading line break, and 4 that of
                // the blank-line marker. A header ending at offset 60 with a content length of 5
                // gives 69 bytes. A value that is no number throws and counts as a failed probe.
                if (cl != std::string::npos) total = head_end + 4 + std::stoul(head.substr(cl + 17));
            }
        }
        // In "HTTP/1.1 200 OK" the version fills positions 0 to 7, so " 200" is at 8 to 11.
        return reply.starts_with("HTTP/1.") && reply.size() >= 12 && reply.compare(8, 4, " 200") == 0;
    } catch (...) {
        return false;
    }
}

SupervisedWhisperProcess::SupervisedWhisperProcess(const std::vector<std::string>& argv, int keep_fd,
                                                   StopTimings timings)
    : timings_(timings) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        throw std::system_error(e, std::generic_category(), "pipe2");
    }
    bootstrap::SpawnRequest request;
    request.argv = argv;
    if (keep_fd >= 0) request.keep_fds = {keep_fd};
    // Makes the child's pid its group id too, which the killpg() calls rely on.
    request.new_session = true;
    request.stdout_fd = out[1];
    request.stderr_fd = err[1];
    try {
        pid_ = bootstrap::spawn_process(request);
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        throw;
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the write ends are closed by now; while they were open the readers
    // could not reach end of file.
    stdout_reader_ = std::jthread(read_lines, out[0], std::string("whisper-server stdout"));
    stderr_reader_ = std::jthread(read_lines, err[0], std::string("whisper-server stderr"));
}

SupervisedWhisperProcess::~SupervisedWhisperProcess() {
    // Never leave a process (or a zombie) behind, even when nobody stopped it.
    if (!has_exited()) {
        ::killpg(pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    stop_readers();
}

// Polls without blocking and stores the result, since a child can be reaped only once and a later
// waitpid() would fail. The lock keeps two threads from reaping at the same time.
std::optional<int> SupervisedWhisperProcess::exit_status() {
    std::lock_guard lock(mutex_);
    if (!status_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3, an end by SIGKILL gives -9.
            status_ = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
        } else if (r < 0 && errno == ECHILD) {
            status_ = -1;  // reaped elsewhere; it is gone either way
        }
    }
    return status_;
}

bool SupervisedWhisperProcess::has_exited() { return exit_status().has_value(); }

bool SupervisedWhisperProcess::wait_exit_until(Clock::time_point deadline) {
    for (;;) {
        if (has_exited()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// With the default timings the two waits take up to 15 seconds. When it throws, the readers are
// still running and the destructor deals with them. A second call after success does nothing more:
// the status is stored and the readers are joined.
void SupervisedWhisperProcess::stop() {
    if (!has_exited()) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit_until(Clock::now() + timings_.terminate_wait)) {
            // The supervisor leads its group: the whisper server goes with it.
            ::killpg(pid_, SIGKILL);
            if (!wait_exit_until(Clock::now() + timings_.kill_wait)) {
                throw std::runtime_error("whisper-server (pid " + std::to_string(pid_) + ") did not end after SIGKILL");
            }
        }
    }
    stop_readers();
}

// Joins one reader after the other. Joined threads are skipped, so the destructor can run this
// again after stop().
void SupervisedWhisperProcess::stop_readers() {
    for (std::jthread* reader : {&stdout_reader_, &stderr_reader_}) {
        if (!reader->joinable()) continue;
        reader->request_stop();
        reader->join();
    }
}

}  // namespace orvane::speech_server
