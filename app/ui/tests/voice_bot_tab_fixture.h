/*
 * Builds a voice-bot tab against local fake servers, so that tests can act on it through real
 * mouse and key events and then read its state, notices and config file. SetUp starts the fakes
 * and creates the config manager and service. A test then calls open(), which creates the tab and
 * must come before the helpers that look at it. TearDown takes everything apart from the window
 * inwards, ending with the fakes.
 */
#pragma once
// The voice-bot tab in a window of its own, over the route stand-in and a
// stand-in language-model server, with helpers to drive its controls.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QTabWidget>
#include <QTest>

#include <orvane/testing/fake_llm.h>
#include <orvane/testing/files.h>

#include "backend/tests/voice_bot_test_support.h"
#include "backend/voice_bot_config_manager.h"
#include "backend/voice_bot_service.h"
#include "ui/notice_overlay.h"
#include "ui/voice_bot_tab.h"
#include "ui/voice_bot_tab_state.h"

// Readable failures for texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace orvane::app::ui::test {

using backend::test::FakeSecretStore;
using backend::test::FakeVoicebot;
using backend::test::Json;
using backend::test::runTask;
using F = VoiceBotField;
using namespace std::chrono_literals;

const QString kSaved = QStringLiteral("Voice-Bot Konfiguration gespeichert.");

class VoiceBotTabTest : public backend::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        fake_ = std::make_unique<FakeVoicebot>(home() / "fake-voicebot.log");
        // The fake picks its port first, so the configuration can only follow once it exists.
        configurePorts(fake_->port());
        serveModels({{"json", {{"models", {{{"name", "llama3:8b"}}, {{"name", "qwen2.5:7b"}}}}}}});
        configs_ = std::make_shared<backend::VoiceBotConfigManager>(keychain_);
        backend::VoiceBotServiceOptions o;
        o.pollInterval = 100ms;
        o.connectAttempts = 5;
        o.attemptPause = 100ms;
        bot_ = std::make_shared<backend::VoiceBotService>(&service(), configs_, o);
    }
    void TearDown() override {
        // The order matters: the window goes first so the tab can start no more work, then its
        // running tasks are joined, then the bot shuts down while both fakes still exist to answer
        // it.
        window_.reset();
        EXPECT_FALSE(runTask(tasks_.join()));
        // The check covers a SetUp that ended before the bot was made.
        if (bot_) QCoro::waitFor(bot_->shutdown());
        bot_.reset();
        llm_.reset();
        fake_.reset();
        ServiceTest::TearDown();
    }
    // The language-model server's answer to GET /api/tags.
    void serveModels(const Json& reply) {
        // The counter gives each server its own path, llm1 then llm2, because on a second call the
        // old server lives until the new one has been constructed.
        llm_ = std::make_unique<orvane::testing::FakeLlm>(home() / ("llm" + std::to_string(++llms_)),
                                                         Json{{"routes", {{"GET /api/tags", reply}}}});
        SettingsManager::instance().settings()["ollama_host"] = llm_->url();
    }
    VoiceBotTab& open() {
        window_ = std::make_unique<QWidget>();
        window_->resize(1200, 900);
        tab_ = new VoiceBotTab(configs_, bot_, tasks_, window_.get());
        tab_->resize(1200, 900);
        window_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        // The expectation does not stop the test: after 20 seconds a failure is recorded and the
        // tab is returned still loading.
        EXPECT_TRUE(QTest::qWaitFor(
            [this] { return !tab_->state().loading && !tab_->state().ollamaLoading && !tab_->state().ttsRefreshing; }, 20000));
        return *tab_;
    }
    VoiceBotTabState& state() { return tab_->state(); }
    template <typename T = QWidget>
    T* find(const char* name) {
        // A missing name records a failure and returns null, and the test carries on.
        T* w = tab_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    void click(const char* name) { QTest::mouseClick(find<QAbstractButton>(name), Qt::LeftButton); }
    void showPage(const QString& label) {
        auto* pages = find<QTabWidget>("voicebot-pages");
        for (int i = 0; i < pages->count(); ++i) {
            // Tab texts write a literal ampersand as two, so a tab text "A && B" matches the label
            // "A & B". An unknown label leaves the current page showing.
            if (QString(pages->tabText(i)).replace(QStringLiteral("&&"), QStringLiteral("&")) == label) pages->setCurrentIndex(i);
        }
    }
    // Types into a line edit as a user does, replacing its text.
    static void type(QLineEdit* edit, const QString& text) {
        edit->setFocus();
        edit->selectAll();
        // The explicit delete makes an empty text work too, since keyClicks then sends no keys.
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }
    QString notice() const { return currentNotice(tab_); }
    std::shared_ptr<FakeSecretStore> keychain_ = std::make_shared<FakeSecretStore>();
    void clearNotice() { showNotice(tab_, QString()); }
    QByteArray configBytes() const { return orvane::testing::read_whole_file(configs_->file().toStdString()).c_str(); }
    int libraryRequests() { return fake_->count("POST", "/api/voicebot/tts/library"); }
    // Saves through the button; the notice it ended with.
    QString save() {
        // Without this, a notice left from an earlier step would end the wait at once and be
        // returned as the result of this save.
        clearNotice();
        click("voicebot-save");
        EXPECT_TRUE(QTest::qWaitFor([this] { return !notice().isEmpty(); }, 20000));
        return notice();
    }

    std::unique_ptr<FakeVoicebot> fake_;
    std::unique_ptr<orvane::testing::FakeLlm> llm_;
    int llms_ = 0;
    std::shared_ptr<backend::VoiceBotConfigManager> configs_;
    std::shared_ptr<backend::VoiceBotService> bot_;
    TaskScope tasks_;
    std::unique_ptr<QWidget> window_;
    // Owned by window_ as its child, and null until open() has run.
    VoiceBotTab* tab_ = nullptr;
};

}  // namespace orvane::app::ui::test
