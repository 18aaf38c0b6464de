// The settings tab: the working copy and its shared fields, the folder-group
// binding between global folder keys and pipelines, pipelines added and
// deleted, the model list, the save, the base folder, the Whisper page and
// the folder-API lines.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <QCoro/QCoroTimer>

#include <filesystem>
#include <fstream>

#include "core/settings/settings_manager.h"
#include "core/shell/host_channels.h"
#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"
#include <backend_launcher.h>
#include "orvane/testing/loopback_port.h"
#include "orvane/testing/isolated_home.h"
#include "pipelines/ollama_service.h"
#include "pipelines/whisper_model_service.h"
#include "ui/settings_tab.h"

#include "core/files/folder_structure.h"

namespace orvane::app::ui {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testsupport::runTask;
// Turns a path into the text that fields and settings hold.
QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// The smallest record the tests need: a name, a mode, two empty folders and a dummy instruction. A
// test fills in a folder where it matters.
Json pipeline(const char* name, const char* mode) {
    return Json{{"name", name}, {"modus", mode}, {"pfad", ""}, {"ziel_pfad", ""}, {"anweisung", "x"}};
}

// A refresh whose answer the test releases.
struct HeldAnswer {
    // Polled every 5 ms by the fake model listing, so setting it takes effect at the next turn of
    // the event loop.
    bool released = false;
    std::map<QString, std::int64_t> answer;
};

// Gives the tab fake versions of everything it would ask of the outside, and counts or records the
// calls. The options are handed over in open(), so a test replaces a whole hook before that; the
// plain values behind the hooks, such as answer_ or models_, may change at any time.
class SettingsTabTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        // The home folder must be in place first, because the settings are created and read inside
        // it.
        IsolatedHomeTest::SetUp();
        // The log console belongs to the process and may still hold lines from an earlier test.
        LogConsole::instance().clear();
        runTask(SettingsManager::instance().init());
        options_.listModels = [this]() -> QCoro::Task<QStringList> {
            ++fetches_;
            QStringList names = models_;  // a copy: every fetch answers the same list
            co_return names;
        };
        // Answers at once from answer_ without a box; the title is kept so that a test can tell
        // which question was put, or that none was.
        options_.confirm = [this](QWidget*, QString title, QString, QString, AnswerStyle) -> QCoro::Task<bool> {
            questions_ << title;
            co_return answer_;
        };
        // Records what kind of path is wanted and where the chooser would open. An empty chosen_
        // plays the cancelled dialog.
        options_.choosePath = [this](QWidget*, PathKind kind, QString startFolder) {
            kinds_.push_back(kind);
            startFolders_ << startFolder;
            return chosen_;
        };
        options_.writeSettings = [this]() -> QCoro::Task<bool> {
            // Counts attempts, failed ones included, so an unchanged count means that the tab did
            // not even try to write.
            ++writes_;
            if (!writeSucceeds_) co_return false;
            // A successful write goes through the real settings store, which is what lets
            // storedFile() check the result.
            auto saving = SettingsManager::instance().saveSettings();
            co_return co_await saving;
        };
        options_.reloadRunner = [this](const Json&) { ++reloads_; };
        options_.machineAddresses = [this]() -> QCoro::Task<QStringList> {
            // Null means answer at once. The copy keeps the flag alive while this coroutine waits.
            auto held = heldAddresses_;
            while (held && !*held) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            QStringList answer = addresses_;
            co_return answer;
        };
        options_.installedModels = [this](WhisperConfig config) -> QCoro::Task<std::map<QString, std::int64_t>> {
            // Noted when the request is made, before any waiting, so the list follows the order of
            // the requests and not that of the answers.
            seenFolders_ << config.modelFolder;
            // Each request keeps the hold that was current when it began. Putting another object
            // into held_ affects later requests only, so two generations can be released in any
            // order.
            auto held = held_;
            while (held && !held->released) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            // Looked at after the waiting, and turned into the exception that an unreadable folder
            // would cause.
            if (!whisperFailure_.isEmpty()) throw std::runtime_error(whisperFailure_.toStdString());
            // A named local: GCC 12 miscompiles a conditional in co_return.
            std::map<QString, std::int64_t> answer = held ? held->answer : installed_;
            co_return answer;
        };
    }
    void TearDown() override {
        if (tab_) {
            // The tasks use the tab and this fixture's hooks, so they must have ended before the
            // tab is deleted.
            runTask(tab_->tasksEnded());
            delete tab_;
        }
        // The channel registry is shared by the whole process. A handler left there could be
        // called by the next test with references that no longer exist.
        HostChannels::instance().setHandler(QString::fromLatin1(kFoldersChannel), {});
        IsolatedHomeTest::TearDown();
    }
    // The store's own map, not a copy: a change counts at once for whoever reads the settings, but
    // reaches the file only with a save.
    static Json& live() { return SettingsManager::instance().settings(); }
    // Stores the tab for TearDown, which deletes one tab, so call this once per test and after the
    // settings have been prepared.
    SettingsTab& open() {
        tab_ = new SettingsTab(nullptr, options_);
        tab_->resize(1000, 800);
        tab_->show();
        settle();
        return *tab_;
    }
    // Several rounds of events let clicks and queued calls start their tasks, then the tasks are
    // waited for, then their last events are delivered. Do not call it while an answer is still
    // held back: the task would not end and neither would this.
    void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        runTask(tab_->tasksEnded());
        QCoreApplication::processEvents();
    }
    // Searches the current page alone, so call showPage() first. A field on another page, or in a
    // closed pipeline card, gives null.
    template <typename W = QLineEdit>
    W* find(const QString& name) const {
        return tab_->currentPage()->findChild<W*>(name);
    }
    void type(const QString& name, const QString& text) {
        auto* edit = find(name);
        ASSERT_NE(edit, nullptr) << name.toStdString();
        // Selecting first makes the typing replace the old text. The keys arrive one at a time, so
        // the tab sees each intermediate text as a change.
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
    // Works as a switch: a second call closes the card again. Positions count from 0 in the order
    // of the pipeline list.
    void expand(int position) {
        auto* toggle = find<QAbstractButton>(QStringLiteral("pipelineToggle_%1").arg(position));
        ASSERT_NE(toggle, nullptr);
        toggle->click();
    }
    // Reads what the tab is editing, which may differ from live() and from the file until a save.
    QString value(const std::string& key) const { return tab_->workingCopy().text(key); }
    QString pipelineValue(int position, const std::string& key) const {
        return SettingsWorkingCopy::textOf(tab_->workingCopy().pipelines()[static_cast<std::size_t>(position)], key);
    }
    // Reads the file anew on each call, so it shows what is on disk now. A missing or broken file
    // ends in a parse exception and fails the test.
    Json storedFile() const {
        std::ifstream in(SettingsManager::instance().settingsFilePath().toStdString());
        return Json::parse(in);
    }

    SettingsTabOptions options_;
    // Deleted in TearDown, and null as long as no tab was opened.
    SettingsTab* tab_ = nullptr;
    QStringList models_{QStringLiteral("modell-a"), QStringLiteral("modell-b")};
    int fetches_ = 0;
    bool answer_ = true;
    QStringList questions_;
    QString chosen_;
    std::vector<PathKind> kinds_;
    QStringList startFolders_;
    bool writeSucceeds_ = true;
    // Attempts to write, whether or not they succeeded.
    int writes_ = 0;
    int reloads_ = 0;
    QStringList addresses_;
    // While set and false, the address listing waits.
    std::shared_ptr<bool> heldAddresses_;
    std::map<QString, std::int64_t> installed_;
    std::shared_ptr<HeldAnswer> held_;
    QString whisperFailure_;
    QStringList seenFolders_;
};

// ---- frame and working copy ----

