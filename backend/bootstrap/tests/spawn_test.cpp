// Starting programs without a shell: which descriptors, streams, environment
// and session a child gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "errors.h"
#include "process_helpers.h"
#include "process_spawn.h"

namespace fs = std::filesystem;

namespace orvane::bootstrap::test {
namespace {

std::vector<std::string> environment_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> out;
    // Entries in /proc environ are separated by NUL bytes, not newlines, so a value containing a
    // newline stays in one piece.
    for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
    return out;
}

class Spawn : public ProcessTest {};

TEST_F(Spawn, ChildGetsItsStreamsTheKeptDescriptorsAndNothingElse) {
    orvane::testing::TempDir dir;
    const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // This descriptor is close-on-exec and still expected in the child, so listing it in keep_fds
    // has to override the flag.
    const int kept = ::open((dir / "kept").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    Pipe out;
    bootstrap::SpawnRequest request;
    request.argv = {fake_whisper_server(), "--port", "0", "--record-fds", (dir / "fds").string()};
    request.keep_fds = {kept};
    request.stdout_fd = out.write_end;
    // The given list replaces the inherited environment completely, as the exact comparison
    // further down shows.
    request.environment = std::vector<std::string>{"ORVANE_ONLY=1"};
    ProcessGuard child(bootstrap::spawn_process(request));
    // While the test holds its own copy of the write end, the read below could never see end of
    // stream, and would hang if the child died silently.
    out.close_write();

    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "fds"); }, 10s));
    const auto fds = read_fd_record(dir / "fds");
    ASSERT_TRUE(fds.count(kept));
    EXPECT_EQ(fs::path(fds.at(kept)), dir / "kept");
    // The child may reuse the same number for a file of its own, so the target is compared as well
    // as the number.
    EXPECT_FALSE(fds.count(leaked) && fds.at(leaked) == "/dev/null");
    for (const auto& [fd, target] : fds) {
        if (fd > 2) {
            EXPECT_NE(target.rfind("pipe:", 0), 0u) << "the pipe end is closed once it is on descriptor 1";
        }
    }
    EXPECT_EQ(fds.at(1).rfind("pipe:", 0), 0u);
    EXPECT_EQ(environment_of(child.pid()), std::vector<std::string>{"ORVANE_ONLY=1"});
    EXPECT_EQ(::getpgid(child.pid()), ::getpgrp()) << "no new session unless asked";

    // One byte is held back from the read, so the zeroed buffer always ends with a NUL.
    char line[128] = {};
    ASSERT_GT(::read(out.read_end, line, sizeof line - 1), 0);
    EXPECT_EQ(std::string(line).rfind("fake-whisper-server listening", 0), 0u) << line;
    ::close(leaked);
    ::close(kept);
}

TEST_F(Spawn, NewSessionAndRefusals) {
    bootstrap::SpawnRequest request;
    request.argv = {fake_whisper_server(), "--port", "0"};
    request.new_session = true;
    ProcessGuard child(bootstrap::spawn_process(request));
    // A session leader also leads its process group, so both ids equal its pid. The guard can then
    // kill the whole group.
    EXPECT_EQ(::getsid(child.pid()), child.pid());
    EXPECT_EQ(::getpgid(child.pid()), child.pid());

    // An empty argv names no program to run and is refused before anything starts.
    EXPECT_THROW(bootstrap::spawn_process({}), bootstrap::ValueError);
    bootstrap::SpawnRequest low;
    low.argv = {"/bin/true"};
    // Descriptors 0 to 2 are the child's standard streams, so 2 cannot be requested as an extra
    // one.
    low.keep_fds = {2};
    EXPECT_THROW(bootstrap::spawn_process(low), bootstrap::ValueError);
    bootstrap::SpawnRequest missing;
    missing.argv = {"/no/such/program"};
    try {
        // The failed start must reach the caller as an exception with the system's error code and
        // the program name, not as a child that exits at once.
        bootstrap::spawn_process(missing);
        FAIL() << "a missing program must not start";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("/no/such/program"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvane::bootstrap::test
