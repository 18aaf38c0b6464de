#include "radicale_server.h"

#include <fstream>
#include <stdexcept>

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

HttpResponse RadicaleServer::send(const std::string& method, const std::string& url, const std::string& body,
                                  const std::string& type) {
    const HttpCredentials who{kUser, kPassword};
    std::vector<std::string> headers;
    if (!type.empty()) headers.push_back("Content-Type: " + type);
    return http_.request(method, url, headers, body, &who);
}

std::string RadicaleServer::make_calendar(const std::string& slug, const std::string& display_name) {
    const std::string url = this->url() + kUser + "/" + slug + "/";
    const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop>"
        "<D:displayname>" +
        display_name + "</D:displayname></D:prop></D:set></C:mkcalendar>";
    // The principal's collection appears on the first signed-in request.
    send("PROPFIND", this->url() + kUser + "/", "", "");
    const HttpResponse r = send("MKCALENDAR", url, body, "application/xml");
    if (r.status != 201) throw std::runtime_error("MKCALENDAR answered " + std::to_string(r.status) + ": " + r.body);
    return url;
}

void RadicaleServer::put(const std::string& calendar_url, const std::string& name, const std::string& ics) {
    const HttpResponse r = send("PUT", calendar_url + name, ics, "text/calendar");
    if (r.status != 201 && r.status != 204 && r.status != 200)
        throw std::runtime_error("PUT answered " + std::to_string(r.status) + ": " + r.body);
}

void RadicaleServer::remove(const std::string& calendar_url, const std::string& name) {
    const HttpResponse r = send("DELETE", calendar_url + name, "", "");
    if (r.status != 200 && r.status != 204)
        throw std::runtime_error("DELETE answered " + std::to_string(r.status) + ": " + r.body);
}

std::string RadicaleServer::get(const std::string& calendar_url, const std::string& name) {
    const HttpResponse r = send("GET", calendar_url + name, "", "");
    if (r.status != 200) throw std::runtime_error("GET answered " + std::to_string(r.status));
    return r.body;
}

}  // namespace orvane::calendar::test