TEST_F(SettingsTabTest, HeaderPagesAndAdminButton) {
    int opened = 0;
    // The hook is static and refers to a local counter, so it has to be taken out again before
    // this test returns.
    SettingsTab::setDeveloperSettingsHook([&opened](QPointer<QWidget> over) -> QCoro::Task<> {
        // Counts only if the tab passes a widget for the dialog to open over.
        if (over) ++opened;
        co_return;
    });
    open();
    EXPECT_EQ(tab_->findChild<QLabel*>(QStringLiteral("versionLabel"))->text(), QStringLiteral("Version: v1.16.0"));
    auto* admin = tab_->findChild<QAbstractButton*>(QStringLiteral("adminButton"));
    EXPECT_EQ(admin->toolTip(), QStringLiteral("Adminkonfiguration"));
    admin->click();
    EXPECT_EQ(opened, 1);
    SettingsTab::setDeveloperSettingsHook({});
    admin->click();  // no hook: nothing happens
    EXPECT_EQ(opened, 1);
    auto* bar = tab_->findChild<QTabBar*>(QStringLiteral("settingsPages"));
    ASSERT_EQ(bar->count(), 6);
    for (int i = 0; i < 6; ++i) {
        // The bar stores a visible ampersand doubled, as Qt requires, while pageTitles() has the
        // plain text.
        EXPECT_EQ(bar->tabText(i).replace(QStringLiteral("&&"), QStringLiteral("&")), SettingsTab::pageTitles()[i]);
    }
    EXPECT_EQ(bar->tabText(0), QStringLiteral("Netzwerk && Sync"));
}

// Follows one number through three places: the working copy changes with the keys, the live map
// and the file stay at 2, and the save moves the new value on.
TEST_F(SettingsTabTest, TypedNumbersStayTextAndNothingReachesTheFileBeforeASave) {
    live()["max_parallel_workers"] = 2;
    // Puts the 2 into the file first, so that "unchanged" can be told from "missing".
    runTask(SettingsManager::instance().saveSettings());
    open();
    tab_->showPage(1);
    type(QStringLiteral("max_parallel_workers"), QStringLiteral("3"));
    // The typed value is the JSON text "3", not the number 3, and is stored in that form.
    EXPECT_EQ(tab_->workingCopy().map()["max_parallel_workers"], Json("3"));
    EXPECT_EQ(live()["max_parallel_workers"], Json(2));
    EXPECT_EQ(storedFile()["max_parallel_workers"], Json(2));
    runTask(tab_->saveSettings());
    EXPECT_EQ(storedFile()["max_parallel_workers"], Json("3"));
    EXPECT_EQ(tab_->noticeText(), QStringLiteral("Einstellungen erfolgreich gespeichert!"));
    EXPECT_EQ(reloads_, 1);
}

// Walks both number fields through refused and accepted entries. For the workers "0" and "65" fail
// and "64" passes, since 1 to 64 is allowed; the cool-down takes "0" and " 2.5 " but neither a
// comma nor a negative or infinite value.
TEST_F(SettingsTabTest, NumbersThatAreNoNumbersAreRefusedByTheirFieldAndNothingIsSaved) {
    live()["max_parallel_workers"] = 2;
    live()["gdt_cooldown_sekunden"] = 1;
    runTask(SettingsManager::instance().saveSettings());
    open();
    const QString workers = QStringLiteral("Bitte eine Worker-Anzahl von 1 bis 64 eingeben.");
    const QString cooldown = QStringLiteral("Bitte eine Abklingzeit (Sek) ab 0 eingeben, z. B. 1 oder 0.5.");
    const struct {
        int page;
        const char* key;
        QString typed;
        QString notice;  // empty: saved
    } cases[] = {
        {1, "max_parallel_workers", QStringLiteral("zwei"), workers},
        {1, "max_parallel_workers", QStringLiteral("2,5"), workers},
        {1, "max_parallel_workers", QStringLiteral(" "), workers},
        {1, "max_parallel_workers", QStringLiteral("0"), workers},
        {1, "max_parallel_workers", QStringLiteral("65"), workers},
        {1, "max_parallel_workers", QStringLiteral("64"), QString()},
        // The GDT writer would wait 1 s after each file for any of these.
        {3, "gdt_cooldown_sekunden", QStringLiteral("kurz"), cooldown},
        {3, "gdt_cooldown_sekunden", QStringLiteral("0,5"), cooldown},
        {3, "gdt_cooldown_sekunden", QStringLiteral("-1"), cooldown},
        {3, "gdt_cooldown_sekunden", QStringLiteral("   "), cooldown},
        {3, "gdt_cooldown_sekunden", QStringLiteral("inf"), cooldown},
        {3, "gdt_cooldown_sekunden", QStringLiteral("0"), QString()},
        {3, "gdt_cooldown_sekunden", QStringLiteral(" 2.5 "), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.typed.toStdString());
        tab_->showPage(c.page);
        // Taken anew for each row, because an accepted row changes the file that the next refused
        // row must leave alone.
        const Json before = storedFile();
        const int written = writes_;
        type(QString::fromLatin1(c.key), c.typed);
        runTask(tab_->saveSettings());
        if (c.notice.isEmpty()) {
            EXPECT_EQ(tab_->noticeText(), QStringLiteral("Einstellungen erfolgreich gespeichert!"));
            // Stored exactly as typed: " 2.5 " keeps its blanks.
            EXPECT_EQ(storedFile()[c.key], Json(c.typed.toStdString()));
            continue;
        }
        EXPECT_EQ(tab_->noticeText(), c.notice);
        // The refusal comes before the write, so not even an attempt is counted.
        EXPECT_EQ(writes_, written);
        EXPECT_EQ(storedFile(), before);
        // The refused text stays in its field, where the user can correct it.
        EXPECT_EQ(find(QString::fromLatin1(c.key))->text(), c.typed);
    }
}

// Three cases in one list: a folder that exists, one that does not, and no folder named. Only the
// second is worth a warning, and it does not stop the save.
TEST_F(SettingsTabTest, APipelineWhoseInputFolderIsMissingIsNamedWithTheSuccess) {
    const fs::path there = home() / "eingang";
    fs::create_directories(there);
    Json present = pipeline("Vorhanden", "ki_dateiname");
    present["pfad"] = there.string();
    Json missing = pipeline("Befunde", "ki_dateiname");
    missing["pfad"] = (home() / "fehlt").string();
    live()["konfigurationen"] = Json::array({present, missing, pipeline("Ohne Ordner", "ki_dateiname")});
    open();
    runTask(tab_->saveSettings());
    EXPECT_EQ(storedFile()["konfigurationen"].size(), 3u);
    const QString warning =
        QStringLiteral("Einstellungen erfolgreich gespeichert! Eingangsordner nicht gefunden: „%1“ (Pipeline „Befunde“). "
                       "Bitte den Ordner anlegen oder den Pfad der Pipeline korrigieren.")
            .arg(QString::fromStdString((home() / "fehlt").string()));
    // Once the save has ended, not after the success notice: a save right
    // after it, or a deletion's question, would otherwise take its place for good.
    EXPECT_EQ(tab_->noticeText(), warning);
}

// Two things meet here: a key that changes outside the tab while it is open, and a save that first
// fails and then succeeds.
TEST_F(SettingsTabTest, SaveFailureIsReportedAndUntouchedKeysKeepTheirLiveValue) {
    // The tab opens while this is false. If a save wrote back everything as it was at opening, the
    // later true would be lost.
    live()["macos_auto_update"] = false;
    open();
    tab_->showPage(3);
    type(QStringLiteral("gdt_kategorie"), QStringLiteral("Befund"));
    // Switched in the updates dialog while the tab is open.
    live()["macos_auto_update"] = true;
    writeSucceeds_ = false;
    runTask(tab_->saveSettings());
    EXPECT_EQ(tab_->noticeText(), QStringLiteral("Einstellungen konnten nicht gespeichert werden."));
    // The failed write still led to one reload, so the runner works with the new values even when
    // the file could not be written.
    EXPECT_EQ(reloads_, 1);
    writeSucceeds_ = true;
    runTask(tab_->saveSettings());
    // The tab did not edit this key, so the save kept what the live map held in the meantime.
    EXPECT_EQ(storedFile()["macos_auto_update"], Json(true));
    EXPECT_EQ(storedFile()["gdt_kategorie"], Json("Befund"));
}

