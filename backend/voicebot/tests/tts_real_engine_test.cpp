// The engines of this build behind the manager's slot, on tiny seeded model
// folders: loaded through the real loaders on this machine's platform, then
// whole text, streaming and cancellation.
#include "voicebot/voicebot_manager.h"

#include "orvane/testing/isolated_home.h"
#include "orvane/testing/orpheus_fixture.h"
#include "orvane/testing/snac_fixture.h"
#include "tts/floment/audio_stream_cancelled.h"

#include <gtest/gtest.h>

#include <fstream>

namespace parlon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrpheus = "canopylabs/3b-de-ft-research_release";
constexpr const char* kSnacCommit = "6666666666666666666666666666666666666666";

class RealEngines : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        tts_fixtures::OrpheusShape shape;
        shape.speaking = true;
        tts_fixtures::write_orpheus_fixture(1, home() / "orpheus", shape);
        // The SNAC decoder as a cached snapshot; the hub below never answers.
        const fs::path repo = home() / "hub" / "models--hubertsiuzdak--snac_24khz";
        tts_fixtures::write_snac_fixture(2, repo / "snapshots" / kSnacCommit);
        fs::create_directories(repo / "refs");
        std::ofstream(repo / "refs" / "main") << kSnacCommit;

        VoiceBotManagerOptions o;
        o.write_line = [](std::string_view) {};
        o.hub_settings = [this] {
            brisel::HubSettings s;
            s.endpoint = "http://127.0.0.1:1";
            s.cache_dir = home() / "hub";
            return s;
        };
        manager = std::make_unique<VoiceBotManager>(o);
        auto c = std::make_shared<VoiceBotConfigModel>();
        c->ttsModel = kOrpheus;
        c->ttsModelPaths[kOrpheus] = (home() / "orpheus").string();
        manager->replace_config(c);
    }
    bool logged(const std::string& tail) const {
        for (const std::string& l : manager->logs()) {
            if (l.ends_with(tail)) return true;
        }
        return false;
    }
    std::unique_ptr<VoiceBotManager> manager;
};

TEST_F(RealEngines, OrpheusSpeaksWholeStreamsOnTheCpuAndCancels) {
    {
        auto hold = manager->hold_tts();
        manager->load_tts_model();
    }
    ASSERT_TRUE(manager->orpheus_active());
    EXPECT_TRUE(logged("WARNUNG: Keine GPU gefunden. Orpheus-TTS läuft auf der CPU (sehr langsam)."));
    EXPECT_EQ(manager->get_tts_speaker("egal"), lyrand::ORPHEUS_VOICES[0]);

    const floment::PcmBytes whole = manager->synthesize_audio("Guten Tag, hier ist die Praxis.");
    EXPECT_FALSE(whole.empty());
    EXPECT_EQ(whole.size() % 2, 0u);

    std::vector<floment::PcmBytes> emitted;
    manager->stream_synthesize_audio(std::string("Guten Tag."), [&](const floment::PcmBytes& b) { emitted.push_back(b); },
                                     [] { return false; }, 16000);
    EXPECT_EQ(emitted.size(), 1u) << "the whole sentence first on the CPU";
    EXPECT_TRUE(logged("Orpheus-TTS ohne CUDA: Puffere diesen Satz vor der Wiedergabe, um Audio-Unterläufe zu vermeiden."));

    try {
        manager->synthesize_waveform("Guten Tag.", std::nullopt, std::nullopt, [] { return true; });
        FAIL() << "not cancelled";
    } catch (const floment::AudioStreamCancelled& e) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(nested->rethrow_nested(), lyrand::OrpheusCancelled);
    }
}

}  // namespace
}  // namespace parlon
