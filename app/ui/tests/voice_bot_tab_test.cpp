// The voice-bot tab driven through its controls, against the route
// stand-in and a stand-in language-model server: validation and saving, the
// busy rule, the status page's monitor and log, the dialog page's model list
// and text editor.
#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>

#include <orvane/testing/fake_llm.h>
#include <orvane/testing/files.h>

#include "backend/tests/voice_bot_test_support.h"
#include "backend/voice_bot_config_manager.h"
#include "backend/voice_bot_prompt.h"
#include "backend/voice_bot_service.h"
#include "ui/notice_overlay.h"
#include "ui/voice_bot_dialog_page.h"
#include "ui/voice_bot_status_page.h"
#include "ui/voice_bot_tab.h"
#include "ui/voice_bot_tab_state.h"

#include "ui/tests/voice_bot_tab_fixture.h"

namespace orvane::app::ui {
namespace {

using test::VoiceBotTabTest;
using backend::test::FakeSecretStore;
using backend::test::FakeVoicebot;
using backend::test::Json;
using backend::test::runTask;
using F = VoiceBotField;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

// The notice of a save that went through without remarks. The case tables below also use it as a
// marker: a row whose expected text equals kSaved takes the accepted branch, so the wording must
// match the tab's exactly.
const QString kSaved = QStringLiteral("Voice-Bot Konfiguration gespeichert.");

// Each row puts one value into the tab's state, saves, and compares the notice, the config file
// and the number of requests to the library. Accepted rows really write the config, so the stored
// values change as the table runs.
TEST_F(VoiceBotTabTest, BoundsRefuseWithTheirNoticeAndWriteNothing) {
    open();
    const QString threshold = QStringLiteral("Bitte eine Sprachschwelle von 1 bis 32767 eingeben.");
    const QString pause = QStringLiteral("Bitte eine Pause bis Sprachende von 0,3 bis 5,0 Sekunden eingeben.");
    const QString minimum = QStringLiteral("Bitte eine Mindestdauer für Unterbrechung von 80 bis 2000 ms eingeben.");
    const QString barge = QStringLiteral("Bitte eine Unterbrechungs-Schwelle von 1 bis 32767 eingeben.");
    const QString preview = QStringLiteral("Bitte einen Beispieltext mit 1 bis 1000 Zeichen eingeben.");
    // The rows sit on both sides of each bound: 0 and 1, 32767 and 32768, "0,29" and "0,3". The
    // pause takes a decimal comma as well as a point. "nan" has a row because number parsers often
    // accept it, and it compares false with both bounds, so a plain "too small or too large" test
    // would let it through.
    const struct {
        F field;
        QString text;
        QString expected;
    } cases[] = {
        {F::SpeechThreshold, QStringLiteral("0"), threshold},    {F::SpeechThreshold, QStringLiteral("1"), kSaved},
        {F::SpeechThreshold, QStringLiteral("32767"), kSaved},   {F::SpeechThreshold, QStringLiteral("32768"), threshold},
        {F::SpeechThreshold, QStringLiteral("12a"), threshold},  {F::EndOfSpeech, QStringLiteral("0,29"), pause},
        {F::EndOfSpeech, QStringLiteral("0,3"), kSaved},         {F::EndOfSpeech, QStringLiteral("1.5"), kSaved},
        {F::EndOfSpeech, QStringLiteral("1,5"), kSaved},         {F::EndOfSpeech, QStringLiteral("5,0"), kSaved},
        {F::EndOfSpeech, QStringLiteral("5,01"), pause},         {F::EndOfSpeech, QStringLiteral("nan"), pause},
        {F::BargeInMinMs, QStringLiteral("79"), minimum},        {F::BargeInMinMs, QStringLiteral("80"), kSaved},
        {F::BargeInMinMs, QStringLiteral("2000"), kSaved},       {F::BargeInMinMs, QStringLiteral("2001"), minimum},
        {F::BargeInThreshold, QStringLiteral("0"), barge},       {F::PreviewText, QStringLiteral("   "), preview},
        {F::PreviewText, QString(1001, QLatin1Char('a')), preview},
        // 1000 characters outside the basic plane are 2000 UTF-16 units, and allowed.
        {F::PreviewText, QString::fromUcs4(std::u32string(1000, U'\U0001F600').c_str(), 1000), kSaved},
    };
    // Barge-in values are checked while barge-in is off, too.
    state().updateState([](VoiceBotTabState& s) { s.allowBargeIn = false; });
    for (const auto& c : cases) {
        // Cut to 20 characters so the rows with 1000 and 1001 characters don't flood the failure
        // output.
        SCOPED_TRACE(c.text.left(20).toStdString());
        // Starts each row from the stored values. Otherwise the refused text of the row before
        // would still be in its field and could be the one the save complains about.
        state().loadValues();
        // Cleared by hand so that the check at the end of the row sees just what this save put
        // there.
        state().llmError.clear();
        state().setText(c.field, c.text);
        // Both snapshots are taken after the edit and right before the save, so any difference
        // comes from the save alone.
        const QByteArray before = configBytes();
        const int sent = libraryRequests();
        EXPECT_EQ(save(), c.expected);
        if (c.expected == kSaved) {
            // An accepted save is followed by one request to the library; a refused one must send
            // none.
            EXPECT_EQ(libraryRequests(), sent + 1);
            continue;
        }
        EXPECT_EQ(configBytes(), before);
        EXPECT_EQ(libraryRequests(), sent);
        // A refused preview text is also reported through llmError, next to the notice. The other
        // fields use the notice alone and leave llmError empty.
        EXPECT_EQ(state().llmError, c.field == F::PreviewText ? c.expected : QString());
    }
    // "5,01" and "nan" came after "5,0" in the table and were refused. The later accepted rows
    // change other fields and carry the 5.0 along, because loadValues() reads it back before each
    // of them.
    EXPECT_EQ(configs_->config.endOfSpeechSeconds, 5.0);  // the last accepted pause
}

// Here the text goes through the line edit itself, so the test also shows that the field passes
// odd input on unchanged instead of filtering it.
TEST_F(VoiceBotTabTest, ASipPortThatIsNoPortIsRefusedAsTyped) {
    open();
    const QString refused = QStringLiteral("Bitte einen SIP-Port von 1 bis 65535 eingeben.");
    // "50a60" is the telling row: dropping the letter would leave 5060, a valid port the user did
    // not type. " 5070 " shows that blanks around the number are allowed.
    const struct {
        QString typed;
        QString expected;
    } cases[] = {{QStringLiteral("50a60"), refused}, {QStringLiteral("abc"), refused}, {QString(), refused},
                 {QStringLiteral("0"), refused},     {QStringLiteral("65536"), refused}, {QStringLiteral(" 5070 "), kSaved}};
    auto* port = find<QLineEdit>("voicebot-sip-port");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        const QByteArray before = configBytes();
        type(port, c.typed);
        EXPECT_EQ(save(), c.expected);
        // Holds for the accepted row too: 5070 is stored, while the field still shows " 5070 "
        // with its blanks.
        EXPECT_EQ(port->text(), c.typed);
        if (c.expected == refused) {
            EXPECT_EQ(configBytes(), before);
        }
    }
    EXPECT_EQ(configs_->config.sipPort, 5070);
}

TEST_F(VoiceBotTabTest, TheDownloadBannerMarksAFailureAsAFailure) {
    open();
    showPage(QStringLiteral("Sprachausgabe (TTS)"));
    click("voicebot-tts-download");
    auto* banner = find<QWidget>("voicebot-download-banner");
    // An assertion rather than an expectation, since the checks on the mark mean nothing while the
    // banner is hidden.
    ASSERT_TRUE(QTest::qWaitFor([&] { return banner->isVisible(); }, 5000));
    auto* mark = find<QLabel>("voicebot-download-mark");
    EXPECT_FALSE(mark->isVisible()) << "the spinner shows while it runs";
    const struct {
        const char* progress;
        const char* error;
        QString mark;
        QString name;
    } cases[] = {{"Fehler beim Download: Netz weg", "Netz weg", QStringLiteral("✖"), QStringLiteral("Fehler")},
                 {"Download abgeschlossen.", "", QStringLiteral("✔"), QStringLiteral("Fertig")}};
    // Both rows report that the download is no longer running. A filled download_error goes with
    // the failure mark, an empty one with the success mark.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        fake_->control("POST", QStringLiteral("/_fake/status"),
                       Json{{"is_downloading_tts", false}, {"download_progress", c.progress}, {"download_error", c.error}});
        // The text is compared as well as the visibility: in the second row the mark is still
        // visible from the first, so waiting for visibility alone would return at once with the
        // old "✖".
        ASSERT_TRUE(QTest::qWaitFor([&] { return mark->isVisible() && mark->text() == c.mark; }, 5000)) << mark->text().toStdString();
        // The accessible name puts the symbol into words, so the outcome doesn't depend on seeing
        // the mark.
        EXPECT_EQ(mark->accessibleName(), c.name);
        EXPECT_EQ(find<QLabel>("voicebot-download-text")->text(), c.progress);
    }
}

