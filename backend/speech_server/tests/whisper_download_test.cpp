// Downloads, the release lookup, the program install and the model files,
// against fake-hub on loopback.
#include "speech_server/models.h"
#include "speech_server/whisper_release.h"

#include "backend_launcher.h"
#include "orvane/testing/error_of.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_port.h"
#include "test_archive.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace fs = std::filesystem;
using orvane::testing::FakeHub;
using orvane::testing::read_whole_file;
using orvane::testing::sha256_of_file;
using orvane::testing::write_whole_file;
using orvane::testing::write_zip;

namespace orvane::speech_server {
namespace {

// Collects names that begin with a dot, the form in which unfinished files would show up beside
// their destination. A directory that can't be opened gives an empty list, because the error code
// overload yields an end iterator instead of throwing.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.starts_with(".")) names.push_back(n);
    }
    return names;
}

using orvane::testing::error_of;

TEST(DownloadSources, AreSettingsWithTheirDefaultsAndChecks) {
    auto load = [](test::EnvMap env) {
        env.emplace("HOME", "/home/tester");
        return load_server_config(test::env_of(env));
    };
    // With nothing but HOME set, the addresses point to the public services and no digest is
    // pinned.
    const ServerConfig d = load({});
    EXPECT_EQ(d.WHISPER_RELEASE_API_URL, "https://api.github.com");
    EXPECT_EQ(d.MODEL_HUB_URL, "https://huggingface.co");
    EXPECT_EQ(d.MODEL_DOWNLOAD_URL, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3.bin");
    EXPECT_EQ(d.VAD_MODEL_URL, "https://huggingface.co/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin");
    EXPECT_FALSE(d.WHISPER_SERVER_BINARY_SHA256);
    EXPECT_FALSE(d.WHISPER_MODEL_SHA256);

    // A digest may be given in capitals and with or without the "sha256:" prefix; the config holds
    // it as bare lower-case hex, so later comparisons need no further conversion.
    const std::string upper(64, 'F');
    const ServerConfig c = load({{"HF_ENDPOINT", " http://127.0.0.1:9/hub// "},
                                 {"WHISPER_RELEASE_API_URL", "http://127.0.0.1:9/"},
                                 {"WHISPER_SERVER_BINARY_SHA256", "sha256:" + upper},
                                 {"WHISPER_MODEL_SHA256", upper}});
    EXPECT_EQ(c.MODEL_DOWNLOAD_URL, "http://127.0.0.1:9/hub/ggerganov/whisper.cpp/resolve/main/ggml-large-v3.bin");
    EXPECT_EQ(c.WHISPER_RELEASE_API_URL, "http://127.0.0.1:9");
    EXPECT_EQ(c.WHISPER_SERVER_BINARY_SHA256, std::string(64, 'f'));
    EXPECT_EQ(c.WHISPER_MODEL_SHA256, std::string(64, 'f'));

    // One bad setting for each map: a scheme other than HTTP, no scheme, a digest that is too
    // short, and one of the right length with a letter that is no hex digit. They must fail while
    // the config is loaded, before a download is tried.
    for (const test::EnvMap& bad : std::vector<test::EnvMap>{{{"HF_ENDPOINT", "ftp://hub"}},
                                                             {{"WHISPER_RELEASE_API_URL", "api.github.com"}},
                                                             {{"WHISPER_SERVER_BINARY_SHA256", "abc"}},
                                                             {{"WHISPER_MODEL_SHA256", std::string(64, 'g')}}}) {
        // load takes its map by value, so the HOME it adds never reaches bad, and begin() names
        // the setting under test.
        EXPECT_THROW(load(bad), ConfigError) << bad.begin()->first;
    }
}

// Gives each test its own home directory and a fake hub that serves files from a directory inside
// it. The configs made here send both the release lookup and the model downloads to that hub, so
// no test depends on an outside service.
class WhisperDownloads : public orvane::testing::IsolatedHomeTest {
protected:
    // The base class goes first, because the hub's root is built from home().
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        hub = std::make_unique<FakeHub>(home() / "hub");
    }
    // The reverse order of SetUp: the hub goes while the home directory that holds its files is
    // still in the base class's care.
    void TearDown() override {
        hub.reset();
        IsolatedHomeTest::TearDown();
    }
    // The extra settings are written last and so win over the hub addresses. Each call loads a new
    // config, but the home stays the same within a test, so paths from separate calls agree.
    ServerConfig config(test::EnvMap extra = {}) {
        test::EnvMap env = test::base_env(home());
        env["WHISPER_RELEASE_API_URL"] = hub->url();
        env["HF_ENDPOINT"] = hub->url();
        for (auto& [k, v] : extra) env[k] = v;
        return load_server_config(test::env_of(env));
    }
    // Five seconds bounds a hanging transfer. No digest is pinned here; tests that need one, or
    // tighter limits, change their own copy.
    DownloadOptions options() {
        DownloadOptions o;
        o.user_agent = "Quorvel-Realtime/1.0";
        o.operation_timeout = std::chrono::seconds(5);
        return o;
    }
    // The program lies two directories deep and beside another file, so an install has to search
    // the archive by file name instead of expecting the entry at the top.
    fs::path zip_with_server(const std::string& entry_name = "build/bin/whisper-server-linux-x64-cpu") {
        const fs::path zip = home() / "release.zip";
        write_zip(zip, {{"build/README.md", "readme"}, {entry_name, "#!/bin/sh\necho fake\n"}});
        return zip;
    }
    std::unique_ptr<FakeHub> hub;
};

