#pragma once
// A real Radicale CalDAV server for one test: a free loopback port, its own
// storage folder and htpasswd users, ended by its process id.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "calendar/http_session.h"
#include "orvane/testing/loopback_server.h"

namespace orvane::calendar::test {

class RadicaleServer {
public:
    // Users "praxis" (password "geheim 1") and "andere" ("anders").
    explicit RadicaleServer(const std::filesystem::path& folder);

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    static constexpr const char* kUser = "praxis";
    static constexpr const char* kPassword = "geheim 1";

    // Creates /praxis/<slug>/ with that display name; returns its address.
    std::string make_calendar(const std::string& slug, const std::string& display_name);
    // PUT of a calendar object under <calendar>/<name>; DELETE of it.
    void put(const std::string& calendar_url, const std::string& name, const std::string& ics);
    void remove(const std::string& calendar_url, const std::string& name);
    // The stored object, as the server gives it back.
    std::string get(const std::string& calendar_url, const std::string& name);

private:
    HttpResponse send(const std::string& method, const std::string& url, const std::string& body,
                      const std::string& type);

    std::uint16_t port_ = 0;
    std::unique_ptr<orvane::testing::LoopbackServer> process_;
    HttpSession http_;
};

}  // namespace orvane::calendar::test
