#pragma once
// A real xandikos CalDAV server for one test: a free loopback port and its
// own storage folder (a git repository per collection), ended by its process
// id. xandikos has no sign-in of its own and stores what it is sent in its
// own serialisation (a parameter value with blanks comes back quoted).
#include <filesystem>
#include <string>

#include "caldav_peer.h"

namespace orvane::calendar::test {

class XandikosServer : public CaldavPeer {
public:
    explicit XandikosServer(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        // A port taken between the check and the start makes xandikos exit; try again.
        for (int attempt = 0;; ++attempt) {
            port_ = orvane::testing::free_loopback_port();
            try {
                process_ = std::make_unique<orvane::testing::LoopbackServer>(
                    std::vector<std::string>{"xandikos", "-d", (folder / "data").string(), "--autocreate", "-l",
                                             "127.0.0.1", "-p", std::to_string(port_)},
                    port_, folder / "xandikos.log");
                return;
            } catch (const std::exception&) {
                if (attempt >= 2) throw;
            }
        }
    }
    std::string user() const override { return "praxis"; }
    std::string password() const override { return "beliebig"; }

protected:
    std::string calendar_home() const override { return url() + "user/calendars/"; }
};

}  // namespace orvane::calendar::test
