// fake-whisper-server: a stand-in for whisper.cpp's `whisper-server` in tests.
// It takes the real program's command line, so it can be installed as the
// whisper binary and started by the code under test.
//
// Arguments of the real server:
//   --host H           address to listen on (default 127.0.0.1)
//   --port P           port to listen on (default 8080; 0 picks a free one)
//   -m, --model FILE   model file; recorded, not read
//   any other option   accepted and ignored; a following word that does not
//                      begin with '-' is taken as its value
//
// Test switches (on the command line, or in a JSON settings file named by
// FAKE_WHISPER_CONFIG or lying beside the program as "<program>.json"; the
// file's keys are given in brackets):
//   --ignore-sigterm          [ignore_sigterm] only SIGKILL ends it
//   --exit-after MS STATUS    [exit_after_ms, exit_status] exit on its own
//   --record-fds FILE         once listening, write every open descriptor as
//                             "<fd> <target>" lines to FILE (atomically)
//   --ready-after MS          [ready_after_ms] GET / answers 503 until then
//   --never-ready             [never_ready] GET / never answers 200
//   [ready_until_ms]          GET / answers 503 again from then on (a server
//                             that hangs while its process still runs)
//   --record FILE             [record] JSON lines: {"event":"start","pid","argv":[...]},
//                             then one {"event":"request", "method", "path",
//                             "content_type", "body_size", "fields": [{"name", "filename", "content_type",
//                             "size", "value" (text fields), "wav": {"channels",
//                             "sample_rate", "bits_per_sample", "format",
//                             "data_bytes"}}]} per request
//   [save_uploads]            a folder: the content of every file part is
//                             written there as "<n>.wav" (n from 1, in the
//                             order the requests came), for tools to inspect
//   [inference]               replies of POST /inference in order, the last
//                             repeating: fake_http script objects ("json",
//                             "status", "delay_ms", ...). Default {"text": ""}.
//
// GET of any path answers 200 with a short page once ready; other methods
// on other paths answer 404.
#include "fake_http.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string model;
    bool ignore_sigterm = false;
    std::optional<std::chrono::milliseconds> exit_after;
    int exit_status = 0;
    std::string record_fds;
    std::chrono::milliseconds ready_after{0};
    bool never_ready = false;
    std::optional<std::chrono::milliseconds> ready_until;
    std::string record;
    std::string save_uploads;
    Json inference = Json::array();
};

void apply_settings_file(Options& o, const fs::path& file) {
    const std::string text = fake_http::read_file(file);
    if (text.empty()) return;
    const Json s = Json::parse(text);
    o.ignore_sigterm = s.value("ignore_sigterm", o.ignore_sigterm);
    if (s.contains("exit_after_ms")) o.exit_after = std::chrono::milliseconds(s["exit_after_ms"].get<long>());
    o.exit_status = s.value("exit_status", o.exit_status);
    o.ready_after = std::chrono::milliseconds(s.value("ready_after_ms", 0L));
    o.never_ready = s.value("never_ready", o.never_ready);
    if (s.contains("ready_until_ms")) o.ready_until = std::chrono::milliseconds(s["ready_until_ms"].get<long>());
    o.record = s.value("record", o.record);
    o.save_uploads = s.value("save_uploads", o.save_uploads);
    if (s.contains("inference")) o.inference = s["inference"];
}

Options parse_options(int argc, char** argv) {
    Options o;
    if (const char* file = std::getenv("FAKE_WHISPER_CONFIG"); file && *file) {
        apply_settings_file(o, file);
    } else if (fs::exists(std::string(argv[0]) + ".json")) {
        apply_settings_file(o, std::string(argv[0]) + ".json");
    }
    std::vector<std::string> a(argv + 1, argv + argc);
    auto value = [&](std::size_t& i) -> std::string {
        if (i + 1 >= a.size()) throw std::runtime_error("missing value for " + a[i]);
        return a[++i];
    };
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::string& arg = a[i];
        if (arg == "--host") {
            o.host = value(i);
        } else if (arg == "--port") {
            o.port = std::stoi(value(i));
        } else if (arg == "-m" || arg == "--model") {
            o.model = value(i);
        } else if (arg == "--ignore-sigterm") {
            o.ignore_sigterm = true;
        } else if (arg == "--exit-after") {
            o.exit_after = std::chrono::milliseconds(std::stol(value(i)));
            o.exit_status = std::stoi(value(i));
        } else if (arg == "--record-fds") {
            o.record_fds = value(i);
        } else if (arg == "--ready-after") {
            o.ready_after = std::chrono::milliseconds(std::stol(value(i)));
        } else if (arg == "--never-ready") {
            o.never_ready = true;
        } else if (arg == "--record") {
            o.record = value(i);
        } else if (i + 1 < a.size() && !a[i + 1].empty() && a[i + 1][0] != '-') {
            ++i;  // an option of the real server with its value
        }
    }
    return o;
}

void record_fds(const std::string& file) {
    std::string lines;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec);
        lines += entry.path().filename().string() + ' ' + (ec ? std::string("?") : target.string()) + '\n';
    }
    fake_http::write_file_atomically(file, lines);
}

