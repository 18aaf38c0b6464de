// fake-voicebot: a stand-in for the speech backend as the app's voice-bot
// client sees it: "/health" and the routes under "/api/voicebot".
//
//   fake-voicebot --port P [--start-ms N] [--library-ms N] [--wav-bytes N]
//
// Service routes, with a small simulation behind them:
//   GET  /health                  ok, voicebot_available, voicebot_error
//   POST /api/voicebot/start      "starting" for --start-ms, then "running"
//   POST /api/voicebot/stop       "stopped"
//   GET  /api/voicebot/status     status, error_message, audio_debug,
//                                 is_downloading_tts, download_progress,
//                                 tts_library (models with previews, errors)
//   GET  /api/voicebot/logs       the bot's log lines
//   GET  /api/voicebot/tts/models the catalogue
//   POST /api/voicebot/tts/models installed state for the TTS settings
//   POST /api/voicebot/tts/library the body's model joins the library; its
//                                 previews are "ready" after --library-ms
//   POST /api/voicebot/tts/previews/status  previews of the body's model
//   POST /api/voicebot/tts/preview, /tts/synthesize  a WAV of --wav-bytes bytes
//   POST /api/voicebot/download_tts, /caldav/sync, /caldav/test
//
// Control routes for the test:
//   POST /_fake/rule    {"method","path","status","json"|"body","content_type",
//                        "delay_ms","never","skip","times"}: after `skip`
//                        matching requests answer the next `times` (default 1;
//                        -1: all) with this reply instead
//   POST /_fake/health  members laid over the health reply
//   POST /_fake/status  members laid over the status reply ("status" too)
//   POST /_fake/logs    {"logs": [...]}: the bot's log
//   GET  /_fake/requests every service request: method, path, headers, body
#include "fake_http.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Rule {
    std::string method, path;
    json reply;
    int skip = 0;
    int times = 1;
};

struct Library {
    std::string model;
    Clock::time_point readyAt;
};

struct State {
    int start_ms = 300;
    int library_ms = 300;
    std::size_t wav_bytes = 44;
    std::string bot = "stopped";
    Clock::time_point runningAt;
    std::vector<Library> library;
    std::vector<Rule> rules;
    json health_overlay = json::object();
    json status_overlay = json::object();
    json logs = json::array({"[Bot] bereit"});
    json requests = json::array();
    bool downloading = false;
};

const std::vector<std::string>& speakersOf(const std::string& model) {
    static const std::vector<std::string> orpheus{"jana"};
    static const std::vector<std::string> qwen{"serena", "ryan", "aiden", "dylan", "eric",
                                               "ono_anna", "sohee", "uncle_fu", "vivian"};
    return model == "canopylabs/3b-de-ft-research_release" ? orpheus : qwen;
}

json previewsOf(const State& st, const std::string& model) {
    bool ready = false;
    for (const Library& l : st.library) {
        if (l.model == model && Clock::now() >= l.readyAt) ready = true;
    }
    json out = json::array();
    for (const std::string& s : speakersOf(model)) {
        out.push_back({{"speaker", s}, {"state", ready ? "ready" : "pending"}, {"error", nullptr}});
    }
    return out;
}

fake_http::Reply jsonReply(const json& body, int status = 200) {
    fake_http::Reply r;
    r.status = status;
    r.content_type = "application/json";
    r.body = body.dump();
    return r;
}

fake_http::Reply wav(std::size_t bytes) {
    fake_http::Reply r;
    r.content_type = "audio/wav";
    r.body = std::string("RIFF").substr(0, bytes);
    if (r.body.size() < bytes) r.body.resize(bytes, '\0');
    return r;
}

json bodyOf(const fake_http::Request& r) {
    json parsed = json::parse(r.body, nullptr, false);
    return parsed.is_discarded() ? json() : parsed;
}

