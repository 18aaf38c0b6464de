/*
 * Checks the argument parser directly, then runs the built server as a child process and judges it
 * from outside by exit status, HTTP replies and the log it leaves in a file. ServerProcess owns
 * the child, and ServerProgram supplies a private home and an environment that keeps downloads on
 * loopback. The log checks come after wait_exit has seen the child end, so that the text is
 * complete.
 */
#include "speech_server/command_line.h"

#include "orvane/testing/child_process.h"
#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_port.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace orvane::speech_server {
namespace {

TEST(ServerCommandLine, ParsesTheBackendArguments) {
    auto ok = parse_server_command_line({"basion", "hubrin:app", "--host", "0.0.0.0", "--port", "8181", "--app-dir", "/opt/b"});
    // The parser returns either the parsed settings or an error text; stopping here keeps std::get
    // from throwing on the wrong one.
    ASSERT_TRUE(std::holds_alternative<ServerCommandLine>(ok));
    const auto& cl = std::get<ServerCommandLine>(ok);
    EXPECT_EQ(cl.host, "0.0.0.0");
    EXPECT_EQ(cl.port, 8181);
    EXPECT_EQ(cl.app_dir, "/opt/b");

    // Options may also be written with an equals sign and stand before the application name. Port
    // 0 is accepted, and the folder falls back to the current one.
    auto eq = parse_server_command_line({"x", "--port=0", "hubrin:app", "--host=::1"});
    ASSERT_TRUE(std::holds_alternative<ServerCommandLine>(eq));
    EXPECT_EQ(std::get<ServerCommandLine>(eq).port, 0);
    EXPECT_EQ(std::get<ServerCommandLine>(eq).host, "::1");
    EXPECT_EQ(std::get<ServerCommandLine>(eq).app_dir, ".");

    // The first element is the program name, so {"x"} lacks the application. Ports must be whole
    // numbers from 0 to 65535, which rules out 65536, -1 and "80a".
    const std::vector<std::vector<std::string>> bad = {
        {"x"},
        {"x", "other:app"},
        {"x", "hubrin:app", "extra"},
        {"x", "hubrin:app", "--port"},
        {"x", "hubrin:app", "--port", "65536"},
        {"x", "hubrin:app", "--port", "-1"},
        {"x", "hubrin:app", "--port", "80a"},
        {"x", "hubrin:app", "--reload"},
    };
    for (const auto& args : bad) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parse_server_command_line(args))) << args.back();
    }
}

