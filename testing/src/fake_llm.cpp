#include "orvane/testing/fake_llm.h"

#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace orvane::testing {
namespace {

void openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramResult r = run_program(argv);
    if (r.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.output);
}

void write_atomically(const fs::path& file, const std::string& text) {
    const fs::path tmp = file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, file);
}

}  // namespace

TestCertificates make_test_certificates(const fs::path& dir) {
    fs::create_directories(dir);
    TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "untrusted.pem", dir / "untrusted.key"};
    const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with_key = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, ec_key.begin(), ec_key.end());
        return args;
    };
    openssl(with_key({"req", "-x509", "-keyout", (dir / "ca.key").string(), "-out", c.ca_cert.string(), "-days", "2",
                      "-subj", "/CN=Orvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"}));
    openssl(with_key({"req", "-keyout", c.server_key.string(), "-out", (dir / "server.csr").string(), "-subj",
                      "/CN=127.0.0.1"}));
    {
        std::ofstream ext(dir / "server.ext");
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", c.ca_cert.string(), "-CAkey",
             (dir / "ca.key").string(), "-CAcreateserial", "-out", c.server_cert.string(), "-days", "2", "-extfile",
             (dir / "server.ext").string()});
    openssl(with_key({"req", "-x509", "-keyout", c.untrusted_key.string(), "-out", c.untrusted_cert.string(), "-days",
                      "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"}));
    return c;
}

FakeLlm::FakeLlm(const fs::path& dir) : FakeLlm(dir, Json{{"routes", Json::object()}}) {}

FakeLlm::FakeLlm(const fs::path& dir, const Json& script, std::optional<Tls> tls) : tls_(tls.has_value()) {
    fs::create_directories(dir);
    const fs::path port_file = dir / "port";
    script_ = dir / "script.json";
    record_ = dir / "requests.jsonl";
    fs::remove(port_file);
    write_script(script);
    std::vector<std::string> argv{built_program("fake-llm").string(), "--port-file", port_file.string(), "--script",
                                  script_.string(), "--record", record_.string()};
    if (tls) {
        argv.insert(argv.end(), {"--tls-cert", tls->cert.string(), "--tls-key", tls->key.string()});
    }
    process_ = std::make_unique<ChildProcess>(argv, dir / "fake-llm.log");
    const auto port = wait_for_port_file(port_file, process_->pid(), std::chrono::seconds(5));
    if (!port) throw std::runtime_error("fake-llm did not start: " + read_whole_file(dir / "fake-llm.log"));
    port_ = *port;
}

void FakeLlm::write_script(Json script) {
    // A new generation makes the server count each route's replies afresh;
    // the rename lets it never read half a script.
    script["generation"] = ++generation_;
    write_atomically(script_, script.dump(2));
}

void FakeLlm::set_routes(const Json& routes) { write_script(Json{{"routes", routes}}); }

std::string FakeLlm::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Json> FakeLlm::record() const { return read_json_lines<Json>(record_); }

std::vector<Json> FakeLlm::requests() const {
    std::vector<Json> out;
    for (Json& j : record()) {
        if (j.contains("method")) out.push_back(std::move(j));
    }
    return out;
}

std::vector<Json> FakeLlm::requests_to(const std::string& path) const {
    std::vector<Json> out;
    for (Json& r : requests()) {
        const std::string target = r["target"];
        if (target.substr(0, target.find('?')) == path) out.push_back(std::move(r));
    }
    return out;
}

std::vector<int> FakeLlm::closed_connections() const {
    std::vector<int> out;
    for (const Json& j : record()) {
        if (j.contains("closed")) out.push_back(j["closed"].get<int>());
    }
    return out;
}

}  // namespace orvane::testing