// The two pages edit one shared value, so a text typed on one appears on the other. The second
// half looks at what the chooser is offered and what a cancelled choice does.
TEST_F(SettingsTabTest, GdtTargetIsOneFieldOnTwoPages) {
    open();
    tab_->showPage(3);
    const fs::path gdt = home() / "srv" / "gdt";
    fs::create_directories(gdt);
    type(QStringLiteral("gdt_ziel_pfad"), q(gdt));
    tab_->showPage(0);
    EXPECT_EQ(find(QStringLiteral("gdt_ziel_pfad"))->text(), q(gdt));
    const auto pick = [this](const char* button) {
        const int before = static_cast<int>(kinds_.size());
        find<QPushButton>(QString::fromLatin1(button))->click();
        // The click only starts the request. Waiting for one more recorded kind makes sure that
        // the chooser has really been asked before the value is read.
        ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<int>(kinds_.size()) > before; }, 5000));
        settle();
    };
    // A folder on a share that is not mounted yet: neither it nor its parent is there.
    const QString elsewhere = q(home() / "nas" / "gdt");
    chosen_ = elsewhere;
    pick("gdt_ziel_pfad_pick");
    EXPECT_EQ(value("gdt_ziel_pfad"), elsewhere);
    chosen_.clear();  // cancelled
    pick("gdt_ziel_pfad_pick");
    EXPECT_EQ(value("gdt_ziel_pfad"), elsewhere);
    // The chooser opens in the folder the field names, else in the base
    // folder, else at home.
    const fs::path base = home() / "Praxis";
    type(QStringLiteral("dexmora_network_base"), q(base));  // as shown, not yet saved
    pick("gdt_ziel_pfad_pick");
    fs::create_directories(base);
    pick("gdt_ziel_pfad_pick");
    const QString defaultBase = q(home() / "Orvane_Ordnerstruktur");  // made by the settings store
    // Four picks, four starting points: the existing folder in the field; the default base, since
    // nas/gdt does not exist; the home folder, since the newly typed base does not exist yet; and
    // that base once it has been created.
    EXPECT_EQ(startFolders_, (QStringList{q(gdt), defaultBase, q(home()), q(base)}));
    tab_->showPage(5);
    pick("db_ordner_pick");
    EXPECT_EQ(kinds_.back(), PathKind::DatabaseFile);
}

// ---- folder-group binding and pipelines ----

class PipelineBinding : public SettingsTabTest {
protected:
    // Positions matter to the tests below: 0 and 2 are the new and old document modes, 1 and 4 the
    // new and old audio modes, and 3 is the splitting mode, which belongs to neither group.
    void SetUp() override {
        SettingsTabTest::SetUp();
        live()["konfigurationen"] = Json::array({pipeline("Doku A", "Dokuorganizer"), pipeline("Anruf", "Callisk"),
                                                 pipeline("Doku Alt", "ki_pdf_inhalt"), pipeline("Split", "ki_pdf_trennen"),
                                                 pipeline("Anruf Alt", "audio_transkription")});
    }
};

// A folder typed into the card of pipeline 0 travels up to the global key and from there to
// pipeline 2, the other member of the group, but not to the audio or the splitting pipeline.
TEST_F(PipelineBinding, DocumentInputFolderSetsTheGlobalKeyAndTheWholeGroup) {
    open();
    // The global field exists (the network page shows the pipeline's own field here).
    tab_->workingCopy().globalField("dexmora_doku_personal");
    tab_->showPage(4);
    expand(0);
    settle();
    type(QStringLiteral("config_0_pfad"), QStringLiteral("/srv/scans"));
    EXPECT_EQ(value("dexmora_doku_personal"), QStringLiteral("/srv/scans"));
    EXPECT_EQ(pipelineValue(2, "pfad"), QStringLiteral("/srv/scans"));  // the older document mode
    EXPECT_EQ(pipelineValue(1, "pfad"), QString());
    EXPECT_EQ(pipelineValue(3, "pfad"), QString());
}

TEST_F(PipelineBinding, TheWorkstationsGetTheDocumentFoldersTheNetworkPageShows) {
    Json& pipelines = live()["konfigurationen"];
    pipelines[0]["pfad"] = "/srv/doku";
    pipelines[2]["pfad"] = "/srv/alt";
    live()["dexmora_doku_personal"] = "/srv/doku";
    open();
    // Saves first and then builds the answer from the file, so it is compared as a workstation
    // would get it and not as the working copy has it.
    const auto served = [this] {
        runTask(tab_->saveSettings());
        return QString::fromStdString(DexmoraExportService::generateFolderConfig(storedFile())["doku"]["personal"].get<std::string>());
    };
    // A new document pipeline with a folder of its own: the group's folder stays its first pipeline's.
    tab_->addPipeline();  // a new card opens expanded
    tab_->showPage(4);
    settle();
    // The fixture has five pipelines at positions 0 to 4, so the added one is at 5.
    type(QStringLiteral("config_5_pfad"), QStringLiteral("/srv/Fax_Eingang"));
    EXPECT_EQ(served(), QStringLiteral("/srv/doku"));
    runTask(tab_->deletePipeline(5));
    EXPECT_EQ(served(), QStringLiteral("/srv/doku"));
    // Searches the whole file as text, so a leftover of the deleted folder under any key would be
    // found.
    EXPECT_EQ(storedFile().dump().find("Fax_Eingang"), std::string::npos);
    // Without the first pipeline the next one of the group is what the page shows, and what is served.
    runTask(tab_->deletePipeline(0));
    tab_->showPage(0);
    // Deleting position 0 moved the old document pipeline from 2 to 1, and it now leads the group.
    EXPECT_EQ(find(QStringLiteral("config_1_pfad"))->text(), QStringLiteral("/srv/alt"));
    EXPECT_EQ(served(), QStringLiteral("/srv/alt"));
    EXPECT_EQ(storedFile()["dexmora_doku_personal"], "/srv/alt");
}

// Nothing is edited here: the save alone replaces the outdated global folder by the one of the
// group's first pipeline.
TEST_F(PipelineBinding, AFileWhoseGroupFolderIsNotItsFirstPipelinesIsSavedAsThePageShowsIt) {
    live()["konfigurationen"][0]["pfad"] = "/srv/doku";
    live()["dexmora_doku_personal"] = "/srv/veraltet";
    open();
    runTask(tab_->saveSettings());
    EXPECT_EQ(storedFile()["dexmora_doku_personal"], "/srv/doku");
}

TEST_F(PipelineBinding, CalliskOutputReachesOnlyTheAudioPipelines) {
    // A shorter list in which the single audio pipeline is the last one, at position 2.
    live()["konfigurationen"] = Json::array({pipeline("Doku A", "Dokuorganizer"), pipeline("Split", "ki_pdf_trennen"),
                                             pipeline("Anruf Alt", "audio_transkription")});
    open();
    SettingsWorkingCopy& copy = tab_->workingCopy();
    // Sets the shared field directly, which shows that the binding belongs to the working copy and
    // needs no widget.
    copy.globalField("dexmora_callisk_out").setText(QStringLiteral("/srv/transkripte"));
    EXPECT_EQ(pipelineValue(2, "ziel_pfad"), QStringLiteral("/srv/transkripte"));
    EXPECT_EQ(pipelineValue(0, "ziel_pfad"), QString());
    EXPECT_EQ(pipelineValue(1, "ziel_pfad"), QString());
}

// The network page shows the pipeline's own field instead of a separate global one. Typing there
// fills the global key, and a change in the card is seen on the network page again.
TEST_F(PipelineBinding, AudioInputOnTheNetworkPageIsTheFirstCalliskPipelinesField) {
    open();
    tab_->showPage(0);
    // No global callisk field: the first audio pipeline's own.
    EXPECT_EQ(find(QStringLiteral("dexmora_callisk_in")), nullptr);
    type(QStringLiteral("config_1_pfad"), QStringLiteral("/srv/audio"));
    EXPECT_EQ(value("dexmora_callisk_in"), QStringLiteral("/srv/audio"));
    tab_->showPage(4);
    expand(1);
    settle();
    EXPECT_EQ(find(QStringLiteral("config_1_pfad"))->text(), QStringLiteral("/srv/audio"));
    type(QStringLiteral("config_1_pfad"), QStringLiteral("/srv/audio2"));
    tab_->showPage(0);
    EXPECT_EQ(find(QStringLiteral("config_1_pfad"))->text(), QStringLiteral("/srv/audio2"));
}

