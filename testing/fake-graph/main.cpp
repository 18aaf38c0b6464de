// fake-graph: a stand-in for the Microsoft identity platform's token endpoint
// and the Microsoft Graph calendar routes, for tests.
//
//   fake-graph --port P [--client-id ID] [--client-secret S] [--mailbox M]
//              [--token T] [--page-size N]
//
// Service routes (as the real services answer them):
//   POST /{tenant}/oauth2/v2.0/token         form with client_id, client_secret
//   GET  /v1.0/users/{mailbox}/calendar      the default calendar
//   POST /v1.0/users/{mailbox}/events        creates an event, answers 201 with it
//   GET  /v1.0/users/{mailbox}/calendarView  startDateTime, endDateTime (UTC
//        unless they carry an offset), $top, $select=id, $skip; pages of
//        min($top, page size) with an absolute @odata.nextLink; times in the
//        zone of `Prefer: outlook.timezone="…"`, else UTC, with seven
//        fractional digits
// Every /v1.0 route wants "Authorization: Bearer <token>".
//
// Control routes for the test:
//   POST   /_fake/events        a JSON array of events to add as they are
//   GET    /_fake/events        the stored events, times in UTC
//   DELETE /_fake/events/{id}
//   POST   /_fake/fail          {"method","match","status","body","skip","times",
//                               "delay_ms"}: after `skip` matching requests
//                               (method equal, target containing `match`),
//                               answer the next `times` ones (default 1) with
//                               status and body, `delay_ms` late (default 0)
//   POST   /_fake/next-origin   {"origin": "http://…"}: next links point there
//   POST   /_fake/ignore-prefer answer every time in UTC, whatever Prefer says
//   GET    /_fake/requests      every service request: method, target,
//                               headers, body
// Each connection carries one request and is closed after the answer; one
// request is answered at a time.
#include "fake_http.h"

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using Instant = date::sys_time<std::chrono::seconds>;

