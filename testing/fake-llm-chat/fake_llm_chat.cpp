#include "fake_llm_chat.h"

#include "orvane/testing/isolated_home.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvane::testing {
namespace {

void write_atomically(const std::filesystem::path& file, const std::string& text) {
    const auto tmp = file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(tmp, file);
}

}  // namespace

FakeLlmChat::FakeLlmChat(const std::filesystem::path& dir, const nlohmann::ordered_json& routes) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    script_ = dir_ / "fake-llm-chat-script.json";
    record_ = dir_ / "fake-llm-chat-record.jsonl";
    const auto port_file = dir_ / "fake-llm-chat.port";
    std::filesystem::remove(port_file);
    set_routes(routes);
    const std::string program = built_program("fake-llm-chat").string();
    std::vector<std::string> args = {program, "--port-file", port_file.string(), "--script", script_.string(),
                                     "--record", record_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(port_file)) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake-llm-chat did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ifstream in(port_file);
    in >> port_;
}

FakeLlmChat::~FakeLlmChat() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string FakeLlmChat::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeLlmChat::set_routes(const nlohmann::ordered_json& routes) {
    // A new generation makes the server count each route's replies afresh.
    write_atomically(script_, nlohmann::ordered_json{{"routes", routes}, {"generation", ++generation_}}.dump());
}

std::vector<nlohmann::ordered_json> FakeLlmChat::record() const {
    std::vector<nlohmann::ordered_json> lines;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(nlohmann::ordered_json::parse(line));
    }
    return lines;
}

std::vector<nlohmann::ordered_json> FakeLlmChat::requests() const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& line : record()) {
        if (line.contains("method")) out.push_back(line);
    }
    return out;
}

}  // namespace orvane::testing