std::uint32_t le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// The format chunk and data size of a RIFF/WAVE file, or null.
Json wav_format(const std::string& data) {
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) return nullptr;
    Json wav = Json::object();
    for (std::size_t at = 12; at + 8 <= data.size();) {
        const std::string id = data.substr(at, 4);
        const std::uint32_t size = le32(data, at + 4);
        if (id == "fmt " && at + 8 + 16 <= data.size()) {
            wav["format"] = le16(data, at + 8);
            wav["channels"] = le16(data, at + 10);
            wav["sample_rate"] = le32(data, at + 12);
            wav["bits_per_sample"] = le16(data, at + 22);
        } else if (id == "data") {
            wav["data_bytes"] = std::min<std::uint64_t>(size, data.size() - at - 8);
        }
        at += 8 + size + (size & 1);
    }
    return wav;
}

// The parts of a multipart/form-data body, in order.
Json multipart_fields(const fake_http::Request& r, const std::function<void(const std::string&)>& on_file = {}) {
    Json fields = Json::array();
    const std::string type = r.header("Content-Type").value_or("");
    const auto b = type.find("boundary=");
    if (b == std::string::npos) return fields;
    std::string boundary = type.substr(b + 9);
    if (const auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delimiter = "--" + boundary;
    std::size_t at = r.body.find(delimiter);
    while (at != std::string::npos) {
        at += delimiter.size();
        if (r.body.compare(at, 2, "--") == 0) break;
        at += 2;  // CRLF
        const auto head_end = r.body.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        const std::string head = r.body.substr(at, head_end - at);
        const auto next = r.body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string::npos) break;
        const std::string content = r.body.substr(head_end + 4, next - head_end - 4);
        Json field = Json::object();
        auto param = [&](const std::string& key) -> std::optional<std::string> {
            const auto k = head.find(key + "=\"");
            if (k == std::string::npos) return std::nullopt;
            const auto start = k + key.size() + 2;
            return head.substr(start, head.find('"', start) - start);
        };
        field["name"] = param("name").value_or("");
        const auto filename = param("filename");
        if (filename) field["filename"] = *filename;
        const auto ct = head.find("Content-Type:");
        if (ct != std::string::npos) {
            std::string v = head.substr(ct + 13, head.find("\r\n", ct) - ct - 13);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            field["content_type"] = v;
        }
        field["size"] = content.size();
        if (filename) {
            if (on_file) on_file(content);
            if (Json wav = wav_format(content); !wav.is_null()) field["wav"] = wav;
        } else {
            field["value"] = content;
        }
        fields.push_back(field);
        at = next + 2;
    }
    return fields;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse_options(argc, argv);
        if (o.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
        const auto start = std::chrono::steady_clock::now();
        if (!o.record.empty()) {
            fake_http::append_json_line(o.record, {{"event", "start"}, {"pid", ::getpid()}, {"argv", std::vector<std::string>(argv, argv + argc)}});
        }
        fake_http::Server server(o.host, o.port);
        if (!o.record_fds.empty()) record_fds(o.record_fds);
        std::printf("fake-whisper-server listening on %s:%d\n", o.host.c_str(), server.port());
        std::fflush(stdout);
        if (o.exit_after) {
            std::thread([&o, start] {
                std::this_thread::sleep_until(start + *o.exit_after);
                std::fflush(stdout);
                std::_Exit(o.exit_status);
            }).detach();
        }
        std::atomic<std::size_t> inference_count{0};
        std::atomic<std::size_t> upload_count{0};
        const auto save_upload = [&](const std::string& content) {
            if (o.save_uploads.empty()) return;
            fake_http::write_file_atomically(fs::path(o.save_uploads) / (std::to_string(++upload_count) + ".wav"), content);
        };
        server.run([&](const fake_http::Request& r) {
            const Json fields = multipart_fields(r, save_upload);
            if (!o.record.empty()) {
                fake_http::append_json_line(o.record, {{"event", "request"},
                                                       {"method", r.method},
                                                       {"path", r.target},
                                                       {"content_type", r.header("Content-Type").value_or("")},
                                                       {"body_size", r.body.size()},
                                                       {"fields", fields}});
            }
            fake_http::Reply reply;
            if (r.method == "POST" && r.path == "/inference") {
                const std::size_t n = inference_count++;
                if (o.inference.is_array() && !o.inference.empty()) {
                    return fake_http::reply_from_script(o.inference[std::min(n, o.inference.size() - 1)], ".");
                }
                reply.content_type = "application/json";
                reply.body = "{\"text\":\"\"}";
            } else if (r.method == "GET") {
                const auto age = std::chrono::steady_clock::now() - start;
                const bool ready = !o.never_ready && age >= o.ready_after && (!o.ready_until || age < *o.ready_until);
                if (ready) {
                    reply.content_type = "text/html";
                    reply.body = "<html><body>fake-whisper-server</body></html>";
                } else {
                    reply.status = 503;
                    reply.content_type = "application/json";
                    reply.body = "{\"status\":\"loading model\"}";
                }
            } else if (r.method == "POST") {
                reply.content_type = "application/json";
                reply.body = "{\"text\":\"\"}";
            } else {
                reply.status = 404;
                reply.body = "not found";
            }
            return reply;
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-whisper-server: %s\n", e.what());
        return 1;
    }
}