namespace {

struct Options {
    int port = 0;
    std::string client_id = "fake-client";
    std::string client_secret = "fake-secret";
    std::string mailbox = "praxis@example.org";
    std::string token = "fake-access-token";
    std::size_t page_size = 100;
};

struct Request : fake_http::Request {
    std::map<std::string, std::string> query;
    std::string header(const std::string& name) const { return fake_http::Request::header(name).value_or(""); }
};

struct Reply {
    int status = 200;
    json body = json::object();
    std::chrono::milliseconds delay{0};  // before the answer leaves
};

struct FailRule {
    std::string method, match;
    int status = 500;
    json body;
    int skip = 0;
    int times = 1;
    std::chrono::milliseconds delay{0};
};

struct State {
    Options options;
    std::vector<json> events;  // times in UTC ("dateTime" without fraction, "timeZone": "UTC")
    std::vector<FailRule> rules;
    json requests = json::array();
    std::string next_origin;
    bool ignore_prefer = false;
    int next_id = 1;
};

std::string url_decode(const std::string& s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (s[i] == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::map<std::string, std::string> parse_pairs(const std::string& text, bool form) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size() && !text.empty()) {
        const std::size_t amp = text.find('&', pos);
        const std::string item = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        const std::size_t eq = item.find('=');
        if (!item.empty())
            out[url_decode(item.substr(0, eq), form)] =
                eq == std::string::npos ? "" : url_decode(item.substr(eq + 1), form);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}

// "YYYY-MM-DDTHH:MM:SS[.f…][Z|±hh:mm]"; without an offset the text is read in
// `zone` (UTC when none).
std::optional<Instant> read_time(const std::string& text, const date::time_zone* zone) {
    int y, mo, d, h, mi, s;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
    std::size_t p = 19;
    while (p < text.size() && (text[p] == '.' || std::isdigit(static_cast<unsigned char>(text[p])))) ++p;
    const auto local = date::local_days(date::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                       std::chrono::seconds(s);
    std::chrono::minutes offset{0};
    bool has_offset = false;
    if (p < text.size() && (text[p] == 'Z' || text[p] == 'z')) {
        has_offset = true;
    } else if (p + 6 <= text.size() && (text[p] == '+' || text[p] == '-')) {
        has_offset = true;
        offset = std::chrono::hours(std::stoi(text.substr(p + 1, 2))) + std::chrono::minutes(std::stoi(text.substr(p + 4, 2)));
        if (text[p] == '-') offset = -offset;
    }
    if (has_offset || !zone) return Instant(local.time_since_epoch() - offset);
    return zone->to_sys(local, date::choose::earliest);
}

std::string show_time(Instant t, const date::time_zone* zone, bool fraction) {
    const auto local = zone ? zone->to_local(t) : date::local_seconds(t.time_since_epoch());
    std::string s = date::format("%Y-%m-%dT%H:%M:%S", local);
    if (fraction) s += ".0000000";
    return s;
}

const date::time_zone* zone_named(const std::string& name) {
    if (name.empty() || name == "UTC") return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The event with both times moved to UTC (those that can be read).
json to_utc(json ev) {
    for (const char* key : {"start", "end"}) {
        if (!ev.contains(key) || !ev[key].is_object() || !ev[key].contains("dateTime")) continue;
        json& when = ev[key];
        if (!when["dateTime"].is_string()) continue;
        const auto t = read_time(when["dateTime"].get<std::string>(), zone_named(when.value("timeZone", "UTC")));
        if (!t) continue;
        when["dateTime"] = show_time(*t, nullptr, false);
        when["timeZone"] = "UTC";
    }
    return ev;
}

json in_zone(json ev, const date::time_zone* zone, const std::string& zone_name) {
    for (const char* key : {"start", "end"}) {
        if (!ev.contains(key) || !ev[key].is_object() || !ev[key].contains("dateTime")) continue;
        json& when = ev[key];
        if (!when["dateTime"].is_string() || when.value("timeZone", "") != "UTC") continue;
        const auto t = read_time(when["dateTime"].get<std::string>(), nullptr);
        if (!t) continue;
        when["dateTime"] = show_time(*t, zone, true);
        when["timeZone"] = zone ? zone_name : "UTC";
    }
    return ev;
}

std::optional<Instant> event_time(const json& ev, const char* key) {
    if (!ev.is_object() || !ev.contains(key) || !ev[key].is_object()) return std::nullopt;
    const json& when = ev[key];
    if (!when.contains("dateTime") || !when["dateTime"].is_string()) return std::nullopt;
    return read_time(when["dateTime"].get<std::string>(), nullptr);
}

Reply error(int status, const std::string& code, const std::string& message) {
    return {status, {{"error", {{"code", code}, {"message", message}}}}};
}

std::string prefer_zone(const Request& r) {
    const std::string prefer = r.header("Prefer");
    const std::string key = "outlook.timezone=";
    const auto at = prefer.find(key);
    if (at == std::string::npos) return {};
    std::string v = prefer.substr(at + key.size());
    if (!v.empty() && v.front() == '"') v = v.substr(1, v.find('"', 1) - 1);
    return v;
}

Reply calendar_view(State& st, const Request& r, const std::string& host) {
    const auto start = read_time(r.query.count("startDateTime") ? r.query.at("startDateTime") : "", nullptr);
    const auto end = read_time(r.query.count("endDateTime") ? r.query.at("endDateTime") : "", nullptr);
    if (!start || !end) return error(400, "ErrorInvalidParameter", "startDateTime and endDateTime are required.");
    std::size_t top = r.query.count("$top") ? std::stoul(r.query.at("$top")) : 10;
    top = std::min(top, st.options.page_size);
    const std::size_t skip = r.query.count("$skip") ? std::stoul(r.query.at("$skip")) : 0;
    const bool ids_only = r.query.count("$select") && r.query.at("$select") == "id";
    const std::string zone_name = st.ignore_prefer ? std::string() : prefer_zone(r);
    const date::time_zone* zone = zone_named(zone_name);

    std::vector<json> matching;
    for (const json& ev : st.events) {
        const auto s = event_time(ev, "start");
        const auto e = event_time(ev, "end");
        // Unreadable events are always listed: the client has to cope.
        if (s && (*s >= *end || (e ? *e <= *start : *s < *start))) continue;
        matching.push_back(ev);
    }
    json value = json::array();
    for (std::size_t i = skip; i < matching.size() && i < skip + top; ++i) {
        if (ids_only)
            value.push_back({{"id", matching[i].value("id", json())}});
        else
            value.push_back(in_zone(matching[i], zone, zone_name));
    }
    json body = {{"value", value}};
    if (skip + top < matching.size()) {
        std::string query;
        for (const auto& [k, v] : r.query) {
            if (k == "$skip") continue;
            query += (query.empty() ? "" : "&") + k + "=" + v;
        }
        query += "&$skip=" + std::to_string(skip + top);
        const std::string origin = st.next_origin.empty() ? "http://" + host : st.next_origin;
        body["@odata.nextLink"] = origin + r.path + "?" + query;
    }
    return {200, body};
}

Reply route(State& st, const Request& r) {
    const Options& o = st.options;
    if (r.path.starts_with("/_fake/")) {
        if (r.method == "POST" && r.path == "/_fake/events") {
            for (json ev : json::parse(r.body)) st.events.push_back(ev.is_object() ? to_utc(ev) : ev);
            return {200, {{"count", st.events.size()}}};
        }
        if (r.method == "GET" && r.path == "/_fake/events") return {200, st.events};
        if (r.method == "DELETE" && r.path.starts_with("/_fake/events/")) {
            const std::string id = url_decode(r.path.substr(14), false);
            std::erase_if(st.events, [&](const json& e) { return e.is_object() && e.value("id", json()) == id; });
            return {200, json::object()};
        }
        if (r.method == "POST" && r.path == "/_fake/fail") {
            const json j = json::parse(r.body);
            st.rules.push_back({j.value("method", "GET"), j.value("match", ""), j.value("status", 500),
                                j.value("body", json::object()), j.value("skip", 0), j.value("times", 1),
                                std::chrono::milliseconds(j.value("delay_ms", 0))});
            return {200, json::object()};
        }
        if (r.method == "POST" && r.path == "/_fake/next-origin") {
            st.next_origin = json::parse(r.body).value("origin", "");
            return {200, json::object()};
        }
        if (r.method == "POST" && r.path == "/_fake/ignore-prefer") {
            st.ignore_prefer = true;
            return {200, json::object()};
        }
        if (r.method == "GET" && r.path == "/_fake/requests") return {200, st.requests};
        return error(404, "NotFound", "unknown control route");
    }

    json headers = json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    st.requests.push_back({{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});

    for (FailRule& rule : st.rules) {
        if (rule.method != r.method || r.target.find(rule.match) == std::string::npos || rule.times == 0) continue;
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        --rule.times;
        return {rule.status, rule.body, rule.delay};
    }

    if (r.method == "POST" && r.path.ends_with("/oauth2/v2.0/token")) {
        const auto form = parse_pairs(r.body, true);
        auto field = [&](const char* k) { return form.count(k) ? form.at(k) : std::string(); };
        if (field("grant_type") != "client_credentials")
            return {400, {{"error", "unsupported_grant_type"}, {"error_description", "AADSTS70003: grant type"}}};
        if (field("client_id") != o.client_id || field("client_secret") != o.client_secret)
            return {401, {{"error", "invalid_client"}, {"error_description", "AADSTS7000215: Invalid client secret provided."}}};
        return {200, {{"token_type", "Bearer"}, {"expires_in", 3599}, {"access_token", o.token}}};
    }
    if (!r.path.starts_with("/v1.0/users/")) return error(404, "NotFound", "Resource not found.");
    if (r.header("Authorization") != "Bearer " + o.token)
        return error(401, "InvalidAuthenticationToken", "Access token validation failure.");
    const std::string rest = r.path.substr(12);
    const std::string mailbox = url_decode(rest.substr(0, rest.find('/')), false);
    const std::string tail = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/'));
    if (mailbox != o.mailbox) return error(404, "ErrorInvalidUser", "The requested user '" + mailbox + "' is invalid.");
    if (r.method == "GET" && tail == "/calendar")
        return {200, {{"id", "calendar-1"}, {"name", "Kalender"}, {"canEdit", true}}};
    if (r.method == "POST" && tail == "/events") {
        json ev = json::parse(r.body, nullptr, false);
        if (!ev.is_object()) return error(400, "RequestBodyRead", "Invalid JSON.");
        ev["id"] = "evt-" + std::to_string(st.next_id++);
        ev = to_utc(ev);
        st.events.push_back(ev);
        const std::string zone_name = prefer_zone(r);
        return {201, in_zone(ev, zone_named(zone_name), zone_name)};
    }
    if (r.method == "GET" && tail == "/calendarView") return calendar_view(st, r, r.header("Host"));
    return error(405, "ErrorInvalidRequest", "Unsupported route.");
}

// The request with its query read, answered under the state's lock.
fake_http::Reply answer(State& st, std::mutex& mutex, const fake_http::Request& request) {
    Request r{request, {}};
    if (const auto q = r.target.find('?'); q != std::string::npos) r.query = parse_pairs(r.target.substr(q + 1), false);
    Reply reply;
    try {
        std::lock_guard lock(mutex);
        reply = route(st, r);
    } catch (const std::exception& e) {
        reply = error(500, "FakeGraphError", e.what());
    }
    std::this_thread::sleep_for(reply.delay);
    fake_http::Reply out;
    out.status = reply.status;
    out.content_type = "application/json";
    out.body = reply.body.dump();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        State st;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string k = argv[i], v = argv[i + 1];
            if (k == "--port") st.options.port = std::stoi(v);
            else if (k == "--client-id") st.options.client_id = v;
            else if (k == "--client-secret") st.options.client_secret = v;
            else if (k == "--mailbox") st.options.mailbox = v;
            else if (k == "--token") st.options.token = v;
            else if (k == "--page-size") st.options.page_size = std::stoul(v);
            else throw std::runtime_error("unknown option " + k);
        }
        fake_http::Server server("127.0.0.1", st.options.port);
        std::mutex mutex;
        server.run([&](const fake_http::Request& r) { return answer(st, mutex, r); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-graph: %s\n", e.what());
        return 1;
    }
}
