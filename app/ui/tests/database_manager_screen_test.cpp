// The database browser: offered databases, the registry as a list (sizes,
// dates, search, delete, emptying), the appointments as a calendar (periods,
// cards, nothing deleted), and files that are missing or no database.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>
#include <QVBoxLayout>

#include "core/settings/settings_manager.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/common/sqlite.h"
#include "orvane/testing/isolated_home.h"
#include "ui/database_browser_model.h"
#include "ui/database_manager_screen.h"
#include "ui/tests/database_fixtures.h"

namespace orvane::app::ui {
namespace {

using namespace app::test;
using ui::test::kToday;
using ui::test::seedAppointmentFile;
using ui::test::seedRegistryFile;
using testsupport::runTask;
namespace sq = common::sqlite;

// Builds a row as column and value pairs. An empty start stands for an appointment without a time,
// an empty end for one whose length is not known.
DatabaseRow appointment(const QString& start, const QString& end = {}, const QString& status = QStringLiteral("synced")) {
    return {{QStringLiteral("id"), QVariant::fromValue<qint64>(1)},
            {QStringLiteral("start_time"), start},
            {QStringLiteral("end_time"), end},
            {QStringLiteral("status"), status},
            {QStringLiteral("patient_name"), QStringLiteral("Erika Müller")}};
}

// 1536 bytes are 1536 / 1024 = 1.5 KB with one decimal, 2097152 bytes are 2.00 MB with two. Zero
// and NULL both give "-", and a value held as a double keeps its decimal below one KB.
TEST(DatabaseBrowserModel, SizesDatesAndCellTexts) {
    struct Case {
        QVariant bytes;
        const char* text;
    };
    for (const Case& c : {Case{QVariant::fromValue<qint64>(1536), "1.5 KB"}, Case{QVariant::fromValue<qint64>(2097152), "2.00 MB"},
                          Case{QVariant::fromValue<qint64>(900), "900 B"}, Case{QVariant::fromValue<qint64>(0), "-"},
                          Case{QVariant(), "-"}, Case{QVariant(1023.0), "1023.0 B"}}) {
        EXPECT_EQ(sizeText(c.bytes).toStdString(), c.text);
    }
    EXPECT_EQ(timestampText(QVariant()), QStringLiteral("-"));
    const QDateTime moment(QDate(2027, 3, 9), QTime(14, 5, 7));
    // The fraction of 0.4 seconds must be dropped. The moment is built in local time, so the
    // expected text holds in whatever zone the test runs.
    EXPECT_EQ(timestampText(QVariant(static_cast<double>(moment.toSecsSinceEpoch()) + 0.4)),
              QStringLiteral("09.03.2027 14:05:07"));
    EXPECT_EQ(valueText(QVariant()), QStringLiteral("null"));
    EXPECT_EQ(valueText(QVariant(2.0)), QStringLiteral("2.0"));
    EXPECT_EQ(dayHeader(QStringLiteral("2027-03-15")), QStringLiteral("Montag, 15.03.2027"));
    // Text that is no date comes back unchanged instead of as an empty header.
    EXPECT_EQ(dayHeader(QStringLiteral("kein Tag")), QStringLiteral("kein Tag"));
}

// Today is 10.03.2027, so 26.03. lies 16 days ahead: outside the two weeks, inside the month. The
// appointment at 23:30 belongs to today although it is almost a full day after midnight.
TEST(DatabaseBrowserModel, PeriodsAreCountedInLocalDaysFromToday) {
    const DatabaseRow lateToday = appointment(QStringLiteral("2027-03-10T23:30:00"));
    const DatabaseRow in16Days = appointment(QStringLiteral("2027-03-26T09:00:00"));
    const DatabaseRow yesterday = appointment(QStringLiteral("2027-03-09T10:00:00"));
    const DatabaseRow noStart = appointment(QString());
    const std::vector<DatabaseRow> rows{lateToday, in16Days, yesterday, noStart};
    struct Case {
        const char* period;
        std::vector<QString> days;
        // Counts the rows without a day too: "Nächste 2 Wochen" has one appointment with a day and
        // one without a start, so 2 rows under a single day.
        std::size_t rows;
    };
    const std::vector<Case> cases{
        {"Nächste 2 Wochen", {QStringLiteral("2027-03-10")}, 2},
        {"Nächster Monat", {QStringLiteral("2027-03-10"), QStringLiteral("2027-03-26")}, 3},
        {"Alle zukünftigen", {QStringLiteral("2027-03-10"), QStringLiteral("2027-03-26")}, 3},
        {"Vergangene Termine", {QStringLiteral("2027-03-09")}, 2},
        {"Alle", {QStringLiteral("2027-03-09"), QStringLiteral("2027-03-10"), QStringLiteral("2027-03-26")}, 4},
    };
    for (const Case& c : cases) {
        const FilterResult result = filterRows(rows, {}, true, QString::fromUtf8(c.period), kToday);
        // The days come out in ascending order although the rows went in unsorted, with yesterday
        // third.
        std::vector<QString> days;
        for (const auto& entry : result.byDay) days.push_back(entry.first);
        EXPECT_EQ(days, c.days) << c.period;
        EXPECT_EQ(result.rows.size(), c.rows) << c.period << ": the row without a start always counts";
    }
    // An offset is converted to local time before the day is taken.
    const QDateTime utc(QDate(2027, 3, 10), QTime(12, 0), QTimeZone::utc());
    // The text handed in ends in "Z". The expected day is worked out through local time as well,
    // since noon UTC already falls on the next day in zones far to the east.
    const FilterResult zoned =
        filterRows({appointment(utc.toString(Qt::ISODate))}, {}, true, QStringLiteral("Alle"), kToday);
    ASSERT_EQ(zoned.byDay.size(), 1u);
    EXPECT_EQ(zoned.byDay.begin()->first, utc.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd")));
}

// The lower-case "müller" must find "Müller", so case is ignored for umlauts too. A column's name
// is no hit, nor is the word "null" that the browser displays for an empty value.
TEST(DatabaseBrowserModel, SearchLooksAtValuesOnlyAndTimeRangesHaveDefaults) {
    const DatabaseRow registry{{QStringLiteral("datei_pfad"), QStringLiteral("/scan/Müller_Befund.pdf")},
                               {QStringLiteral("dateiname"), QVariant()}};
    EXPECT_EQ(filterRows({registry}, QStringLiteral("müller"), false, {}, kToday).rows.size(), 1u);
    EXPECT_EQ(filterRows({registry}, QStringLiteral("dateiname"), false, {}, kToday).rows.size(), 0u);
    EXPECT_EQ(filterRows({registry}, QStringLiteral("null"), false, {}, kToday).rows.size(), 0u) << "NULL is not searched";

    // Without an end the appointment counts as 15 minutes long, so 09:00 runs to 09:15.
    EXPECT_EQ(appointmentTimeRange(appointment(QStringLiteral("2027-03-10T09:00:00"))), QStringLiteral("09:00 - 09:15"));
    EXPECT_EQ(appointmentTimeRange(appointment(QStringLiteral("2027-03-10T09:00:00"), QStringLiteral("2027-03-10T09:40:00"))),
              QStringLiteral("09:00 - 09:40"));
    EXPECT_EQ(appointmentTimeRange(appointment(QString())), QString());
    // An end that is present but unreadable gives no range at all; the 15 minutes apply just to a
    // missing one.
    EXPECT_EQ(appointmentTimeRange(appointment(QStringLiteral("2027-03-10T09:00:00"), QStringLiteral("morgen"))), QString());

    // With no file name the path becomes the title, and the size and date that this row lacks are
    // shown as "-".
    const auto [title, subtitle] = listCardTexts(QStringLiteral("verarbeitete_dateien"), registry);
    EXPECT_EQ(title, QStringLiteral("/scan/Müller_Befund.pdf"));
    EXPECT_EQ(subtitle, QStringLiteral("Pfad: /scan/Müller_Befund.pdf\nGröße: - | Datum: -"));
    const DatabaseRow generic{{QStringLiteral("name"), QStringLiteral("A")}, {QStringLiteral("wert"), QVariant()}};
    // A table the browser has no special texts for takes its first column as the title and the
    // rest as the subtitle.
    EXPECT_EQ(listCardTexts(QStringLiteral("x"), generic),
              std::make_pair(QStringLiteral("name: A"), QStringLiteral("wert: null")));
    EXPECT_FALSE(keyColumnOf(generic));
    // The preference decides, not the column order: "id" wins although "uuid" comes first.
    EXPECT_EQ(keyColumnOf({{QStringLiteral("uuid"), 1}, {QStringLiteral("id"), 2}}), QStringLiteral("id"));
}

// Opens the screen on files below a temporary home and closes it again. Helpers seed the files,
// wait for the screen's tasks and collect the widgets that are showing.
class DatabaseScreenTest : public orvane::testing::IsolatedHomeTest {
protected:
    // The base class goes first, so that the settings are loaded from the isolated home. The log
    // is shared by the whole process and is emptied, or a test could find a message left by an
    // earlier one.
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
        runTask(SettingsManager::instance().init());
        settings()["db_ordner"] = s(q(home() / "db" / "analysierte_dateien.db"));
        // The paths that are not under test are blanked, so the list of databases holds what a
        // test sets up and its exact size can be checked.
        for (const char* key : {"dexmora_patient_db", "dexmora_user_db", "dexmora_email_db", "dexmora_log_db",
                                "dexmora_appointment_db"}) {
            settings()[key] = "";
        }
    }
    // The screen has to be gone before the base class takes the home down, as it may still have a
    // database file open there.
    void TearDown() override {
        if (screen_) {
            screen_->close();
            EXPECT_TRUE(QTest::qWaitFor([&] { return screen_.isNull(); }, 5000)) << "the screen goes once closed";
        }
        IsolatedHomeTest::TearDown();
    }
    // Returns the live map by reference: changes have to be made before openScreen() to be seen
    // when the screen starts.
    static Json& settings() { return SettingsManager::instance().settings(); }

    // The same path that SetUp() puts into the settings; a file elsewhere would not be found.
    void seedRegistry() { seedRegistryFile(home() / "db" / "analysierte_dateien.db"); }
    // No setting points to this file: the one for appointments is empty, so the screen has to find
    // it at its default place.
    fs::path seedAppointments() {
        const fs::path file = home() / "Documents" / "Orvane" / "Datenbanken" / "termine.db";
        seedAppointmentFile(file);
        return file;
    }
    // Without an ICD stand-in the screen asks the app's own catalogue.
    DatabaseManagerScreen& openScreen(const QString& initial = {}, DatabaseManagerScreen::Options options = {},
                                      bool appCatalogue = false) {
        // A fixed day keeps the periods in step with the seeded appointments, whatever the date of
        // the test run.
        if (!options.today) options.today = [] { return kToday; };
        // By default the catalogue's start does nothing and its path leads to a file that does not
        // exist, so no catalogue entry joins the list. A test's own options are left as they are.
        if (!appCatalogue && !options.icdInit) options.icdInit = []() -> QCoro::Task<> { co_return; };
        if (!appCatalogue && options.icdCatalogFile.isEmpty()) options.icdCatalogFile = q(home() / "icd" / "icd_catalog.db");
        // There is no parent to delete it; the screen deletes itself on closing. One screen per
        // test: a second call would overwrite the pointer through which TearDown() closes the
        // first.
        screen_ = new DatabaseManagerScreen(initial, nullptr, options);
        screen_->resize(1000, 700);
        screen_->show();
        settle();
        return *screen_;
    }
    // To be called after every action that loads or rebuilds, before widgets are looked up again.
    void settle() {
        runTask(screen_->idle());
        // Widgets replaced through deleteLater() remain children until this event is delivered,
        // and waiting for a task need not deliver it. Without this line old rows could be counted
        // along with the new ones.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Returns the named widgets that are not hidden within the screen, in the order findChildren()
    // lists them. Tests index into this list as the order on display.
    template <typename T>
    QList<T*> shown(const QString& name) const {
        QList<T*> out;
        for (T* w : screen_->findChildren<T*>(name)) {
            if (w->isVisibleTo(screen_.data())) out << w;
        }
        return out;
    }
    QString entryCount() const { return screen_->findChild<QLabel*>(QStringLiteral("entryCount"))->text(); }

    // Becomes null by itself when the screen is deleted, which TearDown() and the test of the
    // Escape key wait for.
    QPointer<DatabaseManagerScreen> screen_;
};

// The seeded times are one minute apart, so newest first means b.pdf (+60 s), Müller.pdf (0) and
// c.pdf (-60 s). The last one has no file name and goes by its path.
TEST_F(DatabaseScreenTest, RegistryIsListedNewestFirstSearchedDeletedAndEmptied) {
    seedRegistry();
    DatabaseManagerScreen& screen = openScreen();
    EXPECT_EQ(screen.selectedDbName(), QStringLiteral("Pipeline (analysierte_dateien)"));
    EXPECT_EQ(screen.selectedTable(), QStringLiteral("verarbeitete_dateien"));
    EXPECT_FALSE(screen.calendarMode());
    // An assertion, because the indexes used below would run past the end of a shorter list.
    ASSERT_EQ(shown<QLabel>(QStringLiteral("rowTitle")).size(), 3);
    QStringList titles;
    for (QLabel* l : shown<QLabel>(QStringLiteral("rowTitle"))) titles << l->text();
    EXPECT_EQ(titles, (QStringList{QStringLiteral("b.pdf"), QStringLiteral("Müller.pdf"), QStringLiteral("/scan/c.pdf")}));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("rowSubtitle"))[1]->text(),
              QStringLiteral("Pfad: /scan/Müller.pdf\nGröße: 1.5 KB | Datum: 09.03.2027 14:05:07"));
    EXPECT_TRUE(shown<QLabel>(QStringLiteral("rowSubtitle"))[0]->text().contains(QStringLiteral("2.00 MB")));
    EXPECT_EQ(entryCount(), QStringLiteral("Einträge: 3"));

