/*
 * Runs the hub client and the model resolvers against a fake hub whose repositories are plain
 * folders under the test's home. The fixture publishes one commit and points a ref at it; a test
 * then calls a client and checks three things: the path returned, the files on disk and the number
 * of file requests the hub saw. To change what a client sees, a test writes another commit and
 * moves the ref, or sets a route that replaces one reply. Commits and routes must be in place
 * before the client call that should meet them.
 */
#include "tts/frontend/tts_front_end.h"

#include "backend_launcher.h"
#include "test_archive.h"
#include "orvane/testing/error_of.h"
#include "orvane/testing/isolated_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace orvane::tts::frontend;
using Json = nlohmann::json;

namespace {

const std::string kRepo = "Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice";
// Commit ids on the fake hub. Refs name them and they reappear as snapshot folder names, so a
// returned path shows which commit was resolved.
const std::string kMain = "1111111111111111111111111111111111111111";
const std::string kV1 = "2222222222222222222222222222222222222222";

using orvane::testing::read_whole_file;
using orvane::testing::sha1_hex;
using orvane::testing::sha256_hex;
using orvane::testing::write_whole_file;

// GoogleTest builds a new fixture for each test, so the request log and the routes start fresh and
// counts such as 4 need no baseline.
class HubDownloads : public orvane::testing::IsolatedHomeTest {
protected:
    // The base class must be set up first, because the hub's folder is placed under home().
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        hub = std::make_unique<orvane::testing::FakeHub>(home() / "fake-hub");
        publish(kMain, {{"config.json", R"({"model_type": "qwen3_tts"})"},
                        {"model.safetensors", std::string(5000, 'w')},
                        {"speech_tokenizer/config.json", "{}"},
                        {"speech_tokenizer/model.safetensors", "tokenizer weights"}});
        write_whole_file(repo_root() / "refs" / "main", kMain);
    }
    fs::path repo_root() const { return hub->root() / "models" / "Qwen" / "Qwen3-TTS-12Hz-0.6B-CustomVoice"; }
    // Writes the commit's files only. Clients that ask for a branch or tag don't see the commit
    // until a file under refs names it.
    void publish(const std::string& commit, const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) write_whole_file(repo_root() / "commits" / commit / name, content);
    }
    // Each call makes a separate client, but all of them use the same cache folder, so a later
    // client finds what an earlier one stored. Without an argument it talks to the fake hub.
    HubClient client(std::string endpoint = {}) const {
        HubSettings s;
        s.endpoint = endpoint.empty() ? hub->url() : endpoint;
        s.cache_dir = home() / "hub-cache";
        s.operation_timeout = std::chrono::seconds(5);
        s.listing_timeout = std::chrono::seconds(5);
        return HubClient(s);
    }
    fs::path cache_repo() const { return home() / "hub-cache" / "models--Qwen--Qwen3-TTS-12Hz-0.6B-CustomVoice"; }
    // Counts downloads of file contents only: listing requests have no "/resolve/" in their path.
    // Each comparison adds 0 or 1.
    std::size_t file_requests() const {
        std::size_t n = 0;
        for (const Json& r : hub->requests()) n += r["path"].get<std::string>().find("/resolve/") != std::string::npos;
        return n;
    }
    std::unique_ptr<orvane::testing::FakeHub> hub;
};

using orvane::testing::error_of;

