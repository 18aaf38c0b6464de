#include "radicale_server.h"

#include <fstream>

namespace orvane::calendar::test {

namespace fs = std::filesystem;

RadicaleServer::RadicaleServer(const fs::path& folder) {
    fs::create_directories(folder / "collections");
    {
        std::ofstream users(folder / "users");
        users << kUser << ':' << kPassword << "\nandere:anders\n";
    }
    // A port taken between the check and the start makes Radicale exit; try again.
    for (int attempt = 0;; ++attempt) {
        port_ = orvane::testing::free_loopback_port();
        {
            std::ofstream config(folder / "config");
            config << "[server]\nhosts = 127.0.0.1:" << port_ << "\n"
                   << "[auth]\ntype = htpasswd\nhtpasswd_filename = " << (folder / "users").string()
                   << "\nhtpasswd_encryption = plain\ndelay = 0\n"
                   << "[rights]\ntype = owner_only\n"
                   << "[storage]\nfilesystem_folder = " << (folder / "collections").string() << "\n"
                   << "[web]\ntype = none\n"
                   << "[logging]\nlevel = warning\nmask_passwords = True\n";
        }
        try {
            process_ = std::make_unique<orvane::testing::LoopbackServer>(
                std::vector<std::string>{"radicale", "--config", (folder / "config").string()}, port_,
                folder / "radicale.log");
            return;
        } catch (const std::exception&) {
            if (attempt >= 2) throw;
        }
    }
}

}  // namespace orvane::calendar::test
