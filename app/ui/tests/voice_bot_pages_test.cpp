// The voice-bot tab's speech-output, speech-recognition and calendar pages,
// driven through their controls against the route stand-in: the TTS refresh
// and the voice picker, the microphone test on a recorder of the test's own,
// the opening-hours editor with its dialog and clipboard, the calendar test
// and sync.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include <cmath>

#include "ui/microphone_recorder.h"
#include "ui/tests/voice_bot_tab_fixture.h"
#include "ui/voice_bot_calendar_page.h"
#include "ui/voice_bot_microphone_test.h"
#include "ui/voice_bot_tts_page.h"

namespace orvane::app::ui {
namespace {

using test::VoiceBotTabTest;
using backend::test::Json;
using F = VoiceBotField;
using namespace std::chrono_literals;

const QString kNotInstalled = QStringLiteral("Modell zuerst herunterladen. Danach werden alle Stimmen vorbereitet.");

// Returns the first visible top-level widget of the wanted type, or null, which lets the tests use
// it as a wait condition both for a dialog's coming and for its going. Hidden widgets are skipped
// because a closed dialog may still exist. The order of Qt's list is not defined, so two visible
// widgets of one type at once would make the result arbitrary.
template <typename T>
T* visibleTopLevel() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
    }
    return nullptr;
}

// The last request's JSON body to a route of the stand-in.
Json lastBody(backend::test::FakeVoicebot& fake, const std::string& path) {
    // Stays null if the path was never requested. The loop runs to the end so that the latest
    // request wins, and the method is not compared. With exceptions turned off, a body that is no
    // JSON gives a discarded value instead of ending the test with a parse error.
    Json body;
    for (const Json& r : fake.requests()) {
        if (r["path"] == path) body = Json::parse(r["body"].get<std::string>(), nullptr, false);
    }
    return body;
}

class VoiceBotPagesTest : public VoiceBotTabTest {
protected:
    QLabel* label(const char* name) { return find<QLabel>(name); }
    // The marker keeps a hidden label apart from a visible one with empty text. Qt also counts a
    // label as hidden when one of its parents is, so the page has to be shown before its labels
    // are read.
    QString shown(const char* name) {
        QLabel* l = label(name);
        return l->isVisible() ? l->text() : QStringLiteral("<hidden>");
    }
    // Returns at once when no refresh is running. A caller therefore relies on its click or model
    // change having raised the flag before this is called. A timeout ends just this helper; the
    // calling test carries on with a failure recorded.
    void waitRefreshed() {
        ASSERT_TRUE(QTest::qWaitFor([this] { return !state().ttsRefreshing; }, 20000));
    }
};

// ---- speech output ----------------------------------------------------------

TEST_F(VoiceBotPagesTest, AFailedStartShowsItsReasonOrWhatToDoBesideTheBadge) {
    open();
    // The refresh has to be over before the cases set the installation flag by hand, or its answer
    // could still replace that flag.
    waitRefreshed();
    const QString hint = QStringLiteral("Kein Sprachausgabe-Modell vorhanden: unter „Sprachausgabe (TTS)“ auf „Modell "
                                        "herunterladen“ klicken oder unter „Lokaler Modellordner (optional)“ den Ordner "
                                        "eines vorhandenen Modells wählen, danach „Bot Starten“.");
    // The advice to download replaces the reason only when two things meet: the model is missing
    // and the error speaks of the blocked previews. A failed registration with a missing model
    // keeps its own text, and a stopped bot shows nothing even though the model is missing.
    const struct {
        const char* what;
        bool installed;
        const char* status;
        const char* error;
        QString shown;
    } cases[] = {
        {"blocked, model missing", false, "error",
         "Voice-Bot-Start blockiert: TTS-Hörproben unvollständig. x: Modell nicht heruntergeladen oder nicht verfügbar.",
         hint},
        // The model is there: the previews failed for another reason, no download helps.
        {"blocked, model present", true, "error", "Voice-Bot-Start blockiert: TTS-Hörproben unvollständig. serena: Speicher voll",
         QStringLiteral("Voice-Bot-Start blockiert: TTS-Hörproben unvollständig. serena: Speicher voll")},
        {"registration, model missing", false, "error",
         "SIP-Registrierung fehlgeschlagen: keine Antwort von 192.168.178.1:5060.",
         QStringLiteral("SIP-Registrierung fehlgeschlagen: keine Antwort von 192.168.178.1:5060.")},
        // Only the first line: what follows is for the log.
        {"several lines", true, "error", "\n  Whisper nicht bereit: Zeitüberschreitung\nDetails: Port 8188",
         QStringLiteral("Whisper nicht bereit: Zeitüberschreitung")},
        {"stopped, model missing", false, "stopped", "", QStringLiteral("<hidden>")},
    };
    // The cases share one open tab, so each also shows that the text of the case before it is
    // replaced. The last one has to make the label disappear.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // What the backend's model list said of the selected model.
        state().updateState([&](VoiceBotTabState& s) { s.installedModels[s.ttsModel] = c.installed; });
        fake_->control("POST", QStringLiteral("/_fake/status"), Json{{"status", c.status}, {"error_message", c.error}});
        // The status reaches the bot with a delay. For the case without an error text this wait
        // passes immediately, and the next one, on the label itself, does the waiting.
        ASSERT_TRUE(QTest::qWaitFor([&] { return bot_->errorMessage() == QString::fromUtf8(c.error) || *c.error == 0; },
                                    10000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown("voicebot-start-hint") == c.shown; }, 10000))
            << shown("voicebot-start-hint").toStdString();
    }
}

TEST_F(VoiceBotPagesTest, APlayThatFailsForAMissingModelSaysHowToInstallIt) {
    open();
    waitRefreshed();
    // The backend tries to fetch the model on use; the hub is not reachable.
    fake_->rule({{"method", "POST"}, {"path", "/api/voicebot/tts/synthesize"}, {"status", 503}, {"times", -1},
                 {"json", {{"detail", "Modell-Hub nicht erreichbar für acme/stimme: Connection refused"}}}});
    const QString missing = QStringLiteral(
        "Fehler bei der Audio-Ausgabe: HTTP 503: Das Sprachausgabe-Modell ist nicht installiert. Bitte unter "
        "„Sprachausgabe (TTS)“ auf „Modell herunterladen“ klicken oder unter „Lokaler Modellordner (optional)“ den Ordner mit dem "
        "Modell angeben. (Modell-Hub nicht erreichbar für acme/stimme: Connection refused)");
    // With the model installed the status's own sentence stands, in the same form.
    const QString present = QStringLiteral(
        "Fehler bei der Audio-Ausgabe: HTTP 503: Der Server ist gerade nicht bereit. Bitte prüfen, ob er läuft, und es "
        "später erneut versuchen. (Modell-Hub nicht erreichbar für acme/stimme: Connection refused)");
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "installed" : "missing");
        state().updateState([&](VoiceBotTabState& s) { s.installedModels[s.ttsModel] = installed; });
        // Without this the wait below would be satisfied by the notice of the previous round.
        clearNotice();
        click("voicebot-greeting-play");
        // Waiting for the playing mark to clear as well lets the next round start from an idle
        // player, where a click means play.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !notice().isEmpty() && state().playingId.isEmpty(); }, 20000));
        EXPECT_EQ(notice(), installed ? present : missing);
    }
}

