// The speech server tab on the offscreen platform, driving its real controls
// over a service with its own backend folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

#include "backend/tests/backend_test_support.h"
#include "core/settings/settings_manager.h"
#include "core/shell/platform.h"
#include "core/test_support/log_view_test_support.h"
#include "ui/sonvale_server_tab.h"

namespace orvane::app::backend::test {
namespace {

using ui::SonvaleServerTab;
using Json = nlohmann::ordered_json;

// Drives the tab the way a user would: tests find controls by object name, click or type with
// QTest, then read the badge, the notice, the log view or the service. The tab is built lazily by
// tab(), so a test can write a backend script first and one that needs service_ early has to call
// tab() before touching it. Most effects arrive asynchronously, so checks poll with qWaitFor
// instead of reading once.
class ServerTab : public ServiceTest {
protected:
    // The first call creates service and tab together, later calls return the same pair. child()
    // and badge() go through here, so looking up a control is enough to build the tab.
    SonvaleServerTab& tab() {
        if (!tab_) {
            service_ = std::make_unique<SonvaleServerService>(shortOptions());
            // The tab shares the test's service without owning it.
            std::shared_ptr<SonvaleServerService> shared(std::shared_ptr<void>(), service_.get());
            // The pointer passed in is built on an empty owner, so its use count is zero and
            // dropping it deletes nothing. The service must therefore outlive the tab, which
            // TearDown ensures by resetting tab_ before the base class cleans up.
            tab_ = std::make_unique<SonvaleServerTab>(shared, nullptr);
            tab_->resize(1000, 900);
            tab_->show();
            // A refused field keeps the focus only in an active window; on a
            // busy machine the offscreen platform activates it late.
            tab_->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(tab_.get()));
            // A config path that is no longer empty is the sign that the service has finished its
            // own start-up. Tests that compare fields or files with the configuration rely on this
            // wait.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !service_->configFilePath().isEmpty(); }, 5000));
        }
        return *tab_;
    }
    void TearDown() override {
        if (tab_) {
            // Stop a backend that a test left running, then let the tab's coroutines finish, and
            // only then destroy the tab. In another order a pending task could resume on a deleted
            // widget, or the process could outlive the test.
            if (service_->processId() > 0) runTask(service_->stopServerForUpdate());
            QCoro::waitFor(tab_->tasksEnded());
            tab_.reset();
        }
        ServiceTest::TearDown();
    }
    template <typename T>
    T* child(const char* name) {
        // EXPECT_NE records a wrong name but does not leave the function, so the caller still
        // receives the null pointer.
        T* w = tab().findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QString badge() { return child<QLabel>("serverStatusBadge")->text(); }

    std::unique_ptr<SonvaleServerTab> tab_;
};

// The file's object; an empty object while it is missing or unreadable.
Json configOnDisk() {
    QFile f(platform::appFolder() + QStringLiteral("/server-config.json"));
    if (!f.open(QIODevice::ReadOnly)) return Json::object();
    const QByteArray b = f.readAll();
    // The last argument turns exceptions off: broken JSON gives a discarded value, which is no
    // object and so becomes {}. That lets a polling caller read the file while it does not exist
    // yet or is half written.
    Json parsed = Json::parse(b.constData(), b.constData() + b.size(), nullptr, false);
    return parsed.is_object() ? parsed : Json::object();
}

TEST_F(ServerTab, APortThatIsNoPortIsRefusedAndNothingIsSavedOrStarted) {
    auto* port = child<QLineEdit>("serverPortField");
    auto* internal = child<QLineEdit>("serverInternalPortField");
    EXPECT_EQ(port->text(), QStringLiteral("8181"));
    // A first good save, the file every refused one must leave alone.
    const auto typeInto = [](QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        // Deleting explicitly matters for the case that types an empty string: keyClicks then
        // sends nothing, and the old text would otherwise stay in the field.
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, text);
    };
    // The blanks around the number are deliberate. " 9100 " has to be accepted and reach the file
    // as the number 9100.
    typeInto(internal, QStringLiteral(" 9100 "));
    QTest::mouseClick(child<QPushButton>("saveServerConfigButton"), Qt::LeftButton);
    EXPECT_EQ(tab().noticeText(), QStringLiteral("Server Config gespeichert."));
    // While the key is missing, value() yields null, which differs from 9100, so the poll goes on.
    // The comparison is typed: a stored string "9100" would not match either.
    ASSERT_TRUE(QTest::qWaitFor([] { return configOnDisk().value("internalPort", Json()) == Json(9100); }, 5000));
    EXPECT_EQ(configOnDisk().at("port"), Json(8181));
    const Json saved = configOnDisk();