    screen.setSearchText(QStringLiteral("müller"));
    settle();
    EXPECT_EQ(entryCount(), QStringLiteral("Einträge: 1"));
    screen.setSearchText({});
    settle();

    // The first button belongs to the first row, b.pdf, whose hash is "h2".
    shown<QPushButton>(QStringLiteral("deleteRowButton"))[0]->click();
    settle();
    EXPECT_EQ(entryCount(), QStringLiteral("Einträge: 2"));
    {
        // A second, read-only connection looks into the file itself, since the screen's count
        // alone would not prove that the row has left the disk. The block closes it before the
        // table is emptied.
        sq::Database db(home() / "db" / "analysierte_dateien.db", sq::Database::Mode::ReadOnly);
        sq::Statement left = db.prepare("SELECT count(*) FROM verarbeitete_dateien WHERE datei_hash = 'h2'");
        ASSERT_TRUE(left.step());
        EXPECT_EQ(left.columnInt(0), 0);
    }

    auto* clear = screen.findChild<QPushButton*>(QStringLiteral("clearTableButton"));
    ASSERT_TRUE(clear->isEnabled());
    // The dialog does not block the click, so it is awaited and then looked up by name. The result
    // is null if none appeared, hence the check after each call.
    auto ask = [&]() -> QMessageBox* {
        clear->click();
        EXPECT_TRUE(QTest::qWaitFor([&] { return screen.findChild<QMessageBox*>(QStringLiteral("clearTableDialog")); }, 2000));
        return screen.findChild<QMessageBox*>(QStringLiteral("clearTableDialog"));
    };
    // Enter answers "Abbrechen": the table keeps its rows.
    QMessageBox* dialog = ask();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(), QStringLiteral("Möchten Sie alle Einträge aus 'verarbeitete_dateien' löschen?"));
    // The key goes to the button with the focus, or to the dialog itself if nothing in it has the
    // focus.
    QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, Qt::Key_Enter);
    // The first dialog must be gone before the second question, or the lookup by name could return
    // the old one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !screen.findChild<QMessageBox*>(QStringLiteral("clearTableDialog")); }, 2000));
    settle();
    EXPECT_EQ(entryCount(), QStringLiteral("Einträge: 2"));

    dialog = ask();
    ASSERT_NE(dialog, nullptr);
    // Confirming needs an explicit click. The rows go, but the table itself is kept and stays in
    // the list.
    dialog->findChild<QPushButton*>(QStringLiteral("confirmClearButton"))->click();
    settle();
    EXPECT_EQ(entryCount(), QStringLiteral("Einträge: 0"));
    EXPECT_EQ(screen.tables(), QStringList{QStringLiteral("verarbeitete_dateien")}) << "the table stays";
}