fake_http::Reply serve(State& st, const fake_http::Request& r) {
    const std::string& p = r.path;
    if (p == "/health") {
        json h{{"ok", true}, {"ready", true}, {"loading", false}, {"error", nullptr},
               {"voicebot_available", true}, {"voicebot_error", nullptr}};
        for (const auto& [k, v] : st.health_overlay.items()) h[k] = v;
        return jsonReply(h);
    }
    const std::string prefix = "/api/voicebot";
    if (p.rfind(prefix, 0) != 0) return jsonReply({{"detail", "Not Found"}}, 404);
    const std::string route = p.substr(prefix.size());
    const json body = bodyOf(r);
    if (route == "/start" && r.method == "POST") {
        st.bot = "starting";
        st.runningAt = Clock::now() + std::chrono::milliseconds(st.start_ms);
        return jsonReply({{"status", "starting"}});
    }
    if (route == "/stop" && r.method == "POST") {
        st.bot = "stopped";
        return jsonReply({{"status", "stopped"}});
    }
    if (route == "/status" && r.method == "GET") {
        if (st.bot == "starting" && Clock::now() >= st.runningAt) st.bot = "running";
        json models = json::array();
        for (const Library& l : st.library) models.push_back({{"id", l.model}, {"previews", previewsOf(st, l.model)}});
        json s{{"status", st.bot},
               {"error_message", nullptr},
               {"audio_debug", {{"phase", "listening"}, {"rms", 120}, {"threshold", 400}, {"rtp_packets", 17}}},
               {"is_downloading_tts", st.downloading},
               {"download_progress", st.downloading ? "50%" : ""},
               {"tts_library", {{"models", models}, {"errors", json::array()}}}};
        for (const auto& [k, v] : st.status_overlay.items()) s[k] = v;
        return jsonReply(s);
    }
    if (route == "/logs" && r.method == "GET") return jsonReply({{"logs", st.logs}});
    if (route == "/tts/models" && r.method == "GET") {
        return jsonReply({{"models", json::array({"Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice"})}});
    }
    if (route == "/tts/models" && r.method == "POST") {
        return jsonReply({{"models", json::array({{{"id", body.value("ttsModel", "")}, {"installed", true}, {"error", nullptr}}})}});
    }
    if (route == "/tts/library" && r.method == "POST") {
        st.library.push_back({body.value("ttsModel", ""), Clock::now() + std::chrono::milliseconds(st.library_ms)});
        return jsonReply({{"status", "scheduled"}});
    }
    if (route == "/tts/previews/status" && r.method == "POST") {
        return jsonReply({{"previews", previewsOf(st, body.value("ttsModel", ""))}});
    }
    if ((route == "/tts/preview" || route == "/tts/synthesize") && r.method == "POST") return wav(st.wav_bytes);
    if (route == "/download_tts" && r.method == "POST") {
        st.downloading = true;
        return jsonReply({{"status", "started"}});
    }
    if (route == "/caldav/sync" && r.method == "POST") return jsonReply({{"success", true}, {"message", "3 Termine synchronisiert"}});
    if (route == "/caldav/test" && r.method == "POST") return jsonReply({{"success", true}, {"message", "Verbindung erfolgreich"}});
    return jsonReply({{"detail", "Not Found"}}, 404);
}

fake_http::Reply answer(State& st, std::mutex& mutex, const fake_http::Request& r) {
    std::lock_guard lock(mutex);
    if (r.path.rfind("/_fake/", 0) == 0) {
        const json body = bodyOf(r);
        if (r.path == "/_fake/rule") {
            Rule rule{body.value("method", ""), body.value("path", ""), body, body.value("skip", 0), body.value("times", 1)};
            st.rules.push_back(rule);
        } else if (r.path == "/_fake/health") {
            for (const auto& [k, v] : body.items()) st.health_overlay[k] = v;
        } else if (r.path == "/_fake/status") {
            for (const auto& [k, v] : body.items()) st.status_overlay[k] = v;
        } else if (r.path == "/_fake/logs") {
            st.logs = body.value("logs", json::array());
        } else if (r.path == "/_fake/requests") {
            return jsonReply(st.requests);
        } else {
            return jsonReply({{"detail", "unknown control route"}}, 404);
        }
        return jsonReply({{"ok", true}});
    }
    json headers = json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    st.requests.push_back({{"method", r.method}, {"path", r.path}, {"headers", headers}, {"body", r.body}});
    for (Rule& rule : st.rules) {
        if (rule.method != r.method || rule.path != r.path || rule.times == 0) continue;
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        if (rule.times > 0) --rule.times;
        return fake_http::reply_from_script(rule.reply, ".");
    }
    return serve(st, r);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        State st;
        int port = 0;
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string k = argv[i], v = argv[i + 1];
            if (k == "--port") port = std::stoi(v);
            else if (k == "--start-ms") st.start_ms = std::stoi(v);
            else if (k == "--library-ms") st.library_ms = std::stoi(v);
            else if (k == "--wav-bytes") st.wav_bytes = std::stoul(v);
            else throw std::runtime_error("unknown option " + k);
        }
        fake_http::Server server("127.0.0.1", port);
        std::mutex mutex;
        server.run([&](const fake_http::Request& r) { return answer(st, mutex, r); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-voicebot: %s\n", e.what());
        return 1;
    }
}