TEST_F(WhisperDownloads, FileDownloadReplacesTheDestinationOnlyWhenComplete) {
    const std::string body(200000, 'x');
    write_whole_file(hub->root() / "ok.bin", body);
    struct Case {
        std::string what;
        nlohmann::json reply;
        std::string error;  // empty: success
    };
    // A reply without a stated length counts as whole when it ends normally, but one without any
    // bytes counts as incomplete. The cut-short case ends after 1000 of 200000 bytes.
    const std::vector<Case> cases = {
        {"whole file", {{"file", "ok.bin"}, {"chunk_size", 4096}, {"chunk_delay_ms", 1}}, ""},
        {"no Content-Length", {{"body", "abc"}, {"content_length", -1}}, ""},
        {"redirected", {{"redirect", "/ok.bin"}}, ""},
        {"not found", {{"status", 404}, {"body", "nope"}},
         "Der Server kennt die angefragte Adresse nicht. Bitte Serveradresse und Namen prüfen. (HTTP 404: nope)"},
        // A JSON error body gives its message, never itself.
        {"server error", {{"status", 500}, {"json", {{"detail", "boom"}}}},
         "Auf dem Server ist ein Fehler aufgetreten. Bitte es später erneut versuchen oder den Server neu starten. "
         "(HTTP 500: boom)"},
        {"cut short", {{"file", "ok.bin"}, {"truncate_after", 1000}}, "Download unvollständig: ggml-test.bin"},
        {"empty", {{"body", ""}}, "Download unvollständig: ggml-test.bin"},
    };
    const fs::path dest = home() / "dl" / "ggml-test.bin";
    for (const Case& c : cases) {
        // Written anew for each case, since a success replaces it. Finding "old" afterwards shows
        // that a failed download never touched the destination.
        write_whole_file(dest, "old");
        hub->set_route("/f", c.reply);
        const std::string error = error_of([&] { download_file(hub->url() + "/f", dest, options()); });
        if (c.error.empty()) {
            EXPECT_EQ(error, "(no error)") << c.what;
            EXPECT_NE(read_whole_file(dest), "old") << c.what;
        } else {
            EXPECT_EQ(error, c.error) << c.what;
            EXPECT_EQ(read_whole_file(dest), "old") << c.what;
        }
        // Neither success nor failure may leave an unfinished file next to the destination.
        EXPECT_TRUE(leftovers(dest.parent_path()).empty()) << c.what;
    }
    // The last request belongs to the last case, so the user agent from the options is sent with
    // an ordinary download.
    EXPECT_EQ(hub->requests().back()["user_agent"], "Quorvel-Realtime/1.0");
}