TEST_F(VoiceBotPagesTest, NeitherTheReasonNorTheDownloadBannerMovesThePageTabs) {
    open();
    waitRefreshed();
    auto* tabs = find<QTabWidget>("voicebot-pages");
    // Taken relative to the window, so that a shift of anything above the tabs would show up as a
    // different position.
    const QPoint before = tabs->tabBar()->mapTo(tabs->window(), QPoint(0, 0));
    // One status sets off both at once: a long error text for the hint and a running download for
    // the banner.
    fake_->control("POST", QStringLiteral("/_fake/status"),
                   Json{{"status", "error"},
                        {"error_message", "Verbindung zum Server fehlgeschlagen: Der Server ist nicht erreichbar. Bitte "
                                          "prüfen, ob er läuft und ob Adresse und Port stimmen. (Failed to connect to "
                                          "127.0.0.1 port 1 after 0 ms: Couldn't connect to server)"},
                        {"is_downloading_tts", true},
                        {"download_progress", "Lade Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice: 41 %"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return label("voicebot-start-hint")->isVisible() && find<QWidget>("voicebot-download-banner")->isVisible(); }, 10000));
    // Lets pending layout work finish; a position read before that could still be the old one and
    // hide a shift.
    QApplication::processEvents();
    EXPECT_EQ(tabs->tabBar()->mapTo(tabs->window(), QPoint(0, 0)), before);
    // The banner stands right of the tabs, in their row, and covers none of them.
    const QRect banner(find<QWidget>("voicebot-download-banner")->mapTo(tabs->window(), QPoint(0, 0)),
                       find<QWidget>("voicebot-download-banner")->size());
    const QRect lastTab(tabs->tabBar()->mapTo(tabs->window(), tabs->tabBar()->tabRect(tabs->count() - 1).topLeft()),
                        tabs->tabBar()->tabRect(tabs->count() - 1).size());
    // QRect's right edge is the last column inside it. With a tab from 300 and 100 wide, right()
    // is 399 and a banner starting at 400 passes, so the two share no column.
    EXPECT_GT(banner.left(), lastTab.right());
    EXPECT_EQ(banner.top(), before.y());
    EXPECT_EQ(label("voicebot-download-text")->text(), QStringLiteral("Lade Qwen/Qwen3-TTS-12Hz-1.7B-CustomVoice: 41 %"));
}

TEST_F(VoiceBotPagesTest, StoredSpeedAndSliderSteps) {
    // The speed has to be in the stored settings before the tab opens, because the tab takes its
    // starting values from there.
    QCoro::waitFor(configs_->init());
    configs_->config.ttsSpeed = 1.5;
    QCoro::waitFor(configs_->save());
    open();
    showPage(QStringLiteral("Sprachausgabe (TTS)"));
    auto* slider = find<QSlider>("voicebot-tts-speed");
    EXPECT_EQ(shown("voicebot-tts-speed-line"), QStringLiteral("Sprechgeschwindigkeit: 150 % (1.50x)"));
    // A slider step stands for 0.05, so 12 to 26 mean 0.60 to 1.30. The stored 1.5 would be step
    // 30 and sits at the upper stop, while the line above the slider names the real value.
    EXPECT_EQ(slider->value(), slider->maximum());
    EXPECT_EQ(slider->minimum(), 12);
    EXPECT_EQ(slider->maximum(), 26);
    EXPECT_EQ(state().ttsSpeed, 1.5);  // only shown clamped

    // The keyboard moves it a step at a time: 1.3 down to 0.85 is nine steps.
    slider->setFocus();
    for (int i = 0; i < 9; ++i) QTest::keyClick(slider, Qt::Key_Left);
    // Counting starts at the slider's 26, not at the stored speed: 26 - 9 = 17 and 17 * 0.05 =
    // 0.85. The comparison of doubles is exact, so rounding errors piled up over nine steps would
    // fail here.
    EXPECT_EQ(state().ttsSpeed, 0.85);
    EXPECT_EQ(shown("voicebot-tts-speed-line"), QStringLiteral("Sprechgeschwindigkeit: 85 % (0.85x)"));
    EXPECT_EQ(shown("voicebot-tts-speed-label"), QStringLiteral("85 %"));
    ASSERT_EQ(save(), test::kSaved);
    EXPECT_EQ(configs_->config.ttsSpeed, 0.85);
    // Reads the file's bytes as well, since the settings object in memory would hold the value
    // even if nothing had been written.
    EXPECT_EQ(Json::parse(configBytes().toStdString())["ttsSpeed"], 0.85);
}

