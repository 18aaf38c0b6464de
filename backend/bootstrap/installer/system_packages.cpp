/*
 * Queries and installs Debian packages through child processes. missing_packages captures
 * dpkg-query's output with run_captured and parses it, while install_packages captures nothing and
 * looks only at the exit status. Both paths collect the child through wait_for_exit, and both
 * report a failed tool as CalledProcessError with the full command.
 */
#include "installer/system_packages.h"

#include "errors.h"
#include "process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <set>
#include <sstream>

namespace orvane::bootstrap::installer {
namespace {

// Owns both ends of a pipe. Each end can be closed early and again by the destructor, because a
// closed end becomes -1; copying is barred so that no descriptor is closed twice.
class Pipe {
public:
    Pipe() {
        // Close-on-exec keeps the original descriptors out of programs the process executes; a
        // stray copy of a write end would delay the end of output.
        if (::pipe2(fds_, O_CLOEXEC) != 0) bootstrap::throw_os_error("pipe");
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close(fds_[0]); }
    void close_write() { close(fds_[1]); }

private:
    static void close(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

int wait_for_exit(pid_t pid) {
    int status = 0;
    // A signal may interrupt the wait while the child still runs, so EINTR means try again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) bootstrap::throw_os_error("waitpid");
    }
    return bootstrap::exit_code_of(status);
}

struct Captured {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// Runs `argv` to its end with its standard output and error captured (read
// together, so that neither pipe can fill up and stall the program).
Captured run_captured(const std::vector<std::string>& argv) {
    Pipe out;
    Pipe err;
    bootstrap::SpawnRequest request;
    request.argv = argv;
    request.stdout_fd = out.write_end();
    request.stderr_fd = err.write_end();
    const pid_t pid = bootstrap::spawn_process(request);
    // The parent's write ends must go before reading: while any write end is open, read never
    // reports the end and the loop below would not finish.
    out.close_write();
    err.close_write();

    Captured result;
    pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    char buffer[16384];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            wait_for_exit(pid);
            bootstrap::throw_os_error(e, "poll");
        }
        for (int i = 0; i < 2; ++i) {
            // poll skips a negative descriptor and sets its revents to 0, so a finished stream
            // stays in the array. Testing for any event, not just POLLIN, also catches POLLHUP,
            // which can arrive without data.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // end of output (or a broken pipe): stop polling it
                --open;
            }
        }
    }
    result.exit_code = wait_for_exit(pid);
    return result;
}

}  // namespace

std::vector<std::string> missing_packages(const std::vector<std::string>& names) {
    if (names.empty()) return {};
    // One line per known package: its name, a tab, its state; dpkg-query
    // itself expands the \t and \n escapes. A name dpkg has never seen gets
    // no line, a message on standard error and exit status 1.
    std::vector<std::string> argv = {"dpkg-query", "--show", "--showformat=${Package}\\t${db:Status-Status}\\n", "--"};
    argv.insert(argv.end(), names.begin(), names.end());
    const Captured run = run_captured(argv);
    // Status 1 is the normal answer when some name is unknown, so its messages are dropped and the
    // output is still used.
    if (run.exit_code != 0 && run.exit_code != 1) {
        std::cerr << run.err << std::flush;
        throw bootstrap::CalledProcessError(argv, run.exit_code);
    }
    // A set, since a package installed for two architectures gives two lines with the same name.
    std::set<std::string> installed;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        // "curl\tinstalled" puts curl in the set. Any other state, such as config-files for a
        // removed package whose settings remain, leaves the name missing.
        if (tab != std::string::npos && line.substr(tab + 1) == "installed") installed.insert(line.substr(0, tab));
    }
    std::vector<std::string> missing;
    // Walking the request rather than the output keeps the caller's order and catches names that
    // got no line.
    for (const auto& name : names) {
        if (!installed.contains(name)) missing.push_back(name);
    }
    return missing;
}

std::vector<std::string> apt_install_command(const std::vector<std::string>& names) {
    // -y answers apt-get's confirmation prompt, and the last option leaves out packages that are
    // merely recommended.
    std::vector<std::string> argv = {"apt-get", "install", "-y", "--no-install-recommends"};
    argv.insert(argv.end(), names.begin(), names.end());
    return argv;
}

void install_packages(const std::vector<std::string>& names) {
    bootstrap::SpawnRequest request;
    request.argv = apt_install_command(names);
    const int code = wait_for_exit(bootstrap::spawn_process(request));
    // Any non-zero status is a failure here, unlike in missing_packages.
    if (code != 0) throw bootstrap::CalledProcessError(request.argv, code);
}

}  // namespace orvane::bootstrap::installer
