// Exit statuses and error reports of the real `basion` binary over argument
// vectors and environments.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process_helpers.h"

namespace orvane::bootstrap::test {
namespace {

// What KESTO_DESKTOP_PROCESS_ID holds for a run.
enum class Desktop { unset, text, own_pid, test_pid };

// One run of the binary and what it must produce. `desktop_text` is used only with Desktop::text.
// Besides "{test}", an argument "{fake}" stands for the fake whisper server; the test body
// replaces that one, run_basion the other.
struct EntryCase {
    const char* name;
    std::vector<std::string> args;  // after element 0; "{test}" is the test's pid
    Desktop desktop;
    const char* desktop_text;
    bool new_session;  // the supervisor must lead its own group
    int status;
    const char* report;  // a part of standard error; nullptr: standard error stays empty
};

// The status stays -1 when the process is ended by a signal or does not finish in time, a value
// that no case expects.
struct RunResult {
    int status = -1;
    std::string err;
};

// Starts basion by fork and exec so that its pid is known before it runs
// (for KESTO_DESKTOP_PROCESS_ID of its own id). Descriptor 3 is an open
// file, standing in for an inherited lease.
RunResult run_basion(const EntryCase& c) {
    // Built before the fork, so "{test}" becomes the id of this process, which is the direct
    // parent of the one started below.
    std::vector<std::string> args{orvane::testing::built_program("basion").string()};
    for (std::string a : c.args) {
        if (a == "{test}") a = std::to_string(::getpid());
        args.push_back(a);
    }
    // Taken before the fork as well: getpid in the child would give the child's own id.
    const std::string test_pid = std::to_string(::getpid());
    Pipe err;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Makes the child leader of its own session and process group, which the supervisor
        // demands. Without it the child stays in the test's group, and the supervisor must refuse
        // to run.
        if (c.new_session) ::setsid();
        ::unsetenv("KESTO_DESKTOP_PROCESS_ID");
        if (c.desktop == Desktop::text) ::setenv("KESTO_DESKTOP_PROCESS_ID", c.desktop_text, 1);
        // Exec keeps the process id, so the value set here is basion's own id.
        if (c.desktop == Desktop::own_pid) ::setenv("KESTO_DESKTOP_PROCESS_ID", std::to_string(::getpid()).c_str(), 1);
        if (c.desktop == Desktop::test_pid) ::setenv("KESTO_DESKTOP_PROCESS_ID", test_pid.c_str(), 1);
        ::dup2(err.write_end, 2);
        // Opened only after standard error is in place, because the pipe's write end may itself be
        // descriptor 3 and would be overwritten by the next dup2. The close_range after it removes
        // everything from 4 on, which also guarantees that descriptor 200 is closed for the case
        // that names it.
        const int lease = ::open("/dev/null", O_RDONLY);
        ::dup2(lease, 3);
        ::close_range(4, ~0U, 0);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ProcessGuard guard(pid);
    // While the parent holds a write end, the read loop below would never see the end of the pipe.
    err.close_write();
    RunResult run;
    char buf[512];
    // Reads to the end before waiting, so a long report cannot fill the pipe and block the child.
    // The loop ends once every process holding the write end has closed it.
    for (ssize_t n; (n = ::read(err.read_end, buf, sizeof buf)) > 0;) run.err.append(buf, static_cast<std::size_t>(n));
    if (const auto status = guard.wait_for(10s); status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    return run;
}


// The cases also fix the order of the checks. A value must first parse as a 64-bit decimal
// integer: surrounding spaces, a sign and single underscores are accepted, so " -1 " and "0_0" get
// as far as the range check, while "1__0" does not. 9223372036854775807 still parses and fails
// only as not being the parent; one more is no valid integer. "Four elements" counts the program
// name, and the supervisor flag works only as the first argument after it.
const EntryCase kCases[] = {
    {"server mode needs the desktop id", {}, Desktop::unset, "", false, 1, "KeyError: 'KESTO_DESKTOP_PROCESS_ID'"},
    {"the variable is read before the server's arguments", {"hubrin:app", "--host", "127.0.0.1"}, Desktop::unset, "",
     false, 1, "KeyError: 'KESTO_DESKTOP_PROCESS_ID'"},
    {"desktop id not a number", {}, Desktop::text, "12x", false, 1, "ValueError: invalid decimal integer: '12x'"},
    {"desktop id zero", {}, Desktop::text, "0", false, 1, "ValueError: Invalid desktop process ID"},
    {"desktop id zero written with an underscore", {}, Desktop::text, "0_0", false, 1,
     "ValueError: Invalid desktop process ID"},
    {"desktop id with a doubled underscore", {}, Desktop::text, "1__0", false, 1,
     "ValueError: invalid decimal integer: '1__0'"},
    {"desktop id beyond 64 bits", {}, Desktop::text, "9223372036854775808", false, 1,
     "ValueError: invalid decimal integer: '9223372036854775808'"},
    {"largest desktop id is no parent", {}, Desktop::text, "9223372036854775807", false, 1,
     "RuntimeError: The desktop process has already exited"},
    {"desktop id negative", {}, Desktop::text, " -1 ", false, 1, "ValueError: Invalid desktop process ID"},
    {"desktop id is the backend itself", {}, Desktop::own_pid, "", false, 1, "ValueError: Invalid desktop process ID"},
    {"desktop is not the direct parent", {}, Desktop::text, "1", false, 1,
     "RuntimeError: The desktop process has already exited"},
    {"server command line goes to the server", {"hubrin:app", "--no-such-option"}, Desktop::test_pid, "", false,
     2, "Error: No such option: --no-such-option"},
    {"supervisor with four elements", {"--whisper-child", "{test}", "3"}, Desktop::unset, "", true, 1,
     "ValueError: Missing Whisper supervisor arguments"},
    {"supervisor pid not a number", {"--whisper-child", "x", "3", "/bin/true"}, Desktop::unset, "", true, 1,
     "ValueError: invalid decimal integer: 'x'"},
    {"supervisor descriptor not a number", {"--whisper-child", "{test}", "3.0", "/bin/true"}, Desktop::unset, "", true,
     1, "ValueError: invalid decimal integer: '3.0'"},
    {"supervisor backend pid 1", {"--whisper-child", "1", "3", "/bin/true"}, Desktop::unset, "", true, 1,
     "RuntimeError: The backend process has already exited"},
    {"supervisor started by another process", {"--whisper-child", "99999999", "3", "/bin/true"}, Desktop::unset, "",
     true, 1, "RuntimeError: The backend process has already exited"},
    {"supervisor without its own group", {"--whisper-child", "{test}", "3", "/bin/true"}, Desktop::unset, "", false, 1,
     "RuntimeError: Whisper supervisor must own its process group"},
    {"supervisor lease descriptor not open", {"--whisper-child", "{test}", "200", "/bin/true"}, Desktop::unset, "",
     true, 1, "OSError: [Errno 9]"},
    {"supervisor whisper server missing", {"--whisper-child", "{test}", "3", "/no/such/whisper-server"},
     Desktop::unset, "", true, 1, "OSError: [Errno 2]"},
    {"supervisor with the program alone", {"--whisper-child", "{test}", "3", "/bin/true"}, Desktop::unset, "", true, 0,
     nullptr},
    {"supervisor ignores the desktop variable", {"--whisper-child", "{test}", "3", "/bin/false"}, Desktop::text,
     "junk", true, 1, nullptr},
    {"supervisor passes the server's exit code",
     {"--whisper-child", "{test}", "3", "{fake}", "--port", "0", "--exit-after", "0", "3"}, Desktop::unset, "", true,
     3, nullptr},
    {"flag in another letter case is server mode", {"--Whisper-Child", "{test}", "3", "/bin/true"}, Desktop::unset,
     "", true, 1, "KeyError: 'KESTO_DESKTOP_PROCESS_ID'"},
    {"flag in another place is server mode", {"hubrin:app", "--whisper-child", "{test}", "3", "/bin/true"},
     Desktop::unset, "", true, 1, "KeyError: 'KESTO_DESKTOP_PROCESS_ID'"},
};

class EntryStatus : public ProcessTest {};

TEST_F(EntryStatus, ExitStatusAndReportPerArgumentsAndEnvironment) {
    // Copies each case, because "{fake}" is replaced in its arguments while the table is constant.
    for (EntryCase c : kCases) {
        SCOPED_TRACE(c.name);
        for (auto& a : c.args) {
            if (a == "{fake}") a = fake_whisper_server();
        }
        const RunResult run = run_basion(c);
        EXPECT_EQ(run.status, c.status) << run.err;
        // Without an expected report, standard error must be completely empty; otherwise the
        // report may stand anywhere in it.
        if (c.report) {
            EXPECT_NE(run.err.find(c.report), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
}

}  // namespace
}  // namespace orvane::bootstrap::test