// The calendar refuses deletion on two levels: its buttons are missing or disabled, and the
// methods behind them answer with a message even when called directly.
TEST_F(DatabaseScreenTest, AppointmentsShowAsACalendarAndCannotBeDeleted) {
    seedAppointments();
    DatabaseManagerScreen& screen = openScreen(kAppointmentsName);
    EXPECT_EQ(screen.selectedDbName(), kAppointmentsName);
    EXPECT_EQ(screen.selectedTable(), QStringLiteral("termine"));
    EXPECT_TRUE(screen.calendarMode());
    EXPECT_EQ(screen.period(), QStringLiteral("Nächste 2 Wochen"));
    // Today's two (09:00 first), and the one without a time counts but has no column.
    EXPECT_EQ(entryCount(), QStringLiteral("Einträge: 3"));
    // One header for two appointments, as both fall on the same day; the row without a start is
    // counted but gets no header.
    const QList<QLabel*> headers = shown<QLabel>(QStringLiteral("dayHeader"));
    ASSERT_EQ(headers.size(), 1);
    EXPECT_EQ(headers[0]->text(), QStringLiteral("Mittwoch, 10.03.2027"));
    const QList<QLabel*> times = shown<QLabel>(QStringLiteral("appointmentTime"));
    ASSERT_EQ(times.size(), 2);
    // The file holds 23:30 before 09:00, so the cards are sorted by start. The empty end of the
    // later one becomes 23:45.
    EXPECT_EQ(times[0]->text(), QStringLiteral("09:00 - 09:20"));
    EXPECT_EQ(times[1]->text(), QStringLiteral("23:30 - 23:45"));
    const QList<QLabel*> badges = shown<QLabel>(QStringLiteral("appointmentBadge"));
    // The status picks the badge: "booked_by_voicebot" reads "Lokal", "synced" reads "CalDAV". The
    // first card also has no patient and shows "Unbekannt".
    EXPECT_EQ(badges[0]->text(), QStringLiteral("Lokal"));
    EXPECT_EQ(badges[1]->text(), QStringLiteral("CalDAV"));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("appointmentPatient"))[0]->text(), QStringLiteral("Unbekannt"));

    // A tap shows the phone number and the reason.
    auto cards = shown<QWidget>(QStringLiteral("appointmentCard"));
    // The card of 09:00 was seeded without phone and reason, so opening it shows the texts used
    // for missing values. One phone label means that the other card stayed closed.
    QTest::mouseClick(cards[0], Qt::LeftButton);
    EXPECT_EQ(shown<QLabel>(QStringLiteral("appointmentPhone")).size(), 1);
    EXPECT_EQ(shown<QLabel>(QStringLiteral("appointmentPhone"))[0]->text(), QStringLiteral("Keine Nr."));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("appointmentReason"))[0]->text(), QStringLiteral("-"));

    screen.setPeriod(QStringLiteral("Nächster Monat"));
    settle();
    // Today and 26.03., which the two weeks had left out.
    EXPECT_EQ(shown<QLabel>(QStringLiteral("dayHeader")).size(), 2);
    screen.setPeriod(QStringLiteral("Vergangene Termine"));
    settle();
    EXPECT_EQ(shown<QLabel>(QStringLiteral("dayHeader"))[0]->text(), QStringLiteral("Montag, 01.03.2027"));

    // Nothing is deleted here.
    QStringList messages;
    QObject::connect(&screen, &DatabaseManagerScreen::messageShown, [&](const QString& m) { messages << m; });
    EXPECT_FALSE(screen.findChild<QPushButton*>(QStringLiteral("clearTableButton"))->isEnabled());
    // Calls the methods past the disabled button. The list is not empty here, since the past
    // period holds the appointment of 01.03. and the one without a start.
    screen.deleteRow(screen.filteredRows().front());
    screen.clearTable();
    settle();
    EXPECT_EQ(messages, (QStringList{QStringLiteral("Löschen von Terminen ist aus Sicherheitsgründen in dieser Ansicht gesperrt."),
                                     QStringLiteral("Das Leeren des Kalenders ist aus Sicherheitsgründen gesperrt.")}));
    EXPECT_TRUE(shown<QPushButton>(QStringLiteral("deleteRowButton")).isEmpty());
    screen.setPeriod(QStringLiteral("Alle"));
    settle();
    // Five rows but three days: two appointments share 10.03., and the one without a start belongs
    // to no day.
    EXPECT_EQ(entryCount(), QStringLiteral("Einträge: 5"));
    EXPECT_EQ(screen.rowsByDay().size(), 3u);

    screen.setPeriod(QStringLiteral("Vergangene Termine"));
    // Period and search are changed together and awaited once. No seeded value contains the word,
    // so the calendar's own empty message appears and not the one for a missing database.
    screen.setSearchText(QStringLiteral("niemand"));
    settle();
    EXPECT_EQ(shown<QLabel>(QStringLiteral("noAppointments"))[0]->text(),
              QStringLiteral("Keine Termine im gewählten Zeitraum gefunden."));
}