TEST_F(VoiceBotTabTest, SecretsTheKeychainCannotTakeAreNamedAndKeptInTheOwnerOnlyFile) {
    // Set before open(), so that opening the tab already runs against the unreachable keychain.
    keychain_->reachable = false;
    open();
    // The blanks around the password are deliberate. They must survive saving and reloading,
    // unlike the blanks around a host or port, which are trimmed.
    type(find<QLineEdit>("voicebot-sip-password"), QStringLiteral(" sip geheim "));
    state().setText(F::CaldavPassword, QStringLiteral("kal"));
    EXPECT_EQ(save(), QStringLiteral("Voice-Bot Konfiguration gespeichert. Schlüsselbund nicht erreichbar: „SIP Passwort“ "
                                     "und „CalDAV-Passwort“ werden in der Datei voice_bot_config.json gespeichert (nur "
                                     "für diesen Benutzer lesbar)."));
    EXPECT_EQ(currentNoticeTone(tab_), NoticeTone::Failure);
    const fs::path file = configs_->file().toStdString();
    // Masking with perms::all leaves only the read, write and execute bits, which must be exactly
    // owner read and write (0600). An extra bit for the group or others fails the comparison.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // A second manager stands for a restart of the app. It gets the same keychain, which is still
    // unreachable, so the passwords it finds can only come from the file.
    backend::VoiceBotConfigManager restarted(keychain_);
    QCoro::waitFor(restarted.init());
    EXPECT_EQ(restarted.config.sipPassword, " sip geheim ");
    EXPECT_EQ(restarted.config.caldavPassword, "kal");

    // With the keychain back, the plain save notice and no secret in the file.
    keychain_->reachable = true;
    // Nothing is typed again: the passwords the app already holds go to the keychain with this
    // save, and the sipPassword entry leaves the file.
    EXPECT_EQ(save(), kSaved);
    EXPECT_EQ(keychain_->items.at(QStringLiteral("sipPassword")), " sip geheim ");
    EXPECT_FALSE(configBytes().contains("sipPassword"));
}