TEST_F(WhisperDownloads, ADownloadOrTextPastItsSizeOrTotalTimeEndsWithoutAFile) {
    write_whole_file(hub->root() / "big.bin", std::string(200000, 'x'));
    // The size limit is half of the 200000 bytes served. The total time of 300 ms is well below
    // the 5 s operation timeout from options(), so the two time limits can't be mistaken for each
    // other.
    DownloadOptions o = options();
    o.max_bytes = 100000;
    o.total_timeout = std::chrono::milliseconds(300);
    // Without a stated length, the excess in the first case shows only by counting bytes as they
    // arrive. In the second, roughly 600 bytes have come after 300 ms, far below the size limit,
    // so the total time alone can end it.
    struct Case {
        const char* what;
        nlohmann::json reply;
        std::string error;
    } cases[] = {
        {"larger than any model", {{"file", "big.bin"}, {"content_length", -1}}, "Download größer als erwartet: ggml-test.bin"},
        // 100 bytes every 50 ms: never stalled, done only after 100 s.
        {"trickling", {{"file", "big.bin"}, {"chunk_size", 100}, {"chunk_delay_ms", 50}},
         "Download dauerte länger als 300 ms: ggml-test.bin"},
    };
    const fs::path dest = home() / "dl" / "ggml-test.bin";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hub->set_route("/f", c.reply);
        EXPECT_EQ(error_of([&] { download_file(hub->url() + "/f", dest, o); }), c.error);
        // Nothing stood at the destination before, so a file here could only be a partial one.
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_TRUE(leftovers(dest.parent_path()).empty());
        // fetch_text gets the same two limits but words its errors differently and names the
        // address instead of the file. The expected ending is chosen by looking for the word for
        // "larger" in the download's own message.
        EXPECT_EQ(error_of([&] { fetch_text(hub->url() + "/f", {}, "t", std::chrono::milliseconds(300), nullptr, 100000); }),
                  std::string("Antwort von ") + hub->url() + "/f" +
                      (c.error.find("größer") != std::string::npos ? " ist größer als 100000 Bytes; abgebrochen."
                                                                   : " dauerte länger als 300 ms; abgebrochen."));
    }
}

TEST_F(WhisperDownloads, FileDownloadChecksAPinnedDigestAndAStalledTransfer) {
    write_whole_file(hub->root() / "m.bin", "model bytes");
    const fs::path dest = home() / "dl" / "m.bin";
    DownloadOptions o = options();
    o.expected_sha256 = std::string(64, '0');
    // All bytes arrive here, yet the digest differs from the pinned one, so the download counts as
    // failed and the destination is not created.
    EXPECT_NE(error_of([&] { download_file(hub->url() + "/m.bin", dest, o); }).find("Prüfsumme (SHA-256) von m.bin stimmt nicht"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dest));
    o.expected_sha256 = sha256_of_file(hub->root() / "m.bin");
    // The same destination works once the digest fits. The return value is the digest of the
    // received file, in the same hex form as the pinned one.
    EXPECT_EQ(download_file(hub->url() + "/m.bin", dest, o), *o.expected_sha256);
    EXPECT_EQ(read_whole_file(dest), "model bytes");

    // A reply that never comes ends with the time limit, not never.
    hub->set_route("/stall", {{"never", true}});
    // Starting from fresh options drops the digest pinned above; otherwise it would still apply to
    // this transfer.
    o = options();
    o.operation_timeout = std::chrono::seconds(1);
    // rfind with position 0 that returns 0 is a test for a prefix. Only the fixed German text is
    // compared, because the detail in the brackets is not.
    EXPECT_EQ(error_of([&] { download_file(hub->url() + "/stall", home() / "dl" / "s.bin", o); })
                  .rfind("Der Server hat nicht rechtzeitig geantwortet. Bitte Netzwerkverbindung prüfen und es "
                         "später erneut versuchen. (",
                         0),
              0u);
    EXPECT_TRUE(leftovers(home() / "dl").empty());

    // Nothing listening: what to check, then curl's own words.
    const std::string closed = "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port()) + "/m.bin";
    // The port was free a moment ago, so the connection is refused at once and the message is the
    // one for an unreachable server, not for a timeout.
    const std::string refused = error_of([&] { download_file(closed, home() / "dl" / "r.bin", options()); });
    EXPECT_EQ(refused.rfind("Der Server ist nicht erreichbar. Bitte prüfen, ob er läuft und ob Adresse und Port "
                            "stimmen. (",
                            0),
              0u)
        << refused;
    EXPECT_TRUE(refused.ends_with(")")) << refused;
}