// A path in the settings is enough for an entry in the list, even if the file is missing, whereas
// the appointments are listed just when their file exists.
TEST_F(DatabaseScreenTest, MissingFilesAndFilesThatAreNoDatabaseShowTheEmptyState) {
    const fs::path text = home() / "praxis" / "patienten.db";
    writeText(text, "Das ist keine Datenbank, sondern eine Notiz über die Praxis.\n");
    settings()["dexmora_patient_db"] = s(q(text));
    settings()["dexmora_user_db"] = s(q(home() / "fehlt.db"));
    DatabaseManagerScreen& screen = openScreen();
    std::vector<QString> names;
    for (const auto& entry : screen.availableDbs()) names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<QString>{QStringLiteral("Pipeline (analysierte_dateien)"),
                                           QStringLiteral("Patienten-Datenbank"), QStringLiteral("Benutzer-Datenbank")}))
        << "no appointments entry without a file";
    // The registry is the selected entry here, but its file was not seeded.
    EXPECT_EQ(shown<QLabel>(QStringLiteral("emptyState"))[0]->text(), QStringLiteral("Keine Datenbankdatei gefunden oder leer."));

    screen.selectDatabase(QStringLiteral("Patienten-Datenbank"));
    settle();
    EXPECT_FALSE(screen.isDatabaseOpen());
    // Ends at the colon, because the reason that follows comes from the database library and is
    // not pinned down.
    EXPECT_TRUE(logContains(QStringLiteral("Fehler beim Öffnen der Datenbank ") + q(text) + QStringLiteral(": ")));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("emptyState")).size(), 1);
    // Trying to open a foreign file must not change it. The folder still holding one entry shows
    // that no journal or other side file was left next to it.
    EXPECT_EQ(readText(text), "Das ist keine Datenbank, sondern eine Notiz über die Praxis.\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(home() / "praxis"), fs::directory_iterator()), 1);
    EXPECT_FALSE(screen.findChild<QPushButton*>(QStringLiteral("clearTableButton"))->isEnabled());

    screen.selectDatabase(QStringLiteral("Benutzer-Datenbank"));
    settle();
    EXPECT_EQ(shown<QLabel>(QStringLiteral("emptyState")).size(), 1);
    EXPECT_FALSE(fs::exists(home() / "fehlt.db")) << "a missing file is not created";
}