TEST_F(VoiceBotTabTest, SavedValuesAreNormalisedAndShownAsStored) {
    // The odd values are stored before open(), because the tab fills its fields from the config
    // while it opens.
    QCoro::waitFor(configs_->init());
    configs_->config.ttsSpeaker = QStringLiteral("de_male_1");
    configs_->config.ttsModel = QStringLiteral("acme/eigene-stimme");
    QCoro::waitFor(configs_->save());
    open();
    EXPECT_EQ(find<QLineEdit>("voicebot-sip-host")->text(), "127.0.0.1");
    EXPECT_EQ(find<QLineEdit>("voicebot-sip-port")->text(), "5060");
    EXPECT_EQ(find<QLineEdit>("voicebot-sip-transport")->text(), "UDP");
    EXPECT_EQ(find<QLineEdit>("voicebot-sip-user")->text(), "ki_bot");
    EXPECT_EQ(find<QLineEdit>("voicebot-sip-password")->text(), "");
    EXPECT_EQ(find<QLineEdit>("voicebot-sip-password")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(find<QLineEdit>("voicebot-sip-context")->text(), "from-internal");
    EXPECT_EQ(state().text(F::EndOfSpeech), "1,0");
    // The stored "de_male_1" comes up as "ryan": a speaker may be replaced on loading. The custom
    // model name, by contrast, is kept and stands at the end of the model list.
    EXPECT_EQ(state().text(F::Speaker), "ryan");
    EXPECT_EQ(state().modelList.back(), "acme/eigene-stimme");

    type(find<QLineEdit>("voicebot-sip-port"), QStringLiteral(" 5080"));
    type(find<QLineEdit>("voicebot-sip-host"), QStringLiteral("  10.0.0.5 "));
    // A prompt of blanks alone counts as no prompt. The save puts the default in its place, and
    // the checks below expect it in the config, in the tab's state and in the file.
    state().setText(F::SystemPrompt, QStringLiteral("   "));
    ASSERT_EQ(save(), kSaved);
    EXPECT_EQ(configs_->config.sipPort, 5080);
    EXPECT_EQ(configs_->config.sipHost, "10.0.0.5");
    EXPECT_EQ(configs_->config.systemPrompt, backend::defaultSystemPrompt());
    EXPECT_EQ(state().text(F::SystemPrompt), backend::defaultSystemPrompt());
    // The file is read directly, which shows that the default prompt is really written and not
    // just filled in on loading. The port must be a JSON number, not the typed string.
    const Json file = Json::parse(configBytes().toStdString());
    EXPECT_EQ(file["sipPort"], 5080);
    EXPECT_EQ(file["systemPrompt"], backend::defaultSystemPrompt().toStdString());
    // The system-prompt tile shows the default now.
    showPage(QStringLiteral("KI & Dialog"));
    // Only the first 20 characters are compared, so the tile is free to shorten the rest.
    EXPECT_TRUE(find<QLabel>("voicebot-system-prompt-box")->text().startsWith(backend::defaultSystemPrompt().left(20)));
}

TEST_F(VoiceBotTabTest, TheSaveNoticeLeavesTheButtonBarFree) {
    open();
    auto* bar = find<QWidget>("voicebotControlBar");
    // Run at a roomy and at a small size, since the notice has less space to keep clear of the bar
    // in the small one.
    for (const QSize size : {QSize(1200, 900), QSize(800, 560)}) {
        window_->resize(size);
        tab_->resize(size);
        // Lets the pending resize and layout events run, so that the save places its notice
        // against the new geometry and not the one before.
        QCoreApplication::processEvents();
        ASSERT_EQ(save(), kSaved);
        auto* notice = window_->findChild<QLabel*>(QStringLiteral("appNotice"));
        ASSERT_NE(notice, nullptr);
        ASSERT_TRUE(notice->isVisible());
        // The bar's position is relative to its own parent, so it is mapped into window
        // coordinates before the two rectangles are compared.
        const QRect barRect(bar->mapTo(window_.get(), QPoint(0, 0)), bar->size());
        EXPECT_FALSE(notice->geometry().intersects(barRect)) << size.width() << "x" << size.height();
        // Keeping off the bar must not push the notice out over the upper edge of the window.
        EXPECT_GE(notice->geometry().top(), 0);
    }
}

TEST_F(VoiceBotTabTest, ANewTabDropsUnsavedEditsAndShowsWhatIsStored) {
    // A tab made anew (the next sign-in) shows what is stored, not what the last one held.
    open();
    type(find<QLineEdit>("voicebot-sip-host"), QStringLiteral("10.9.9.9"));
    // Zero is a value a save would refuse. The new tab must come up with the stored 400 and not
    // carry the invalid text over.
    state().setText(F::SpeechThreshold, QStringLiteral("0"));
    // The old tab goes first, so that lookups by object name find the new tab's widgets and not
    // the old ones. The config, the bot and the tasks outlive the tab and are handed on to its
    // successor.
    delete tab_;
    tab_ = new VoiceBotTab(configs_, bot_, tasks_, window_.get());
    tab_->show();
    // Both flags must have dropped before the fields are read; until then the tab may still be
    // filling them and the second hand-over may still be under way.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !state().loading && !state().ttsRefreshing; }, 20000));
    EXPECT_EQ(find<QLineEdit>("voicebot-sip-host")->text(), "127.0.0.1");
    EXPECT_EQ(state().text(F::SpeechThreshold), "400");
    // Each opening hands the speech output to the library; nothing was saved.
    EXPECT_EQ(libraryRequests(), 2);
    EXPECT_EQ(configs_->config.sipHost, "127.0.0.1");
}

TEST_F(VoiceBotTabTest, ARefusedValueShowsItsPageWithTheFocusWhereItIsCorrected) {
    open();
    // Qt gives the keyboard focus only within an active window. Without this wait
    // QApplication::focusWidget() could be null and the focus checks would say nothing.
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    auto* pages = find<QTabWidget>("voicebot-pages");
    // Tab titles write "&" as "&&", because Qt takes a single one as a shortcut marker. Undoing
    // that lets the title be compared with the page name used in the table.
    const auto pageShown = [pages] { return QString(pages->tabText(pages->currentIndex())).replace("&&", "&"); };
    const struct {
        QString page;     // where the value is typed
        const char* field;
        QString typed;
        bool bargeInOff;  // switched off after typing
        QString notice;
        const char* focus;  // where the focus goes
    } cases[] = {
        {"Spracherkennung", "voicebot-stt-threshold", "0", false, "Bitte eine Sprachschwelle von 1 bis 32767 eingeben.",
         "voicebot-stt-threshold"},
        {"Telefonie (SIP)", "voicebot-sip-port", "50a60", false, "Bitte einen SIP-Port von 1 bis 65535 eingeben.",
         "voicebot-sip-port"},
        {"Spracherkennung", "voicebot-stt-pause", "9", false,
         "Bitte eine Pause bis Sprachende von 0,3 bis 5,0 Sekunden eingeben.", "voicebot-stt-pause"},
        // A disabled field is reached through the switch that unlocks it.
        {"Spracherkennung", "voicebot-stt-barge-min", "79", true,
         "Bitte eine Mindestdauer für Unterbrechung von 80 bis 2000 ms eingeben.", "voicebot-stt-barge-in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        state().loadValues();
        // Barge-in is switched on for each row because a disabled line edit takes no keys, and the
        // last row types into a field that barge-in unlocks.
        state().updateState([](VoiceBotTabState& s) { s.allowBargeIn = true; });
        showPage(c.page);
        auto* edit = find<QLineEdit>(c.field);
        // Real mouse and key events: click into the field, select all with Ctrl+A, then type, so
        // the new text replaces the old one instead of being added to it.
        QTest::mouseClick(edit, Qt::LeftButton);
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, c.typed);
        // Switching off after typing leaves "79" in a field that is now disabled and can't take
        // the focus, which is why this row expects the switch to be focused. The click goes near
        // the left edge, on the box itself, because the middle of a wide check box can lie beside
        // its label and miss.
        if (c.bargeInOff) QTest::mouseClick(find<QCheckBox>("voicebot-stt-barge-in"), Qt::LeftButton, {}, QPoint(5, 5));
        // Saved from another page.
        showPage(QStringLiteral("Status & Protokoll"));
        const QByteArray before = configBytes();
        EXPECT_EQ(save(), c.notice);
        EXPECT_EQ(pageShown(), c.page);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), c.focus);
        // The refused text stays in the field, so the user corrects what was typed instead of
        // starting over.
        EXPECT_EQ(edit->text(), c.typed);
        EXPECT_EQ(configBytes(), before);
    }
    // The switch focused: Space turns barge-in on and the field takes keys again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_TRUE(state().allowBargeIn);
    EXPECT_TRUE(find<QLineEdit>("voicebot-stt-barge-min")->isEnabled());

    // The field's text is selected: the next keys replace it, and the save takes them.
    state().loadValues();
    showPage(QStringLiteral("Spracherkennung"));
    type(find<QLineEdit>("voicebot-stt-threshold"), QStringLiteral("0"));
    showPage(QStringLiteral("Telefonie (SIP)"));
    EXPECT_EQ(save(), QStringLiteral("Bitte eine Sprachschwelle von 1 bis 32767 eingeben."));
    // The keys go to whatever has the focus, without a click or Ctrl+A. If the refused "0" were
    // not selected, typing 450 would give a text like "0450" instead of "450".
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("450"));
    EXPECT_EQ(find<QLineEdit>("voicebot-stt-threshold")->text(), "450");
    EXPECT_EQ(save(), kSaved);
    EXPECT_EQ(configs_->config.speechThreshold, 450);

    // The preview text is edited in a dialog: its "Bearbeiten" button gets the focus.
    state().setText(F::PreviewText, QStringLiteral("   "));
    showPage(QStringLiteral("Telefonie (SIP)"));
    EXPECT_EQ(save(), QStringLiteral("Bitte einen Beispieltext mit 1 bis 1000 Zeichen eingeben."));
    EXPECT_EQ(pageShown(), QStringLiteral("Sprachausgabe (TTS)"));
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("voicebot-preview-text-edit"));
}

