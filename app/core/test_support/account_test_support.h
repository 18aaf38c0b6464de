#pragma once
// Stand-ins shared by the screen and account tests: an in-memory preference
// store that can be told to fail, a quick password hasher, a hasher that
// holds until released, and recording fakes of the main screen's services.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QObject>
#include <QSemaphore>
#include <QTest>
#include <QWidget>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/account/authentication_controller.h"
#include "core/account/local_account.h"
#include "core/account/preference_store.h"
#include "core/shell/app_services.h"

namespace orvane::app::testsupport {

class FakePreferenceStore : public PreferenceStore {
public:
    QMap<QString, QString> values;
    bool failReload = false;
    bool refuseWrite = false;
    int writes = 0;

    void reload() override {
        if (failReload) throw PreferenceStoreError("unreadable");
    }
    std::optional<QString> text(const QString& key) const override {
        if (!values.contains(key)) return std::nullopt;
        return values.value(key);
    }
    bool contains(const QString& key) const override { return values.contains(key); }
    bool setText(const QString& key, const QString& value) override {
        ++writes;
        if (refuseWrite) return false;
        values.insert(key, value);
        return true;
    }
    std::optional<QString> account() const { return text(QString::fromLatin1(kLocalAccountKey)); }
};

// PBKDF2 with one iteration: the same function as in production, fast.
inline AuthenticationController::PasswordHasher quickHasher() {
    return [](QString password, QByteArray salt) { return pbkdf2Sha256(password, salt, 1); };
}

// A hasher that blocks its worker until release() so that a test can look at
// the busy state; fail() makes the held hashing throw.
class HeldHasher {
public:
    AuthenticationController::PasswordHasher hasher() {
        return [this](QString password, QByteArray salt) {
            started_.release();
            gate_.acquire();
            if (failing_) throw std::runtime_error("hashing failed");
            return pbkdf2Sha256(password, salt, 1);
        };
    }
    bool waitStarted() {
        return QTest::qWaitFor([this] { return started_.tryAcquire(); }, 5000);
    }
    // A hashing began within `ms` (used to show that none did).
    bool startedWithin(int ms) { return started_.tryAcquire(1, ms); }
    void release() { gate_.release(); }
    void fail() {
        failing_ = true;
        gate_.release();
    }

private:
    QSemaphore started_;
    QSemaphore gate_;
    std::atomic<bool> failing_{false};
};

inline std::shared_ptr<FakePreferenceStore> storeWithAccount(const QString& username, const QString& password) {
    auto store = std::make_shared<FakePreferenceStore>();
    LocalAccount account;
    account.username = username;
    account.salt = secureRandomBytes(LocalAccount::kSaltBytes);
    account.passwordHash = pbkdf2Sha256(password, account.salt, 1);
    store->values.insert(QString::fromLatin1(kLocalAccountKey), account.toStoredText());
    return store;
}

// Opened once; every waiter resumes.
class Latch : public QObject {
    Q_OBJECT
public:
    bool isOpen = false;
    void open() {
        isOpen = true;
        emit opened();
    }
    QCoro::Task<> wait() {
        if (!isOpen) co_await qCoro(this, &Latch::opened);
    }
signals:
    void opened();
};

// Everything the fakes are asked to do, in order.
struct Journal {
    std::vector<std::string> events;
    void add(std::string e) { events.push_back(std::move(e)); }
    int count(const std::string& e) const {
        int n = 0;
        for (const auto& x : events) n += (x == e);
        return n;
    }
};

struct FakeRunner : PipelineRunnerControl {
    std::shared_ptr<Journal> journal;
    bool throwOnStart = false;
    QCoro::Task<> start() override {
        journal->add("runner.start");
        if (throwOnStart) throw std::runtime_error("Datenbank nicht erreichbar");
        co_return;
    }
    QCoro::Task<> stop() override {
        journal->add("runner.stop");
        co_return;
    }
    bool hasActiveTasks() const override { return false; }
};

struct FakeBackend : SpeechBackendControl {
    std::shared_ptr<Journal> journal;
    bool running = false;
    int readyAfterChecks = 1;  // ready from the n-th check on; 0 = never
    int checks = 0;
    Latch startGate;  // startServer completes when opened
    FakeBackend() { startGate.isOpen = true; }
    QCoro::Task<> init() override {
        journal->add("backend.init");
        co_return;
    }
    QCoro::Task<> startServer() override {
        journal->add("backend.startServer");
        co_await startGate.wait();
        running = true;
    }
    void stopServer() override { journal->add("backend.stopServer"); }
    QCoro::Task<> stopServerForUpdate() override {
        journal->add("backend.stopServerForUpdate");
        co_return;
    }
    bool isRunning() const override { return running; }
    bool isReady() const override {
        auto* self = const_cast<FakeBackend*>(this);
        ++self->checks;
        return readyAfterChecks > 0 && checks >= readyAfterChecks;
    }
};

struct FakeFolderApi : FolderApiControl {
    std::shared_ptr<Journal> journal;
    QCoro::Task<> start() override {
        journal->add("folderApi.start");
        co_return;
    }
    void stop() override { journal->add("folderApi.stop"); }
};

struct FakeVoiceBotConfig : VoiceBotConfigStore {
    std::shared_ptr<Journal> journal;
    QCoro::Task<> init() override {
        journal->add("voiceBotConfig.init");
        co_return;
    }
};

struct FakeVoiceBot : VoiceBotControl {
    std::shared_ptr<Journal> journal;
    VoiceBotStatus current = VoiceBotStatus::Stopped;
    VoiceBotStatus status() const override { return current; }
    QCoro::Task<> startBot() override {
        journal->add("voiceBot.startBot");
        current = VoiceBotStatus::Running;
        co_return;
    }
    QCoro::Task<> stopBot() override {
        journal->add("voiceBot.stopBot");
        current = VoiceBotStatus::Stopped;
        co_return;
    }
};

struct FakeServices {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeFolderApi> folderApi = std::make_shared<FakeFolderApi>();
    std::shared_ptr<FakeVoiceBotConfig> config = std::make_shared<FakeVoiceBotConfig>();
    std::shared_ptr<FakeVoiceBot> bot = std::make_shared<FakeVoiceBot>();
    FakeServices() {
        runner->journal = backend->journal = folderApi->journal = config->journal = bot->journal = journal;
    }
    AppServices services() const { return AppServices{runner, backend, folderApi, config, bot}; }
};

// Widgets as a user finds them: by the text or tip they show.
inline QAbstractButton* buttonNamed(QWidget* root, const QString& textOrTip) {
    for (auto* b : root->findChildren<QAbstractButton*>()) {
        if ((b->text() == textOrTip || b->toolTip() == textOrTip) && b->isVisibleTo(root)) return b;
    }
    return nullptr;
}

inline bool showsText(QWidget* root, const QString& text) {
    for (auto* l : root->findChildren<QLabel*>()) {
        if (l->text() == text && l->isVisibleTo(root)) return true;
    }
    return false;
}

inline QStringList visibleLabels(QWidget* root) {
    QStringList out;
    for (auto* l : root->findChildren<QLabel*>()) {
        if (l->isVisibleTo(root) && !l->text().isEmpty()) out << l->text();
    }
    return out;
}

}  // namespace orvane::app::testsupport
