// Whisper model files: listing, downloads from fake-hub (whole, redirected,
// cut, length-less, refused, slow, cancelled, pinned) and deletion.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTest>

#include <backend_launcher.h>

#include <fstream>
#include <memory>
#include <optional>

#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"
#include "pipelines/whisper_model_service.h"

namespace orvane::app {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Kind = WhisperModelError::Kind;

// Only the path is kept, since the fake hub's address differs per run. Tests join the two to get
// the full download address.
const std::string kRoute = "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin";

// The speech backend as the service sees it: the log, and the release of a
// model file, which a test may refuse.
class RecordingHost final : public WhisperModelHost {
public:
    void addLog(const QString& text) override { logs << text; }
    QCoro::Task<> stopForWhisperModel(QString modelFile) override {
        // Noted before the refusal is thrown, so a test can see that the release was asked for
        // even when it failed.
        stops << modelFile;
        if (!refusal.isEmpty()) throw std::runtime_error(refusal.toStdString());
        co_return;
    }
    QStringList logs;
    QStringList stops;
    // Empty means the release succeeds; any other text is thrown as the reason.
    QString refusal;
};

// A model file's bytes: the GGML magic, then `size - 4` bytes of a pattern.
std::string modelBytes(std::size_t size, const char* magic = "lmgg") {
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide the chunk sizes used here, so a
    // lost or doubled chunk shows up as a difference.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    // The magic must have exactly 4 characters, or the result would no longer have the requested
    // size.
    bytes.replace(0, 4, magic);
    return bytes;
}

class WhisperModels : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        // The hub has to run before makeService(), which reads its address. The model folder is
        // only named here and does not exist yet.
        hub_ = std::make_unique<orvane::testing::FakeHub>(home() / "hub");
        config_.modelId = QStringLiteral("small");
        config_.modelFolder = q(home() / "models");
        makeService({});
    }
    void makeService(WhisperModelServiceOptions options) {
        // The added slash is deliberate: the download address must still come out with a single
        // slash between host and path.
        options.hubUrl = QString::fromStdString(hub_->url()) + QStringLiteral("/");
        options.host = host_;
        // Without a map of its own, a test gets an empty one, so its made-up bytes are not held
        // against any digest. A map set by the test is kept.
        if (!options.pinnedSha256) options.pinnedSha256 = std::map<QString, QString>{};
        service_ = std::make_unique<WhisperModelService>(std::move(options));
    }
    // Publishes `bytes` as the hub's small model (with the hub's own reply settings).
    void publish(const std::string& bytes, nlohmann::json reply = nlohmann::json::object()) {
        writeText(hub_->root() / "blobs" / "small.bin", bytes);
        // The file and type are set last, on a copy. Other keys of the caller, such as a delay or
        // a cut-off, stay in effect.
        reply["file"] = "blobs/small.bin";
        reply["content_type"] = "application/octet-stream";
        hub_->set_route(kRoute, reply);
    }
    // The download's error, or nothing when it succeeded.
    std::optional<WhisperModelError> downloadError(WhisperConfig config) {
        try {
            testsupport::runTask(service_->download(std::move(config)));
        } catch (const WhisperModelError& e) {
            // Only this error type becomes a value. Any other exception leaves the helper and
            // fails the test, so the service must wrap what it passes on.
            return e;
        }
        return std::nullopt;
    }
    std::optional<WhisperModelError> deleteError(WhisperConfig config) {
        try {
            testsupport::runTask(service_->deleteModel(std::move(config)));
        } catch (const WhisperModelError& e) {
            return e;
        }
        return std::nullopt;
    }
    fs::path modelFile() const { return home() / "models" / "ggml-small.bin"; }
    bool anyPartFile() const {
        // Before the first download or written file there is no model folder, and iterating over a
        // missing one would throw.
        if (!fs::exists(home() / "models")) return false;
        for (const auto& entry : fs::directory_iterator(home() / "models")) {
            if (entry.path().string().ends_with(".download.part")) return true;
        }
        return false;
    }
    void expectIdle() const {
        EXPECT_FALSE(service_->isDownloading());
        EXPECT_FALSE(service_->isDeleting());
        EXPECT_FALSE(service_->downloadingModelId());
    }

    std::unique_ptr<orvane::testing::FakeHub> hub_;
    // The host outlives each service that makeService() replaces, so its logs and stops add up
    // until a test clears them.
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::unique_ptr<WhisperModelService> service_;
    WhisperConfig config_;
};