// The start button runs the same value check as a save, and must do so before it writes or sends
// anything.
TEST_F(VoiceBotTabTest, StartWithAnInvalidValueSendsNothing) {
    open();
    state().setText(F::SpeechThreshold, QStringLiteral("0"));
    const int handed = libraryRequests();  // the speech output, handed over when the tab opened
    // Clears what is on show, so the notice read after the click can only come from the click.
    clearNotice();
    click("voicebot-start");
    EXPECT_EQ(notice(), QStringLiteral("Bitte eine Sprachschwelle von 1 bis 32767 eingeben."));
    QTest::qWait(300);
    EXPECT_EQ(fake_->count("POST", "/api/voicebot/start"), 0);
    EXPECT_EQ(libraryRequests(), handed);
    EXPECT_EQ(bot_->status(), VoiceBotStatus::Stopped);
}

TEST_F(VoiceBotTabTest, WhileTheBotStartsTheSipPageIsLockedButDebuggingIsNot) {
    fake_.reset();
    fake_ = std::make_unique<FakeVoicebot>(home() / "fake-voicebot-slow.log", std::vector<std::string>{"--start-ms", "3000"});
    configurePorts(fake_->port());
    open();
    auto* host = find<QLineEdit>("voicebot-sip-host");
    EXPECT_TRUE(host->isEnabled());
    click("voicebot-start");
    ASSERT_TRUE(QTest::qWaitFor([this] { return bot_->status() == VoiceBotStatus::Starting; }, 20000));
    EXPECT_EQ(find<QLabel>("voicebot-status-badge")->text(), QStringLiteral("Initialisiere SIP / TTS..."));
    for (const char* name : {"voicebot-sip-host", "voicebot-sip-port", "voicebot-sip-transport", "voicebot-sip-user",
                             "voicebot-sip-password", "voicebot-sip-context"}) {
        EXPECT_FALSE(find<QLineEdit>(name)->isEnabled()) << name;
    }
    showPage(QStringLiteral("KI & Dialog"));
    EXPECT_FALSE(find<QPushButton>("voicebot-greeting-edit")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("voicebot-greeting-play")->isEnabled());
    EXPECT_FALSE(find<QComboBox>("voicebot-llm-model")->isEnabled());
    // Debugging stays switchable and the bot can still be stopped while it starts; only the
    // settings the start depends on are locked.
    EXPECT_TRUE(find<QCheckBox>("voicebot-advanced-debugging")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("voicebot-start")->isEnabled());
    EXPECT_TRUE(find<QPushButton>("voicebot-stop")->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([this] { return bot_->status() == VoiceBotStatus::Running; }, 20000));
    EXPECT_EQ(find<QLabel>("voicebot-status-badge")->text(), QStringLiteral("Modul Aktiv im Backend"));
    click("voicebot-stop");
    ASSERT_TRUE(QTest::qWaitFor([this] { return bot_->status() == VoiceBotStatus::Stopped; }, 20000));
    EXPECT_TRUE(host->isEnabled());
    EXPECT_EQ(find<QLabel>("voicebot-status-badge")->text(), QStringLiteral("Gestoppt"));
}

