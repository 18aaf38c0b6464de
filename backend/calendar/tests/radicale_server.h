#pragma once
// A real Radicale CalDAV server for one test: a free loopback port, its own
// storage folder and htpasswd users, ended by its process id. Radicale keeps
// a calendar object as it was PUT.
#include <filesystem>
#include <string>

#include "caldav_peer.h"

namespace orvane::calendar::test {

class RadicaleServer : public CaldavPeer {
public:
    // Users "praxis" (password "geheim 1") and "andere" ("anders").
    explicit RadicaleServer(const std::filesystem::path& folder);

    static constexpr const char* kUser = "praxis";
    static constexpr const char* kPassword = "geheim 1";
    std::string user() const override { return kUser; }
    std::string password() const override { return kPassword; }

protected:
    std::string calendar_home() const override { return url() + kUser + "/"; }
};

}  // namespace orvane::calendar::test