TEST_F(HubDownloads, SnapshotInTheHubLayoutWithCheckedBlobs) {
    const HubClient c = client();
    const std::string folder = c.snapshot_download(kRepo, false);
    EXPECT_EQ(folder, (cache_repo() / "snapshots" / kMain).string());
    EXPECT_EQ(read_whole_file(cache_repo() / "refs" / "main"), kMain);
    // Small files under their git blob SHA-1, weights under their SHA-256.
    const std::string config = R"({"model_type": "qwen3_tts"})";
    // Git hashes a header before the content, here "blob 27", a NUL byte and then the 27 bytes of
    // config. The NUL is built as a one-character string because in a plain literal it would end
    // the text.
    const std::string blob_sha1 = sha1_hex("blob " + std::to_string(config.size()) + std::string(1, '\0') + config);
    EXPECT_EQ(fs::read_symlink(fs::path(folder) / "config.json"), fs::path("../../blobs") / blob_sha1);
    const std::string lfs_sha256 = sha256_hex(std::string(5000, 'w'));
    EXPECT_EQ(fs::read_symlink(fs::path(folder) / "model.safetensors"), fs::path("../../blobs") / lfs_sha256);
    // This file lies one folder deeper than config.json, so its link needs one more "../". The 12
    // characters compared are the nine of "../../../" and then "blo".
    EXPECT_EQ(fs::read_symlink(fs::path(folder) / "speech_tokenizer" / "config.json").string().substr(0, 12), "../../../blo");
    EXPECT_EQ(read_whole_file(fs::path(folder) / "speech_tokenizer" / "model.safetensors"), "tokenizer weights");
    EXPECT_EQ(file_requests(), 4u);

    // Through the front end: a complete model, from the hub cache.
    TtsSettings s;
    s.ttsModel = kRepo;
    EXPECT_EQ(resolve_model_path(s, {.hub = &c}), folder);
    EXPECT_EQ(file_requests(), 4u) << "files already in the cache are not fetched again";
    EXPECT_EQ(resolve_model_path(s, {.local_files_only = true, .hub = &c}), folder);

    // The hub's address and cache come from the environment as well.
    ::setenv("HF_ENDPOINT", (hub->url() + "/").c_str(), 1);
    ::setenv("HF_HOME", (home() / "hf-home").c_str(), 1);
    // No hub is passed, so a client is made from the environment during this call and sees both
    // variables. The endpoint ends in a slash, which must not spoil the request paths, and the
    // cache is expected in "hub" below HF_HOME.
    EXPECT_EQ(resolve_model_path(s), (home() / "hf-home" / "hub" / cache_repo().filename() / "snapshots" / kMain).string());
}

TEST_F(HubDownloads, ConcurrentDownloadsOfOneRepositoryFetchEachFileOnce) {
    // Slow file replies keep the first download busy while the second waits.
    hub->set_route("/" + kRepo + "/resolve/" + kMain + "/model.safetensors",
                   Json{{"file", (repo_root() / "commits" / kMain / "model.safetensors").string()}, {"delay_ms", 200}});
    // Each thread writes its own string, and a is read only after join. The two downloads use
    // separate client objects on one cache folder, and together they may make 4 file requests, not
    // 8.
    std::string a, b;
    std::thread other([&] { a = client().snapshot_download(kRepo, false); });
    b = client().snapshot_download(kRepo, false);
    other.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(file_requests(), 4u);
    EXPECT_TRUE(snapshot_complete(a));
}

TEST_F(HubDownloads, CachedSnapshotServesWhenTheHubIsUnreachable) {
    client().snapshot_download(kRepo, false);
    // Nothing should be listening on a free port, so the connection fails. The cached repository
    // still resolves, while one that was never downloaded has nothing to fall back on and throws.
    const std::string dead = "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port());
    EXPECT_EQ(client(dead).snapshot_download(kRepo, false), (cache_repo() / "snapshots" / kMain).string());
    EXPECT_THROW(client(dead).snapshot_download("Qwen/other", false), HubError);
}

TEST_F(HubDownloads, LocalFilesOnlyNeverAsks) {
    EXPECT_THROW(client().snapshot_download(kRepo, true), LocalEntryNotFoundError);
    TtsSettings s;
    s.ttsModel = kRepo;
    EXPECT_THROW(resolve_model_path(s, {.local_files_only = true}), LocalEntryNotFoundError);
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(fs::exists(cache_repo() / "blobs"));
}

