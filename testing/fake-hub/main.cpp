// fake-hub: a loopback stand-in for the code-hosting service's releases API
// and for the model hub's downloads, so that no test reaches a public service.
//
//   fake-hub --root DIR [--host H] [--port P] [--port-file F]
//            [--script FILE] [--record FILE]
//
// Routes, looked up per request:
//   1. the script (JSON, re-read on every request so a test may change it
//      while the hub runs): {"routes": {"/path": <reply>}} where <reply> is
//      what fake_http::reply_from_script reads ("json", "file", "status",
//      "delay_ms", "chunk_delay_ms", "truncate_after", "content_length",
//      "never", "redirect", ...). A reply may also be a list: the n-th
//      request to that path gets the n-th entry, the last one repeats.
//   2. the model hub's repository listing and snapshot files from
//      DIR/models/<owner>/<name>/ (model_repos.h);
//   3. any other GET: the file DIR/<path> (a model file, a zip asset), else 404.
//
// --port-file receives the chosen port once listening (atomically). --record
// receives one JSON line per request: {"method", "path", "user_agent",
// "accept"}.
#include "fake_http.h"
#include "model_repos.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    fs::path root = ".";
    fs::path port_file;
    fs::path script;
    fs::path record;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return std::string(argv[++i]);
        };
        if (a == "--host") o.host = value();
        else if (a == "--port") o.port = std::stoi(value());
        else if (a == "--root") o.root = value();
        else if (a == "--port-file") o.port_file = value();
        else if (a == "--script") o.script = value();
        else if (a == "--record") o.record = value();
        else throw std::runtime_error("unknown option " + a);
    }
    return o;
}

bool safe_relative(const fs::path& p) {
    if (p.is_absolute()) return false;
    for (const auto& part : p) {
        if (part == "..") return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options o = parse(argc, argv);
        fake_http::Server server(o.host, o.port);
        if (!o.port_file.empty()) fake_http::write_file_atomically(o.port_file, std::to_string(server.port()));
        std::printf("fake-hub listening on %s:%d\n", o.host.c_str(), server.port());
        std::fflush(stdout);

        std::mutex counts_mutex;
        std::map<std::string, std::size_t> counts;
        server.run([&](const fake_http::Request& r) {
            if (!o.record.empty()) {
                fake_http::append_json_line(o.record, {{"method", r.method},
                                                       {"path", r.target},
                                                       {"user_agent", r.header("User-Agent").value_or("")},
                                                       {"accept", r.header("Accept").value_or("")}});
            }
            std::size_t nth = 0;
            {
                std::lock_guard lock(counts_mutex);
                nth = counts[r.path]++;
            }
            if (!o.script.empty()) {
                const std::string text = fake_http::read_file(o.script);
                if (!text.empty()) {
                    const auto script = nlohmann::json::parse(text);
                    if (script.contains("routes") && script["routes"].contains(r.path)) {
                        const auto& entry = script["routes"][r.path];
                        if (entry.is_array() && !entry.empty()) {
                            return fake_http::reply_from_script(entry[std::min(nth, entry.size() - 1)], o.root);
                        }
                        return fake_http::reply_from_script(entry, o.root);
                    }
                }
            }
            if (auto repo_reply = fake_hub::model_repo_reply(r, o.root)) return *repo_reply;
            fake_http::Reply reply;
            const fs::path relative = fs::path(r.path).relative_path();
            if (r.method == "GET" && safe_relative(relative) && !relative.empty() && fs::is_regular_file(o.root / relative)) {
                reply.file = o.root / relative;
                reply.content_type = "application/octet-stream";
                return reply;
            }
            reply.status = 404;
            reply.body = "Not Found";
            return reply;
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake-hub: %s\n", e.what());
        return 1;
    }
}