TEST_F(VoiceBotPagesTest, ModelsVoicesAndPreviews) {
    QCoro::waitFor(configs_->init());
    configs_->config.ttsSpeaker = QStringLiteral("kehlani");  // not a voice of the model
    QCoro::waitFor(configs_->save());
    open();
    showPage(QStringLiteral("Sprachausgabe (TTS)"));
    auto* models = find<QComboBox>("voicebot-tts-models");
    ASSERT_EQ(models->count(), 3);
    EXPECT_EQ(models->itemData(0, Qt::ToolTipRole).toString(), VoiceBotTabState::knownTtsModels()[0] + " (lokal) ✓");
    EXPECT_EQ(models->itemData(1, Qt::ToolTipRole).toString(), VoiceBotTabState::knownTtsModels()[1] + " (lokal)");
    EXPECT_EQ(shown("voicebot-tts-error"), "<hidden>");
    // The refresh offered the backend's voices; the stored one is not among them, so the first is taken.
    auto* voices = find<QComboBox>("voicebot-tts-voice");
    EXPECT_EQ(state().text(F::Speaker), "serena");
    EXPECT_EQ(voices->currentData().toString(), "serena");
    // The previews are prepared in the background, and the play button becomes usable only once
    // the chosen voice has one; hence the two waits in a row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown("voicebot-tts-current-count").startsWith("Aktuelles Modell: 9/9"); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QPushButton>("voicebot-tts-voice-play")->isEnabled(); }, 20000));
    EXPECT_EQ(find<QPushButton>("voicebot-tts-voice-play")->text(), QStringLiteral("Stimme anhören"));

    // A speaker typed elsewhere that the map lacks is offered as stored.
    state().setText(F::Speaker, QStringLiteral("kehlani"));
    // A change that changes nothing is enough to have the page redraw from the state. A speaker
    // unknown to the model stays selectable under its stored name, but has no preview to play.
    state().updateState([](VoiceBotTabState&) {});
    EXPECT_EQ(voices->currentText(), QStringLiteral("kehlani (gespeichert)"));
    EXPECT_EQ(find<QPushButton>("voicebot-tts-voice-play")->text(), QStringLiteral("Hörprobe noch nicht bereit"));
    EXPECT_FALSE(find<QPushButton>("voicebot-tts-voice-play")->isEnabled());

    // A model that is not installed asks for the download; the folder controls stay.
    const QString second = VoiceBotTabState::knownTtsModels()[1];
    fake_->rule({{"method", "POST"}, {"path", "/api/voicebot/tts/models"}, {"times", -1},
                 {"json", {{"models", {{{"id", second.toStdString()}, {"installed", false}, {"error", nullptr}}}}}}});
    // Entered while the first model is still selected, so it is remembered as that model's folder
    // and can come back after the switch.
    state().setText(F::ModelFolder, QStringLiteral("/opt/modelle/gross"));
    QTest::mouseClick(models, Qt::LeftButton);
    models->setCurrentIndex(1);
    // QComboBox emits activated for a user's choice, not for setCurrentIndex, so the signal is
    // sent by hand to reach the code behind the selection.
    emit models->activated(1);
    waitRefreshed();
    EXPECT_EQ(shown("voicebot-tts-error"), kNotInstalled);
    EXPECT_TRUE(find<QPushButton>("voicebot-tts-download")->isVisible());
    // The object name contains the model's id, so each model has a path field of its own. Its
    // starting empty shows that the first model's folder is not carried over.
    auto* secondField = find<QLineEdit>(("voicebot-tts-path-" + second.toStdString()).c_str());
    EXPECT_TRUE(secondField->isVisible());
    EXPECT_EQ(secondField->text(), "");
    // The state has one folder text for the selected model; typing in the visible field has to
    // change that text.
    type(secondField, QStringLiteral("/opt/modelle/klein"));
    EXPECT_EQ(state().text(F::ModelFolder), "/opt/modelle/klein");
    // Back to the first model: its folder comes back from the map.
    state().selectTtsModel(VoiceBotTabState::knownTtsModels()[0]);
    EXPECT_EQ(state().text(F::ModelFolder), "/opt/modelle/gross");
    EXPECT_FALSE(secondField->isVisible());
    // Each change of model starts a refresh. Waiting for it here keeps its answer from falling
    // into the next step.
    waitRefreshed();
    state().selectTtsModel(second);
    EXPECT_EQ(state().text(F::ModelFolder), "/opt/modelle/klein");
    waitRefreshed();

    // The download asks for the selected model; a failure is a notice, the
    // progress then shows in the tab's banner and the controls wait for it.
    fake_->rule({{"method", "POST"}, {"path", "/api/voicebot/download_tts"}, {"status", 409}, {"body", "Download läuft bereits"}});
    clearNotice();
    click("voicebot-tts-download");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notice().isEmpty(); }, 5000));
    EXPECT_EQ(notice(), QStringLiteral("Server meldete HTTP 409: Der Server hat die Anfrage abgelehnt. Bitte "
                                       "Serveradresse und Einstellungen prüfen. (Download läuft bereits)"));
    click("voicebot-tts-download");
    // The refused request counts too, so two means that the second click really sent one. The 409
    // rule was used up by the first click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake_->count("POST", "/api/voicebot/download_tts") == 2; }, 5000));
    EXPECT_EQ(lastBody(*fake_, "/api/voicebot/download_tts")["modelId"], second.toStdString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QWidget>("voicebot-download-banner")->isVisible(); }, 5000));
    // While the download runs, neither a second one nor a change of the folder may be started.
    EXPECT_FALSE(find<QPushButton>("voicebot-tts-download")->isEnabled());
    EXPECT_FALSE(secondField->isEnabled());

    // The system's own voice: its label, no folder or download, no installation check.
    state().modelList.append(VoiceBotTabState::kNativeTtsModel);
    state().updateState([](VoiceBotTabState&) {});
    EXPECT_EQ(models->itemData(3, Qt::ToolTipRole).toString(), QStringLiteral("Apple macOS (Siri / Nativ) ✓"));
    state().selectTtsModel(VoiceBotTabState::kNativeTtsModel);
    waitRefreshed();
    EXPECT_FALSE(find<QWidget>("voicebot-tts-save-path")->isVisible());
    EXPECT_FALSE(find<QWidget>("voicebot-tts-download")->isVisible());
    // The state is asked instead of the label: other errors may well appear for this voice, but
    // not the request to download a model.
    EXPECT_NE(state().ttsError, kNotInstalled);
}

TEST_F(VoiceBotPagesTest, PreviewTextSavesOnlyWhenChanged) {
    open();
    showPage(QStringLiteral("Sprachausgabe (TTS)"));
    // Finds the dialog through the field inside it and accepts it only while it is visible. The
    // cast in the last return is needed because both returns of a lambda must have the same type.
    const auto dialogField = [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* f = w->findChild<QPlainTextEdit*>(QStringLiteral("voicebot-text-dialog-field")); f && w->isVisible()) return f;
        }
        return static_cast<QPlainTextEdit*>(nullptr);
    };
    const auto apply = [&](const QString& text) {
        click("voicebot-preview-text-edit");
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogField() != nullptr; }, 5000));
        // A null string means that the text is left as the dialog offered it; an empty but
        // non-null one would be entered as a real change.
        if (!text.isNull()) dialogField()->setPlainText(text);
        QTest::mouseClick(dialogField()->window()->findChild<QPushButton*>(QStringLiteral("voicebot-text-dialog-apply")),
                          Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogField() == nullptr; }, 5000));
    };
    const int libraries = libraryRequests();
    const QByteArray stored = configBytes();
    apply(QString());  // unchanged
    // Gives a save or a library request that should not happen time to show itself.
    QTest::qWait(300);
    EXPECT_EQ(libraryRequests(), libraries);
    EXPECT_EQ(configBytes(), stored);

    apply(QStringLiteral("  Guten Tag, hier ist die Praxis.  "));
    // The changed text causes one new request for the library. The blanks at both ends are gone
    // from the settings, the box and the request alike.
    ASSERT_TRUE(QTest::qWaitFor([&] { return libraryRequests() == libraries + 1; }, 20000));
    waitRefreshed();
    EXPECT_EQ(configs_->config.ttsPreviewText, QStringLiteral("Guten Tag, hier ist die Praxis."));
    EXPECT_EQ(find<QLabel>("voicebot-preview-text-box")->text(), QStringLiteral("Guten Tag, hier ist die Praxis."));
    EXPECT_EQ(lastBody(*fake_, "/api/voicebot/tts/library")["ttsPreviewText"], "Guten Tag, hier ist die Praxis.");
}

TEST_F(VoiceBotPagesTest, RefreshErrorsAndALaterRefreshSupersedesAnEarlierOne) {
    open();
    showPage(QStringLiteral("Sprachausgabe (TTS)"));
    // The earlier refresh answers late with an extra model; the later one wins.
    fake_->rule({{"method", "POST"}, {"path", "/api/voicebot/tts/models"}, {"delay_ms", 800},
                 {"json", {{"models", {{{"id", VoiceBotTabState::knownTtsModels()[0].toStdString()}, {"installed", true}},
                                       {{"id", "acme/spaet"}, {"installed", true}}}}}}});
    const int before = fake_->count("POST", "/api/voicebot/tts/models");
    state().spawn(state().refreshTts());
    // The later refresh starts once the earlier one's request has reached the
    // stand-in, so the delayed answer is surely the earlier one's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake_->count("POST", "/api/voicebot/tts/models") > before; }, 10000));
    state().spawn(state().refreshTts());
    waitRefreshed();
    // Longer than the 800 ms delay, so the earlier answer has arrived by now. If it were still
    // applied, its extra model would be in the list and the check below would fail.
    QTest::qWait(1200);
    EXPECT_FALSE(state().modelList.contains("acme/spaet"));
    EXPECT_EQ(state().ttsError, "");
    EXPECT_FALSE(state().ttsRefreshing);

    // An invalid preview text, a backend that answers no more.
    state().setText(F::PreviewText, QStringLiteral("   "));
    click("voicebot-tts-refresh");
    waitRefreshed();
    EXPECT_EQ(shown("voicebot-tts-error"),
              QStringLiteral("Ungültige TTS-Konfiguration: Bitte einen Beispieltext mit 1 bis 1000 Zeichen eingeben."));
    state().setText(F::PreviewText, QStringLiteral("Hallo"));
    fake_->rule({{"method", "POST"}, {"path", "/api/voicebot/tts/models"}, {"status", 500}, {"body", "kaputt"}});
    click("voicebot-tts-refresh");
    waitRefreshed();
    // Only the beginning is fixed here; the rest of the message depends on the wording for the
    // HTTP error.
    EXPECT_TRUE(state().ttsError.startsWith(QStringLiteral("Sonvale/TTS nicht verfügbar: TTS-Katalog: HTTP 500")))
        << state().ttsError.toStdString();
    // A failed refresh must release the button again, or the user could not try once more.
    EXPECT_TRUE(find<QPushButton>("voicebot-tts-refresh")->isEnabled());
}

