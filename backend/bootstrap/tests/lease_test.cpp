// The whisper port lease: lock file, refusals, the probe bind and the private
// folder it lives in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "errors.h"
#include "port_lease.h"
#include "process_helpers.h"

namespace fs = std::filesystem;
using orvane::bootstrap::acquire_whisper_port;
using orvane::bootstrap::LeaseRefusal;
using orvane::bootstrap::PortLeaseError;

namespace orvane::bootstrap::test {
namespace {

// The tests compare the whole text with what(), so any change to the wording of the refusal has to
// be made here as well.
std::string taken_message(int port) {
    return "Whisper-Port " + std::to_string(port) + " wird bereits von einem anderen Backend verwendet.";
}

std::string busy_message(int port) {
    return "Whisper-Port " + std::to_string(port) +
           " ist bereits belegt. Den bestehenden Server zuerst beenden oder einen anderen internen Port konfigurieren.";
}

// The refusal of a lease for `port`, or nothing when it was granted.
std::optional<LeaseRefusal> refusal_for(int port, std::string* message = nullptr) {
    // The granted lease is a temporary that dies at the end of its statement, so the port is free
    // again before nullopt is returned. That lets a test probe the same port several times. Only
    // PortLeaseError counts as a refusal; any other exception passes through and fails the test.
    try {
        acquire_whisper_port(port);
        return std::nullopt;
    } catch (const PortLeaseError& e) {
        if (message) *message = e.what();
        return e.refusal();
    }
}

// True when nobody holds the lock on the file.
bool lock_is_free(const fs::path& file) {
    // There is no O_CREAT here, so a missing lock file gives false instead of looking like a free
    // lock.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // flock locks belong to the open file description, so this fresh open conflicts even with a
    // lease held by the same process. LOCK_NB makes a held lock fail at once instead of blocking
    // the test.
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Closing the descriptor also drops the lock this probe may just have taken.
    if (fd >= 0) ::close(fd);
    return free;
}

// The variable is read on each call, so the result follows a changed environment. It must be set:
// a path cannot be built from the null that getenv returns otherwise.
fs::path runtime_dir() { return std::getenv("XDG_RUNTIME_DIR"); }

class PortLeaseTest : public ProcessTest {};

TEST_F(PortLeaseTest, FirstLeaseCreatesTheLockFileAndASecondOneIsRefusedUntilItIsClosed) {
    const int port = free_port();
    const fs::path file = runtime_dir() / "Orvane-whisper" / (std::to_string(port) + ".lock");
    {
        // The inner block sets the lifetime of the lease: its destructor at the closing brace is
        // what frees the port for the last check.
        bootstrap::PortLease lease = acquire_whisper_port(port);
        ASSERT_TRUE(lease.is_open());
        EXPECT_TRUE(fs::is_regular_file(file));
        EXPECT_EQ(fs::file_size(file), 0u);
        // Close-on-exec keeps the lock out of programs started by accident. A child that should
        // hold the lease has to be given the descriptor explicitly.
        EXPECT_EQ(::fcntl(lease.fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

        std::string message;
        // Holder and applicant are the same process here. This works because flock tells separate
        // opens apart; fcntl record locks belong to the process and would let the second request
        // through.
        EXPECT_EQ(refusal_for(port, &message), LeaseRefusal::lease_taken);
        EXPECT_EQ(message, taken_message(port));
        EXPECT_EQ(refusal_for(free_port()), std::nullopt) << "leases of other ports are independent";
    }
    EXPECT_TRUE(fs::exists(file)) << "the lock file is never deleted";
    EXPECT_EQ(refusal_for(port), std::nullopt);
}

TEST_F(PortLeaseTest, LeftoverLockFileIsGrantedAndLeftUnchanged) {
    const int port = free_port();
    fs::create_directories(runtime_dir() / "Orvane-whisper");
    const fs::path file = runtime_dir() / "Orvane-whisper" / (std::to_string(port) + ".lock");
    // The old content must survive, so taking a lease may neither truncate the file nor write to
    // it. The file's existence alone must not count as a held lease; only the lock does.
    std::ofstream(file) << "old";
    {
        const bootstrap::PortLease lease = acquire_whisper_port(port);
        EXPECT_TRUE(lease.is_open());
    }
    std::ifstream in(file);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "old");
}

TEST_F(PortLeaseTest, ForeignProgramOnThePortGivesPortBusyAndReleasesTheLock) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port is stored in network byte order: 8080 is held as the bytes 1F 90, which a
    // little-endian machine would read as 36895 without ntohs.
    const int port = ntohs(addr.sin_port);

    std::string message;
    EXPECT_EQ(refusal_for(port, &message), LeaseRefusal::port_busy);
    EXPECT_EQ(message, busy_message(port));
    // The lock file is free although the port is not, so a failed probe bind must give back the
    // lock. Otherwise a retry would report lease_taken instead of port_busy.
    EXPECT_TRUE(lock_is_free(runtime_dir() / "Orvane-whisper" / (std::to_string(port) + ".lock")));
    ::close(listener);
    // No connection was ever accepted on the listener, so nothing lingers and the port is usable
    // as soon as it is closed.
    EXPECT_EQ(refusal_for(port), std::nullopt);
}

// A server that ended leaves the connections it closed first in TIME_WAIT on
// its port for about a minute; the next server binds with SO_REUSEADDR as
// the whisper server does, so only a listener makes the port taken.
TEST_F(PortLeaseTest, ListenersTakeThePortAndTimeWaitOfAnEndedServerDoesNot) {
    const int on = 1;
    const auto tcp_socket = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        return fd;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int listener = tcp_socket();
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    // SO_REUSEADDR does not let a second socket bind to a port where another one is listening, so
    // the probe still notices this server.
    EXPECT_EQ(refusal_for(port), LeaseRefusal::port_busy) << "a listener with SO_REUSEADDR";

    // The server side closes first: its end of the connection stays in TIME_WAIT.
    const int client = tcp_socket();
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The connection must be accepted and then closed on this side first, because the end that
    // closes first is the one that goes through TIME_WAIT.
    const int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);
    char byte = 0;
    // A read of 0 bytes means end of stream. Waiting for it before closing the client makes sure
    // that the server side really was first.
    EXPECT_EQ(::read(client, &byte, 1), 0) << "the server's close reached the client";
    ::close(client);
    ::close(listener);
    // This socket leaves out SO_REUSEADDR on purpose. Its failed bind proves that TIME_WAIT is
    // present; without that proof the last check could pass on a port that was simply free.
    const int rebind = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(::bind(rebind, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "the port is in TIME_WAIT";
    ::close(rebind);
    EXPECT_EQ(refusal_for(port), std::nullopt);
}

TEST_F(PortLeaseTest, LeaseHeldByAnotherBackendProcessIsRefusedUntilThatProcessEnds) {
    const int port = free_port();
    Pipe ready;
    ProcessGuard other(fork_child([&] {
        const bootstrap::PortLease lease = acquire_whisper_port(port);
        // The pid is written only after the lease is held, so the parent cannot test the port too
        // early. If the lease fails, nothing is written and the parent's read runs into its
        // timeout.
        write_pid(ready.write_end, ::getpid());
        ::pause();
        return 0;
    }));
    ASSERT_EQ(read_pids(ready.read_end, 1, 5s).size(), 1u);
    EXPECT_EQ(refusal_for(port), LeaseRefusal::lease_taken);

    ::kill(other.pid(), SIGKILL);
    // SIGKILL leaves no chance for destructors, so it is the kernel that drops the lock when it
    // closes the dead process's descriptors. Waiting first makes sure this has happened.
    ASSERT_TRUE(other.wait_for(5s));
    EXPECT_EQ(refusal_for(port), std::nullopt) << "the lock dies with its holder";
}

TEST_F(PortLeaseTest, WithoutARuntimeFolderTheLeaseLivesInAPrivateFolderOfTheUser) {
    ::unsetenv("XDG_RUNTIME_DIR");
    // For user id 1000 this is orvane-whisper-1000 below TMPDIR. The id in the name keeps users
    // who share a temporary folder apart.
    const fs::path base = fs::path(std::getenv("TMPDIR")) / ("orvane-whisper-" + std::to_string(::geteuid()));
    const int port = free_port();
    const bootstrap::PortLease lease = acquire_whisper_port(port);
    EXPECT_TRUE(fs::is_regular_file(base / "Orvane-whisper" / (std::to_string(port) + ".lock")));
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder with the right mode would not pass as
    // the folder.
    ASSERT_EQ(::lstat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(bootstrap::whisper_lock_folder(), base / "Orvane-whisper");
}

// Places where another user or a link could redirect the lock file.
TEST_F(PortLeaseTest, LinksAndSharedFoldersAreRefused) {
    struct Case {
        const char* name;
        // Builds one bad layout below the fresh TMPDIR and runtime folder. Cases about the
        // fallback folder also unset XDG_RUNTIME_DIR, since the fallback is used only without it.
        std::function<void(const fs::path& tmp, const fs::path& runtime, int port)> arrange;
    };
    const std::string fallback = "orvane-whisper-" + std::to_string(::geteuid());
    const Case cases[] = {
        {"fallback folder is a link",
         [&](const fs::path& tmp, const fs::path&, int) {
             fs::create_directory(tmp / "elsewhere");
             // The target gets the correct mode 0700, so the link is the only reason left for a
             // refusal.
             fs::permissions(tmp / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(tmp / "elsewhere", tmp / fallback);
             ::unsetenv("XDG_RUNTIME_DIR");
         }},
        {"fallback folder open to others",
         [&](const fs::path& tmp, const fs::path&, int) {
             fs::create_directory(tmp / fallback);
             // The mode is 0700 + 0010 + 0001 = 0711. Nobody else can list or write the folder,
             // yet the search permission alone must be enough for a refusal.
             fs::permissions(tmp / fallback, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                             fs::perm_options::replace);
             ::unsetenv("XDG_RUNTIME_DIR");
         }},
        {"lock folder is a link",
         [](const fs::path& tmp, const fs::path& runtime, int) {
             fs::create_directory(tmp / "target");
             fs::create_directory_symlink(tmp / "target", runtime / "Orvane-whisper");
         }},
        {"lock file is a link",
         [](const fs::path& tmp, const fs::path& runtime, int port) {
             fs::create_directory(runtime / "Orvane-whisper");
             // The link points to an existing regular file, so opening it would succeed if links
             // were followed.
             std::ofstream(tmp / "victim") << "keep";
             fs::create_symlink(tmp / "victim", runtime / "Orvane-whisper" / (std::to_string(port) + ".lock"));
         }},
        {"runtime folder missing (it is not created)",
         [](const fs::path& tmp, const fs::path&, int) {
             ::setenv("XDG_RUNTIME_DIR", (tmp / "missing").c_str(), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvane::testing::TempDir root;
        // Each case needs its own root and a new environment, because earlier cases unset or
        // redirect XDG_RUNTIME_DIR and runtime_dir() depends on it.
        orvane::testing::isolate_home_under(root.path());
        const int port = free_port();
        c.arrange(std::getenv("TMPDIR"), runtime_dir(), port);
        EXPECT_THROW(acquire_whisper_port(port), std::system_error);
    }
}

}  // namespace
}  // namespace orvane::bootstrap::test