TEST_F(PipelineBinding, CardsShowModeLabelsAndTheFieldsOfTheirMode) {
    open();
    tab_->showPage(4);
    EXPECT_EQ(find<QLabel>(QStringLiteral("pipelineSubtitle_2"))->text(), QStringLiteral("Dokuorganizer (Alt)"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("pipelineSubtitle_4"))->text(), QStringLiteral("Callisk (Alt)"));
    for (int i : {1, 2, 3}) expand(i);
    settle();
    auto* mode = find<QComboBox>(QStringLiteral("pipelineMode_2"));
    EXPECT_EQ(mode->count(), 4);
    // The list offers the four current modes. Pipeline 2 has an older one, which is not among
    // them, so nothing is selected.
    EXPECT_EQ(mode->currentIndex(), -1);
    // A Callisk card: no GDT fields, one prompt button, the global prompt off.
    EXPECT_EQ(find(QStringLiteral("config_1_gdt_ziel_pfad")), nullptr);
    EXPECT_FALSE(find<QCheckBox>(QStringLiteral("pipelineGlobalPrompt_1"))->isChecked());
    EXPECT_NE(find(QStringLiteral("config_2_windows_ziel_pfad")), nullptr);
    EXPECT_EQ(find<QLabel>(QStringLiteral("splitWarning_3"))->text(),
              QString::fromUtf8("\u26A0\uFE0F Dateiname im Quellordner MUSS die PatientenID sein (z.B. 12345.pdf)"));
    // Setting the index from code does not emit activated(), which Qt keeps for the user's choice,
    // so the signal is raised by hand.
    mode->activated(3);
    mode->setCurrentIndex(3);
    settle();
    EXPECT_EQ(pipelineValue(2, "modus"), QStringLiteral("Callisk"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("pipelineSubtitle_2"))->text(), QStringLiteral("Callisk"));
    // Typing a name retitles the card, the input keeps the focus.
    auto* name = find(QStringLiteral("config_1_name"));
    type(QStringLiteral("config_1_name"), QStringLiteral("Telefon"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("pipelineTitle_1"))->text(), QStringLiteral("Telefon"));
    // Compares the pointers: the card took the new title without building its input again, which
    // would have lost the focus and the caret.
    EXPECT_EQ(find(QStringLiteral("config_1_name")), name);
}

TEST_F(PipelineBinding, EnterInTheRealDeleteQuestionKeepsThePipeline) {
    // Must happen before open(), which passes the options on.
    options_.confirm = {};  // the real message box
    live()["konfigurationen"] = Json::array({pipeline("P1", "Dokuorganizer"), pipeline("P2", "ki_dateiname")});
    runTask(SettingsManager::instance().saveSettings());
    open();
    tab_->showPage(4);
    expand(1);
    settle();
    auto ask = [&]() -> QMessageBox* {
        find<QPushButton>(QStringLiteral("pipelineDelete_1"))->click();
        QMessageBox* box = nullptr;
        // The box opens from a task, so it is waited for. The assignment inside the condition
        // hands the found box to the caller.
        EXPECT_TRUE(QTest::qWaitFor([&] { return (box = tab_->findChild<QMessageBox*>()) != nullptr; }, 5000));
        return box;
    };
    QMessageBox* box = ask();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Pipeline löschen?"));
    // Enter goes to whichever button has the focus, as on a real keyboard. The pipeline survives,
    // so the preselected answer is not the deleting one.
    QTest::keyClick(box->focusWidget() ? box->focusWidget() : box, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_->findChild<QMessageBox*>() == nullptr; }, 5000));
    settle();
    EXPECT_EQ(tab_->workingCopy().pipelines().size(), 2U);

    box = ask();
    ASSERT_NE(box, nullptr);
    for (QAbstractButton* b : box->buttons()) {
        // Looks for the button by its label, which does not depend on the order in which the
        // platform arranges them.
        if (b->text() == QStringLiteral("Löschen")) b->click();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_->workingCopy().pipelines().size() == 1U; }, 5000));
}

// After a deletion the cards behind it move up by one: P3 goes from position 2 to 1 and P4 from 3
// to 2. The test checks that the fields moved along with their records.
TEST_F(PipelineBinding, DeletingTheSecondOfFourLeavesThreeCardsEditingTheirOwnRecords) {
    live()["konfigurationen"] = Json::array({pipeline("P1", "Dokuorganizer"), pipeline("P2", "ki_dateiname"),
                                             pipeline("P3", "ki_pdf_trennen"), pipeline("P4", "ki_dateiname")});
    runTask(SettingsManager::instance().saveSettings());
    open();
    tab_->showPage(4);
    for (int i = 0; i < 4; ++i) expand(i);
    settle();
    // Declined at first, to see that the list stays at four; then the same button is used with a
    // yes.
    answer_ = false;
    find<QPushButton>(QStringLiteral("pipelineDelete_1"))->click();
    settle();
    EXPECT_EQ(tab_->workingCopy().pipelines().size(), 4U);
    answer_ = true;
    find<QPushButton>(QStringLiteral("pipelineDelete_1"))->click();
    settle();
    EXPECT_EQ(questions_.back(), QStringLiteral("Pipeline löschen?"));
    ASSERT_EQ(tab_->workingCopy().pipelines().size(), 3U);
    EXPECT_EQ(find<QWidget>(QStringLiteral("pipelineCard_3")), nullptr);
    const QStringList names{QStringLiteral("P1"), QStringLiteral("P3"), QStringLiteral("P4")};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(find<QLabel>(QStringLiteral("pipelineTitle_%1").arg(i))->text(), names[i]);
        EXPECT_EQ(find(QStringLiteral("config_%1_name").arg(i))->text(), names[i]);
    }
    // Typed into the card at position 1 and looked up at position 1: the text must arrive in P3,
    // not in the deleted P2 or at P3's old place.
    type(QStringLiteral("config_1_windows_ziel_pfad"), QStringLiteral("X:\\GDT"));
    EXPECT_EQ(pipelineValue(1, "windows_ziel_pfad"), QStringLiteral("X:\\GDT"));
    EXPECT_EQ(pipelineValue(1, "name"), QStringLiteral("P3"));
    // The deletion has only changed the working copy; the file follows with the save.
    EXPECT_EQ(storedFile()["konfigurationen"].size(), 4U);
    runTask(tab_->saveSettings());
    EXPECT_EQ(storedFile()["konfigurationen"].size(), 3U);
}

// The number in the name is the length of the list after adding, so two pipelines followed by two
// more give 3 and 4.
TEST_F(SettingsTabTest, TwoNewPipelinesAfterTwoAreNamedThreeAndFour) {
    live()["konfigurationen"] = Json::array({pipeline("P1", "Dokuorganizer"), pipeline("P2", "Callisk")});
    open();
    tab_->showPage(4);
    find<QPushButton>(QStringLiteral("addPipeline"))->click();
    find<QPushButton>(QStringLiteral("addPipeline"))->click();
    const Json& list = tab_->workingCopy().pipelines();
    ASSERT_EQ(list.size(), 4U);
    EXPECT_EQ(list[2]["name"], Json("Neue Pipeline 3"));
    EXPECT_EQ(list[3]["name"], Json("Neue Pipeline 4"));
    EXPECT_EQ(list[3]["modus"], Json("Dokuorganizer"));
    EXPECT_EQ(list[3]["anweisung"], Json("Analysiere das Dokument und..."));
    EXPECT_EQ(find<QLabel>(QStringLiteral("pipelineTitle_3"))->text(), QStringLiteral("Neue Pipeline 4"));
}

