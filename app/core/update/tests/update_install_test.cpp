// The update installer against a loopback HTTPS server and the real updater
// (`basion --update-app`): a whole update, every download fault, and the
// markers that end the waits.
#include <gtest/gtest.h>

#include <QStandardPaths>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/test_support/registry_test_support.h"
#include "core/update/update_installer.h"
#include "orvane/testing/files.h"
#include "orvane/testing/isolated_home.h"
#include "test_archive.h"
#include "update_install_support.h"
#include "update_test_support.h"

namespace fs = std::filesystem;
using namespace orvane::app;
using namespace orvane::app::updatetest;
using orvane::app::testsupport::runTask;
using orvane::testing::read_whole_file;
using orvane::testing::wait_until;
using orvane::testing::write_whole_file;
using Json = nlohmann::ordered_json;

namespace {

using Journal = std::vector<std::string>;

struct Runner : PipelineRunnerControl {
    Journal* journal;
    bool busy = false;
    explicit Runner(Journal* j) : journal(j) {}
    QCoro::Task<> start() override {
        journal->push_back("runner.start");
        co_return;
    }
    QCoro::Task<> stop() override {
        journal->push_back("runner.stop");
        co_return;
    }
    bool hasActiveTasks() const override { return busy; }
};

struct FolderApi : FolderApiControl {
    Journal* journal;
    explicit FolderApi(Journal* j) : journal(j) {}
    QCoro::Task<> start() override {
        journal->push_back("folderApi.start");
        co_return;
    }
    void stop() override { journal->push_back("folderApi.stop"); }
};

struct Backend : SpeechBackendControl {
    Journal* journal;
    bool refuseStop = false;
    explicit Backend(Journal* j) : journal(j) {}
    QCoro::Task<> init() override { co_return; }
    QCoro::Task<> startServer() override { co_return; }
    void stopServer() override {}
    QCoro::Task<> stopServerForUpdate() override {
        journal->push_back("backend.stopServerForUpdate");
        if (refuseStop) throw std::runtime_error("Prozess reagiert nicht");
        co_return;
    }
    bool isRunning() const override { return true; }
    bool isReady() const override { return true; }
};

// True while some process runs the updater on `work`.
bool updaterRuns(const fs::path& work) {
    // Processes come and go while the folder is read.
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        // Plain reads: a stream throws when the process ends under it.
        std::string cmdline;
        const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char block[4096];
        for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) cmdline.append(block, static_cast<std::size_t>(n));
        ::close(fd);
        if (cmdline.find("--update-app") != std::string::npos && cmdline.find(work.string()) != std::string::npos) return true;
    }
    return false;
}

const std::string kStarter = "#!/bin/sh\necho started > \"$HOME/started\"\n";

class UpdateInstall : public ::testing::Test {
protected:
    UpdateInstall() : server_(dir_.path()), service_(server_.settings(key_)), runner_(std::make_shared<Runner>(&journal_)),
                      folderApi_(std::make_shared<FolderApi>(&journal_)), backend_(std::make_shared<Backend>(&journal_)) {
        home_ = std::getenv("HOME");
        installed_ = home_ / ".local" / "opt" / "Orvane";
        orvane::testing::write_installed_copy(installed_, "#!/bin/sh\n");
        services_.pipelineRunner = runner_;
        services_.folderApi = folderApi_;
        services_.speechBackend = backend_;
    }

    UpdateInstallerOptions options() {
        UpdateInstallerOptions o;
        o.extraCertificates = server_.settings(key_).extraCertificates;
        o.backendDirectory = [] { return QString::fromStdString(orvane::testing::built_program("basion").parent_path().string()); };
        o.processId = [this] { return static_cast<qint64>(app_.pid); };
        o.exitProcess = [this](int code) {
            journal_.push_back("exit " + std::to_string(code));
            app_.end();
        };
        o.services = [this]() -> AppServices& { return services_; };
        o.timing.preparationPoll = std::chrono::milliseconds(20);
        o.timing.idlePoll = std::chrono::milliseconds(20);
        return o;
    }