TEST_F(HubDownloads, ConfiguredRevisionIsFetched) {
    publish(kV1, {{"config.json", "{}"}, {"model.safetensors", "v1"}});
    write_whole_file(repo_root() / "refs" / "v1.0", kV1);
    // Copying the fixture's settings keeps its endpoint and cache folder, so only the revision
    // differs.
    HubSettings s = client().settings();
    s.revisions[kRepo] = "v1.0";
    const std::string folder = HubClient(s).snapshot_download(kRepo, false);
    EXPECT_EQ(folder, (cache_repo() / "snapshots" / kV1).string());
    EXPECT_EQ(read_whole_file(fs::path(folder) / "model.safetensors"), "v1");
    EXPECT_EQ(read_whole_file(cache_repo() / "refs" / "v1.0"), kV1);
    EXPECT_FALSE(fs::exists(cache_repo() / "refs" / "main"));
    // The offline lookup has to go through the cached ref "v1.0", since the cache holds no "main".
    EXPECT_EQ(HubClient(s).snapshot_download(kRepo, true), folder);
}

TEST_F(HubDownloads, DigestMismatchFailsAndNothingCountsAsComplete) {
    struct Tamper {
        const char* file;
        const char* digest_kind;
    };
    for (const Tamper& t : {Tamper{"model.safetensors", "SHA-256"}, Tamper{"speech_tokenizer/config.json", "SHA-1"}}) {
        SCOPED_TRACE(t.file);
        // Each round starts with an empty cache, so the file under test has to be fetched and
        // meets the forged reply.
        fs::remove_all(home() / "hub-cache");
        const std::string original = read_whole_file(repo_root() / "commits" / kMain / t.file);
        std::string forged = original;
        // Flipping the lowest bit turns the first 'w' into 'v', or '{' into 'z'. With the length
        // unchanged, a size check can't notice it and only the digest can.
        forged[0] = static_cast<char>(forged[0] ^ 1);  // same length, other bytes
        hub->set_route("/" + kRepo + "/resolve/" + kMain + "/" + t.file, Json{{"body", forged}});
        const std::string error = error_of([&] { client().snapshot_download(kRepo, false); });
        EXPECT_NE(error.find("Download von " + kRepo + "/" + t.file + " fehlgeschlagen"), std::string::npos) << error;
        EXPECT_NE(error.find(std::string("Prüfsumme (") + t.digest_kind + ")"), std::string::npos) << error;
        // The other three files arrive intact, yet one bad file must keep the whole snapshot and
        // its ref from appearing. Otherwise the offline call below would return a partial model.
        EXPECT_FALSE(fs::exists(cache_repo() / "snapshots" / kMain)) << "no snapshot links";
        EXPECT_FALSE(fs::exists(cache_repo() / "refs" / "main"));
        EXPECT_THROW(client().snapshot_download(kRepo, true), LocalEntryNotFoundError);
        for (const auto& e : fs::directory_iterator(cache_repo() / "blobs")) {
            EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << e.path();
        }
        hub->set_routes(Json::object());
    }
    // The cache of the last failed round is still there, so this also shows that a failed download
    // doesn't block a later one.
    EXPECT_EQ(client().snapshot_download(kRepo, false), (cache_repo() / "snapshots" / kMain).string());
}

TEST_F(HubDownloads, RefusedNamesAndUnknownRepositories) {
    EXPECT_THROW(client().snapshot_download("Qwen/nothing-here", false), RepositoryNotFoundError);
    // Cache folders are named by joining the parts of an id with "--", so "a--b/c" would share the
    // folder models--a--b--c with "a/b--c".
    for (const std::string& id : {std::string("../etc"), std::string("a/b/c"), std::string("a--b/c"), std::string("")}) {
        EXPECT_THROW(client().snapshot_download(id, false), HubValidationError) << id;
    }
    // A listing that names a file outside the snapshot is refused whole.
    hub->set_route("/api/models/" + kRepo + "/revision/main",
                   Json{{"json", {{"sha", kMain}, {"siblings", Json::array({{{"rfilename", "../../../../evil"}, {"size", 1}, {"blobId", std::string(40, 'a')}}})}}}});
    EXPECT_THROW(client().snapshot_download(kRepo, false), HubValidationError);
    hub->set_route("/api/models/" + kRepo + "/revision/main",
                   Json{{"json", {{"sha", kMain}, {"siblings", Json::array({{{"rfilename", "config.json"}, {"size", 2}}})}}}});
    // This listing gives a size but no digest, so the content could not be checked and the
    // download is refused.
    EXPECT_NE(error_of([&] { client().snapshot_download(kRepo, false); }).find("keine Prüfsumme"), std::string::npos);
    // From hub-cache/models--…/snapshots/<commit>, the four "../" lead up to home(), which is
    // where the listed file would have landed.
    EXPECT_FALSE(fs::exists(home() / "evil"));
    EXPECT_FALSE(fs::exists(cache_repo() / "snapshots"));
}