// ---- microphone test --------------------------------------------------------

class FakeRecorder final : public Recorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return granted; }
    QCoro::Task<> start() override {
        // Throws before counting, so starts holds successful starts only. Being inside a
        // coroutine, the exception is kept in the task and comes out where the caller awaits it.
        if (!startError.empty()) throw std::runtime_error(startError);
        ++starts;
        co_return;
    }
    QCoro::Task<> stop() override {
        ++stops;
        co_return;
    }
    void release() override { ++*releases; }
    // Hands the bytes over through the signal. The test reads the labels right after the call, so
    // the delivery has to be direct and not queued.
    void feed(const QByteArray& bytes) { emit chunk(bytes); }

    bool granted = true;
    std::string startError;
    int starts = 0;
    int stops = 0;
    // A counter of its own behind a shared pointer can be read no matter how long the recorder
    // lives.
    std::shared_ptr<int> releases = std::make_shared<int>(0);
};

// 20 ms of a 440-Hz sine with this amplitude.
QByteArray sine(double amplitude) {
    QByteArray out;
    // 320 samples at 16000 per second are 20 ms, or 8.8 periods of the tone. It is just one window
    // of the level meter, so a whole chunk gives a level at once.
    for (int i = 0; i < 320; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * 440 * i / 16000.0)));
        out.append(static_cast<char>(v & 0xff));
        out.append(static_cast<char>((static_cast<std::uint16_t>(v) >> 8) & 0xff));
    }
    return out;
}

TEST_F(VoiceBotPagesTest, MicrophoneTestFollowsTheThresholdAndStopsInTheBackground) {
    open();
    // The factory returns this one recorder for every start, so its counters run on through the
    // whole test and its switches can be set between two starts.
    auto recorder = std::make_shared<FakeRecorder>();
    auto* mic = new VoiceBotMicrophoneTest(state(), [recorder] { return recorder; }, window_.get());
    mic->show();
    const auto text = [mic](const char* name) {
        auto* l = mic->findChild<QLabel*>(QString::fromLatin1(name));
        return l->isVisible() ? l->text() : QStringLiteral("<hidden>");
    };
    auto* toggle = mic->findChild<QPushButton*>(QStringLiteral("voicebot-mic-toggle"));
    EXPECT_EQ(toggle->text(), QStringLiteral("Pegel live testen"));
    QTest::mouseClick(toggle, Qt::LeftButton);
    // Permission and start are both awaited, so the click alone does not mean that the recording
    // runs.
    ASSERT_TRUE(QTest::qWaitFor([&] { return mic->running(); }, 5000));
    EXPECT_EQ(toggle->text(), QStringLiteral("Mikrofontest stoppen"));
    EXPECT_EQ(text("voicebot-mic-line"), QStringLiteral("Warte auf Mikrofonsignal …"));

    recorder->feed(sine(1000));  // RMS about 707
    EXPECT_EQ(text("voicebot-mic-line"), QStringLiteral("Mikrofonpegel (RMS): 707 · Schwelle: 400"));
    EXPECT_EQ(text("voicebot-mic-signal"), QStringLiteral("Sprachsignal erkannt"));
    // 300 of the window's 640 bytes; the other 340 follow two lines on. The split shows that the
    // widget passes a remainder on to the meter and does not throw it away.
    recorder->feed(sine(400).first(300));  // no window yet: the level stays
    EXPECT_EQ(mic->level(), 707);
    recorder->feed(sine(400).sliced(300));  // RMS about 283 (the window holds no whole period)
    EXPECT_EQ(text("voicebot-mic-line"), QStringLiteral("Mikrofonpegel (RMS): 283 · Schwelle: 400"));
    EXPECT_EQ(text("voicebot-mic-signal"), QStringLiteral("Kein Sprachsignal"));

    // The threshold as typed counts at once; equal is no signal.
    state().setText(F::SpeechThreshold, QStringLiteral("283"));
    EXPECT_EQ(text("voicebot-mic-signal"), QStringLiteral("Kein Sprachsignal"));
    state().setText(F::SpeechThreshold, QStringLiteral("282"));
    EXPECT_EQ(text("voicebot-mic-signal"), QStringLiteral("Sprachsignal erkannt"));
    // An empty field gives no number. The level is still shown, and the line for the verdict names
    // the allowed range instead.
    state().setText(F::SpeechThreshold, QString());
    EXPECT_EQ(text("voicebot-mic-line"), QStringLiteral("Mikrofonpegel (RMS): 283 · Schwelle: ungültig"));
    EXPECT_EQ(text("voicebot-mic-signal"), QStringLiteral("Bitte eine Schwelle von 1 bis 32767 eingeben."));
    recorder->feed(sine(1000));
    EXPECT_TRUE(mic->running());  // recording goes on
    EXPECT_EQ(mic->level(), 707);

    // Another application comes to the front: the test stops; coming back does not restart it.
    mic->applicationStateChanged(Qt::ApplicationInactive);
    // Both are asked because stopping is awaited: a test that no longer runs may still be busy
    // closing the recorder, and a click during that time would not be a fresh start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mic->running() && !mic->switching(); }, 5000));
    EXPECT_EQ(recorder->stops, 1);
    EXPECT_EQ(mic->errorText(), "");
    EXPECT_EQ(text("voicebot-mic-line"), "<hidden>");
    mic->applicationStateChanged(Qt::ApplicationActive);
    QTest::qWait(50);
    EXPECT_FALSE(mic->running());
    // Still one start after the return to the front, so the user has to begin a new test
    // deliberately.
    EXPECT_EQ(recorder->starts, 1);
    recorder->feed(sine(1000));  // no longer listened to
    // No level is kept after the stop; an old figure would look like a current one.
    EXPECT_EQ(mic->level(), std::nullopt);

    // The end of the stream and a refusal end as the test's error text.
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mic->running(); }, 5000));
    // The recorder itself reports the end here. Unlike the stop in the background, this leaves an
    // error text behind.
    emit recorder->ended();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mic->running() && !mic->switching(); }, 5000));
    EXPECT_EQ(text("voicebot-mic-error"), QStringLiteral("Mikrofon liefert keine weiteren Audiodaten."));
    recorder->granted = false;
    QTest::mouseClick(toggle, Qt::LeftButton);
    // A refused start never gets as far as running, so the end of the switching is what can be
    // waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mic->switching(); }, 5000));
    EXPECT_FALSE(mic->running());
    EXPECT_EQ(text("voicebot-mic-error"), QStringLiteral("Mikrofontest konnte nicht starten: Mikrofonzugriff verweigert. "
                                                         "Bitte in den Systemeinstellungen erlauben."));
    recorder->granted = true;
    // The permission is back, so now the start itself fails. The text of the exception follows the
    // same opening words as the refusal did.
    recorder->startError = "Kein Mikrofon gefunden.";
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mic->switching(); }, 5000));
    EXPECT_EQ(text("voicebot-mic-error"), QStringLiteral("Mikrofontest konnte nicht starten: Kein Mikrofon gefunden."));

    // Hiding it (another page) stops a running test and lets go of the microphone.
    recorder->startError.clear();
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mic->running(); }, 5000));
    mic->hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mic->running() && !mic->switching(); }, 5000));
    // The first release of the whole test: neither the stop in the background nor the end of the
    // stream gave the recorder up, they merely ended the recording.
    EXPECT_EQ(*recorder->releases, 1);
    // The page going lets go of it as well.
    mic->show();
    // Starting again after a release has to work, since a user may come back to the page.
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return mic->running(); }, 5000));
    const std::shared_ptr<int> releases = recorder->releases;
    // Deleting a child takes it out of its parent's list, so the window does not delete it again.
    // The toggle button and the label helper must not be used after this.
    delete mic;
    // No events are processed between the deletion and this check, so the release has to happen
    // during destruction and cannot wait for an awaited stop.
    EXPECT_EQ(*releases, 2);
}