TEST_F(WhisperModels, InstalledModelsAreTheValidFilesOnly) {
    writeText(home() / "models" / "ggml-small.bin", modelBytes(100));
    writeText(home() / "models" / "ggml-large-v3.bin", "lmgg");               // only the magic
    writeText(home() / "models" / "ggml-large-v3-turbo.bin", "GGUF-Datei");  // another format
    writeText(home() / "models" / "ggml-tiny.bin", modelBytes(100));         // not supported
    const auto installed = testsupport::runTask(service_->installedModels(config_));
    // The result maps the id to the size in bytes. The list is compared as a whole, so one wrongly
    // accepted neighbour would fail it.
    EXPECT_EQ(installed, (std::map<QString, std::int64_t>{{QStringLiteral("small"), 100}}));
    EXPECT_EQ(service_->downloadUrl(QStringLiteral("small")).toStdString(), hub_->url() + kRoute);
}

TEST_F(WhisperModels, DownloadFollowsTheHubsRedirectStreamsAndInstallsTheWholeFile) {
    // The extra 17 bytes leave a short last piece: with 256 KiB chunks there are 12 full ones and
    // a rest, about 0.8 s at 60 ms each. That is long enough to see progress.
    const std::string bytes = modelBytes(3 * 1024 * 1024 + 17);
    writeText(hub_->root() / "cdn" / "small.bin", bytes);
    hub_->set_routes({{kRoute, {{"redirect", "/cdn/small.bin"}}},
                      {"/cdn/small.bin", {{"file", "cdn/small.bin"}, {"chunk_size", 256 * 1024}, {"chunk_delay_ms", 60}}}});
    QSignalSpy changes(service_.get(), &WhisperModelService::changed);
    bool sawProgress = false;
    QObject::connect(service_.get(), &WhisperModelService::changed, [&] {
        // The total is checked only once bytes have arrived, because the size is known from the
        // reply's head and not at the start.
        if (service_->isDownloading() && service_->bytesReceived() > 0) {
            sawProgress = true;
            EXPECT_EQ(service_->downloadingModelId(), QStringLiteral("small"));
            EXPECT_EQ(service_->totalBytes(), static_cast<std::int64_t>(bytes.size()));
        }
    });

    const std::optional<WhisperModelError> failed = downloadError(config_);
    // The message is evaluated only when the expectation fails, so what() is never read from an
    // empty optional.
    EXPECT_FALSE(failed) << failed->what();

    // Compared as a plain bool on purpose: EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(readText(modelFile()) == bytes) << "the model file differs from what the hub sent";
    EXPECT_FALSE(anyPartFile());
    expectIdle();
    EXPECT_TRUE(sawProgress);
    EXPECT_LT(changes.count(), 20) << "progress is throttled";
    // The counter keeps its final value after the download, while the downloading flags are reset.
    EXPECT_EQ(service_->bytesReceived(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_FALSE(service_->lastError());

    // Already valid: no request at all.
    const std::size_t requests = hub_->requests().size();
    EXPECT_FALSE(downloadError(config_));
    EXPECT_EQ(hub_->requests().size(), requests);
    expectIdle();
}

TEST_F(WhisperModels, FailedDownloadsLeaveNoFileAndSetTheLastError) {
    struct Case {
        const char* name;
        std::string bytes;
        nlohmann::json reply;
        Kind kind;
        std::string error;  // empty: any text
    };
    const std::string whole = modelBytes(200000);
    const std::vector<Case> cases{
        {"refused", "", {{"status", 404}, {"body", "Entry not found"}}, Kind::Http,
         "Whisper-Download: HTTP 404: Der Server kennt die angefragte Adresse nicht. Bitte Serveradresse und Namen "
         "prüfen."},
        // The hub was reached and the body broke off: the file is short, the server was there.
        {"cut short", whole, {{"truncate_after", 100000}}, Kind::Format,
         "Whisper-Download unvollständig oder keine gültige GGML-Modelldatei."},
        {"no length, ends early", whole, {{"content_length", -1}}, Kind::Format,
         "Whisper-Download unvollständig oder keine gültige GGML-Modelldatei."},
        {"not GGML", modelBytes(200000, "GGUF"), nlohmann::json::object(), Kind::Format,
         "Whisper-Download unvollständig oder keine gültige GGML-Modelldatei."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_->logs.clear();
        // A refusal has no file to send, so its reply goes to the route as it stands; publish()
        // would add one.
        if (c.reply.contains("status")) {
            hub_->set_route(kRoute, c.reply);
        } else {
            publish(c.bytes, c.reply);
        }
        const std::optional<WhisperModelError> error = downloadError(config_);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        if (!c.error.empty()) {
            EXPECT_EQ(error->what(), c.error);
        }
        const QString expected = QStringLiteral("Whisper-Download fehlgeschlagen: ") + QString::fromUtf8(error->what());
        EXPECT_EQ(service_->lastError(), expected);
        // Exactly one log line per failure, with the same text as lastError(). This is why the
        // logs are cleared for each case.
        EXPECT_EQ(host_->logs, QStringList{expected});
        EXPECT_FALSE(fs::exists(modelFile()));
        EXPECT_FALSE(anyPartFile());
        expectIdle();
    }
}

TEST_F(WhisperModels, CancelAndTimeLimitsEndTheDownloadWithoutAPartialFile) {
    // Slow enough that the test can cancel in the middle of the body.
    publish(modelBytes(400000), {{"chunk_size", 4096}, {"chunk_delay_ms", 50}});
    bool ended = false;
    std::optional<WhisperModelError> error;
    QCoro::Task<> running = service_->download(config_);
    // The lambda captures nothing and gets everything as parameters. Its closure is a temporary
    // that is gone after this statement, while the coroutine goes on running and could no longer
    // reach captures. The two references point to locals that have to outlive it.
    auto watch = [](QCoro::Task<> task, bool& done, std::optional<WhisperModelError>& failure) -> QCoro::Task<> {
        try {
            co_await task;
        } catch (const WhisperModelError& e) {
            failure = e;
        }
        done = true;
    }(std::move(running), ended, error);
    // Waiting runs the event loop, which the transfer needs to move on. The first byte proves that
    // the body has started.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service_->bytesReceived() > 0; }, 10000));
    EXPECT_TRUE(service_->isDownloading());
    // Another operation meanwhile is refused and changes nothing.
    EXPECT_EQ(std::string(deleteError(config_)->what()), "Bitte die Whisper-Modelloperation zuerst beenden.");
    EXPECT_EQ(downloadError(config_)->kind(), Kind::State);
    // The refused calls must not reset the state of the download that is still running.
    EXPECT_TRUE(service_->isDownloading());
    EXPECT_TRUE(anyPartFile());

    service_->cancelDownload();
    // Cancelling does not finish the coroutine on the spot, so the end is awaited before the files
    // are checked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, 10000));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::Transfer);
    EXPECT_FALSE(anyPartFile());
    EXPECT_FALSE(fs::exists(modelFile()));
    expectIdle();

    // The head and the pause between two pieces have their own limits.
    WhisperModelServiceOptions limits;
    limits.headTimeout = 300ms;
    limits.pieceTimeout = 300ms;
    makeService(limits);
    // The reply is held back for 3 s, ten times the limit, so the head times out before any data
    // is sent.
    publish(modelBytes(1000), {{"delay_ms", 3000}});
    EXPECT_NE(std::string(downloadError(config_)->what()).find("Keine Antwort des Model-Hubs innerhalb von 0.3 s"),
              std::string::npos);
    // Here the head arrives at once and the 2 s gap between pieces breaks the second limit. The
    // different message shows which of the two ended the download.
    publish(modelBytes(100000), {{"chunk_size", 4096}, {"chunk_delay_ms", 2000}});
    EXPECT_NE(std::string(downloadError(config_)->what()).find("Keine Daten vom Model-Hub innerhalb von 0.3 s"),
              std::string::npos);
    EXPECT_FALSE(anyPartFile());
}

TEST_F(WhisperModels, APinnedDigestMustMatch) {
    const std::string bytes = modelBytes(50000);
    publish(bytes);
    WhisperModelServiceOptions pinned;
    // A well-formed digest that does not match. Size and magic of the file are right, so the
    // digest is the only reason to reject it.
    pinned.pinnedSha256 = std::map<QString, QString>{{QStringLiteral("small"), QString(64, QLatin1Char('a'))}};
    makeService(pinned);
    const std::optional<WhisperModelError> error = downloadError(config_);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::Format);
    EXPECT_FALSE(fs::exists(modelFile()));

    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex();
    // The right digest in upper case must match too, so the comparison may not depend on case.
    pinned.pinnedSha256 = std::map<QString, QString>{{QStringLiteral("small"), QString::fromLatin1(digest).toUpper()}};
    makeService(pinned);
    EXPECT_FALSE(downloadError(config_));
    EXPECT_TRUE(readText(modelFile()) == bytes) << "the model file differs from what the hub sent";
}

TEST_F(WhisperModels, UnsupportedIdsAreRefusedBeforeAnything) {
    WhisperConfig tiny = config_;
    tiny.modelId = QStringLiteral("tiny");
    // Both operations run before the loop body starts, so the checks after the loop cover them
    // together: no request was sent and no model was released.
    for (const auto& error : {downloadError(tiny), deleteError(tiny)}) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Kind::Argument);
        EXPECT_EQ(std::string(error->what()), "Nicht unterstütztes Whisper-Modell: tiny");
    }
    EXPECT_TRUE(hub_->requests().empty());
    EXPECT_TRUE(host_->stops.isEmpty());
}