// The table has none of the columns id, datei_hash and uuid, so a row cannot be addressed and no
// delete button is offered.
TEST_F(DatabaseScreenTest, TablesWithoutKeyOfferNoDeleteAndTheCatalogueComesLater) {
    fs::create_directories(home() / "db");
    {
        sq::Database db(home() / "db" / "analysierte_dateien.db");
        db.exec("CREATE TABLE notizen (text TEXT, wann TEXT); INSERT INTO notizen VALUES ('a', NULL)");
    }
    DatabaseManagerScreen::Options options;
    // Creates the catalogue while the screen is already starting, at the path openScreen() fills
    // in by default, so the entry can appear in the list only after this task.
    options.icdInit = [this]() -> QCoro::Task<> {
        fs::create_directories(home() / "icd");
        // The temporary connection closes at the end of the statement, before the screen gets to
        // open the file.
        sq::Database(home() / "icd" / "icd_catalog.db").exec("CREATE TABLE icd (code TEXT PRIMARY KEY, titel TEXT)");
        co_return;
    };
    DatabaseManagerScreen& screen = openScreen({}, options);
    EXPECT_EQ(screen.selectedTable(), QStringLiteral("notizen"));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("rowTitle"))[0]->text(), QStringLiteral("text: a"));
    EXPECT_EQ(shown<QLabel>(QStringLiteral("rowSubtitle"))[0]->text(), QStringLiteral("wann: null"));
    EXPECT_TRUE(shown<QPushButton>(QStringLiteral("deleteRowButton")).isEmpty());
    QStringList messages;
    QObject::connect(&screen, &DatabaseManagerScreen::messageShown, [&](const QString& m) { messages << m; });
    // The refusal is checked without settle(), so the message has to be sent during the call
    // itself.
    screen.deleteRow(screen.filteredRows().front());
    EXPECT_EQ(messages, QStringList{QStringLiteral("Kein Primärschlüssel (id/datei_hash/uuid) gefunden, Löschen nicht möglich.")});

    // The catalogue is added behind the databases from the settings.
    ASSERT_EQ(screen.availableDbs().back().first, kIcdCatalogName);
    screen.selectDatabase(kIcdCatalogName);
    settle();
    EXPECT_EQ(screen.tables(), QStringList{QStringLiteral("icd")});
    EXPECT_EQ(screen.selectedDbPath(), q(home() / "icd" / "icd_catalog.db"));
}