TEST_F(VoiceBotPagesTest, SpeechRecognitionFieldsFollowBargeInAndTheBusyRule) {
    open();
    showPage(QStringLiteral("Spracherkennung"));
    auto* threshold = find<QLineEdit>("voicebot-stt-threshold");
    auto* pause = find<QLineEdit>("voicebot-stt-pause");
    EXPECT_EQ(threshold->text(), "400");
    // The stored number is shown with a decimal comma. A typed point is accepted too, as the next
    // entries show, and 1.5 is what gets saved.
    EXPECT_EQ(pause->text(), "1,0");
    type(threshold, QStringLiteral("5x5"));  // digits only
    EXPECT_EQ(state().text(F::SpeechThreshold), "55");
    type(pause, QStringLiteral("1.5a"));
    EXPECT_EQ(state().text(F::EndOfSpeech), "1.5");
    auto* bargeIn = find<QCheckBox>("voicebot-stt-barge-in");
    // A click normally goes to the middle of the widget. In a wide checkbox that may lie beside
    // the box and its text and do nothing, so the click is aimed near the corner where the box is.
    QTest::mouseClick(bargeIn, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(state().allowBargeIn);
    // Both values matter only while interrupting is allowed; they are greyed out with the
    // checkbox, and saving still succeeds.
    EXPECT_FALSE(find<QLineEdit>("voicebot-stt-barge-threshold")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>("voicebot-stt-barge-min")->isEnabled());
    ASSERT_EQ(save(), test::kSaved);
    EXPECT_EQ(configs_->config.speechThreshold, 55);
    EXPECT_EQ(configs_->config.endOfSpeechSeconds, 1.5);
    EXPECT_FALSE(configs_->config.allowBargeIn);
}

// ---- calendar ---------------------------------------------------------------

class CalendarPageTest : public VoiceBotPagesTest {
protected:
    // Sets hours directly in the state after opening, so they are not saved yet. "xx" is no
    // weekday: it checks that a key the page does not know survives editing and saving.
    void openCalendar() {
        open();
        state().updateState([](VoiceBotTabState& s) {
            s.openingHours = {{"mo", {"08:00-12:00", "14:00-17:00"}}, {"di", {"08:00-12:00"}}, {"xx", {"01:00-02:00"}}};
        });
        showPage(QStringLiteral("Termine & Provider"));
    }
    IntervalDialog* dialog() { return visibleTopLevel<IntervalDialog>(); }
    void openDialogFrom(const char* control) {
        click(control);
        ASSERT_TRUE(QTest::qWaitFor([this] { return dialog() != nullptr; }, 5000));
    }
    template <typename T = QWidget>
    T* inDialog(const char* name) {
        // Searches below the visible dialog only, so one has to be open. Hidden controls are found
        // as well, which is why visibility is checked separately where it matters.
        T* w = dialog()->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // For entries that are expected to be accepted, because it waits for the dialog to close.
    // Where a refusal is expected, the tests click the button themselves.
    void applyDialog() {
        QTest::mouseClick(inDialog<QPushButton>("voicebot-interval-apply"), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([this] { return dialog() == nullptr; }, 5000));
    }
    QStringList chosenDays() { return dialog()->selectedDays(); }
    // Keys then reach the dialog's focused field.
    void activateDialog() {
        // A window has to be on screen and active before keys go to its focused field; sent
        // earlier, they could go nowhere.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog()));
        dialog()->activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([this] { return QApplication::activeWindow() == dialog(); }, 5000));
    }
};

TEST_F(CalendarPageTest, DialogFromAChipReplacesOrExchanges) {
    openCalendar();
    // Chips are numbered from 0 within a day, so this is Monday's second window, 14:00-17:00, and
    // the dialog must open with its times.
    openDialogFrom("voicebot-hours-chip-mo-1-edit");
    EXPECT_EQ(dialog()->windowTitle(), QStringLiteral("Sprechzeiten einstellen"));
    EXPECT_EQ(chosenDays(), QStringList{"mo"});
    EXPECT_EQ(inDialog<QLineEdit>("voicebot-interval-from")->text(), "14:00");
    EXPECT_EQ(inDialog<QLineEdit>("voicebot-interval-to")->text(), "17:00");
    EXPECT_TRUE(inDialog<QCheckBox>("voicebot-interval-replace")->isChecked());
    // Ticked: the day's windows are replaced by the new one.
    type(inDialog<QLineEdit>("voicebot-interval-to"), QStringLiteral("1830"));
    EXPECT_EQ(inDialog<QLineEdit>("voicebot-interval-to")->text(), "18:30");
    applyDialog();
    EXPECT_EQ(state().hoursOf("mo"), QStringList{"14:00-18:30"});

    // Cleared: only the edited window is exchanged.
    state().updateState([](VoiceBotTabState& s) { s.setHoursOf("mo", {"08:00-12:00", "14:00-17:00"}); });
    openDialogFrom("voicebot-hours-chip-mo-1-edit");
    inDialog<QCheckBox>("voicebot-interval-replace")->setChecked(false);
    // Readable free text is carried over into the two time fields at once, before anything is
    // applied.
    inDialog<QLineEdit>("voicebot-interval-text")->setText(QStringLiteral("13 bis 16"));
    EXPECT_EQ(inDialog<QLineEdit>("voicebot-interval-from")->text(), "13:00");
    applyDialog();
    EXPECT_EQ(state().hoursOf("mo"), (QStringList{"08:00-12:00", "13:00-16:00"}));
    EXPECT_EQ(find<QToolButton>("voicebot-hours-chip-mo-1-edit")->text(), "13:00-16:00");

    // Without a day: Monday to Friday; "Alle Tage", "Keine".
    openDialogFrom("voicebot-hours-several");
    EXPECT_EQ(chosenDays(), (QStringList{"mo", "di", "mi", "do", "fr"}));
    // Opened for several days, the dialog starts by adding. Replacing the hours of five days takes
    // a deliberate tick.
    EXPECT_FALSE(inDialog<QCheckBox>("voicebot-interval-replace")->isChecked());
    QTest::mouseClick(inDialog<QPushButton>("voicebot-interval-all"), Qt::LeftButton);
    EXPECT_EQ(chosenDays().size(), 7);
    QTest::mouseClick(inDialog<QPushButton>("voicebot-interval-none"), Qt::LeftButton);
    EXPECT_TRUE(chosenDays().isEmpty());
    // No day: the dialog stays open and says so, in a line that was kept
    // free for it (the checkbox does not move).
    const QRect replaceBeforeRefusal = inDialog<QCheckBox>("voicebot-interval-replace")->geometry();
    // Clicked directly, because the helper would wait for a dialog that is meant to stay open.
    QTest::mouseClick(inDialog<QPushButton>("voicebot-interval-apply"), Qt::LeftButton);
    ASSERT_NE(dialog(), nullptr);
    // The complaint has to be laid out before the checkbox is measured again; otherwise the old
    // position would be compared with itself.
    QApplication::processEvents();
    EXPECT_EQ(inDialog<QCheckBox>("voicebot-interval-replace")->geometry(), replaceBeforeRefusal);
    EXPECT_EQ(dialog()->problem(), QStringLiteral("Bitte mindestens einen Wochentag auswählen."));
    EXPECT_TRUE(inDialog<QLabel>("voicebot-interval-error")->isVisible());
    // A refused entry must not have changed the day that was edited before.
    EXPECT_EQ(state().hoursOf("mo"), (QStringList{"08:00-12:00", "13:00-16:00"}));
    // Choosing a day makes the complaint go; its line keeps its room, so
    // nothing below it moves.
    const QRect replaceWhileRefused = inDialog<QCheckBox>("voicebot-interval-replace")->geometry();
    const QSize sizeWhileRefused = dialog()->size();
    QTest::mouseClick(inDialog<QPushButton>("voicebot-interval-day-mi"), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(dialog()->problem().isEmpty());
    EXPECT_EQ(inDialog<QCheckBox>("voicebot-interval-replace")->geometry(), replaceWhileRefused);
    EXPECT_EQ(dialog()->size(), sizeWhileRefused);
    QTest::mouseClick(inDialog<QPushButton>("voicebot-interval-cancel"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return dialog() == nullptr; }, 5000));
    // Wednesday was chosen and then cancelled, so the choice alone stores nothing.
    EXPECT_TRUE(state().hoursOf("mi").isEmpty());

    // Text that cannot be read keeps the dialog open with the text as typed,
    // the reason in it and the focus in the field; corrected, it applies.
    openDialogFrom("voicebot-hours-add-sa");
    EXPECT_EQ(chosenDays(), QStringList{"sa"});
    activateDialog();
    auto* freeText = inDialog<QLineEdit>("voicebot-interval-text");
    QTest::mouseClick(freeText, Qt::LeftButton);
    QTest::keyClicks(freeText, QStringLiteral("12-8"));
    clearNotice();
    QTest::mouseClick(inDialog<QPushButton>("voicebot-interval-apply"), Qt::LeftButton);
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(freeText->text(), "12-8");
    EXPECT_EQ(dialog()->problem(), QStringLiteral("„12-8“: Das Ende muss nach dem Beginn liegen."));
    EXPECT_EQ(QApplication::focusWidget(), freeText);
    EXPECT_TRUE(state().hoursOf("sa").isEmpty());
    EXPECT_TRUE(find<QLabel>("voicebot-hours-closed-sa")->isVisible());
    const QRect checkboxWhileRefused = inDialog<QCheckBox>("voicebot-interval-replace")->geometry();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    QApplication::processEvents();
    EXPECT_FALSE(dialog()->problem().isEmpty()) << "a key that changes nothing leaves the reason";
    // Removes the 8 and leaves "12-", to which the next keys add 18. The text is not readable in
    // between, yet the reason goes at the change itself and not first when the text is right.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
    QApplication::processEvents();
    // The first key that changes the text makes the reason go, and the
    // checkbox stays where the pointer aims at it.
    EXPECT_TRUE(dialog()->problem().isEmpty());
    EXPECT_EQ(inDialog<QCheckBox>("voicebot-interval-replace")->geometry(), checkboxWhileRefused);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("18"));
    EXPECT_EQ(freeText->text(), "12-18");
    // The free text has set the start and end fields. An end before the start
    // there puts the focus in "Bis (Ende)".
    EXPECT_EQ(inDialog<QLineEdit>("voicebot-interval-from")->text(), "12:00");
    // With the free text empty the two fields count. Clearing it leaves the start at 12:00, as the
    // refusal below shows by naming 12:00-07:00.
    freeText->clear();
    auto* to = inDialog<QLineEdit>("voicebot-interval-to");
    to->setText(QStringLiteral("07:00"));
    QTest::mouseClick(inDialog<QPushButton>("voicebot-interval-apply"), Qt::LeftButton);
    ASSERT_NE(dialog(), nullptr);
    EXPECT_EQ(dialog()->problem(), QStringLiteral("„12:00-07:00“: Das Ende muss nach dem Beginn liegen."));
    EXPECT_EQ(QApplication::focusWidget(), to);
    QTest::keyClick(to, Qt::Key_A, Qt::ControlModifier);
    // Replaces the selected 07:00. The focus is already in the field after the refusal, so a user
    // can type on without the mouse.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1830"));
    EXPECT_EQ(to->text(), "18:30");
    applyDialog();
    EXPECT_EQ(state().hoursOf("sa"), QStringList{"12:00-18:30"});
    // The refusals were told in the dialog alone and the accepted window overlaps nothing, so the
    // tab's notice stays empty.
    EXPECT_EQ(notice(), QString());
    state().updateState([](VoiceBotTabState& s) { s.setHoursOf("sa", {}); });

    // Keys typed into the emptied "Von (Start)".
    openDialogFrom("voicebot-hours-add-sa");
    auto* from = inDialog<QLineEdit>("voicebot-interval-from");
    const struct {
        const char* keys;
        QStringList shown;
    } typing[] = {{"0830", {"0", "08", "08:3", "08:30"}}, {"95", {"9", "23"}}, {"1275", {"1", "12", "12:7", "12:59"}}};
    // The same sequences as in the formatter's own test, here as real key events. They show that
    // the field is connected to the formatter and that the cursor stays behind an inserted colon.
    for (const auto& t : typing) {
        from->setFocus();
        from->selectAll();
        // The field has to be empty first: the formatter judges the whole text, and digits behind
        // an old time would be dropped.
        QTest::keyClick(from, Qt::Key_Backspace);
        QStringList seen;
        for (const char key : QByteArray(t.keys)) {
            QTest::keyClicks(from, QString(QLatin1Char(key)));
            seen << from->text();
        }
        EXPECT_EQ(seen, t.shown) << t.keys;
    }
    QTest::mouseClick(inDialog<QPushButton>("voicebot-interval-cancel"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([this] { return dialog() == nullptr; }, 5000));
    EXPECT_TRUE(state().hoursOf("sa").isEmpty());
}

TEST_F(CalendarPageTest, OverlappingWindowsStayAsTypedWithANotice) {
    openCalendar();
    // Monday has 08:00-12:00 and 14:00-17:00; 11:00-15:00 overlaps both.
    openDialogFrom("voicebot-hours-add-mo");
    activateDialog();
    // The start field has the focus when the dialog opens, and one Tab leads to the end field, so
    // a window can be entered by keyboard alone.
    EXPECT_EQ(QApplication::focusWidget(), inDialog<QLineEdit>("voicebot-interval-from"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1100"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1500"));
    clearNotice();
    applyDialog();
    // The new window is placed by its start time and nothing is merged or cut.
    EXPECT_EQ(state().hoursOf("mo"), (QStringList{"08:00-12:00", "11:00-15:00", "14:00-17:00"}));
    EXPECT_EQ(notice(), QStringLiteral("Zeitfenster überschneiden sich: Montag 08:00-12:00 und 11:00-15:00, Montag "
                                       "11:00-15:00 und 14:00-17:00. Sie bleiben so eingetragen; bitte prüfen."));
    // Windows that only touch are no overlap.
    clearNotice();
    // Adds without replacing, and no edited window is given. Tuesday's 08:00-12:00 ends exactly
    // where 12:00-14:00 begins, so no notice appears.
    EXPECT_TRUE(state().applyIntervals({"di"}, QStringLiteral("12-14"), false, std::nullopt));
    EXPECT_EQ(notice(), QString());
    // Pasting says it in the same notice.
    QGuiApplication::clipboard()->setText(QStringLiteral("9-10"));
    click("voicebot-hours-paste-di");
    EXPECT_EQ(state().hoursOf("di"), (QStringList{"08:00-12:00", "09:00-10:00", "12:00-14:00"}));
    // One notice carries both the success and the warning; two in a row would let the second hide
    // the first.
    EXPECT_EQ(notice(), QStringLiteral("Zeiten für Dienstag eingefügt: 09:00-10:00. Zeitfenster überschneiden sich: "
                                       "Dienstag 08:00-12:00 und 09:00-10:00. Sie bleiben so eingetragen; bitte prüfen."));
    ASSERT_EQ(save(), test::kSaved);
    // The opening hours are stored as a string that holds JSON itself, so the file is parsed first
    // and that string a second time.
    const Json stored = Json::parse(Json::parse(configBytes().toStdString())["openingHours"].get<std::string>());
    EXPECT_EQ(stored["mo"], Json::array({"08:00-12:00", "11:00-15:00", "14:00-17:00"}));
}

TEST_F(CalendarPageTest, CopyPasteAndDeleteThroughTheClipboard) {
    openCalendar();
    QClipboard* clipboard = QGuiApplication::clipboard();
    click("voicebot-hours-copy-mo");
    EXPECT_EQ(clipboard->text(), "08:00-12:00, 14:00-17:00");
    EXPECT_EQ(notice(), QStringLiteral("Zeiten von Montag kopiert: 08:00-12:00, 14:00-17:00"));
    // A day without hours leaves the clipboard alone: the paste below still brings Monday's two
    // windows.
    click("voicebot-hours-copy-mi");
    EXPECT_EQ(notice(), QStringLiteral("Mittwoch hat keine hinterlegten Zeiten."));

    // Two windows, one of which Tuesday already has: only the other is added, the notice names both.
    click("voicebot-hours-paste-di");
    EXPECT_EQ(state().hoursOf("di"), (QStringList{"08:00-12:00", "14:00-17:00"}));
    EXPECT_EQ(notice(), QStringLiteral("Zeiten für Dienstag eingefügt: 08:00-12:00, 14:00-17:00"));

    // Blanks and line breaks alone count as empty. Text without a time is quoted without its outer
    // blanks, and the day stays closed in all three cases.
    const struct {
        QString clip;
        QString notice;
    } refused[] = {
        {QString(), QStringLiteral("Die Zwischenablage ist leer.")},
        {QStringLiteral("   \n"), QStringLiteral("Die Zwischenablage ist leer.")},
        {QStringLiteral("  Mittagspause ab zwölf "),
         QStringLiteral("In der Zwischenablage wurden keine gültigen Zeiten gefunden ('Mittagspause ab zwölf').")},
    };
    for (const auto& r : refused) {
        clipboard->setText(r.clip);
        click("voicebot-hours-paste-fr");
        EXPECT_EQ(notice(), r.notice);
        EXPECT_TRUE(state().hoursOf("fr").isEmpty());
    }

    // Deleting the last chip closes the day; the unknown key stays and is saved.
    click("voicebot-hours-chip-mo-0-delete");
    // The same name twice: after the first deletion the remaining window moves up from position 1
    // to 0.
    click("voicebot-hours-chip-mo-0-delete");
    EXPECT_TRUE(state().hoursOf("mo").isEmpty());
    EXPECT_TRUE(find<QLabel>("voicebot-hours-closed-mo")->isVisible());
    ASSERT_EQ(save(), test::kSaved);
    const Json stored = Json::parse(Json::parse(configBytes().toStdString())["openingHours"].get<std::string>());
    EXPECT_EQ(stored["di"], Json::array({"08:00-12:00", "14:00-17:00"}));
    EXPECT_EQ(stored["xx"], Json::array({"01:00-02:00"}));
    // A closed day may be left out or stored as an empty list; both mean no hours.
    EXPECT_TRUE(!stored.contains("mo") || stored["mo"].empty());
}

// Slot length and sync interval typed key by key: what is no number in the
// range is refused with the field named and stores nothing; a sync that is
// off keeps its stored interval whatever its hidden field holds.
TEST_F(CalendarPageTest, ASlotLengthOrSyncIntervalThatIsNoNumberIsRefusedAsTyped) {
    openCalendar();
    const QString slotRefused = QStringLiteral("Bitte eine Dauer pro Termin von 5 bis 120 Minuten eingeben.");
    const QString intervalRefused = QStringLiteral("Bitte ein Sync-Intervall von 5 bis 1440 Minuten eingeben.");
    auto* slot = find<QLineEdit>("voicebot-slot-length");
    auto* interval = find<QLineEdit>("voicebot-caldav-interval");
    // The interval is checked only while the sync is on, so it has to be switched on for the rows
    // about the interval.
    QTest::mouseClick(find<QCheckBox>("voicebot-caldav-enabled"), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(state().enableCaldav);
    // The order matters. The last slot row leaves a valid 30 behind, since a slot still refused
    // would be named in place of the interval. 4, 121 and 1441 lie just outside their ranges, and
    // 99999999999 is too large for a 32-bit number and must be refused, not cut to some other
    // value.
    const struct {
        QLineEdit* field;
        QString typed;
        QString shown;  // the field refuses letters as they are typed
        QString expected;
    } cases[] = {{slot, QString(), QString(), slotRefused},
                 {slot, QStringLiteral("4"), QStringLiteral("4"), slotRefused},
                 {slot, QStringLiteral("121"), QStringLiteral("121"), slotRefused},
                 {slot, QStringLiteral("99999999999"), QStringLiteral("99999999999"), slotRefused},
                 {slot, QStringLiteral("3a0"), QStringLiteral("30"), test::kSaved},
                 {interval, QString(), QString(), intervalRefused},
                 {interval, QStringLiteral("0"), QStringLiteral("0"), intervalRefused},
                 {interval, QStringLiteral("1441"), QStringLiteral("1441"), intervalRefused},
                 {interval, QStringLiteral("60"), QStringLiteral("60"), test::kSaved}};
    for (const auto& c : cases) {
        SCOPED_TRACE((c.field == slot ? "slot " : "interval ") + c.typed.toStdString());
        const QByteArray before = configBytes();
        type(c.field, c.typed);
        EXPECT_EQ(c.field->text(), c.shown);
        EXPECT_EQ(save(), c.expected);
        // Saving must not correct or empty the field, so the user sees what was refused.
        EXPECT_EQ(c.field->text(), c.shown);
        if (c.expected != test::kSaved) {
            EXPECT_EQ(configBytes(), before);
        }
    }
    EXPECT_EQ(configs_->config.slotDurationMinutes, 30);
    EXPECT_EQ(configs_->config.caldavSyncIntervalMinutes, 60);

    // Emptied while the sync is still on, because switching it off hides the field. The save has
    // to accept the empty text then and keep the stored 60.
    type(interval, QString());
    QTest::mouseClick(find<QCheckBox>("voicebot-caldav-enabled"), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_FALSE(state().enableCaldav);
    EXPECT_EQ(save(), test::kSaved);
    EXPECT_FALSE(configs_->config.enableCaldav);
    EXPECT_EQ(configs_->config.caldavSyncIntervalMinutes, 60);
}

TEST_F(CalendarPageTest, ProvidersTestAndSync) {
    openCalendar();
    EXPECT_FALSE(find<QWidget>("voicebot-calendar-provider")->isVisible());
    QTest::mouseClick(find<QCheckBox>("voicebot-caldav-enabled"), Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(state().enableCaldav);
    auto* provider = find<QComboBox>("voicebot-calendar-provider");
    auto* url = find<QLineEdit>("voicebot-caldav-url");
    EXPECT_TRUE(url->isEnabled());
    type(url, QStringLiteral("http://127.0.0.1:5232/praxis/"));
    // The blanks are typed on purpose: they stay in the field and are taken off only when the
    // value is sent.
    type(find<QLineEdit>("voicebot-caldav-user"), QStringLiteral(" praxis "));
    type(find<QLineEdit>("voicebot-caldav-password"), QStringLiteral("geheim"));
    type(find<QLineEdit>("voicebot-caldav-calendar"), QStringLiteral("Praxis"));
    EXPECT_EQ(find<QLineEdit>("voicebot-caldav-password")->echoMode(), QLineEdit::Password);

    // Google fills the address in and fixes it; user, password and name stay editable.
    provider->setCurrentIndex(1);
    emit provider->activated(1);
    EXPECT_EQ(url->text(), VoiceBotTabState::kGoogleCaldavUrl);
    EXPECT_TRUE(url->text().startsWith("https://") && url->text().endsWith("/caldav/v2"));
    EXPECT_FALSE(url->isEnabled());
    EXPECT_TRUE(find<QLineEdit>("voicebot-caldav-user")->isEnabled());
    EXPECT_TRUE(find<QLineEdit>("voicebot-caldav-calendar")->isEnabled());

    // Outlook, chosen and not saved, is what "Testen" tests: the provider and
    // its values as shown, the secret with its blanks.
    provider->setCurrentIndex(2);
    emit provider->activated(2);
    EXPECT_FALSE(url->isVisible());
    // The mailbox shows the user typed for the first provider, blanks included, so both fields
    // share one value.
    EXPECT_EQ(find<QLineEdit>("voicebot-outlook-mailbox")->text(), " praxis ");
    type(find<QLineEdit>("voicebot-outlook-client-id"), QStringLiteral("app-id"));
    type(find<QLineEdit>("voicebot-outlook-tenant-id"), QStringLiteral("praxis-tenant"));
    type(find<QLineEdit>("voicebot-outlook-secret"), QStringLiteral(" geheim 2 "));
    const QByteArray stored = configBytes();
    click("voicebot-caldav-test");
    // Read right after the click: the button has to be locked before the answer arrives, so that
    // one test runs at a time.
    EXPECT_FALSE(find<QPushButton>("voicebot-caldav-test")->isEnabled());
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = visibleTopLevel<QMessageBox>()) != nullptr; }, 20000));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Erfolg"));
    EXPECT_EQ(box->text(), QStringLiteral("Verbindung erfolgreich"));
    // The whole body is compared, so a missing or an extra key fails too. The user has lost its
    // blanks, while the secret keeps them, as they may belong to it. The values of the provider
    // not chosen are sent along.
    EXPECT_EQ(lastBody(*fake_, "/api/voicebot/caldav/test"),
              (Json{{"calendarProvider", "outlook"},
                    {"caldavUrl", VoiceBotTabState::kGoogleCaldavUrl.toStdString()},
                    {"caldavUser", "praxis"},
                    {"caldavPassword", "geheim"},
                    {"caldavCalendarName", "Praxis"},
                    {"outlookClientId", "app-id"},
                    {"outlookTenantId", "praxis-tenant"},
                    {"outlookClientSecret", " geheim 2 "}}));
    EXPECT_EQ(configBytes(), stored);
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    // The first box must be gone, or the next search could find it and read the old result.
    ASSERT_TRUE(QTest::qWaitFor([&] { return visibleTopLevel<QMessageBox>() == nullptr; }, 5000));
    fake_->rule({{"method", "POST"}, {"path", "/api/voicebot/caldav/test"}, {"json", {{"success", false}}}});
    click("voicebot-caldav-test");
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = visibleTopLevel<QMessageBox>()) != nullptr; }, 20000));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Verbindungsfehler"));
    EXPECT_EQ(box->text(), QStringLiteral("Keine Antwort."));
    box->accept();

    // "Jetzt Sync" saves first; an invalid value elsewhere stops it before any request.
    state().setText(F::BargeInMinMs, QStringLiteral("79"));
    clearNotice();
    click("voicebot-caldav-sync");
    EXPECT_EQ(notice(), QStringLiteral("Bitte eine Mindestdauer für Unterbrechung von 80 bis 2000 ms eingeben."));
    QTest::qWait(200);
    EXPECT_EQ(fake_->count("POST", "/api/voicebot/caldav/sync"), 0);
    state().setText(F::BargeInMinMs, QStringLiteral("260"));
    clearNotice();
    click("voicebot-caldav-sync");
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice() == QStringLiteral("3 Termine synchronisiert"); }, 20000));
    EXPECT_EQ(currentNoticeTone(tab_), NoticeTone::Success);
    const Json synced = lastBody(*fake_, "/api/voicebot/caldav/sync");
    EXPECT_EQ(synced["calendarProvider"], "outlook");
    EXPECT_EQ(synced["outlookClientSecret"], " geheim 2 ");
    EXPECT_EQ(synced["caldavUser"], "praxis");
    // The sync has saved the provider that was merely shown before. The test button left the file
    // untouched, as compared above.
    EXPECT_EQ(configs_->config.calendarProvider, "outlook");
    fake_->rule({{"method", "POST"}, {"path", "/api/voicebot/caldav/sync"}, {"status", 500}, {"body", "Server weg"}});
    clearNotice();
    click("voicebot-caldav-sync");
    ASSERT_TRUE(QTest::qWaitFor([&] { return notice().startsWith(QStringLiteral("HTTP 500")); }, 20000));
    EXPECT_EQ(currentNoticeTone(tab_), NoticeTone::Failure);

    // The backup folder comes from the folder chooser, which opens where the
    // field points (else the base folder, else at home); cancelling changes nothing.
    const QString backup = QString::fromStdString((home() / "Sicherung").string());
    std::filesystem::create_directories(home() / "Sicherung");
    QStringList openedIn;
    QString next = backup;
    // Takes the place of the real folder dialog and notes where it would have opened. It holds
    // references to local variables of this test, so it must not be called after the test has
    // ended.
    state().chooseFolder = [&](const QString&, const QString& startFolder) {
        openedIn << startFolder;
        return next;
    };
    const auto pick = [&] {
        const qsizetype before = openedIn.size();
        click("voicebot-backup-pick");
        ASSERT_TRUE(QTest::qWaitFor([&] { return openedIn.size() > before; }, 5000));
        // The chooser notes the folder before it returns. This short wait lets the code that takes
        // over the answer finish.
        QTest::qWait(20);
    };
    state().setText(F::BackupFolder, QString());
    pick();
    EXPECT_EQ(find<QLineEdit>("voicebot-backup-folder")->text(), backup);
    // An empty answer is what a cancelled dialog gives.
    next.clear();
    pick();
    // An empty field: the base folder (the default one, which the settings store made).
    EXPECT_EQ(openedIn, (QStringList{QString::fromStdString((home() / "Orvane_Ordnerstruktur").string()), backup}));
    EXPECT_EQ(state().text(F::BackupFolder), backup);
}

}  // namespace
}  // namespace orvane::app::ui