TEST_F(HubDownloads, SnacDecoderIsDownloadedAndChecked) {
    const fs::path snac = hub->root() / "models" / "hubertsiuzdak" / "snac_24khz";
    write_whole_file(snac / "commits" / kMain / "config.json", "{}");
    write_whole_file(snac / "commits" / kMain / "pytorch_model.bin", "");
    write_whole_file(snac / "refs" / "main", kMain);
    const HubClient c = client();
    // The empty pytorch_model.bin downloads without a hub error; it is the completeness check
    // afterwards that rejects the folder.
    EXPECT_NE(error_of([&] { resolve_snac_path({.hub = &c}); }).find("SNAC-Audiodecoder ist unvollstaendig: "), std::string::npos);
    write_whole_file(snac / "commits" / kV1 / "config.json", "{}");
    write_whole_file(snac / "commits" / kV1 / "pytorch_model.bin", "decoder");
    // Moving the ref is enough for the same client to pick up the new commit, because it asks the
    // hub again instead of settling for the cached snapshot.
    write_whole_file(snac / "refs" / "main", kV1);
    EXPECT_EQ(resolve_snac_path({.hub = &c}), (home() / "hub-cache" / "models--hubertsiuzdak--snac_24khz" / "snapshots" / kV1).string());
}

TEST_F(HubDownloads, SnapshotIntoALocalFolderKeepsFilesThatStillMatch) {
    const HubClient c = client();
    const fs::path folder = home() / "models" / "qwen";
    EXPECT_EQ(c.snapshot_download_to(kRepo, folder), folder.string());
    EXPECT_EQ(read_whole_file(folder / "model.safetensors"), std::string(5000, 'w'));
    EXPECT_EQ(read_whole_file(folder / "speech_tokenizer" / "model.safetensors"), "tokenizer weights");
    EXPECT_FALSE(fs::is_symlink(folder / "config.json"));
    EXPECT_FALSE(fs::exists(home() / "hub-cache")) << "the cache is not touched";
    EXPECT_EQ(file_requests(), 4u);

    // A new commit changes one file (same size): only that one is fetched.
    publish(kV1, {{"config.json", R"({"model_type": "qwen3_tts"})"},
                  {"model.safetensors", std::string(5000, 'v')},
                  {"speech_tokenizer/config.json", "{}"},
                  {"speech_tokenizer/model.safetensors", "tokenizer weights"}});
    write_whole_file(repo_root() / "refs" / "main", kV1);
    c.snapshot_download_to(kRepo, folder);
    EXPECT_EQ(read_whole_file(folder / "model.safetensors"), std::string(5000, 'v'));
    // The weights kept their size of 5000 bytes, so the change can only be seen by digest. One
    // more request makes 5.
    EXPECT_EQ(file_requests(), 5u);
    // A file changed on disk behind the record's back is fetched again.
    write_whole_file(folder / "speech_tokenizer" / "config.json", "{} ");
    c.snapshot_download_to(kRepo, folder);
    EXPECT_EQ(read_whole_file(folder / "speech_tokenizer" / "config.json"), "{}");
    // The extra space made the file 3 bytes instead of 2, and restoring it costs the sixth request
    // although the commit is unchanged.
    EXPECT_EQ(file_requests(), 6u);
    EXPECT_THROW(c.snapshot_download_to("no/such-repo", folder), RepositoryNotFoundError);
}

}  // namespace