    // Serves a release archive for `archiveVersion` under the name of 1.17
    // and a manifest for 1.17 with `hash` (the archive's own when empty).
    // `extra` entries follow the release's own.
    UpdateCheckResult offer(const std::string& archiveVersion, Json archiveReply = Json::object(), QString hash = {},
                            bool capitalHash = false, const std::vector<orvane::testing::ZipEntry>& extra = {}) {
        const fs::path zip = dir_.path() / "update.zip";
        std::vector<orvane::testing::ZipEntry> entries{{"bin/VERSION", archiveVersion + "\n", 0644},
                                                       {"bin/orvane", kStarter, 0755},
                                                       {"lib/libapp.so", std::string(300000, 'x'), 0644}};
        entries.insert(entries.end(), extra.begin(), extra.end());
        orvane::testing::write_zip(zip, entries);
        if (hash.isEmpty()) hash = QString::fromStdString(orvane::testing::sha256_of_file(zip));
        if (capitalHash) hash = hash.toUpper();
        if (!archiveReply.contains("status")) archiveReply["file"] = zip.string();
        archiveReply["content_type"] = "application/zip";
        const QString url = server_.archiveUrl(QStringLiteral("1.17"));
        server_.setRoutes(Json{{kManifestRoute, Json{{"json", signedManifest(key_, url, QStringLiteral("1.17"), hash)}}},
                               {"GET /orvane/linux/Orvane-Update-1.17.zip", archiveReply}});
        return runTask(service_.checkForUpdates());
    }

    // Runs install to its end; the error's text, or empty on success.
    QString install(const UpdateCheckResult& result, UpdateInstallerOptions o) {
        UpdateInstaller installer(std::move(o));
        try {
            runTask(installer.install(result, [this](const QString& p) { progress_.push_back(p.toStdString()); }));
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }

    fs::path workFolder() const {
        const fs::path updates =
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString() + "/Orvane/Updates";
        for (const auto& e : fs::directory_iterator(updates)) return e.path();
        return {};
    }

    void expectUnchanged() const {
        EXPECT_FALSE(fs::is_symlink(installed_));
        EXPECT_EQ(read_whole_file(installed_ / "bin" / "VERSION"), "1.16.0\n");
        std::size_t beside = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(installed_.parent_path())) ++beside;
        EXPECT_EQ(beside, 1u);
        EXPECT_FALSE(fs::exists(home_ / "started"));
    }

    orvane::testing::TempDir dir_;
    SigningKey key_;
    UpdateServer server_;
    UpdateService service_;
    Journal journal_;
    std::vector<std::string> progress_;
    std::shared_ptr<Runner> runner_;
    std::shared_ptr<FolderApi> folderApi_;
    std::shared_ptr<Backend> backend_;
    AppServices services_;
    orvane::testing::RunningApp app_;
    fs::path home_, installed_;
};

TEST_F(UpdateInstall, InstallsANewerVersionEndToEnd) {
    // The manifest's hash in capitals: compared without regard to case.
    const UpdateCheckResult result = offer("1.17.0", Json::object(), {}, true);
    ASSERT_EQ(result.status, UpdateStatus::updateAvailable);

    std::atomic<bool> stop{false};
    std::atomic<long> misses{0};
    std::thread reader([&] {
        while (!stop) {
            struct stat st {};
            if (::stat((installed_ / "bin" / "orvane").c_str(), &st) != 0) ++misses;
        }
    });
    const QString error = install(result, options());
    EXPECT_EQ(error, QString());
    EXPECT_EQ(journal_, (Journal{"runner.stop", "folderApi.stop", "backend.stopServerForUpdate", "exit 0"}));
    EXPECT_TRUE(wait_until([&] { return fs::exists(home_ / "started"); })) << read_whole_file(workFolder() / "updater.log");
    stop = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_TRUE(fs::is_symlink(installed_));
    EXPECT_EQ(read_whole_file(installed_ / "bin" / "VERSION"), "1.17.0\n");
    EXPECT_EQ(progress_.front(), "Update wird heruntergeladen...");
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), "Update wird heruntergeladen: 100%"), progress_.end());
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), "Download wird geprüft..."), progress_.end());
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), "App und Sonvale-Server werden aktualisiert..."), progress_.end());
    const fs::path work = workFolder();
    EXPECT_EQ(fs::status(work).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(work.filename().string().rfind("release-", 0), 0u);
    EXPECT_FALSE(fs::exists(work / "cancel"));
}