TEST_F(SettingsTabTest, ANewPipelineOpensInViewAndATitleOpensAndClosesItsCard) {
    live()["konfigurationen"] = Json::array();
    for (int i = 1; i <= 6; ++i) live()["konfigurationen"].push_back(pipeline(("P" + std::to_string(i)).c_str(), "Dokuorganizer"));
    open();
    // Low enough for six cards and a seventh open one not to fit, which makes scrolling necessary.
    tab_->resize(1000, 600);
    tab_->show();
    tab_->showPage(4);
    find<QPushButton>(QStringLiteral("addPipeline"))->click();
    QApplication::processEvents();
    // Opened, ready to be filled in, and scrolled to.
    ASSERT_NE(find(QStringLiteral("config_6_name")), nullptr);
    auto* scroll = tab_->findChild<QScrollArea*>(QStringLiteral("settingsScroll"));
    QLabel* title = find<QLabel>(QStringLiteral("pipelineTitle_6"));
    const QRect seen = scroll->viewport()->rect();
    // Brings the title's rectangle into the coordinates of the viewport, so that being contained
    // in it means being on screen.
    const QRect shown(title->mapTo(scroll->viewport(), QPoint(0, 0)), title->size());
    EXPECT_TRUE(seen.contains(shown)) << shown.y() << " in " << seen.height();
    // Without this the check above would also pass if everything fitted and nothing had been
    // scrolled.
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);

    // A click on a card's title does what its arrow does.
    EXPECT_EQ(find(QStringLiteral("config_0_name")), nullptr);
    QTest::mouseClick(find<QLabel>(QStringLiteral("pipelineTitle_0")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_NE(find(QStringLiteral("config_0_name")), nullptr);
    // The subtitle reacts like the title, so this second click closes the card, and its fields
    // disappear with it.
    QTest::mouseClick(find<QLabel>(QStringLiteral("pipelineSubtitle_0")), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(find(QStringLiteral("config_0_name")), nullptr);
}

TEST_F(SettingsTabTest, EmptyOrMissingPipelineListBecomesAnEmptyList) {
    // The key is there but holds null, which the tab must not treat as a list.
    live()["konfigurationen"] = nullptr;
    open();
    EXPECT_TRUE(tab_->workingCopy().pipelines().is_array());
    EXPECT_TRUE(tab_->workingCopy().pipelines().empty());
}

// ---- language model ----

TEST_F(SettingsTabTest, FallbackNamesWhenTheServerIsDownAndTheHostReachesTheLiveMapOnly) {
    // Removes the fake listing so that the tab talks to the real service class.
    options_.listModels = {};  // the real client
    OllamaService::instance().setTimeLimits(std::chrono::milliseconds(5000), std::chrono::milliseconds(3000));
    // A port that was just free, so it is expected that nothing answers there and the request
    // fails quickly.
    const auto port = orvane::testing::free_loopback_port();
    live()["ollama_host"] = "http://127.0.0.1:" + std::to_string(port);
    live()["ki_modell"] = "nicht-da";
    runTask(SettingsManager::instance().saveSettings());
    open();
    EXPECT_EQ(tab_->modelNames(), OllamaService::fallbackModels());
    // The configured model is not among the fallback names, so the first of them takes its place.
    EXPECT_EQ(value("ki_modell"), OllamaService::fallbackModels().front());
    tab_->showPage(1);
    EXPECT_EQ(find<QComboBox>(QStringLiteral("modelChoice"))->currentText(), OllamaService::fallbackModels().front());
    EXPECT_EQ(find(QStringLiteral("ollama_host"))->text(), QString::fromStdString(live()["ollama_host"].get<std::string>()));
    type(QStringLiteral("ollama_host"), QStringLiteral("http://127.0.0.1:1"));
    runTask(tab_->fetchModels());
    // Fetching hands the typed host to the live map, from where the client reads it. The file
    // keeps the old address, because the user has not saved.
    EXPECT_EQ(live()["ollama_host"], Json("http://127.0.0.1:1"));
    EXPECT_EQ(storedFile()["ollama_host"], Json("http://127.0.0.1:" + std::to_string(port)));
}

TEST_F(SettingsTabTest, LeavingTheHostFieldFetchesAndAnEmptyListFallsBackToTheDefaultModel) {
    live()["ki_modell"] = "";
    // Together with the empty setting this leaves nothing to choose from, neither a stored name
    // nor a listed one.
    models_.clear();
    open();
    EXPECT_EQ(value("ki_modell"), QStringLiteral("gemma4:31b-mlx"));
    tab_->showPage(1);
    const int before = fetches_;
    auto* host = find(QStringLiteral("ollama_host"));
    host->setFocus();
    // Moving the focus away is what ends the editing of the host field; the text itself was not
    // changed.
    find(QStringLiteral("max_parallel_workers"))->setFocus();
    settle();
    // Exactly one more: a single departure must not fetch twice.
    EXPECT_EQ(fetches_, before + 1);
}

// ---- typing while answers arrive ----

// Keys go where the keyboard focus is, as a user's keys do; each key lets
// the refreshes it started answer before the next one.
class TypingWhileRefreshing : public SettingsTabTest {
protected:
    void typeKeys(const QString& text) {
        for (const QChar ch : text) {
            // Asked anew for each character. If a refresh rebuilt the page, the focus would be
            // gone or elsewhere and the next key would not reach the field, just as for a user.
            QWidget* target = QApplication::focusWidget();
            ASSERT_NE(target, nullptr) << "no focus before " << QString(ch).toStdString();
            // Converts to Latin-1, so the text should stay within that range.
            QTest::keyClick(target, ch.toLatin1());
            settle();
        }
    }
    void clickInto(QLineEdit* edit) {
        // Four pixels from the right edge at half height, a real click that sets the focus and the
        // caret.
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() - 4, edit->height() / 2));
        settle();
    }
};

// Types a path into each editable field of each page and lets refreshes answer in between. A field
// that was rebuilt, or that lost a character, is reported by name.
TEST_F(TypingWhileRefreshing, EveryTextFieldOfEveryPageKeepsItsKeys) {
    live()["konfigurationen"] = Json::array({pipeline("Doku", "Dokuorganizer")});
    open();
    tab_->activateWindow();
    // focusWidget() gives a result only while the application has an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(tab_));
    for (int page = 0; page < static_cast<int>(SettingsTab::pageTitles().size()); ++page) {
        tab_->showPage(page);
        settle();
        // The fields of a pipeline exist only while its card is open.
        if (page == 4) expand(0);
        settle();
        // Collects names and not pointers, since a field may be replaced while another one is
        // being edited; each is looked up again before its turn.
        QStringList names;
        for (QLineEdit* edit : tab_->currentPage()->findChildren<QLineEdit*>()) {
            if (edit->isVisible() && !edit->isReadOnly() && !edit->objectName().isEmpty()) names << edit->objectName();
        }
        ASSERT_FALSE(names.isEmpty()) << page;
        for (const QString& name : names) {
            SCOPED_TRACE(name.toStdString());
            QLineEdit* edit = find(name);
            ASSERT_NE(edit, nullptr);
            clickInto(edit);
            ASSERT_EQ(QApplication::focusWidget(), edit);
            edit->selectAll();
            // Adds model fetches and folder listings, so that refreshes of either kind count in
            // the comparison below.
            const int before = fetches_ + static_cast<int>(seenFolders_.size());
            typeKeys(QStringLiteral("/home/praxis/modelle"));
            // The same object as before the typing. An equal text in a new widget would not be
            // enough, because focus and caret belong to the widget.
            EXPECT_EQ(find(name), edit) << "the field was built anew";
            EXPECT_EQ(edit->text(), QStringLiteral("/home/praxis/modelle"));
            if (name == QLatin1String("whisper_model_dir")) {
                // The typed path has 20 characters, so at least 20 refreshes must have been
                // started.
                EXPECT_GE(static_cast<int>(seenFolders_.size()) + fetches_ - before, 20) << "one refresh per key";
                EXPECT_EQ(seenFolders_.back(), QStringLiteral("/home/praxis/modelle"));
            }
        }
    }
}

