#pragma once
// Tiny Qwen3-TTS folders written into a test's temporary folder, and the
// engine loaded from them.
#include <filesystem>
#include <functional>
#include <memory>

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/tts_fixtures.h"
#include "tts/sprell/engine.h"
#include "tts/sprell/qwen_model.h"

namespace sprell_test {

inline std::filesystem::path write_folder(const orvane::testing::TempDir& dir, const std::string& name,
                                          const tts_fixtures::QwenFixture& f, int shards = 1) {
    const auto folder = dir / name;
    tts_fixtures::write_qwen_fixture(folder, f, shards);
    return folder;
}

inline std::unique_ptr<sprell::Engine> engine_from(const tts_fixtures::QwenFixture& f, int shards = 1) {
    const orvane::testing::TempDir dir;
    return std::make_unique<sprell::Engine>(sprell::QwenModel::load(write_folder(dir, "model", f, shards)));
}

}  // namespace sprell_test
