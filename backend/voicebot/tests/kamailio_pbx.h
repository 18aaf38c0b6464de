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
            for (auto at = cfg.find(key); at != std::string::npos; at = cfg.find(key)) cfg.replace(at, key.size(), value);
        }
        std::ofstream(dir_ / "kamailio.cfg") << cfg;
        const std::string binary = std::filesystem::exists("/usr/sbin/kamailio") ? "/usr/sbin/kamailio" : "kamailio";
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

}  // namespace orvane::voicebot::testing