// Leaving the host field starts a fetch while the click is moving the focus. The answer must
// neither take the focus back nor rebuild the field that was clicked.
TEST_F(TypingWhileRefreshing, AClickAfterEditingTheHostPutsTheCaretInTheWorkerField) {
    open();
    tab_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(tab_));
    tab_->showPage(1);
    settle();
    QLineEdit* host = find(QStringLiteral("ollama_host"));
    clickInto(host);
    host->selectAll();
    typeKeys(QStringLiteral("http://127.0.0.1:1"));
    // Read after the typing, so the one fetch counted below is the one caused by leaving the
    // field.
    const int before = fetches_;
    QLineEdit* workers = find(QStringLiteral("max_parallel_workers"));
    clickInto(workers);
    EXPECT_EQ(fetches_, before + 1) << "leaving the host field fetches the models";
    ASSERT_EQ(QApplication::focusWidget(), workers);
    QTest::keyClick(workers, Qt::Key_End);
    workers->selectAll();
    // The keys go to the focused widget, so this fails if the answer moved the focus after the
    // check above.
    typeKeys(QStringLiteral("7"));
    EXPECT_EQ(find(QStringLiteral("max_parallel_workers")), workers);
    EXPECT_EQ(workers->text(), QStringLiteral("7"));
    EXPECT_EQ(value("max_parallel_workers"), QStringLiteral("7"));
    EXPECT_EQ(find<QComboBox>(QStringLiteral("modelChoice"))->currentText(), QStringLiteral("modell-a"));
}

// ---- folder structure ----

class FolderRoot : public SettingsTabTest {
protected:
    void SetUp() override {
        SettingsTabTest::SetUp();
        // One document pipeline at 0 and one audio pipeline at 1, so that both kinds of folder can
        // be seen arriving in a pipeline's own fields.
        live()["konfigurationen"] = Json::array({pipeline("Doku", "Dokuorganizer"), pipeline("Anruf", "Callisk")});
    }
};

TEST_F(FolderRoot, RelativeBaseIsRefusedAndCreatesNothing) {
    open();
    tab_->showPage(0);
    type(QStringLiteral("dexmora_network_base"), QStringLiteral("Freigabe/Orvane"));
    runTask(tab_->applyFolderRoot());
    EXPECT_EQ(tab_->noticeText(), QStringLiteral("Ordnerstruktur konnte nicht übernommen werden: Bitte einen absoluten "
                                                 "lokalen oder Netzwerkpfad eingeben."));
    // The path is refused before the question, so the user is not asked about something that
    // cannot be done.
    EXPECT_TRUE(questions_.isEmpty());
    // A relative path would be resolved against the working directory, so that is where a wrongly
    // created folder would turn up.
    EXPECT_FALSE(fs::exists(fs::current_path() / "Freigabe"));
}

// Declines once, applies once, puts contents into the new folders and applies again. The second
// run must find the structure and leave what is in it alone.
TEST_F(FolderRoot, AppliedTwiceLeavesFilesUntouchedAndFillsTheShownFields) {
    const fs::path base = home() / "Freigabe";
    open();
    tab_->showPage(0);
    type(QStringLiteral("dexmora_network_base"), QString::fromStdString(base.string()));
    answer_ = false;
    runTask(tab_->applyFolderRoot());
    EXPECT_FALSE(fs::exists(base / "GDT_Import"));
    answer_ = true;
    runTask(tab_->applyFolderRoot());
    EXPECT_EQ(questions_.back(), QStringLiteral("Basisordner übernehmen?"));
    // Takes the expected folders from the same table the settings store uses, so a folder added
    // there is covered here without a change.
    for (const auto& [key, name] : SettingsManager::folderTable()) {
        EXPECT_TRUE(fs::is_directory(base / name.toStdString())) << key;
    }
    const QString gdt = QString::fromStdString((base / "GDT_Import").string());
    EXPECT_EQ(value("gdt_ziel_pfad"), gdt);
    EXPECT_EQ(find(QStringLiteral("gdt_ziel_pfad"))->text(), gdt);
    // The audio pipeline's own field got the new input folder, and the page that was already
    // showing it follows.
    EXPECT_EQ(find(QStringLiteral("config_1_pfad"))->text(), QString::fromStdString((base / "Callisk_Eingang").string()));
    EXPECT_EQ(pipelineValue(0, "ziel_pfad"), QString::fromStdString((base / "Doku_PVS").string()));
    EXPECT_EQ(value("dexmora_appointment_db"), QString::fromStdString((base / "Datenbanken" / "termine.db").string()));
    // A file the user put there and a database stay as they are.
    { std::ofstream(base / "GDT_Import" / "brief.gdt") << "inhalt"; }
    { std::ofstream(base / "Datenbanken" / "patienten.db", std::ios::app) << "x"; }
    // Measured after the extra byte was added, so a database created anew would show up as a
    // different size.
    const auto dbSize = fs::file_size(base / "Datenbanken" / "patienten.db");
    runTask(tab_->applyFolderRoot());
    // "inhalt" has six bytes; another size would mean that the file was written again.
    EXPECT_EQ(fs::file_size(base / "GDT_Import" / "brief.gdt"), 6U);
    EXPECT_EQ(fs::file_size(base / "Datenbanken" / "patienten.db"), dbSize);
    EXPECT_NE(storedFile()["gdt_ziel_pfad"], Json(gdt.toStdString()));  // not saved yet
}

TEST_F(FolderRoot, TheQuestionBoxAnswersFromTheClickedButton) {
    options_.confirm = {};  // the real message box
    const fs::path base = home() / "Basis";
    open();
    tab_->workingCopy().globalField("dexmora_network_base").setText(QString::fromStdString(base.string()));
    // Runs one whole question: start the task, wait for the box, press the button with this label,
    // wait for the end.
    auto answer = [&](const QString& button) {
        bool ended = false;
        // Wraps the task so that its end sets a flag the event loop can be polled for; waiting for
        // the task directly would leave no chance to click. It has no captures and gets everything
        // as parameters, which the coroutine keeps beyond the temporary lambda.
        auto watch = [](QCoro::Task<> task, bool* done) -> QCoro::Task<> {
            co_await task;
            *done = true;
        }(tab_->applyFolderRoot(), &ended);
        QMessageBox* box = nullptr;
        EXPECT_TRUE(QTest::qWaitFor([&] { return (box = tab_->findChild<QMessageBox*>()) != nullptr; }, 5000));
        if (box == nullptr) return;
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Basisordner übernehmen?"));
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == button) b->click();
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return ended; }, 5000));
        // The work is done by now; this takes the finished task's result before it goes out of
        // scope.
        runTask(std::move(watch));
    };
    answer(QStringLiteral("Abbrechen"));
    // "Abbrechen" leaves no trace, not even the base folder itself.
    EXPECT_FALSE(fs::exists(base));
    answer(QStringLiteral("Übernehmen"));
    EXPECT_TRUE(fs::is_directory(base / "Papyra_Transfer"));
    EXPECT_TRUE(fs::exists(base / "Datenbanken" / "termine.db"));
}

// Goes through the possible replies of the host in turn: no handler, an error, success without a
// value for a cancelled choice, and success with a path.
TEST_F(FolderRoot, FolderChooserChannel) {
    open();
    tab_->showPage(0);
    runTask(tab_->pickFolderRoot());  // nobody answers the channel
    // Only the beginning is compared, since the remainder comes from the channel and not from the
    // tab.
    EXPECT_TRUE(tab_->noticeText().startsWith(QStringLiteral("Ordnerauswahl konnte nicht geöffnet werden: ")));
    auto& channels = HostChannels::instance();
    QVariant openedIn;
    // Refers to a local variable, so this handler may not outlive the test; the next setHandler()
    // call replaces it.
    channels.setHandler(QString::fromLatin1(kFoldersChannel), [&openedIn](const QString&, const QVariant& start) {
        openedIn = start;
        return MethodResult::error(QStringLiteral("busy"), QStringLiteral("Dialog belegt"));
    });
    runTask(tab_->pickFolderRoot());
    EXPECT_EQ(tab_->noticeText(), QStringLiteral("Ordnerauswahl konnte nicht geöffnet werden: Dialog belegt"));
    // The host gets the folder to open in, looked up here: the empty field
    // names none, so the default base folder, which the settings store made.
    EXPECT_EQ(openedIn.toString(), q(home() / "Orvane_Ordnerstruktur"));
    channels.setHandler(QString::fromLatin1(kFoldersChannel),
                        [](const QString&, const QVariant&) { return MethodResult::success(); });
    runTask(tab_->pickFolderRoot());  // cancelled
    // A cancelled choice leaves the field at the value of the live map, or empty if the key is not
    // there.
    EXPECT_EQ(value("dexmora_network_base"), live().value("dexmora_network_base", Json("")).get<std::string>().c_str());
    channels.setHandler(QString::fromLatin1(kFoldersChannel), [](const QString&, const QVariant&) {
        return MethodResult::success(QStringLiteral("/mnt/Freigabe/Orvane"));
    });
    runTask(tab_->pickFolderRoot());
    EXPECT_EQ(find(QStringLiteral("dexmora_network_base"))->text(), QStringLiteral("/mnt/Freigabe/Orvane"));
    // The chosen path also becomes the placeholder, so it stays readable if the field is emptied.
    EXPECT_EQ(find(QStringLiteral("dexmora_network_base"))->placeholderText(), QStringLiteral("/mnt/Freigabe/Orvane"));
}

