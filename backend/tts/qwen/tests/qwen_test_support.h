#pragma once
// Tiny Qwen3-TTS folders written into a test's temporary folder, and the
// engine loaded from them.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/qwen/engine.h"
#include "tts/qwen/qwen_model.h"

namespace orvane::tts::qwen::test {

inline std::filesystem::path write_folder(const orvane::testing::TempDir& dir, const std::string& name,
                                          const tts_fixtures::QwenFixture& f, int shards = 1) {
    const auto folder = dir / name;
    tts_fixtures::write_qwen_fixture(folder, f, shards);
    return folder;
}

// `format` none: the KESTO_TTS_WEIGHTS setting, as an engine load reads it.
inline std::unique_ptr<tts::qwen::Engine> engine_from(const tts_fixtures::QwenFixture& f, int shards = 1,
                                                   std::optional<tts::neural::WeightFormat> format = std::nullopt) {
    const orvane::testing::TempDir dir;
    return std::make_unique<tts::qwen::Engine>(tts::qwen::QwenModel::load(write_folder(dir, "model", f, shards)), format);
}

// Runs the built tts-qwen-tool with `args` (shell words) and returns its exit
// status and its output, standard error included.
inline std::pair<int, std::string> run_tool(const std::string& args) {
    const std::string cmd = orvane::testing::built_program("tts-qwen-tool").string() + " " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    const int status = ::pclose(p);
    return {WEXITSTATUS(status), out};
}

}  // namespace orvane::tts::qwen::test