// Feeds the monitor hand-made data through display(), without a call or a running bot. The one
// record d is changed step by step, so each block builds on the values left by the block before.
TEST_F(VoiceBotTabTest, MonitorLinesFollowThePhase) {
    open();
    // The page must be in front, because isVisible() is false for labels on a hidden page and each
    // text would read as "<hidden>".
    showPage(QStringLiteral("Status & Protokoll"));
    VoiceBotAudioMonitor* m = tab_->findChild<VoiceBotAudioMonitor*>();
    ASSERT_NE(m, nullptr);
    // Folds text and visibility into one string, so a single comparison catches a wrong text as
    // well as a line that should not be shown.
    const auto text = [this](const char* name) {
        auto* l = find<QLabel>(name);
        return l->isVisible() ? l->text() : QStringLiteral("<hidden>");
    };
    backend::VoiceBotAudioDebug d;
    // Times are shown with one decimal: 3.46 becomes "3.5 s" and the packet age 0.24 becomes "0.2
    // s". The phase is left at its default, which reads as no active call and hides the level
    // line.
    d.phaseSeconds = 3.46;
    d.rtpTracking = true;
    d.rtpReceiving = true;
    d.rtpPackets = 42;
    d.lastPacketAgeSeconds = 0.24;
    m->display(d, true);
    EXPECT_EQ(text("voicebot-monitor-phase"), QStringLiteral("Kein aktiver Anruf · 3.5 s"));
    EXPECT_EQ(text("voicebot-monitor-rtp"), QStringLiteral("RTP-Audio wird empfangen · 42 Pakete · letztes vor 0.2 s"));
    EXPECT_EQ(text("voicebot-monitor-level-line"), "<hidden>");

    d.phase = QStringLiteral("thinking");
    d.rms = 32768;
    d.threshold = 400;
    d.signal = true;
    // Without a packet age the part "letztes vor …" is left out altogether, while the packet count
    // stays.
    d.lastPacketAgeSeconds.reset();
    d.rtpReceiving = false;
    m->display(d, true);
    EXPECT_EQ(text("voicebot-monitor-phase"), QStringLiteral("KI-Antwort wird erzeugt · 3.5 s"));
    EXPECT_EQ(text("voicebot-monitor-rtp"), QStringLiteral("Keine aktuellen RTP-Audiopakete · 42 Pakete"));
    EXPECT_EQ(text("voicebot-monitor-level-line"),
              QStringLiteral("Audiopegel (RMS): 32768 · Aktive Schwelle: 400 · Sprachsignal erkannt"));
    auto* bar = find<QProgressBar>("voicebot-monitor-level");
    EXPECT_EQ(bar->value(), bar->maximum());
    // The silence and recording lines belong to listening; while the answer is being produced they
    // are hidden.
    EXPECT_EQ(text("voicebot-monitor-silence"), "<hidden>");
    EXPECT_EQ(text("voicebot-monitor-recorded"), "<hidden>");

    d.phase = QStringLiteral("listening");
    d.rms = 0;
    d.signal = false;
    d.recordedSeconds = 2.0;
    // With tracking off, the line says that reception isn't recorded yet, which is not the same as
    // the "no current packets" text used while tracking is on.
    d.rtpTracking = false;
    m->display(d, true);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(text("voicebot-monitor-rtp"), QStringLiteral("RTP-Empfang noch nicht erfasst · 42 Pakete"));
    EXPECT_EQ(text("voicebot-monitor-silence"), QStringLiteral("Warte auf erstes Sprachsignal."));
    EXPECT_EQ(text("voicebot-monitor-recorded"), QStringLiteral("Aufnahme: 2.0 s"));
    // The remaining time decides the text: unset means waiting for the first speech signal, while
    // 0.75 gives a countdown shown as "0.8 s".
    d.silenceRemainingSeconds = 0.75;
    m->display(d, true);
    EXPECT_EQ(text("voicebot-monitor-silence"), QStringLiteral("Transkription nach Stille in 0.8 s"));
    EXPECT_TRUE(text("voicebot-monitor-level-line").endsWith(QStringLiteral("Kein Sprachsignal")));

    // A phase the monitor has no wording for is shown by its raw name, and the level line is
    // hidden.
    d.phase = QStringLiteral("dialing");
    m->display(d, true);
    EXPECT_EQ(text("voicebot-monitor-phase"), QStringLiteral("dialing · 3.5 s"));
    EXPECT_EQ(text("voicebot-monitor-level-line"), "<hidden>");

    // The same data without a live connection: the notice replaces the lines, so old values can't
    // be taken for current ones.
    m->display(d, false);
    EXPECT_EQ(text("voicebot-monitor-offline"), QStringLiteral("Keine Live-Verbindung – Anzeige nicht aktuell."));
    EXPECT_EQ(text("voicebot-monitor-phase"), "<hidden>");
    EXPECT_EQ(text("voicebot-monitor-rtp"), "<hidden>");
}