// The server program run as the backend runs it, ended by its own pid.
class ServerProcess {
public:
    // Its standard output and error go to `output_file`.
    ServerProcess(const std::vector<std::string>& args, const test::EnvMap& env, const fs::path& output_file) {
        // The program path must come first, because the list becomes the child's whole argument
        // vector.
        std::vector<std::string> all = {orvane::testing::built_program("tests/speech_server_serve").string()};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = orvane::testing::spawn_logged(all, output_file, orvane::testing::EnvList(env.begin(), env.end()),
                                             orvane::testing::LogFile::truncate);
    }
    // Kills and reaps a child that a failed assertion left running, so that it does not outlive
    // the test.
    ~ServerProcess() {
        // After wait_exit has collected the child, pid_ is -1, and kill would take that as every
        // process it may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Exit status once it has ended (waits at most `limit`); -1 when it is still running.
    int wait_exit(std::chrono::milliseconds limit) {
        const auto status = orvane::testing::wait_status(pid_, limit);
        // On a timeout pid_ is kept, so the destructor can still end the child.
        if (!status) return -1;
        // The child is reaped and its number may be given to another process, so it must not be
        // used again.
        pid_ = -1;
        return orvane::testing::exit_code(*status);
    }
    // Call this before wait_exit has returned a status, while pid_ still names the child.
    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
};

using orvane::testing::read_whole_file;

// Polls until the server answers, since it needs a moment to open its port. A refused connection
// arrives as an exception and leads to another try; an empty result means the limit passed.
std::optional<test::Reply> health_when_up(std::uint16_t port, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        try {
            return test::get(port, "/health");
        } catch (const std::exception&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    return std::nullopt;
}

class ServerProgram : public orvane::testing::IsolatedHomeTest {
protected:
    // The engine preload must not reach a public service: the releases API and
    // the model hub point at a loopback port where nothing listens.
    test::EnvMap env() {
        return {{"MODEL_CACHE_DIR", (home() / "m").string()}, {"WHISPER_CPP_BIN_DIR", (home() / "b").string()},
                {"WHISPER_RELEASE_API_URL", "http://127.0.0.1:9"}, {"HF_ENDPOINT", "http://127.0.0.1:9"}};
    }
};

TEST_F(ServerProgram, ServesHealthAndEndsCleanlyOnSigterm) {
    const std::uint16_t port = orvane::testing::free_loopback_port();
    ServerProcess p({"hubrin:app", "--host", "127.0.0.1", "--port", std::to_string(port), "--app-dir", home().string()},
                    env(), home() / "stderr.txt");
    const auto health = health_when_up(port, 20s);
    // The reply is dereferenced next, so the test stops here and shows the server's own log.
    ASSERT_TRUE(health) << read_whole_file(home() / "stderr.txt");
    const Json h = health->json();
    EXPECT_EQ(h["ok"], true);
    EXPECT_EQ(h["voicebot_available"], false);
    // The web server is up although the engine could fetch nothing: ok is true while ready stays
    // false.
    EXPECT_EQ(h["ready"], false);
    EXPECT_EQ(h["internalPort"], 8178);
    EXPECT_TRUE(fs::is_directory(home() / "m"));
    EXPECT_TRUE(fs::is_directory(home() / "b"));

    // Ends while a keep-alive connection is still open.
    test::Client idle(port);
    // A completed request proves that the server has accepted this connection before the signal
    // arrives.
    EXPECT_EQ(idle.request("GET", "/").status, 200u);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(10s), 0);
    const std::string err = read_whole_file(home() / "stderr.txt");
    EXPECT_NE(err.find("INFO:quorvel.realtime:Application startup complete."), std::string::npos) << err;
    EXPECT_NE(err.find("Application shutdown complete."), std::string::npos) << err;
}

// Status 2 stands for a bad command line, and 1 for a setting or port that prevents the start.
TEST_F(ServerProgram, ExitStatusesForBadArgumentsConfigurationAndBusyPort) {
    {
        ServerProcess p({"hubrin:app", "--port", "x"}, env(), home() / "e1.txt");
        EXPECT_EQ(p.wait_exit(10s), 2);
        EXPECT_NE(read_whole_file(home() / "e1.txt").find("Usage: basion hubrin:app"), std::string::npos);
    }
    {
        test::EnvMap e = env();
        // Set but empty is not the same as unset: it is a malformed number, not a request for the
        // default.
        e["WHISPER_SERVER_PORT"] = "";
        // The command line is valid and the port free, so the failure comes from the setting.
        ServerProcess p({"hubrin:app", "--port", std::to_string(orvane::testing::free_loopback_port())}, e, home() / "e2.txt");
        EXPECT_EQ(p.wait_exit(10s), 1);
        EXPECT_NE(read_whole_file(home() / "e2.txt").find("WHISPER_SERVER_PORT"), std::string::npos);
    }
    {
        boost::asio::io_context ioc;
        // Port 0 lets the system choose a port. The acceptor holds it until the block ends, so the
        // server's own bind must fail.
        boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        const auto port = taken.local_endpoint().port();
        ServerProcess p({"hubrin:app", "--host", "127.0.0.1", "--port", std::to_string(port)}, env(), home() / "e3.txt");
        EXPECT_EQ(p.wait_exit(10s), 1);
        EXPECT_NE(read_whole_file(home() / "e3.txt").find("Cannot listen on 127.0.0.1"), std::string::npos) << read_whole_file(home() / "e3.txt");
    }
}

}  // namespace
}  // namespace orvane::speech_server
