/*
 * Checks how the TTS settings lead to a model folder on disk, through a configured path, a model
 * id that is itself a folder, or a snapshot in the hub cache, and when such a folder counts as
 * complete. The fixture builds cache trees by hand and hands out a hub client with no server
 * behind it, so a resolved path has to come from the disk. The completeness tests fill a folder
 * and judge it directly; the resolver tests go through the settings and compare the returned path
 * or the error text. The last test takes the audio decoder's snapshot along the same cache route.
 */
#include "tts/frontend/tts_front_end.h"
#include "tts/orpheus/snac_decoder.h"

#include "orvane/testing/error_of.h"
#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace orvane::tts::frontend;

namespace {

// Default of ttsModel, as ModelSource shows, so a test that leaves the settings alone works on
// this id.
const std::string kQwen17 = "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice";
// Forty hex digits, the form of a full Git commit id. It serves both as the snapshot folder's name
// and as the content of refs/main, and the two have to agree for the lookup to succeed.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

using orvane::testing::write_whole_file;

using orvane::testing::error_of;

class ModelPaths : public orvane::testing::IsolatedHomeTest {
protected:
    // A hub that must never be asked: nothing listens there.
    HubClient offline_hub() const {
        HubSettings s;
        s.endpoint = "http://127.0.0.1:9";
        // Has to be the folder cached_snapshot fills, otherwise the lookups would search an empty
        // cache.
        s.cache_dir = home() / "hub";
        return HubClient(s);
    }
    // A snapshot in the hub cache layout: files in blobs/, links in the
    // snapshot, refs/main naming the commit.
    fs::path cached_snapshot(const std::string& repo_id, const std::map<std::string, std::string>& files) const {
        // "Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice" becomes
        // "models--Qwen--Qwen3-TTS-12Hz-1.7B-CustomVoice". The id needs a slash: without one, find
        // gives npos and replace throws std::out_of_range.
        std::string folder = "models--" + repo_id;
        folder.replace(folder.find('/'), 1, "--");
        const fs::path repo = home() / "hub" / folder;
        const fs::path snapshot = repo / "snapshots" / kCommit;
        // Blobs are numbered in the map's sorted key order, not in the order a test lists the
        // files. SnacDecoderFromTheHubCache relies on this when it rewrites blob1.
        int n = 0;
        for (const auto& [name, content] : files) {
            const std::string blob = "blob" + std::to_string(n++);
            write_whole_file(repo / "blobs" / blob, content);
            fs::create_directories((snapshot / name).parent_path());
            // A relative link is resolved from the folder that holds it. Two steps lead from
            // snapshots/<commit> up to the repo folder, and each slash in the name adds one:
            // config.json points to ../../blobs/blob0, while sub/x would need
            // ../../../blobs/blob0.
            fs::path target = "../..";
            for (auto d = std::count(name.begin(), name.end(), '/'); d > 0; --d) target /= "..";
            fs::create_symlink(target / "blobs" / blob, snapshot / name);
        }
        write_whole_file(repo / "refs" / "main", kCommit);
        return snapshot;
    }
};

TEST_F(ModelPaths, ModelSource) {
    TtsSettings s;
    EXPECT_EQ(model_source(s), kQwen17);
    s.ttsModelPaths["other/model"] = "/elsewhere";
    EXPECT_EQ(model_source(s), kQwen17) << "an entry for another model is ignored";
    s.ttsModelPaths[kQwen17] = " \t ";
    EXPECT_EQ(model_source(s), kQwen17) << "blanks count as not configured";
    // The blanks around the path go, "~" becomes the home folder and the trailing slash is
    // dropped.
    s.ttsModelPaths[kQwen17] = " ~/Modelle/qwen/ ";
    EXPECT_EQ(model_source(s), (home() / "Modelle" / "qwen").string());
    // Doubled slashes, "." and the last slash are tidied away, but ".." stays. If c were a link,
    // c/.. could be a different folder from /a/b, so folding it might change the meaning of the
    // path.
    s.ttsModelPaths[kQwen17] = "/a//b/./c/../d/";
    EXPECT_EQ(model_source(s), "/a/b/c/../d");
    // The message carries the path without its blanks, so trimming comes before the test for an
    // absolute path.
    s.ttsModelPaths[kQwen17] = " models/qwen ";
    EXPECT_EQ(error_of([&] { model_source(s); }), "TTS-Modellpfad muss absolut sein: models/qwen");
}

TEST_F(ModelPaths, ConfiguredFolderIsUsedAsItStands) {
    TtsSettings s;
    const HubClient hub = offline_hub();
    s.ttsModelPaths[kQwen17] = (home() / "missing").string();
    // A configured folder that is missing gives the same error whether or not downloads are
    // allowed; the hub is no fallback for it.
    for (bool local : {false, true}) {
        EXPECT_EQ(error_of([&] { resolve_model_path(s, {.local_files_only = local, .hub = &hub}); }),
                  "TTS-Modellordner fehlt oder ist unvollstaendig: " + (home() / "missing").string());
    }
    write_whole_file(home() / "qwen" / "config.json", "{}");
    write_whole_file(home() / "qwen" / "model.safetensors", "w");
    s.ttsModelPaths[kQwen17] = "~/qwen";
    // The result is the expanded path, not the "~/qwen" that was configured.
    EXPECT_EQ(resolve_model_path(s, {.hub = &hub}), (home() / "qwen").string());
}

TEST_F(ModelPaths, ModelIdThatNamesAFolderIsLocal) {
    const HubClient hub = offline_hub();
    // A folder relative to the working directory, even one named like a
    // catalogued id.
    write_whole_file(home() / kQwen17 / "config.json", "{}");
    write_whole_file(home() / kQwen17 / "model.safetensors", "w");
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the next check,
    // which uses an absolute path and does not need it.
    fs::current_path(home());
    TtsSettings s;
    // The id comes back as written, still relative, and is not turned into an absolute path.
    EXPECT_EQ(resolve_model_path(s, {.hub = &hub}), kQwen17);
    fs::current_path(before);
    s.ttsModel = (home() / kQwen17).string();
    EXPECT_EQ(resolve_model_path(s, {.hub = &hub}), s.ttsModel);
}

TEST_F(ModelPaths, HubCacheSnapshotThroughLinks) {
    const HubClient hub = offline_hub();
    TtsSettings s;
    // An empty cache and a half-filled one are told apart: here nothing is cached and the lookup
    // itself fails, while below the snapshot is found but lacks weights, and the message names its
    // folder.
    EXPECT_THROW(resolve_model_path(s, {.local_files_only = true, .hub = &hub}), LocalEntryNotFoundError);
    const fs::path snapshot = cached_snapshot(kQwen17, {{"config.json", "{}"}});
    EXPECT_EQ(error_of([&] { resolve_model_path(s, {.local_files_only = true, .hub = &hub}); }),
              "TTS-Modell ist unvollstaendig: " + snapshot.string());
    // The snapshot is <repo>/snapshots/<commit>, so two parents up is the repo folder that holds
    // blobs.
    write_whole_file(snapshot.parent_path().parent_path() / "blobs" / "w", "weights");
    fs::create_symlink("../../blobs/w", snapshot / "model.safetensors");
    EXPECT_EQ(resolve_model_path(s, {.local_files_only = true, .hub = &hub}), snapshot.string());
    // Found through the environment as well, as the hub's own tools find it.
    ::setenv("HF_HUB_CACHE", (home() / "hub").c_str(), 1);
    // No hub client is passed this time, so the cache folder has to come from the variable set
    // above.
    EXPECT_EQ(resolve_model_path(s, {.local_files_only = true}), snapshot.string());
}

struct Layout {
    const char* name;
    std::map<std::string, std::string> files;
    bool complete;
};

TEST_F(ModelPaths, SnapshotCompleteness) {
    // Three tensors in two shards: model-1 is named twice, so two files have to be present, not
    // three.
    const std::string index_ab = R"({"metadata": {}, "weight_map": {"a": "model-1.safetensors", "b": "model-2.safetensors", "c": "model-1.safetensors"}})";
    // A single bad file spoils the folder: an empty model.safetensors is not made up for by a
    // filled b.safetensors next to it. Shard names count from the folder of their index, so
    // speech/model.safetensors.index.json asks for speech/model-1.safetensors, and a sound
    // model.safetensors at the top does not excuse an empty shard there.
    const std::vector<Layout> layouts = {
        {"config and one weight file", {{"config.json", "{}"}, {"model.safetensors", "w"}}, true},
        {"empty weight file", {{"config.json", "{}"}, {"model.safetensors", ""}, {"b.safetensors", "w"}}, false},
        {"weights only in a subfolder", {{"config.json", "{}"}, {"sub/model.safetensors", "w"}}, false},
        {"no config", {{"model.safetensors", "w"}}, false},
        {"pytorch weights only", {{"config.json", "{}"}, {"pytorch_model.bin", "w"}}, false},
        {"sharded, all shards", {{"config.json", "{}"}, {"model.safetensors.index.json", index_ab}, {"model-1.safetensors", "1"}, {"model-2.safetensors", "2"}}, true},
        {"sharded, shard missing", {{"config.json", "{}"}, {"model.safetensors.index.json", index_ab}, {"model-1.safetensors", "1"}}, false},
        {"subfolder index, empty shard",
         {{"config.json", "{}"}, {"model.safetensors", "w"}, {"speech/model.safetensors.index.json", index_ab},
          {"speech/model-1.safetensors", "1"}, {"speech/model-2.safetensors", ""}},
         false},
        {"subfolder index, shards beside it",
         {{"config.json", "{}"}, {"model.safetensors", "w"}, {"speech/model.safetensors.index.json", index_ab},
          {"speech/model-1.safetensors", "1"}, {"speech/model-2.safetensors", "2"}},
         true},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // A new folder for each layout, so that files of an earlier case cannot complete a later
        // one.
        orvane::testing::TempDir dir("snapshot");
        for (const auto& [name, content] : layout.files) write_whole_file(dir.path() / name, content);
        EXPECT_EQ(snapshot_complete(dir.path()), layout.complete);
    }
}

TEST_F(ModelPaths, LinksAreFollowedAndDanglingOnesAreMissing) {
    write_whole_file(home() / "blobs" / "w", "weights");
    write_whole_file(home() / "m" / "config.json", "{}");
    fs::create_symlink(home() / "blobs" / "w", home() / "m" / "model.safetensors");
    EXPECT_TRUE(snapshot_complete(home() / "m"));
    // The link itself remains and only its target goes, so a test for the bare directory entry
    // would still find the weights.
    fs::remove(home() / "blobs" / "w");
    EXPECT_FALSE(snapshot_complete(home() / "m"));
}

TEST_F(ModelPaths, WeightMapCannotLeaveTheModelFolder) {
    write_whole_file(home() / "secret.safetensors", "outside");
    // An absolute path, one step up, and a detour through a subfolder that ends outside as well.
    // No file is written where the two relative names lead, yet the same error is expected, so the
    // name is judged and not what lies behind it.
    for (const std::string& name : {(home() / "secret.safetensors").string(), std::string("../secret.safetensors"),
                                   std::string("sub/../../secret.safetensors")}) {
        SCOPED_TRACE(name);
        orvane::testing::TempDir dir("snapshot");
        fs::create_directories(dir.path() / "m");
        write_whole_file(dir.path() / "m" / "config.json", "{}");
        // With this file the folder would be complete without an index, so the error can only stem
        // from the index.
        write_whole_file(dir.path() / "m" / "model.safetensors", "w");
        write_whole_file(dir.path() / "m" / "model.safetensors.index.json", R"({"weight_map": {"t": ")" + name + R"("}})");
        EXPECT_EQ(error_of([&] { snapshot_complete(dir.path() / "m"); }),
                  "TTS-Modell verweist auf eine Datei ausserhalb des Modellordners: " + name);
    }
}

TEST_F(ModelPaths, UnreadableIndexRaisesInsteadOfReadingAsIncomplete) {
    // The index is read as the engines' loader reads every model JSON file:
    // bounded in size and nesting, a value error when it is no usable JSON.
    const std::string deep = R"({"weight_map": {"a": "model.safetensors"}, "x": )" + std::string(200000, '[') +
                             std::string(200000, ']') + "}";
    struct Bad {
        const char* why;
        std::string text;
        std::uintmax_t size = 0;  // a file of this many bytes (holding nothing) instead
        const char* says = "";
    };
    // Each text breaks one rule. The nested one goes 200000 levels deep against a limit of 64, and
    // the last file has 67108864 + 1 bytes, a single byte over 64 MiB.
    const std::vector<Bad> bad = {{"not JSON", "{weight_map", 0, "parse error"},
                                  {"no weight_map", R"({"metadata": {}})", 0, "Shard-Index ohne weight_map"},
                                  {"weight_map a list", R"({"weight_map": []})", 0, "weight_map ist kein Objekt"},
                                  {"nested too deep", deep, 0, "nested deeper than 64 levels"},
                                  {"larger than a model file may be", "", (std::uintmax_t{64} << 20) + 1, "larger than 64 MiB"}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.why);
        orvane::testing::TempDir dir("snapshot");
        write_whole_file(dir.path() / "config.json", "{}");
        write_whole_file(dir.path() / "model.safetensors", "w");
        write_whole_file(dir.path() / "model.safetensors.index.json", b.text);
        // Growing the file on disk avoids building a string of more than 64 MiB in memory.
        if (b.size > 0) fs::resize_file(dir.path() / "model.safetensors.index.json", b.size);
        try {
            snapshot_complete(dir.path());
            // Reached when a bool came back. True and false are equally wrong here, because a
            // broken index must not pass for a missing download.
            ADD_FAILURE() << "read as complete or incomplete";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
        TtsSettings s;
        s.ttsModelPaths[kQwen17] = dir.path().string();
        EXPECT_THROW(resolve_model_path(s), std::invalid_argument) << "passes out of resolve_model_path too";
    }
    orvane::testing::TempDir dir("snapshot");
    write_whole_file(dir.path() / "config.json", "{}");
    write_whole_file(dir.path() / "model.safetensors", "w");
    // A dangling weight file reads as missing, but a dangling index is an error: the entry is
    // there and cannot be opened, and the system's own error code has to reach the caller.
    fs::create_symlink(dir.path() / "gone.json", dir.path() / "model.safetensors.index.json");
    try {
        snapshot_complete(dir.path());
        ADD_FAILURE() << "an index that cannot be opened";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
    }
}

TEST_F(ModelPaths, SnacDecoderFromTheHubCache) {
    const HubClient hub = offline_hub();
    EXPECT_THROW(resolve_snac_path({.local_files_only = true, .hub = &hub}), LocalEntryNotFoundError);
    // pytorch_model.bin counts as weights for this decoder, unlike for the TTS model, but an empty
    // one still leaves the snapshot incomplete.
    const fs::path snapshot = cached_snapshot(orvane::tts::orpheus::SNAC_MODEL, {{"config.json", "{}"}, {"pytorch_model.bin", ""}});
    EXPECT_EQ(error_of([&] { resolve_snac_path({.local_files_only = true, .hub = &hub}); }),
              "SNAC-Audiodecoder ist unvollstaendig: " + snapshot.string());
    // blob1 is the target of the pytorch_model.bin link, since config.json sorts first and took
    // blob0. Filling the blob completes the snapshot through the link.
    write_whole_file(snapshot.parent_path().parent_path() / "blobs" / "blob1", "weights");
    EXPECT_EQ(resolve_snac_path({.local_files_only = true, .hub = &hub}), snapshot.string());
}

}  // namespace