TEST_F(WhisperDownloads, ReleaseLookupPicksTheAssetAndItsDigest) {
    // The release lookup and the ensure functions take a context next to the config; the default
    // one is enough for these tests.
    const DownloadContext context;
    hub->set_route("/repos/ggml-org/whisper.cpp/releases/tags/v1.7.6",
                   {{"json",
                     {{"assets",
                       {{{"name", "whisper-server-linux-x64-cpu.zip"}, {"browser_download_url", ""}},
                        {{"name", "other.zip"}, {"browser_download_url", "http://x/other"}},
                        {{"name", "whisper-server-linux-x64-cpu.zip"},
                         {"browser_download_url", "http://x/second"},
                         {"digest", "sha256:" + std::string(64, 'A')}}}}}}});
    // The first asset has the right name but an empty address and is passed over, and the second
    // has another name. The third is taken, and its digest loses the prefix and its capitals.
    const auto source = resolve_whisper_server_download(config({{"WHISPER_CPP_VERSION", "v1.7.6"}}), context);
    EXPECT_EQ(source.url, "http://x/second");
    EXPECT_EQ(source.sha256, std::string(64, 'a'));
    // This Accept value is GitHub's media type for its JSON API.
    EXPECT_EQ(hub->requests().back()["accept"], "application/vnd.github+json");

    // The latest release without a Linux asset: the documented text, then how to supply the program.
    hub->set_route(FakeHub::latest_release_path(), {{"json", {{"tag_name", "v1"}}}});
    // config() names no version, so the latest release is asked for. A reply without an asset list
    // is treated like one without the wanted asset, and the message must name both settings and
    // the path where the program belongs.
    const std::string missing = error_of([&] { resolve_whisper_server_download(config(), context); });
    EXPECT_TRUE(missing.starts_with("Could not find asset whisper-server-linux-x64-cpu.zip in whisper.cpp release"));
    EXPECT_NE(missing.find("WHISPER_SERVER_BINARY_URL"), std::string::npos);
    EXPECT_NE(missing.find("WHISPER_SERVER_BINARY_SHA256"), std::string::npos);
    EXPECT_NE(missing.find((home() / "bin" / "whisper-server").string()), std::string::npos);

    // An asset without a digest is not installed unless one is pinned.
    hub->set_route(FakeHub::latest_release_path(),
                   {{"json", {{"assets", {{{"name", "whisper-server-linux-x64-cpu.zip"}, {"browser_download_url", "http://x/a"}}}}}}});
    // The asset has a usable address, but without a digest there is nothing to check the archive
    // against, so the lookup itself fails before any download.
    EXPECT_NE(error_of([&] { resolve_whisper_server_download(config(), context); }).find("keine SHA-256-Prüfsumme"),
              std::string::npos);
    // A pinned digest fills the gap: the same reply is now accepted and the pin is handed on as
    // the digest to check.
    const std::string pin(64, 'b');
    EXPECT_EQ(resolve_whisper_server_download(config({{"WHISPER_SERVER_BINARY_SHA256", pin}}), context).sha256, pin);

    // A direct address needs a pinned digest and makes no lookup.
    const std::size_t before = hub->requests().size();
    EXPECT_NE(error_of([&] { resolve_whisper_server_download(config({{"WHISPER_SERVER_BINARY_URL", "http://x/z.zip"}}), context); })
                  .find("WHISPER_SERVER_BINARY_SHA256 fehlt"),
              std::string::npos);
    EXPECT_EQ(resolve_whisper_server_download(
                  config({{"WHISPER_SERVER_BINARY_URL", "http://x/z.zip"}, {"WHISPER_SERVER_BINARY_SHA256", pin}}), context)
                  .url,
              "http://x/z.zip");
    EXPECT_EQ(hub->requests().size(), before);
}