TEST_F(UpdateInstall, EndsEachDownloadFaultWithItsTextAndInstallsNothing) {
    const std::vector<std::tuple<const char*, Json, QString, QString>> cases = {
        {"truncated", Json{{"content_length", 10000000}, {"ending", "cut"}}, {}, QStringLiteral("Update-Download ist unvollständig.")},
        {"0 bytes announced", Json{{"status", 200}, {"body", ""}, {"content_length", 0}}, {}, QStringLiteral("Ungültige Downloadgröße.")},
        {"2 GiB + 1 announced", Json{{"status", 200}, {"body", "PK"}, {"content_length", 2147483649LL}, {"ending", "cut"}}, {},
         QStringLiteral("Ungültige Downloadgröße.")},
        {"nothing without a length", Json{{"status", 200}, {"chunks", Json::array()}}, {},
         QStringLiteral("Update-Download ist unvollständig.")},
        {"302", Json{{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:1/x.zip"}}}, {"body", ""}}, {},
         QStringLiteral("Download meldet HTTP 302: Der Server leitet an eine andere Adresse weiter. Bitte die "
                        "Serveradresse prüfen.")},
        {"404", Json{{"status", 404}, {"body", "weg"}}, {},
         QStringLiteral("Download meldet HTTP 404: Der Server kennt die angefragte Adresse nicht. Bitte Serveradresse "
                        "und Namen prüfen.")},
        {"wrong hash", Json::object(), QString(64, QLatin1Char('b')),
         QStringLiteral("SHA-256 stimmt nicht überein. Installation abgebrochen.")},
    };
    for (const auto& [name, reply, hash, expected] : cases) {
        SCOPED_TRACE(name);
        const UpdateCheckResult result = offer("1.17.0", reply, hash);
        ASSERT_EQ(result.status, UpdateStatus::updateAvailable);
        EXPECT_EQ(install(result, options()), expected);
        const fs::path work = workFolder();
        EXPECT_FALSE(fs::exists(work / "update.zip"));
        EXPECT_FALSE(fs::exists(work / "updater.log"));  // the updater never ran
        fs::remove_all(work);
    }
    EXPECT_TRUE(journal_.empty());
    expectUnchanged();
}

TEST_F(UpdateInstall, RefusesResultsThatAreNotAVerifiedNewerRelease) {
    const QString refused = QStringLiteral("Kein verifiziertes Update-Archiv vorhanden.");
    // A downgrade is up to date, and install will not take it.
    const fs::path zip = dir_.path() / "old.zip";
    orvane::testing::write_zip(zip, {{"bin/VERSION", "1.15\n", 0644}});
    const QString hash = QString::fromStdString(orvane::testing::sha256_of_file(zip));
    const QString url = server_.archiveUrl(QStringLiteral("1.15"));
    server_.setRoutes(Json{{kManifestRoute, Json{{"json", signedManifest(key_, url, QStringLiteral("1.15"), hash)}}}});
    const UpdateCheckResult downgrade = runTask(service_.checkForUpdates());
    ASSERT_EQ(downgrade.status, UpdateStatus::upToDate);
    EXPECT_EQ(install(downgrade, options()), refused);

    Json badSignature = signedManifest(key_, url, QStringLiteral("1.15"), hash);
    badSignature["latestVersion"] = "1.17.0";
    badSignature["version"] = "1.17";
    badSignature["downloadUrl"] = text(server_.archiveUrl(QStringLiteral("1.17")));
    server_.setRoutes(Json{{kManifestRoute, Json{{"json", badSignature}}}});
    const UpdateCheckResult forged = runTask(service_.checkForUpdates());
    ASSERT_EQ(forged.status, UpdateStatus::signatureVerificationFailed);
    EXPECT_EQ(install(forged, options()), refused);

    UpdateCheckResult unverified = offer("1.17.0");
    unverified.verified = false;
    EXPECT_EQ(install(unverified, options()), refused);
    UpdateCheckResult plain = offer("1.17.0");
    plain.downloadUrl = QString(*plain.downloadUrl).replace("https:", "http:");
    EXPECT_EQ(install(plain, options()), refused);

    EXPECT_EQ(server_.requestsTo("/orvane/linux/Orvane-Update-1.17.zip"), 0u);
    EXPECT_TRUE(journal_.empty());
    expectUnchanged();
}

TEST_F(UpdateInstall, ShowsTheUpdatersErrorWhenItFailsBeforeReady) {
    const UpdateCheckResult result = offer("1.18.0");  // the archive holds another version
    EXPECT_EQ(install(result, options()), QStringLiteral("Das Update-Archiv enthält nicht die Version 1.17.0."));
    EXPECT_FALSE(fs::exists(workFolder() / "update.zip"));
    EXPECT_TRUE(journal_.empty());
    expectUnchanged();
}

TEST_F(UpdateInstall, RefusesAnArchiveWhoseNamesHoldControlCharacters) {
    // Names that would type commands into a terminal listing the folder.
    const std::vector<std::pair<std::string, QString>> cases = {
        {"lib/\x1b[2Jrot\x07", QStringLiteral("lib/\\x1b[2Jrot\\x07")},
        {"lib/zwei\nZeilen", QStringLiteral("lib/zwei\\nZeilen")},
    };
    for (const auto& [name, shown] : cases) {
        SCOPED_TRACE(shown.toStdString());
        const UpdateCheckResult result = offer("1.17.0", Json::object(), {}, false, {{name, "x", 0644}});
        ASSERT_EQ(result.status, UpdateStatus::updateAvailable);
        EXPECT_EQ(install(result, options()), QStringLiteral("Das Update-Archiv enthält einen unzulässigen Pfad: ") + shown);
        EXPECT_FALSE(fs::exists(workFolder() / "update.zip"));
        fs::remove_all(workFolder());
    }
    EXPECT_TRUE(journal_.empty());
    expectUnchanged();
}

TEST_F(UpdateInstall, CancelsWhenTheUpdaterIsNotReadyInTime) {
    // An updater that never gets ready and leaves once told to.
    const fs::path backend = dir_.path() / "backend";
    write_whole_file(backend / "basion",
                     "#!/bin/sh\nwhile [ \"$1\" != --work ]; do shift; done\n"
                     "while [ ! -e \"$2/cancel\" ]; do sleep 0.02; done\n");
    fs::permissions(backend / "basion", fs::perms(0755));
    UpdateInstallerOptions o = options();
    o.backendDirectory = [backend] { return QString::fromStdString(backend.string()); };
    o.timing.preparation = std::chrono::milliseconds(300);
    EXPECT_EQ(install(offer("1.17.0"), o), QStringLiteral("Update-Vorbereitung abgebrochen (Zeitlimit)."));
    EXPECT_EQ(read_whole_file(workFolder() / "cancel"), "timeout");
    EXPECT_TRUE(journal_.empty());
    expectUnchanged();

    o.backendDirectory = [this] { return QString::fromStdString((dir_.path() / "nowhere").string()); };
    EXPECT_EQ(install(offer("1.17.0"), o),
              QStringLiteral("Das mitgelieferte Programm basion fehlt: ") +
                  QString::fromStdString((dir_.path() / "nowhere" / "basion").string()));
}

TEST_F(UpdateInstall, CancelsWhenThePipelinesStayBusy) {
    runner_->busy = true;
    UpdateInstallerOptions o = options();
    o.timing.idle = std::chrono::milliseconds(300);
    EXPECT_EQ(install(offer("1.17.0"), o), QStringLiteral("Dateiverarbeitung laeuft noch; Update nicht installiert."));
    const fs::path work = workFolder();
    EXPECT_EQ(read_whole_file(work / "cancel"), "not idle");
    EXPECT_TRUE(fs::exists(work / "ready"));
    EXPECT_NE(std::find(progress_.begin(), progress_.end(), "Update bereit. Warte auf das Ende der Dateiverarbeitung..."),
              progress_.end());
    EXPECT_TRUE(wait_until([&] { return !updaterRuns(work); }));
    EXPECT_TRUE(journal_.empty());
    expectUnchanged();
}

TEST_F(UpdateInstall, KeepsTheAppWorkingWhenTheBackendDoesNotStop) {
    backend_->refuseStop = true;
    EXPECT_EQ(install(offer("1.17.0"), options()),
              QStringLiteral("Sonvale-Server konnte nicht sauber beendet werden: Prozess reagiert nicht"));
    const fs::path work = workFolder();
    EXPECT_EQ(read_whole_file(work / "cancel"), "server did not stop");
    EXPECT_EQ(journal_, (Journal{"runner.stop", "folderApi.stop", "backend.stopServerForUpdate", "runner.start",
                                 "folderApi.start"}));
    EXPECT_TRUE(wait_until([&] { return !updaterRuns(work); }));
    expectUnchanged();
}

}  // namespace