TEST_F(SettingsTabTest, FolderApiBoxListsEveryMachineAddress) {
    // With no known address the list is not empty but holds a line with a placeholder for the
    // address.
    EXPECT_EQ(SettingsTab::folderApiLines({}), QStringList{QStringLiteral("http://<IP-Dieses-Rechners>:8182/api/folders")});
    const auto shown = [this] {
        QStringList texts;
        for (const QLabel* line : tab_->currentPage()->findChildren<QLabel*>(QStringLiteral("folderApiLine"))) {
            texts << line->text();
        }
        return texts;
    };
    // "Netzwerk & Sync" is the page the tab opens with: it is built before
    // the addresses are known, and shows them once they are.
    addresses_ = {QStringLiteral("192.168.1.5"), QStringLiteral("fd00::5")};
    // Holds the address listing, so that the page can be looked at while the addresses are still
    // unknown.
    heldAddresses_ = std::make_shared<bool>(false);
    // Does by hand what open() does, without its settle(), which would wait for the listing that
    // is being held.
    tab_ = new SettingsTab(nullptr, options_);
    tab_->resize(1000, 800);
    tab_->show();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(shown(), QStringList{QStringLiteral("http://<IP-Dieses-Rechners>:8182/api/folders")});
    *heldAddresses_ = true;
    settle();
    // The IPv6 address stands in brackets, because its colons could not be told from the one
    // before the port otherwise.
    const QStringList listed{QStringLiteral("http://192.168.1.5:8182/api/folders"),
                             QStringLiteral("http://[fd00::5]:8182/api/folders")};
    EXPECT_EQ(shown(), listed);
    // Another page and back: built again with what is known.
    tab_->showPage(1);
    // Coming back builds the page again, and this time it starts with the known addresses.
    tab_->showPage(0);
    EXPECT_EQ(shown(), listed);
}

TEST_F(SettingsTabTest, FolderApiBoxWithoutAnAddressShowsThePlaceholder) {
    open();
    const auto lines = tab_->currentPage()->findChildren<QLabel*>(QStringLiteral("folderApiLine"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0]->text(), QStringLiteral("http://<IP-Dieses-Rechners>:8182/api/folders"));
}

TEST_F(SettingsTabTest, SaveNoticeLeavesTheSaveButtonFree) {
    open();
    auto* save = tab_->findChild<QPushButton*>(QStringLiteral("saveAllButton"));
    ASSERT_NE(save, nullptr);
    // A roomy window and a tight one, where the notice and the button have to share much less
    // space.
    for (const QSize size : {QSize(1000, 800), QSize(760, 480)}) {
        tab_->resize(size);
        QCoreApplication::processEvents();
        QTest::mouseClick(save, Qt::LeftButton);
        settle();
        auto* notice = tab_->findChild<QLabel*>(QStringLiteral("transientNotice"));
        ASSERT_NE(notice, nullptr);
        ASSERT_TRUE(notice->isVisible());
        // Translates the button into the tab's coordinates, so that the two rectangles can be
        // compared.
        const QRect button(save->mapTo(tab_, QPoint(0, 0)), save->size());
        EXPECT_FALSE(notice->geometry().intersects(button)) << size.width() << "x" << size.height();
        // Removed by hand, so that the next round finds its own notice and not the one laid out
        // for the former size.
        delete notice;
    }
}

// ---- speech recognition ----

TEST_F(SettingsTabTest, UnknownModelIdShowsLargeV3AndSizesAreGigabytes) {
    // Divides by 1024 three times and keeps two decimals: 487601967 / 1073741824 is 0.454, shown
    // as 0.45.
    EXPECT_EQ(SettingsTab::gigabytes(487601967), QStringLiteral("0.45 GB"));
    EXPECT_EQ(SettingsTab::gigabytes(3095033483), QStringLiteral("2.88 GB"));
    // A download's progress in one unit, megabytes while the file is small.
    const struct {
        std::int64_t received;
        // Empty when the server does not tell the size; the line then shows the received amount
        // alone.
        std::optional<std::int64_t> total;
        const char* line;
    } progress[] = {
        {0, 3'145'728, "0.0 MB / 3.0 MB"},
        {1'572'864, 3'145'728, "1.5 MB / 3.0 MB"},
        {1'572'864, std::nullopt, "1.5 MB"},
        {243'800'983, 487'601'967, "232.5 MB / 465.0 MB"},
        {1'073'741'824, 3'095'033'483, "1.00 GB / 2.88 GB"},
        {5'000'000'000, std::nullopt, "4.66 GB"},
    };
    for (const auto& p : progress) {
        // Megabytes have one decimal, gigabytes two: 1,572,864 bytes are 1.5 MB, and 1,073,741,824
        // bytes are 1.00 GB.
        EXPECT_EQ(SettingsTab::progressSizes(p.received, p.total), QString::fromUtf8(p.line)) << p.line;
    }
    // Not among the models on offer, so both the choice and the configuration in use must fall
    // back to large-v3.
    live()["whisper_model_id"] = "medium";
    installed_ = {{QStringLiteral("large-v3"), 3095033483}};
    open();
    tab_->showPage(2);
    auto* choice = find<QComboBox>(QStringLiteral("whisperModelChoice"));
    EXPECT_EQ(choice->currentData().toString(), QStringLiteral("large-v3"));
    EXPECT_TRUE(choice->currentText().startsWith(QStringLiteral("✓ ")));
    EXPECT_EQ(tab_->localWhisper().modelId, QStringLiteral("large-v3"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("whisperStatus"))->text(), QStringLiteral("Installiert (2.88 GB)."));
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("whisperDelete"))->isEnabled());
    // Installed already, so there is something to delete and nothing to download.
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("whisperDownload"))->isEnabled());
    choice->setCurrentIndex(0);
    // Raised by hand, since a change of the index from code does not count as the user's choice in
    // Qt.
    choice->activated(0);
    settle();
    EXPECT_EQ(value("whisper_model_id"), QStringLiteral("small"));
    // The size comes from the known size of the model, as nothing of it is on disk.
    EXPECT_EQ(find<QLabel>(QStringLiteral("whisperStatus"))->text(), QStringLiteral("Nicht heruntergeladen (ca. 0.45 GB)."));
}