    const QString publicPort = QStringLiteral("Bitte einen Public Port von 1 bis 65535 eingeben.");
    const QString internalPort = QStringLiteral("Bitte einen internen Port von 1 bis 65535 eingeben.");
    // Each row pairs one bad entry with one button, so saving, starting and diagnosing are all
    // shown to validate first. 0 and 65536 lie just outside the range 1 to 65535; the others are
    // not numbers at all.
    const struct {
        const char* field;
        QString typed;
        const char* button;
        QString notice;
    } cases[] = {
        {"serverPortField", QStringLiteral("81x1"), "saveServerConfigButton", publicPort},
        {"serverPortField", QStringLiteral("abc"), "startServerButton", publicPort},
        {"serverPortField", QString(), "diagnoseButton", publicPort},
        {"serverPortField", QStringLiteral("0"), "saveServerConfigButton", publicPort},
        {"serverPortField", QStringLiteral("65536"), "saveServerConfigButton", publicPort},
        {"serverInternalPortField", QStringLiteral("zwei"), "startServerButton", internalPort},
    };
    // Created before the loop so that a report shown in any of the cases is counted.
    QSignalSpy diagnosed(&tab(), &SonvaleServerTab::diagnosisShown);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.typed.toStdString());
        // Both fields go back to good values, so that the row's own entry is the only reason for a
        // refusal. Without this, the bad public port of one row would still decide the notice of
        // the next.
        port->setText(QStringLiteral("8181"));
        internal->setText(QStringLiteral("9100"));
        auto* field = child<QLineEdit>(c.field);
        typeInto(field, c.typed);
        QTest::mouseClick(child<QPushButton>(c.button), Qt::LeftButton);
        EXPECT_EQ(tab().noticeText(), c.notice);
        // The refused text stays as typed, so the user can correct it in place instead of starting
        // over.
        EXPECT_EQ(field->text(), c.typed);
        EXPECT_TRUE(field->hasFocus());
        // A save wrongly begun by the click would run as a task. Waiting for it first makes the
        // comparison with the saved file meaningful.
        QCoro::waitFor(tab().tasksEnded());
        EXPECT_EQ(configOnDisk(), saved);
        EXPECT_EQ(service_->processId(), 0);
        EXPECT_EQ(badge(), QStringLiteral("Gestoppt"));
    }
    EXPECT_EQ(diagnosed.size(), 0);
}

