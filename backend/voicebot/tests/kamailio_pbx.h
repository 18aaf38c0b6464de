/*
 * Fills in a configuration template, starts kamailio with it as a child process and builds the
 * command line of a sipp caller that goes through it. A test first asks whether both programs are
 * installed, then creates the PBX with a directory, the bot's user and its password.
 * Configuration, process id file and output all land in that directory. The port chosen at
 * construction is what both the bot and the caller have to use.
 */
#pragma once
// kamailio as the practice's PBX (testing/kamailio/), started on a free
// loopback port for one test and ended by its process id.
#include "sip_peers.h"

#include "orvane/testing/isolated_home.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane::voicebot::testing {

// /usr/sbin is often missing from an ordinary user's PATH, so kamailio is looked for there as
// well.
inline bool sip_peers_available() {
    return (telephony::testing::on_path("kamailio") || std::filesystem::exists("/usr/sbin/kamailio")) &&
           telephony::testing::on_path("sipp");
}

// A sipp scenario of testing/sipp/.
inline std::string bot_sipp_scenario(const std::string& name) {
    return (orvane::testing::source_dir() / "testing/sipp" / name).string();
}

class KamailioPbx {
public:
    KamailioPbx(const std::filesystem::path& dir, const std::string& bot_user, const std::string& password)
        : dir_(dir), port_(telephony::testing::free_udp_port()) {
        std::filesystem::create_directories(dir_);
        std::string cfg = telephony::testing::read_text(orvane::testing::source_dir() / "testing/kamailio/kamailio.cfg.in");
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"@PORT@", std::to_string(port_)}, {"@PASSWORD@", password}, {"@BOT_USER@", bot_user}}) {
            // Replaces every occurrence of a placeholder. The search starts again from the
            // beginning each time, so a value must not contain its own placeholder.
            for (auto at = cfg.find(key); at != std::string::npos; at = cfg.find(key)) cfg.replace(at, key.size(), value);
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before kamailio reads it.
        std::ofstream(dir_ / "kamailio.cfg") << cfg;
        const std::string binary = std::filesystem::exists("/usr/sbin/kamailio") ? "/usr/sbin/kamailio" : "kamailio";
        // "-DD" keeps the started process from detaching, so the process held here is the server
        // itself. "-m" and "-M" limit shared and per-process memory, in megabytes.
        process_ = std::make_unique<telephony::testing::PeerProcess>(
            std::vector<std::string>{binary, "-f", (dir_ / "kamailio.cfg").string(), "-DD", "-E", "-Y", dir_.string(),
                                     "-P", (dir_ / "kamailio.pid").string(), "-m", "32", "-M", "4"},
            dir_ / "kamailio.out");
    }
    int port() const { return port_; }
    std::string output() const { return telephony::testing::read_text(dir_ / "kamailio.out"); }

private:
    std::filesystem::path dir_;
    int port_;
    std::unique_ptr<telephony::testing::PeerProcess> process_;
};

// A sipp caller through `pbx` to `bot_user` (testing/sipp/caller_speaks.xml)
// whose SDP names 127.0.0.1:`rtp_port`; it answers the bot's BYE and ends.
inline std::vector<std::string> sipp_caller_speaking(const KamailioPbx& pbx, const std::string& bot_user, int rtp_port) {
    // The SIP port is a fresh free one, while rtp_port is merely passed to the scenario as a key,
    // so the caller of this function decides who receives the bot's audio there. After 80 s sipp
    // gives up and reports an error.
    return {"sipp", "127.0.0.1:" + std::to_string(pbx.port()), "-sf", bot_sipp_scenario("caller_speaks.xml"), "-i", "127.0.0.1",
            "-p", std::to_string(telephony::testing::free_udp_port()), "-m", "1", "-nostdin", "-timeout", "80",
            "-timeout_error", "-s", bot_user, "-key", "rtp_ip", "127.0.0.1", "-key", "rtp_port", std::to_string(rtp_port)};
}

}  // namespace orvane::voicebot::testing