TEST_F(VoiceBotTabTest, LogHidesDebugLinesCopiesWhatItShowsAndKeepsAScrolledUpReader) {
    QStringList lines;
    for (int i = 0; i < 200; ++i) {
        // Each third line is a debug line, starting with the first: 67 of the 200, which leaves
        // 133 to show while advanced debugging is off.
        lines << (i % 3 == 0 ? QStringLiteral("[DEBUG] Pegel %1").arg(i) : QStringLiteral("[Bot] Zeile %1").arg(i));
    }
    Json logs = Json::array();
    for (const QString& l : lines) logs.push_back(l.toStdString());
    fake_->control("POST", QStringLiteral("/_fake/logs"), Json{{"logs", logs}});
    open();
    showPage(QStringLiteral("Status & Protokoll"));
    EXPECT_FALSE(runTask(bot_->startBot()));
    // Waiting for the bot's own log first tells lines that were not fetched apart from a view that
    // shows them wrongly.
    ASSERT_TRUE(QTest::qWaitFor([this] { return bot_->logs().size() == 200; }, 20000));
    auto* view = find<QPlainTextEdit>("voicebot-log-view");
    QStringList plain;
    for (const QString& l : lines) {
        if (!l.contains(QStringLiteral("[DEBUG]"))) plain << l;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText() == plain.join('\n'); }, 5000));
    // Following: the view stands at its end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->verticalScrollBar()->value() == view->verticalScrollBar()->maximum(); }, 5000));
    click("voicebot-log-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), plain.join('\n'));
    EXPECT_EQ(notice(), QStringLiteral("Angezeigte Logs in Zwischenablage kopiert."));

    // A reader who scrolled up keeps the place while new lines arrive and polls go by.
    view->verticalScrollBar()->setValue(10);
    lines << QStringLiteral("[Bot] neu");
    logs.push_back("[Bot] neu");
    fake_->control("POST", QStringLiteral("/_fake/logs"), Json{{"logs", logs}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText().endsWith(QStringLiteral("[Bot] neu")); }, 5000));
    // Leaves time for further polls, because the place must hold beyond the update that brought
    // the new line.
    QTest::qWait(400);
    EXPECT_EQ(view->verticalScrollBar()->value(), 10);

    // A selection survives the polls: the text is not set anew while the lines stay.
    QTextCursor selecting = view->textCursor();
    selecting.setPosition(0);
    // Selects the first five characters of the first visible line, "[Bot] Zeile 1", which is
    // "[Bot]". Setting the text anew would drop this selection.
    selecting.setPosition(5, QTextCursor::KeepAnchor);
    view->setTextCursor(selecting);
    QTest::qWait(400);
    EXPECT_EQ(view->textCursor().selectedText(), plain.front().left(5));

    // With advanced debugging on, every line; the switch saves at once.
    clearNotice();
    // No save button is pressed here; the notice and the stored flag come from the switch alone.
    QTest::mouseClick(find<QCheckBox>("voicebot-advanced-debugging"), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(QTest::qWaitFor([this] { return notice() == kSaved; }, 20000));
    EXPECT_TRUE(configs_->config.advancedDebugging);
    // Now all 201 lines are shown, the 200 from the start and the one added later, with the debug
    // lines back in their places.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText() == lines.join('\n'); }, 5000));
    click("voicebot-log-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), lines.join('\n'));
}

TEST_F(VoiceBotTabTest, ModelListOffersTheServersModels) {
    // The model is stored before the tab opens, so the first fetch of the list already meets a
    // choice the server doesn't offer.
    QCoro::waitFor(configs_->init());
    configs_->config.llmModel = QStringLiteral("mistral:7b");
    QCoro::waitFor(configs_->save());
    open();
    showPage(QStringLiteral("KI & Dialog"));
    auto* models = find<QComboBox>("voicebot-llm-model");
    // A stored model the server does not offer: the first offered one is selected.
    EXPECT_EQ(models->count(), 2);
    EXPECT_EQ(models->currentText(), "llama3:8b");
    EXPECT_EQ(state().llmModel, "llama3:8b");
    EXPECT_TRUE(find<QLabel>("voicebot-ollama-host")->text().startsWith(QStringLiteral("Ollama-Server: http://127.0.0.1:")));
    EXPECT_FALSE(find<QLabel>("voicebot-llm-error")->isVisible());

    const struct {
        Json reply;
        QString error;
    } cases[] = {
        {{{"json", {{"models", Json::array()}}}}, QStringLiteral("Auf diesem Ollama-Server sind keine Modelle installiert.")},
        {{{"status", 500}, {"json", {{"error", "kaputt"}}}}, QStringLiteral("Ollama nicht erreichbar: ")},
    };
    // An empty list and a failed request both leave the box without entries but get different
    // messages. The comparison is on the beginning, since the text after "Ollama nicht erreichbar:
    // " depends on the failure.
    for (const auto& c : cases) {
        serveModels(c.reply);
        click("voicebot-llm-refresh");
        ASSERT_TRUE(QTest::qWaitFor([this] { return !state().ollamaLoading; }, 20000));
        EXPECT_EQ(models->count(), 0);
        EXPECT_TRUE(find<QLabel>("voicebot-llm-error")->text().startsWith(c.error)) << find<QLabel>("voicebot-llm-error")->text().toStdString();
        // The choice outlives a failed fetch, so a short outage of the server doesn't cost the
        // user the selected model.
        EXPECT_EQ(state().llmModel, "llama3:8b");  // kept in the state
    }
    // Back from another main tab (where the server may have been changed): the list is fetched again.
    serveModels({{"json", {{"models", {{{"name", "phi3:mini"}}}}}}});
    tab_->hide();
    tab_->show();
    // Checks the size as well as the flag: right after show() the fetch may not have begun, and
    // ollamaLoading would still be false from the time before. The failed fetches left the list
    // empty, so one entry proves a new answer.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !state().ollamaLoading && state().ollamaModels.size() == 1; }, 20000));
    EXPECT_EQ(models->currentText(), "phi3:mini");
    // Unreachable: nothing listens any more.
    const std::string closed = "http://127.0.0.1:" + std::to_string(orvane::testing::free_loopback_port());
    // Written straight into the settings, so the next refresh must read the address anew instead
    // of keeping the one from opening.
    SettingsManager::instance().settings()["ollama_host"] = closed;
    click("voicebot-llm-refresh");
    ASSERT_TRUE(QTest::qWaitFor([this] { return !state().ollamaLoading; }, 20000));
    EXPECT_TRUE(state().llmError.startsWith(QStringLiteral("Ollama nicht erreichbar: "))) << state().llmError.toStdString();
}

TEST_F(VoiceBotTabTest, TextEditorAppliesTrimmedCancelsAndPlaysOneTextAtATime) {
    open();
    showPage(QStringLiteral("KI & Dialog"));
    // The dialog is a window of its own, so it is looked for among the top-level widgets and not
    // below the tab. A closed dialog may still exist for a while, hence the visibility check; null
    // means that none is open.
    const auto dialogField = [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* f = w->findChild<QPlainTextEdit*>(QStringLiteral("voicebot-text-dialog-field")); f && w->isVisible()) return f;
        }
        return static_cast<QPlainTextEdit*>(nullptr);
    };
    // Goes through dialogField(), so it may be called only while the dialog is open.
    const auto dialogButton = [&](const char* name) {
        return dialogField()->window()->findChild<QPushButton*>(QString::fromLatin1(name));
    };
    click("voicebot-greeting-edit");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogField() != nullptr; }, 5000));
    EXPECT_EQ(dialogField()->placeholderText(), QStringLiteral("Hallo, hier ist …"));
    dialogField()->setPlainText(QStringLiteral("  Guten Tag, Praxis Sommer.  "));
    QTest::mouseClick(dialogButton("voicebot-text-dialog-apply"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogField() == nullptr; }, 5000));
    // Waited for separately from the closing, because the text may reach the state only after the
    // dialog has gone.
    ASSERT_TRUE(QTest::qWaitFor([&] { return state().text(F::Greeting) == "Guten Tag, Praxis Sommer."; }, 5000));
    EXPECT_EQ(find<QLabel>("voicebot-greeting-box")->text(), "Guten Tag, Praxis Sommer.");

    click("voicebot-greeting-edit");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogField() != nullptr; }, 5000));
    dialogField()->setPlainText(QString());
    QTest::mouseClick(dialogButton("voicebot-text-dialog-cancel"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogField() == nullptr; }, 5000));
    // Gives a text applied by mistake the time to arrive; the emptied field must not replace the
    // greeting.
    QTest::qWait(50);
    EXPECT_EQ(state().text(F::Greeting), "Guten Tag, Praxis Sommer.");

    // A maximum length cuts input and shows a counter.
    bool applied = false;
    // The coroutine gets what it needs as parameters, not captures: parameters live in its frame,
    // while captures would go with the temporary lambda as soon as it suspends. The flag is passed
    // by reference, so it must stay alive until the dialog has finished, which the wait for it
    // below ensures.
    state().spawn([](QWidget* parent, VoiceBotTabState* s, bool& out) -> QCoro::Task<> {
        QCoro::Task<bool> editing = editTextDialog(parent, s, QStringLiteral("Beispieltext"), F::PreviewText, {}, 10);
        out = co_await editing;
    }(tab_->window(), &state(), applied));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogField() != nullptr; }, 5000));
    // Sixteen letters against a limit of ten: the field keeps "abcdefghij" and the counter reads
    // "10 / 10".
    dialogField()->setPlainText(QStringLiteral("abcdefghijklmnop"));
    EXPECT_EQ(dialogField()->toPlainText(), "abcdefghij");
    EXPECT_EQ(dialogField()->window()->findChild<QLabel*>(QStringLiteral("voicebot-text-dialog-counter"))->text(), "10 / 10");
    QTest::mouseClick(dialogButton("voicebot-text-dialog-apply"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied; }, 5000));
    EXPECT_EQ(state().text(F::PreviewText), "abcdefghij");

    // The system prompt has no "Abspielen"; an emptied greeting plays nothing and the hourglass goes at once.
    EXPECT_EQ(tab_->findChild<QPushButton*>(QStringLiteral("voicebot-system-prompt-play")), nullptr);
    state().setText(F::Greeting, QString());
    EXPECT_EQ(find<QLabel>("voicebot-greeting-box")->text(), "(leer)");
    click("voicebot-greeting-play");
    // An empty playingId means that nothing is playing. If the empty greeting left its id there,
    // the play buttons would stay blocked.
    ASSERT_TRUE(QTest::qWaitFor([this] { return state().playingId.isEmpty(); }, 5000));
    EXPECT_EQ(fake_->count("POST", "/api/voicebot/tts/synthesize"), 0);

    // One text at a time: a second play while one runs sends nothing more.
    fake_->rule({{"method", "POST"}, {"path", "/api/voicebot/tts/synthesize"}, {"status", 500},
                 {"json", {{"detail", "Synthese fehlgeschlagen"}}}, {"delay_ms", 800}});
    clearNotice();
    click("voicebot-wait-text-play");
    // Read straight after the click: the id must be set before the request is answered, because it
    // is what blocks a second play.
    EXPECT_EQ(state().playingId, "wait");
    EXPECT_FALSE(find<QPushButton>("voicebot-wait-text-play")->isEnabled());
    click("voicebot-think-text-play");
    ASSERT_TRUE(QTest::qWaitFor([this] { return state().playingId.isEmpty(); }, 20000));
    EXPECT_TRUE(notice().startsWith(QStringLiteral("Fehler bei der Audio-Ausgabe: "))) << notice().toStdString();
    // One request in all: the empty greeting sent none, and the second click was dropped. Had it
    // been queued until the first play ended, a second request would be due.
    EXPECT_EQ(fake_->count("POST", "/api/voicebot/tts/synthesize"), 1);
}

}  // namespace
}  // namespace orvane::app::ui