// The last argument keeps the app's own catalogue start and path. Two entries are expected, the
// registry and the catalogue, and the late arrival must not take over the selection.
TEST_F(DatabaseScreenTest, TheAppsCatalogueIsOfferedOnceItsServicePutItInPlace) {
    DatabaseManagerScreen& screen = openScreen({}, {}, true);
    ASSERT_EQ(screen.availableDbs().size(), 2u);
    EXPECT_EQ(screen.availableDbs().back().first, kIcdCatalogName);
    EXPECT_TRUE(QFileInfo::exists(screen.availableDbs().back().second));
    EXPECT_EQ(screen.selectedDbName(), QStringLiteral("Pipeline (analysierte_dateien)")) << "never selected first";
    screen.selectDatabase(kIcdCatalogName);
    settle();
    EXPECT_TRUE(screen.isDatabaseOpen());
    EXPECT_FALSE(screen.tables().isEmpty());
}

// Opened from an input inside the main window, the screen becomes a child of that whole window and
// not of the input or a window of its own.
TEST_F(DatabaseScreenTest, OpensOverAllOfTheMainWindowKeepsTabInsideAndEscGoesBack) {
    QWidget main;
    main.resize(900, 640);
    auto* layout = new QVBoxLayout(&main);
    auto* beneath = new QLineEdit(&main);
    beneath->setObjectName(QStringLiteral("beneath"));
    layout->addWidget(beneath);
    layout->addWidget(new QPushButton(QStringLiteral("Unten"), &main));
    main.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
    main.activateWindow();
    // The starting point for the last check: Escape has to return the focus to this very input.
    beneath->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == beneath; }, 5000));

    screen_ = DatabaseManagerScreen::open(beneath);
    settle();
    // Inside the main window, over all of it, also after a change of its size.
    EXPECT_FALSE(screen_->isWindow());
    EXPECT_EQ(screen_->parentWidget(), &main);
    EXPECT_EQ(screen_->geometry(), main.rect());
    // The resize reaches the screen through an event, so events are processed before the two
    // rectangles are compared again.
    main.resize(1000, 700);
    QApplication::processEvents();
    EXPECT_EQ(screen_->geometry(), main.rect());
    ASSERT_TRUE(screen_->isAncestorOf(QApplication::focusWidget()));

    // Tab goes round the screen's own controls, never to those beneath it.
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(screen_->isAncestorOf(QApplication::focusWidget()))
            << i << ": " << QApplication::focusWidget()->objectName().toStdString();
    }

    // Escape deletes the screen and does not just hide it; the guarded pointer turning null shows
    // this.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen_.isNull(); }, 5000));
    EXPECT_EQ(QApplication::focusWidget(), beneath);
}

TEST_F(DatabaseScreenTest, AFailingCatalogueIsLoggedAndLeftOut) {
    DatabaseManagerScreen::Options options;
    options.icdInit = []() -> QCoro::Task<> {
        throw std::runtime_error("Katalogdatei fehlt");
        // Never reached, but it makes the lambda a coroutine: the error then comes out of the
        // awaited task. Without it the lambda would be a plain function that throws as soon as it
        // is called.
        co_return;
    };
    DatabaseManagerScreen& screen = openScreen({}, options);
    // The text of the exception must reach the log, while the screen still opens with the registry
    // as its single entry.
    EXPECT_TRUE(logContains(QStringLiteral("ICD-Katalog nicht verfügbar: Katalogdatei fehlt")));
    EXPECT_EQ(screen.availableDbs().size(), 1u);
}

}  // namespace
}  // namespace orvane::app::ui