TEST_F(WhisperModels, DeletionReleasesTheFileFirstAndPassesRefusalsOn) {
    const std::optional<WhisperModelError> missing = deleteError(config_);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), Kind::FileSystem);
    EXPECT_TRUE(QString::fromUtf8(missing->what()).startsWith(QStringLiteral("Whisper-Modell ist nicht vorhanden.")));
    // Nothing is released for a file that does not exist, so a running backend is not stopped for
    // nothing.
    EXPECT_TRUE(host_->stops.isEmpty());
    EXPECT_EQ(host_->logs.size(), 1);
    EXPECT_TRUE(host_->logs[0].startsWith(QStringLiteral("Whisper-Modell konnte nicht gelöscht werden: ")));

    writeText(modelFile(), modelBytes(100));
    host_->refusal = QStringLiteral("Das verwendete Modell gehört zu einem extern gestarteten Backend. Dieses zuerst beenden.");
    const std::optional<WhisperModelError> refused = deleteError(config_);
    ASSERT_TRUE(refused);
    // The host's plain runtime_error arrives as the service's own error type, with its text
    // unchanged so that the user reads the real reason.
    EXPECT_EQ(QString::fromUtf8(refused->what()), host_->refusal);
    // The release comes before the removal, so a refusal leaves the model file in place.
    EXPECT_TRUE(fs::exists(modelFile()));
    EXPECT_EQ(host_->logs.last(), QStringLiteral("Whisper-Modell konnte nicht gelöscht werden: ") + host_->refusal);

    host_->refusal.clear();
    // Created after the refused attempt, so it counts only the signals of the deletion that works.
    QSignalSpy changes(service_.get(), &WhisperModelService::changed);
    EXPECT_FALSE(deleteError(config_));
    // The host gets the full path of the file, not the model id.
    EXPECT_EQ(host_->stops.last(), q(modelFile()));
    EXPECT_FALSE(fs::exists(modelFile()));
    EXPECT_EQ(changes.count(), 2);  // deleting, done
    expectIdle();
}

}  // namespace
}  // namespace orvane::app