// Two generations of requests are answered in the wrong order. The answer to the newer one must
// stay, and a later failure must report an error without emptying the list.
TEST_F(SettingsTabTest, AStaleRefreshIsDroppedAndAnUnreadableFolderKeepsTheMap) {
    installed_ = {{QStringLiteral("small"), 10}};
    open();
    ASSERT_EQ(tab_->installedWhisperModels().size(), 1U);
    auto older = std::make_shared<HeldAnswer>();
    older->answer = {{QStringLiteral("large-v3"), 1}};
    held_ = older;
    tab_->showPage(2);
    type(QStringLiteral("whisper_model_dir"), QStringLiteral("/a"));  // one refresh per typed character, all held
    auto newer = std::make_shared<HeldAnswer>();
    newer->answer = {{QStringLiteral("large-v3-turbo"), 2}};
    // Requests made so far keep the older object; those made from here on wait for this one.
    held_ = newer;
    type(QStringLiteral("whisper_model_dir"), QStringLiteral("/b"));
    // The newer answer is let through first, and the pause below covers several of the 5 ms polls.
    // The older answer then arrives last and has to be ignored.
    newer->released = true;
    QTest::qWait(50);
    older->released = true;
    // Possible again because both holds are released; before this it would have waited without
    // end.
    settle();
    EXPECT_EQ(seenFolders_.back(), QStringLiteral("/b")) << seenFolders_.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(tab_->installedWhisperModels(), (std::map<QString, std::int64_t>{{QStringLiteral("large-v3-turbo"), 2}}));
    held_.reset();
    whisperFailure_ = QStringLiteral("Zugriff verweigert");
    runTask(tab_->refreshWhisperModels());
    EXPECT_EQ(tab_->whisperError(), QStringLiteral("Whisper-Modellordner nicht lesbar: Zugriff verweigert"));
    // The failed listing did not replace what was known: the one model from the newer answer is
    // still there.
    EXPECT_EQ(tab_->installedWhisperModels().size(), 1U);
    EXPECT_EQ(find<QLabel>(QStringLiteral("whisperError"))->text(), *tab_->whisperError());
    EXPECT_TRUE(find<QLabel>(QStringLiteral("whisperError"))->isVisible());
}

// Replaces the fake listing by the real download service, which talks to a local hub whose replies
// the tests script.
class WhisperDownloads : public SettingsTabTest {
protected:
    void SetUp() override {
        SettingsTabTest::SetUp();
        hub_ = std::make_unique<orvane::testing::FakeHub>(home() / "hub");
        WhisperModelServiceOptions o;
        o.hubUrl = QString::fromStdString(hub_->url()) + QStringLiteral("/");
        // An empty table pins no checksum, so the made-up model files are not measured against
        // that of a real one.
        o.pinnedSha256 = std::map<QString, QString>{};
        // Short, so that progress appears soon after a download has begun.
        o.notifyInterval = std::chrono::milliseconds(20);
        service_ = std::make_unique<WhisperModelService>(std::move(o));
        options_.whisper = service_.get();
        // Emptied so that the tab reads the model folder itself and finds what was really
        // downloaded.
        options_.installedModels = {};
        live()["whisper_model_id"] = "small";
        live()["whisper_model_dir"] = (home() / "models").string();
    }
    void TearDown() override {
        // Deletes the tab first, after its tasks have ended, because the tab holds a plain pointer
        // to the service that goes next.
        SettingsTabTest::TearDown();
        service_.reset();
    }
    // Declared before the service and therefore destroyed after it, so the hub is there for as
    // long as the service might ask it.
    std::unique_ptr<orvane::testing::FakeHub> hub_;
    std::unique_ptr<WhisperModelService> service_;
};

// Each reply goes wrong in another way: a server error, an unknown address and a body that stops
// half-way. The text shown must be the German sentence alone, without the JSON detail the hub
// sent.
TEST_F(WhisperDownloads, AFailingHubIsNamedOnceInGermanWithoutItsJson) {
    const std::string route = "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin";
    const struct {
        nlohmann::json reply;
        QString error;
    } cases[] = {
        {{{"status", 500}, {"json", {{"detail", "Speicher voll"}}}},
         QStringLiteral("Whisper-Download: HTTP 500: Auf dem Server ist ein Fehler aufgetreten. Bitte es später erneut "
                        "versuchen oder den Server neu starten.")},
        {{{"status", 404}, {"json", {{"error", "Entry not found"}}}},
         QStringLiteral("Whisper-Download: HTTP 404: Der Server kennt die angefragte Adresse nicht. Bitte "
                        "Serveradresse und Namen prüfen.")},
        // A body that breaks off: the hub answered, the file is short.
        {{{"file", "small.bin"}, {"content_type", "application/octet-stream"}, {"truncate_after", 100000}},
         QStringLiteral("Whisper-Download unvollständig oder keine gültige GGML-Modelldatei.")},
    };
    {
        std::string bytes(200000, 'x');
        // The file starts with the mark of a GGML file, so in the third case it is the missing
        // half, 100000 of 200000 bytes, that makes it invalid.
        bytes.replace(0, 4, "lmgg");
        fs::create_directories(hub_->root());
        std::ofstream(hub_->root() / "small.bin", std::ios::binary) << bytes;
    }
    open();
    tab_->showPage(2);
    for (const auto& c : cases) {
        hub_->set_route(route, c.reply);
        find<QPushButton>(QStringLiteral("whisperDownload"))->click();
        // Waits for the end of the download as well as for the text, since the button is needed
        // again in the next round. The expected texts all differ, so the error of the previous
        // round cannot satisfy this.
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab_->whisperError() == c.error && !service_->isDownloading(); }, 20000))
            << tab_->whisperError().value_or(QStringLiteral("(none)")).toStdString();
        EXPECT_EQ(find<QLabel>(QStringLiteral("whisperError"))->text(), c.error);
    }
}

// Slows a download down enough to look at the page in the middle of it, tries two actions that
// must be refused, and then lets it finish.
TEST_F(WhisperDownloads, ControlsAreInactiveWhileAModelDownloads) {
    std::string bytes(200000, 'x');
    bytes.replace(0, 4, "lmgg");
    fs::create_directories(hub_->root());
    { std::ofstream(hub_->root() / "small.bin", std::ios::binary) << bytes; }
    // 200000 bytes in pieces of 4096 make 49 pieces; with 40 ms for each the download takes about
    // two seconds, which is the time available for the checks below.
    hub_->set_route("/ggerganov/whisper.cpp/resolve/main/ggml-small.bin",
                    {{"file", "small.bin"}, {"content_type", "application/octet-stream"}, {"chunk_size", 4096},
                     {"chunk_delay_ms", 40}});
    open();
    tab_->showPage(2);
    find<QPushButton>(QStringLiteral("whisperDownload"))->click();
    // The cancel button becoming visible is the sign that the download is under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return find<QPushButton>(QStringLiteral("whisperCancel"))->isVisible(); }, 20000));
    EXPECT_FALSE(find<QComboBox>(QStringLiteral("whisperModelChoice"))->isEnabled());
    for (const char* name : {"whisperDownload", "whisperDelete", "whisperRefresh"}) {
        EXPECT_FALSE(find<QPushButton>(QString::fromLatin1(name))->isEnabled()) << name;
    }
    // Read-only rather than disabled, unlike the buttons.
    EXPECT_TRUE(find(QStringLiteral("whisper_model_dir"))->isReadOnly());
    EXPECT_TRUE(find<QLabel>(QStringLiteral("whisperProgressLine"))->text().startsWith(QStringLiteral("small: ")));
    // A deletion and a second download are refused by the service and shown after their prefix.
    runTask(tab_->deleteWhisperModel());
    // The question was still put and answered with yes; the refusal came from the service
    // afterwards.
    EXPECT_EQ(questions_.back(), QStringLiteral("Whisper small löschen?"));
    EXPECT_TRUE(tab_->whisperError()->startsWith(QStringLiteral("Whisper-Modell konnte nicht gelöscht werden: ")))
        << tab_->whisperError()->toStdString();
    runTask(tab_->downloadWhisperModel());
    // The prefix has changed from the deletion's to the download's, so the newer error took the
    // place of the older one.
    EXPECT_TRUE(tab_->whisperError()->startsWith(QStringLiteral("Whisper-Download: "))) << tab_->whisperError()->toStdString();
    // The refused attempts did not harm the running download, which still has to come to its end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service_->isDownloading(); }, 60000));
    settle();
    // The list is read again after the download, so the new model may appear a little later than
    // the end of the transfer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tab_->installedWhisperModels().count(QStringLiteral("small")) == 1; }, 20000));
    EXPECT_EQ(tab_->noticeText(), QStringLiteral("small wurde heruntergeladen."));
    // With the model on disk the controls are active again, and deleting it is now possible.
    EXPECT_TRUE(find<QPushButton>(QStringLiteral("whisperDelete"))->isEnabled());
}

}  // namespace
}  // namespace orvane::app::ui