TEST_F(ServerTab, ABackendThatGaveUpItsStartShowsFehlerNotStartet) {
    LoopbackResponder health(R"({"ok": false, "ready": false, "loading": true, "error": null})");
    // The script only stays alive and answers nothing. The health answers come from the responder,
    // whose port is put into the port field below. With exec, the sleep takes over the shell's
    // process, so stopping that process id ends the sleep itself.
    backendScript("exec sleep 30");
    child<QLineEdit>("serverPortField")->setText(QString::number(health.serverPort()));
    QTest::mouseClick(child<QPushButton>("startServerButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service_->processId() > 0; }, 5000));
    // Loading, and an error while it still loads: still starting.
    health.setHealth(R"({"ok": false, "ready": false, "loading": true, "error": "Modell wird geladen"})");
    // The badge already reads "Startet..." before this answer arrives, so the test waits for the
    // error text to reach the service. Only then does the badge check say something about the new
    // state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service_->lastError() == QStringLiteral("Modell wird geladen"); }, 5000));
    EXPECT_EQ(badge(), QStringLiteral("Startet..."));
    // ok and ready stay false as before; what changes the outcome is loading turning false with an
    // error present. That combination means the backend has given up although its process is
    // alive.
    health.setHealth(R"({"ok": false, "ready": false, "loading": false, "error": "Kein whisper-server-Programm"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return badge() == QStringLiteral("Fehler"); }, 5000));
    EXPECT_EQ(service_->status(), ServerStatus::Error);
    auto* error = child<QLabel>("serverErrorLabel");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("Kein whisper-server-Programm"));
    // The process still runs and can be stopped; a new start tries again.
    EXPECT_TRUE(child<QPushButton>("stopServerButton")->isEnabled());
    QTest::mouseClick(child<QPushButton>("stopServerButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service_->processId() == 0 && !service_->isRunning(); }, 10000));
    // Reset before the second start, since the responder would otherwise keep giving the final
    // error and the new start would turn to "Fehler" again.
    health.setHealth(R"({"ok": false, "ready": false, "loading": true, "error": null})");
    QTest::mouseClick(child<QPushButton>("startServerButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service_->processId() > 0; }, 5000));
    EXPECT_EQ(badge(), QStringLiteral("Startet..."));
}

TEST_F(ServerTab, AddressLinesComeFromTheMachinesAddresses) {
    tab();
    const std::optional<QStringList> ips = [this] {
        std::optional<QStringList> out;
        // Service and result are passed as parameters because a coroutine keeps its parameters in
        // its own frame, while captures stay in the lambda object. The reference to out remains
        // valid as long as runTask has not returned.
        auto collect = [](SonvaleServerService* s, std::optional<QStringList>& into) -> QCoro::Task<> {
            QCoro::Task<QStringList> listing = s->getLanIps();
            into = co_await listing;
        };
        runTask(collect(service_.get(), out));
        return out;
    }();
    // An unset optional means that the listing never finished. An empty list is a valid result on
    // a machine without a network.
    ASSERT_TRUE(ips);
    const QString shown = child<QLabel>("serverAddresses")->text();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QString text = child<QLabel>("serverAddresses")->text();
        return text.count(QStringLiteral("•  http://")) == ips->size() + 1;
    }, 5000)) << shown.toStdString();
    const QString text = child<QLabel>("serverAddresses")->text();
    for (const QString& ip : *ips) {
        EXPECT_TRUE(text.contains(ip + QStringLiteral(":8181")) || text.contains(ip + QStringLiteral("]:8181")))
            << ip.toStdString();
    }
    EXPECT_TRUE(text.startsWith(QStringLiteral("•  http://127.0.0.1:8181")));
    EXPECT_TRUE(text.contains(QStringLiteral("Interner whisper.cpp Endpoint:\nhttp://127.0.0.1:8188")));
    for (const QString& line : text.split('\n')) EXPECT_FALSE(line.contains(QStringLiteral("127.0.0.1]"))) << line.toStdString();
}

TEST_F(ServerTab, CardsStandSideBySideWhereTheyFitAndOneBelowTheOtherWhereNot) {
    QWidget* control = nullptr;
    QWidget* reach = nullptr;
    // The cards share one object name, so each is recognised by a control it contains.
    for (QWidget* card : tab().findChildren<QWidget*>(QStringLiteral("serverCard"))) {
        if (card->findChild<QLineEdit*>(QStringLiteral("serverHostField"))) control = card;
        if (card->findChild<QLabel*>(QStringLiteral("serverAddresses"))) reach = card;
    }
    ASSERT_TRUE(control && reach);
    auto* scroll = tab().findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // 1000: the tab of a wide window; 800 and 640: the window at its least
    // width and narrower still.
    for (const int width : {1000, 800, 640}) {
        SCOPED_TRACE(width);
        tab().resize(width, 700);
        // The resize only posts layout work; the geometry read below is current once those events
        // have run.
        QCoreApplication::processEvents();
        // Both rectangles are mapped into the scroll area's content widget, which makes them
        // comparable even if the cards have different parents.
        const QRect c(control->mapTo(scroll->widget(), QPoint(0, 0)), control->size());
        const QRect r(reach->mapTo(scroll->widget(), QPoint(0, 0)), reach->size());
        if (width == 1000) {
            EXPECT_EQ(r.top(), c.top());
            // QRect::right() is left + width - 1, so a card at 0 with width 420 ends at 419 and a
            // neighbour starting at 420 still passes.
            EXPECT_GT(r.left(), c.right());
        } else {
            EXPECT_GT(r.top(), c.bottom());
            EXPECT_EQ(r.left(), c.left());
        }
        // Nothing cut at the right edge, nothing to scroll sideways.
        EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
        EXPECT_LE(c.right(), scroll->viewport()->width());
        EXPECT_LE(r.right(), scroll->viewport()->width());
        // The two least widths add up to 800, so a tab of exactly that width has nothing left for
        // a gap or margin between cards standing side by side.
        EXPECT_GE(control->width(), 420);
        EXPECT_GE(reach->width(), 380);
    }
}

TEST_F(ServerTab, ALongLogLineWrapsInsteadOfBeingCut) {
    tab().resize(640, 700);
    // The run of 80 equal letters offers no blank to break at, so wrapping between words alone
    // would not keep this line inside the narrow view.
    const QString path = QStringLiteral("/home/praxis/.local/share/Orvane/backend/") + QString(80, QLatin1Char('m')) +
                         QStringLiteral("/ggml-large-v3.bin");
    service_->addLog(QStringLiteral("Whisper-Modell nicht gefunden: ") + path);
    auto* view = child<QPlainTextEdit>("serverLogView");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText().contains(path); }, 5000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(orvane::app::test::lastLineWraps(view, path, 2));
}

TEST_F(ServerTab, BadgeAndButtonsFollowStartAndStop) {
    backendScript("echo 'backend läuft'\nexec sleep 30");
    auto* start = child<QPushButton>("startServerButton");
    auto* stop = child<QPushButton>("stopServerButton");
    auto* port = child<QLineEdit>("serverPortField");
    // A port with no listener means that no health answer comes, so the badge can stay at
    // "Startet..." for as long as the process runs.
    port->setText(QString::number(orvane::testing::free_loopback_port()));
    EXPECT_EQ(badge(), QStringLiteral("Gestoppt"));
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());

    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service_->processId() > 0; }, 5000));
    EXPECT_EQ(badge(), QStringLiteral("Startet..."));
    EXPECT_FALSE(start->isEnabled());
    EXPECT_TRUE(stop->isEnabled());
    // The backend's output reaches the log view.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return child<QPlainTextEdit>("serverLogView")->toPlainText().contains(QStringLiteral("backend läuft"));
    }, 5000));

    QTest::mouseClick(stop, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return badge() == QStringLiteral("Gestoppt"); }, 5000));
    EXPECT_TRUE(start->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    // A stop asked for by the user ends in "Gestoppt" and must not leave an error on screen, even
    // though the process was ended from outside.
    EXPECT_FALSE(child<QLabel>("serverErrorLabel")->isVisible());

    QTest::mouseClick(child<QPushButton>("copyServerLogsButton"), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), service_->logs().join('\n'));
    EXPECT_EQ(tab().noticeText(), QStringLiteral("Logs in die Zwischenablage kopiert."));
}