TEST_F(WhisperDownloads, InstallFindsTheProgramInTheArchiveAndRefusesUnsafeEntries) {
    const fs::path zip = home() / "a.zip";
    const fs::path target = home() / "bin" / "whisper-server";
    // Two entries are called srv, and the first in archive order wins. Its stored mode is 0644, so
    // the executable mode checked below must come from the install and not from the archive.
    write_zip(zip, {{"x/notes.txt", "n"}, {"rel/x/srv", "first", 0644}, {"other/srv", "second"}});
    install_archive_member(zip, "srv", target);
    EXPECT_EQ(read_whole_file(target), "first");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so the comparison also
    // shows that none of them is set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Removed so that the checks further down can show that failed installs create no target.
    fs::remove(target);
    // The search is case-sensitive: "SRV" does not match "srv". The message lists the entries in
    // archive order, which tells the user what the archive did hold.
    EXPECT_EQ(error_of([&] { install_archive_member(zip, "SRV", target); }),
              "Archive did not contain SRV: ['x/notes.txt', 'rel/x/srv', 'other/srv']");
    // The names in that message reach the log: control characters escaped.
    write_zip(zip, {{"x/\x1b[2Jnotes", "n"}});
    // The single escape byte 0x1b comes out as the four visible characters \x1b, so it can't act
    // on a terminal that shows the log.
    EXPECT_EQ(error_of([&] { install_archive_member(zip, "srv", target); }),
              "Archive did not contain srv: ['x/\\x1b[2Jnotes']");
    // The last path part is srv in all of them, so the search would match. "dir/srv" is an
    // ordinary name like the one accepted above and is refused for its kind; the others are
    // refused for climbing out of the directory, for an absolute path or for control characters,
    // even when these stand only in the directory part.
    for (const orvane::testing::ZipEntry& bad : std::vector<orvane::testing::ZipEntry>{
             {"dir/srv", "/bin/sh", 0777, true}, {"../srv", "escape"}, {"/abs/srv", "abs"},
             {"\x1b]0;x\x07/srv", "bell"}, {"a\nb/srv", "line end"}}) {
        write_zip(zip, {bad});
        EXPECT_NE(error_of([&] { install_archive_member(zip, "srv", target); }).find("Archive entry refused"), std::string::npos)
            << bad.name;
        // symlink_status looks at the path itself. A plain exists would follow a link, so a link
        // that leads nowhere would pass as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << bad.name;
        EXPECT_TRUE(leftovers(target.parent_path()).empty()) << bad.name;
    }
    write_whole_file(zip, "this is no zip archive");
    // Only the fact of an error is checked, since the text for an unreadable archive is not fixed
    // here.
    EXPECT_NE(error_of([&] { install_archive_member(zip, "srv", target); }), "(no error)");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(WhisperDownloads, ServerProgramIsInstalledOnlyWhenItsDigestMatches) {
    const ServerConfig c = config();
    const DownloadContext context;
    const fs::path zip = zip_with_server();
    // The published digest does not fit the archive, so the install must stop although the
    // download itself succeeds.
    hub->publish_release("whisper-server-linux-x64-cpu.zip", zip, "sha256:" + std::string(64, 'c'));
    EXPECT_NE(error_of([&] { ensure_whisper_server_binary(c, context); }).find("Prüfsumme (SHA-256)"), std::string::npos);
    EXPECT_FALSE(fs::exists(whisper_binary_path(c)));
    // The program directory has to stay free of unfinished files too, or failed attempts would
    // pile up there.
    EXPECT_TRUE(leftovers(c.BIN_DIR).empty());

    hub->publish_release("whisper-server-linux-x64-cpu.zip", zip);
    // Published again without the wrong digest, the same archive installs, so the earlier failure
    // leaves nothing that blocks a retry.
    EXPECT_EQ(ensure_whisper_server_binary(c, context), whisper_binary_path(c));
    EXPECT_EQ(read_whole_file(whisper_binary_path(c)), "#!/bin/sh\necho fake\n");
    // Present: no further request of any kind.
    const std::size_t before = hub->requests().size();
    // A program already in place is enough: neither the release lookup nor the download is
    // repeated.
    ensure_whisper_server_binary(c, context);
    EXPECT_EQ(hub->requests().size(), before);
}

TEST_F(WhisperDownloads, ModelFilesAreFetchedFromTheHubOnce) {
    const std::string model_route = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3.bin";
    const std::string vad_route = "/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin";
    // substr(1) drops the leading slash. With it, the path operator would take the route as
    // absolute and discard the hub's root.
    write_whole_file(hub->root() / model_route.substr(1), "model");
    write_whole_file(hub->root() / vad_route.substr(1), "vad");
    const DownloadContext context;

    // A cut-short model leaves no file and the documented text.
    hub->set_route(model_route, {{"body", "model"}, {"content_length", 100}});
    // The reply announces 100 bytes but sends the 5 of "model", so it ends short.
    EXPECT_EQ(error_of([&] { ensure_model_file(config(), context); }), "Download unvollständig: ggml-large-v3.bin");
    EXPECT_FALSE(fs::exists(model_path(config())));
    // A pinned digest that does not match: no file either.
    hub->set_routes(nlohmann::json::object());
    // The whole file is served this time, and only the pinned digest makes the attempt fail.
    EXPECT_NE(error_of([&] { ensure_model_file(config({{"WHISPER_MODEL_SHA256", std::string(64, 'd')}}), context); })
                  .find("Prüfsumme"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(model_path(config())));

    // Capturing starts after the two failed attempts, so the counts below cover just the
    // successful downloads.
    test::LogCapture log(logger());
    EXPECT_EQ(ensure_model_file(config(), context), model_path(config()));
    EXPECT_EQ(read_whole_file(model_path(config())), "model");
    EXPECT_EQ(ensure_vad_model_file(config(), context), home() / "models" / "whisper-vad" / "ggml-silero-v5.1.2.bin");
    EXPECT_EQ(read_whole_file(vad_model_path(config())), "vad");
    // Both files exist by now, so these calls must neither send a request nor log a download.
    ensure_model_file(config(), context);
    ensure_vad_model_file(config(), context);
    // Three requests for the model: the cut-short one, the one with the wrong digest and the
    // successful one. The VAD model had no failed attempts and needs one.
    EXPECT_EQ(hub->count_requests(model_route), 3u);
    EXPECT_EQ(hub->count_requests(vad_route), 1u);
    EXPECT_EQ(log.count("Downloading whisper.cpp model"), 1u);
    EXPECT_EQ(log.count("Downloading whisper.cpp VAD model"), 1u);
    // Downloads in progress never show in the listing.
    EXPECT_EQ(list_downloaded_models(config()).size(), 1u);
}

}  // namespace
}  // namespace orvane::speech_server