TEST_F(ServerTab, FailedStartShowsFehlerAndTheErrorText) {
    // Unlike the other start tests, no backendScript call comes first, so the click has no script
    // of this test to run.
    child<QLineEdit>("serverPortField")->setText(QString::number(orvane::testing::free_loopback_port()));
    QTest::mouseClick(child<QPushButton>("startServerButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return badge() == QStringLiteral("Fehler"); }, 5000));
    auto* error = child<QLabel>("serverErrorLabel");
    EXPECT_TRUE(error->isVisible());
    // Compared with the service's own text, so the test holds whatever the exact wording of the
    // failure is.
    EXPECT_EQ(error->text(), service_->lastError());
}

TEST_F(ServerTab, DiagnosisSavesTheFieldsFirstAndShowsTheReport) {
    const fs::path program = home() / "tools" / "basion";
    writeScript(program, "exit 0");
    tab();
    QSignalSpy shown(&tab(), &SonvaleServerTab::diagnosisShown);
    // Only the field is changed, nothing is saved by hand. The path can appear in the report only
    // if the diagnose button stores the fields before it collects its data.
    child<QLineEdit>("serverProgramPathField")->setText(QString::fromStdString(program.string()));
    QTest::mouseClick(child<QPushButton>("diagnoseButton"), Qt::LeftButton);
    ASSERT_TRUE(shown.wait(10000));
    auto* dialog = tab().findChild<QDialog*>(QStringLiteral("diagnosisDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Verbindungstest & Diagnose"));
    const QString report = dialog->findChild<QPlainTextEdit*>(QStringLiteral("diagnosisReport"))->toPlainText();
    EXPECT_TRUE(report.startsWith(QStringLiteral("=== System-Diagnose ===\n\n")));
    // The typed program path was saved before the report looked at it.
    EXPECT_TRUE(report.contains(QStringLiteral("Backend-Programm (basion): ") + QString::fromStdString(program.string()) +
                                QStringLiteral(" [OK]")))
        << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("Ollama Verbindung (")));
    // No whisper program in this home: the line says what goes there, as the others do.
    const QString whisperLine = QStringLiteral("Whisper Binary Ordner: ") + SettingsManager::instance().whisper().programFolder +
                                QStringLiteral(" [FEHLT]\n -> whisper-server nicht gefunden. Bitte das Programm "
                                               "whisper-server (aus whisper.cpp) ausführbar in diesen Ordner legen");
    EXPECT_TRUE(report.contains(whisperLine)) << report.toStdString();
    auto* close = dialog->findChild<QPushButton*>(QStringLiteral("diagnosisCloseButton"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), QStringLiteral("Schließen"));
    QTest::mouseClick(close, Qt::LeftButton);
    // Looking for the dialog by name until it is gone checks that closing deletes it; a merely
    // hidden dialog would still be found as a child of the tab.
    EXPECT_TRUE(QTest::qWaitFor([&] { return tab().findChild<QDialog*>(QStringLiteral("diagnosisDialog")) == nullptr; }, 3000));
}

TEST_F(ServerTab, NewLogLinesDoNotMoveAViewTheUserScrolledUp) {
    tab();
    // Enough lines to overflow the view; without a scroll range neither half of the test could
    // show anything.
    for (int i = 0; i < 200; ++i) service_->addLog(QStringLiteral("Zeile %1").arg(i));
    auto* view = child<QPlainTextEdit>("serverLogView");
    QScrollBar* bar = view->verticalScrollBar();
    // Lines appear with a delay, so wait until the view has overflowed and followed to its end
    // before scrolling away from it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 3000));
    bar->setValue(10);
    service_->addLog(QStringLiteral("neu"));
    // The position is checked only after the new line has arrived; before that it would be
    // unchanged in any case.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText().endsWith(QStringLiteral("neu")); }, 3000));
    EXPECT_EQ(bar->value(), 10);
    // Back at the bottom the view follows again: the next line has to move the bar to the new
    // maximum.
    bar->setValue(bar->maximum());
    service_->addLog(QStringLiteral("noch neuer"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText().endsWith(QStringLiteral("noch neuer")); }, 3000));
    EXPECT_EQ(bar->value(), bar->maximum());
}

}  // namespace
}  // namespace orvane::app::backend::test
