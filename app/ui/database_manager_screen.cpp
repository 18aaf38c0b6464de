/*
 * Lets the user pick a database and a table, search it, delete rows or empty the table, and shows
 * appointments as day columns instead of a list. Database work runs as jobs on one serial worker,
 * and the connection is touched only inside those jobs; the jobs hold a shared pointer to it. A
 * finished load fills rows_, refilter() derives the visible rows from it, and render() rebuilds
 * the content widget. Each load takes a new generation number, so an outdated result is dropped.
 * Closing happens in two steps: the screen hides at once, then finish() waits for the tasks,
 * closes the connection and deletes the screen.
 */
#include "ui/database_manager_screen.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>

#include <exception>
#include <utility>

#include "core/icd/icd_service.h"
#include "core/runtime/executors.h"
#include "core/settings/settings_manager.h"
#include "core/shell/dialog_outcome.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"
#include "core/shell/transient_notice.h"
#include "ui/app_icons.h"
#include "ui/question_box.h"

namespace orvane::app::ui {
namespace {

// listCardTexts() compares against the same table name as a literal of its own, so a change here
// must be made there too; otherwise registry rows lose their special card texts.
const QString kRegistryTable = QStringLiteral("verarbeitete_dateien");
const QString kAppointmentsTable = QStringLiteral("termine");

// What opening a file gave.
struct OpenOutcome {
    // Set as soon as the connection exists, before the table list is read. False with an empty
    // error means that the path was empty or the file missing, which is not logged.
    bool open = false;
    QStringList tables;
    // Stays empty when the file has no tables.
    std::optional<QString> table;
    std::vector<DatabaseRow> rows;
    QString error;
};

// Called inside worker jobs. Catching here rather than in the opening job keeps the table list
// already read: a table that cannot be queried looks empty, and the others can still be chosen.
std::vector<DatabaseRow> rowsOrNone(PracticeDatabase& db, const QString& table) {
    try {
        return db.rows(table);
    } catch (const std::exception&) {
        return {};  // a failing query shows an empty table
    }
}

QLabel* wrappedLabel(const QString& text, QWidget* parent, const char* objectName) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* iconLabel(AppIcon icon, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(appIcon(icon).pixmap(16, 16));
    label->setFixedSize(18, 18);
    return label;
}

// One appointment in a day column: time and source on top, the patient
// below; a click shows the phone number and the reason.
class CompactAppointmentCard final : public QFrame {
public:
    CompactAppointmentCard(const DatabaseRow& row, QWidget* parent) : QFrame(parent) {
        setObjectName(QStringLiteral("appointmentCard"));
        // The status is lowered first, so "SYNCED" matches as well. A missing or null status reads
        // as an empty text and falls to the local colour and badge.
        const bool synced = rowValue(row, QStringLiteral("status")).toString().toLower() == QLatin1String("synced");
        const QString colour = synced ? QStringLiteral("#2e7d32") : QStringLiteral("#1565c0");
        // The selector names this card's object name, so the border and background do not spread
        // to the labels inside it.
        setStyleSheet(QStringLiteral("#appointmentCard { background: white; border: 1px solid #ddd; border-left: 4px solid %1;"
                                     " border-radius: 4px; }")
                          .arg(colour));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(8, 6, 8, 6);
        auto* top = new QHBoxLayout();
        auto* time = new QLabel(appointmentTimeRange(row), this);
        time->setObjectName(QStringLiteral("appointmentTime"));
        time->setStyleSheet(QStringLiteral("font-weight: bold;"));
        auto* badge = new QLabel(synced ? QStringLiteral("CalDAV") : QStringLiteral("Lokal"), this);
        badge->setObjectName(QStringLiteral("appointmentBadge"));
        badge->setStyleSheet(QStringLiteral("color: white; background: %1; border-radius: 3px; padding: 1px 6px;").arg(colour));
        top->addWidget(time, 1);
        top->addWidget(badge);
        layout->addLayout(top);
        auto* who = new QHBoxLayout();
        const QVariant name = rowValue(row, QStringLiteral("patient_name"));
        const QString nameText = name.isValid() && !name.isNull() && !name.toString().isEmpty() ? name.toString()
                                                                                                  : QStringLiteral("Unbekannt");
        auto* person = new QLabel(nameText, this);
        person->setObjectName(QStringLiteral("appointmentPatient"));
        arrow_ = new QLabel(QStringLiteral("▾"), this);
        who->addWidget(iconLabel(AppIcon::Person, this));
        who->addWidget(person, 1);
        who->addWidget(arrow_);
        layout->addLayout(who);

        // The details are built with the card but hidden at the end, so a click only has to switch
        // their visibility and needs no row data any more.
        details_ = new QWidget(this);
        details_->setObjectName(QStringLiteral("appointmentDetails"));
        auto* detailLayout = new QVBoxLayout(details_);
        detailLayout->setContentsMargins(0, 4, 0, 0);
        const QVariant phone = rowValue(row, QStringLiteral("patient_phone"));
        const QString phoneText = phone.isValid() && !phone.isNull() && !phone.toString().isEmpty() ? phone.toString()
                                                                                                     : QStringLiteral("Keine Nr.");
        auto* phoneRow = new QHBoxLayout();
        phoneRow->addWidget(iconLabel(AppIcon::Phone, details_));
        phoneRow->addWidget(wrappedLabel(phoneText, details_, "appointmentPhone"), 1);
        detailLayout->addLayout(phoneRow);
        const QVariant reason = rowValue(row, QStringLiteral("reason"));
        const QString reasonText =
            reason.isValid() && !reason.isNull() && !reason.toString().isEmpty() ? reason.toString() : QStringLiteral("-");
        QLabel* reasonLabel = wrappedLabel(reasonText, details_, "appointmentReason");
        reasonLabel->setStyleSheet(QStringLiteral("font-style: italic; background: #f5f5f5; padding: 4px;"));
        detailLayout->addWidget(reasonLabel);
        details_->setVisible(false);
        layout->addWidget(details_);
    }

    bool isExpanded() const { return expanded_; }

protected:
    // Any mouse button toggles the card. Flag, details and arrow change together here, and
    // accepting the event keeps it from travelling on to the surrounding scroll area.
    void mousePressEvent(QMouseEvent* event) override {
        expanded_ = !expanded_;
        details_->setVisible(expanded_);
        arrow_->setText(expanded_ ? QStringLiteral("▴") : QStringLiteral("▾"));
        event->accept();
    }

private:
    QWidget* details_;
    QLabel* arrow_;
    bool expanded_ = false;
};

}  // namespace

// Options left unset get working defaults first. The database list must exist before
// buildLayout(), which fills the combo box from it and already calls render() while no database
// name is selected yet.
DatabaseManagerScreen::DatabaseManagerScreen(QString initialDatabase, QWidget* parent, Options options)
    : QWidget(parent),
      options_(std::move(options)),
      worker_(std::make_shared<SerialWorker>()),
      connection_(std::make_shared<std::unique_ptr<PracticeDatabase>>()),
      period_(calendarPeriods().first()) {
    setObjectName(QStringLiteral("databaseManagerScreen"));
    setWindowTitle(QStringLiteral("Datenbankverwaltung"));
    if (!options_.icdInit) {
        options_.icdInit = []() -> QCoro::Task<> {
            QCoro::Task<> preparing = IcdService::instance().init();
            co_await preparing;
        };
    }
    if (options_.icdCatalogFile.isEmpty()) options_.icdCatalogFile = IcdService::defaultCatalogPath();
    if (!options_.today) options_.today = [] { return QDateTime(QDate::currentDate(), QTime(0, 0)); };

    SettingsManager& settings = SettingsManager::instance();
    availableDbs_ = availableDatabases(settings.settings(), settings.currentDbPath());
    buildLayout();

    // The list starts with the registry and is never empty, so front() is valid. An initial name
    // that matches no entry leaves the registry selected. The ICD catalogue cannot be matched
    // here, because addIcdCatalog() appends it later.
    selectedDbName_ = availableDbs_.front().first;
    selectedDbPath_ = availableDbs_.front().second;
    for (const auto& [name, path] : availableDbs_) {
        if (name == initialDatabase) {
            selectedDbName_ = name;
            selectedDbPath_ = path;
        }
    }
    databaseChoice_->setCurrentText(selectedDbName_);
    // Both run as tasks of the screen, so finish() waits for them. The catalogue may take its time
    // or fail without holding up the selected database.
    tasks_.spawn(openSelectedDatabase());
    tasks_.spawn(addIcdCatalog());
}

DatabaseManagerScreen::~DatabaseManagerScreen() {
    // Normally closed through finish(); a screen deleted directly still lets
    // its worker end before the connection goes.
    worker_.reset();
}

// The screen deletes itself once its closing is through, so the returned pointer must not be kept
// beyond that without a guard. Without a parent it becomes a window of its own.
DatabaseManagerScreen* DatabaseManagerScreen::open(QWidget* parent, QString initialDatabase) {
    QWidget* window = parent ? parent->window() : nullptr;
    // Pushed on top of the current screen, inside its window: it covers all
    // of it, so nothing beneath takes a click, and follows its size.
    auto* screen = new DatabaseManagerScreen(std::move(initialDatabase), window);
    // Has to be read before the screen is shown and takes the focus itself; closeEvent() gives the
    // focus back to this widget.
    screen->focusBefore_ = QApplication::focusWidget();
    if (window) {
        screen->setAutoFillBackground(true);
        screen->setGeometry(window->rect());
        window->installEventFilter(screen);
    } else {
        screen->resize(1100, 760);
    }
    screen->show();
    screen->raise();
    screen->databaseChoice_->setFocus(Qt::OtherFocusReason);
    return screen;
}

// Filters the window's events only to copy its new size. The event is passed on to the base class,
// so the window still handles its own resize.
bool DatabaseManagerScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

bool DatabaseManagerScreen::focusNextPrevChild(bool next) {
    if (isWindow()) return QWidget::focusNextPrevChild(next);
    // Tab goes round the screen's own controls: the window's other ones lie
    // beneath it, unseen.
    QWidget* start = QApplication::focusWidget();
    // With the focus outside the screen, or nowhere, the walk starts at the screen itself and so
    // reaches one of its controls first.
    if (!start || !isAncestorOf(start)) start = this;
    QWidget* w = start;
    for (;;) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        // The focus chain is a ring. Coming back to the start means that no other control
        // qualifies, and this check is what ends the loop.
        if (!w || w == start) return false;
        // Only visible, enabled children that accept Tab are taken. A widget with a focus proxy is
        // passed over, since setFocus() on it would land on the proxy instead.
        if (isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
            !w->focusProxy()) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
}

// True for every table of the appointments database, and for the appointments table in any other
// database. Besides the calendar view this decides whether the period filter applies and whether
// deleting and clearing are refused. The name alone suffices while a file is still opening and no
// table is known.
bool DatabaseManagerScreen::calendarMode() const {
    return selectedDbName_ == kAppointmentsName || (selectedTable_ && *selectedTable_ == kAppointmentsTable);
}

void DatabaseManagerScreen::buildLayout() {
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Datenbankverwaltung"), this);
    title->setObjectName(QStringLiteral("databaseTitle"));
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold;"));
    layout->addWidget(title);

    auto* selection = new QHBoxLayout();
    selection->addWidget(new QLabel(QStringLiteral("Datenbank auswählen"), this));
    databaseChoice_ = new QComboBox(this);
    databaseChoice_->setObjectName(QStringLiteral("databaseChoice"));
    for (const auto& entry : availableDbs_) databaseChoice_->addItem(entry.first);
    selection->addWidget(databaseChoice_, 1);
    selection->addWidget(new QLabel(QStringLiteral("Tabelle"), this));
    tableChoice_ = new QComboBox(this);
    tableChoice_->setObjectName(QStringLiteral("tableChoice"));
    selection->addWidget(tableChoice_, 1);
    layout->addLayout(selection);

    auto* filter = new QHBoxLayout();
    searchField_ = new QLineEdit(this);
    searchField_->setObjectName(QStringLiteral("searchField"));
    searchField_->setPlaceholderText(QStringLiteral("Suche / Filter (in allen Spalten)"));
    filter->addWidget(searchField_, 1);
    periodLabel_ = new QLabel(QStringLiteral("Zeitraum"), this);
    filter->addWidget(periodLabel_);
    periodChoice_ = new QComboBox(this);
    periodChoice_->setObjectName(QStringLiteral("periodChoice"));
    periodChoice_->addItems(calendarPeriods());
    filter->addWidget(periodChoice_);
    entryCount_ = new QLabel(this);
    entryCount_->setObjectName(QStringLiteral("entryCount"));
    filter->addWidget(entryCount_);
    layout->addLayout(filter);

    contentLayout_ = new QVBoxLayout();
    layout->addLayout(contentLayout_, 1);

    auto* buttons = new QHBoxLayout();
    clearButton_ = new QPushButton(QStringLiteral("Tabelle leeren"), this);
    clearButton_->setObjectName(QStringLiteral("clearTableButton"));
    clearButton_->setStyleSheet(QStringLiteral("QPushButton { color: white; background: #c62828; padding: 6px 12px; }"
                                               "QPushButton:disabled { background: #e0a0a0; }"));
    auto* close = new QPushButton(QStringLiteral("Schließen"), this);
    close->setObjectName(QStringLiteral("closeButton"));
    buttons->addWidget(clearButton_);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    keepNoticesAbove(clearButton_);
    keepNoticesAbove(close);

    // The signals are connected after the combo boxes were filled, so the filling starts no load.
    // Later changes made by the code itself set updatingControls_, which tells them from a choice
    // of the user.
    connect(databaseChoice_, &QComboBox::currentTextChanged, this, [this](const QString& name) {
        if (!updatingControls_) selectDatabase(name);
    });
    connect(tableChoice_, &QComboBox::currentTextChanged, this, [this](const QString& table) {
        // An emptied combo box reports an empty text, which is no table to select.
        if (!updatingControls_ && !table.isEmpty()) selectTable(table);
    });
    connect(searchField_, &QLineEdit::textChanged, this, &DatabaseManagerScreen::setSearchText);
    connect(periodChoice_, &QComboBox::currentTextChanged, this, [this](const QString& period) {
        if (!updatingControls_) setPeriod(period);
    });
    connect(clearButton_, &QPushButton::clicked, this, &DatabaseManagerScreen::clearTable);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    // Esc leaves the screen, as the way back of any screen pushed on top.
    auto* back = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The screen usually lies inside another window. This context limits Esc to the time when the
    // focus is on the screen or one of its children, so the rest of the window keeps its own use
    // of the key.
    back->setContext(Qt::WidgetWithChildrenShortcut);
    connect(back, &QShortcut::activated, this, &QWidget::close);
    render();
}

// Name and path are set before the task is spawned, because the task reads the path when it
// starts. Unknown names are ignored; choosing the current database again opens it anew.
void DatabaseManagerScreen::selectDatabase(const QString& name) {
    for (const auto& [entry, path] : availableDbs_) {
        if (entry != name) continue;
        selectedDbName_ = entry;
        selectedDbPath_ = path;
        tasks_.spawn(openSelectedDatabase());
        return;
    }
}

// Names outside the current table list, and the table already selected, change nothing. The
// selection is stored first because loadTableData() reads it from there.
void DatabaseManagerScreen::selectTable(const QString& table) {
    if (!tables_.contains(table) || (selectedTable_ && *selectedTable_ == table)) return;
    selectedTable_ = table;
    tasks_.spawn(loadTableData());
}

void DatabaseManagerScreen::setSearchText(const QString& text) {
    // Called from code with "abc", setText() re-enters this method through textChanged, and that
    // inner call stores the text and filters. Back in the outer call the stored text is already
    // equal, so the work is done once.
    if (searchField_->text() != text) searchField_->setText(text);  // comes back here through the signal
    if (searchText_ == text) return;
    searchText_ = text;
    refilter();
}

void DatabaseManagerScreen::setPeriod(const QString& period) {
    period_ = period;
    refilter();
}

QCoro::Task<> DatabaseManagerScreen::openSelectedDatabase() {
    // Marks this load as the newest. If opening A took 5 and the user then picks B, B takes 6; A's
    // result later finds 5 against 6 and is thrown away instead of overwriting B.
    const int generation = ++generation_;
    QPointer<DatabaseManagerScreen> self(this);
    // The old content goes before the new file is open, so nobody can delete a row or clear a
    // table of the previous database while the job is pending.
    open_ = false;
    tables_.clear();
    selectedTable_.reset();
    rows_.clear();
    filteredRows_.clear();
    rowsByDay_.clear();
    render();

    // Copies for the job: the user may pick another path meanwhile, and the shared holder stays
    // alive for the worker even if the screen does not.
    const QString path = selectedDbPath_;
    auto connection = connection_;
    QFuture<OpenOutcome> opening = worker_->submit([connection, path] {
        OpenOutcome outcome;
        // Runs before the path is checked, so the previous file is released even when the new one
        // does not exist.
        connection->reset();  // the previous file's connection
        if (path.isEmpty() || !QFileInfo::exists(path)) return outcome;
        try {
            *connection = std::make_unique<PracticeDatabase>(path);
            outcome.open = true;
            outcome.tables = (*connection)->tables();
            if (!outcome.tables.isEmpty()) {
                // The registry table wins, then the appointments table, then whichever comes
                // first. Its rows are read in the same job, which spares a second trip to the
                // worker.
                outcome.table = outcome.tables.contains(kRegistryTable)       ? kRegistryTable
                                : outcome.tables.contains(kAppointmentsTable) ? kAppointmentsTable
                                                                              : outcome.tables.first();
                outcome.rows = rowsOrNone(**connection, *outcome.table);
            }
        } catch (const std::exception& e) {
            outcome.error = QString::fromUtf8(e.what());
        }
        return outcome;
    });
    OpenOutcome outcome = co_await opening;
    // The screen may have gone during the wait, so `self` is tested before the member generation_
    // is read. An outdated load also leaves its error unlogged.
    if (!self || generation != generation_) co_return;
    if (!outcome.error.isEmpty()) {
        customPrint(QStringLiteral("Fehler beim Öffnen der Datenbank ") + path + QStringLiteral(": ") + outcome.error);
    }
    open_ = outcome.open;
    tables_ = outcome.tables;
    selectedTable_ = outcome.table;
    rows_ = std::move(outcome.rows);
    refilter();
}

// Shares the counter with openSelectedDatabase(), so a table load and a file opening can outdate
// each other. The rows on screen stay until the new ones arrive; without an open connection the
// result is no rows.
QCoro::Task<> DatabaseManagerScreen::loadTableData() {
    const int generation = ++generation_;
    QPointer<DatabaseManagerScreen> self(this);
    const QString table = selectedTable_.value_or(QString());
    auto connection = connection_;
    QFuture<std::vector<DatabaseRow>> loading = worker_->submit([connection, table] {
        return *connection ? rowsOrNone(**connection, table) : std::vector<DatabaseRow>{};
    });
    std::vector<DatabaseRow> rows = co_await loading;
    if (!self || generation != generation_) co_return;
    rows_ = std::move(rows);
    refilter();
}

// rows_ itself is left whole, so shortening the search text brings rows back without asking the
// worker. The current day is fetched on each call, so a screen left open past midnight filters by
// the new date the next time.
void DatabaseManagerScreen::refilter() {
    FilterResult result = filterRows(rows_, searchText_, calendarMode(), period_, options_.today());
    filteredRows_ = std::move(result.rows);
    rowsByDay_ = calendarMode() ? std::move(result.byDay) : std::map<QString, std::vector<DatabaseRow>>{};
    render();
    emit contentChanged();
}

void DatabaseManagerScreen::showMessage(const QString& text, bool warning) {
    showTransientNotice(this, text, warning ? noticeOrange() : QColor(0x42, 0x42, 0x42), kMessageMilliseconds);
    emit messageShown(text);
}

void DatabaseManagerScreen::deleteRow(const DatabaseRow& row) {
    if (calendarMode()) {
        showMessage(QStringLiteral("Löschen von Terminen ist aus Sicherheitsgründen in dieser Ansicht gesperrt."), true);
        return;
    }
    const std::optional<QString> key = keyColumnOf(row);
    // Can be reached from a registry card, as buildList() gives those a delete button even when
    // the row has none of the key columns.
    if (!key || !open_ || !selectedTable_) {
        showMessage(QStringLiteral("Kein Primärschlüssel (id/datei_hash/uuid) gefunden, Löschen nicht möglich."), false);
        return;
    }
    // Table, column and key value go into the task by value. The row belongs to the clicked
    // button's handler, which disappears when the list is rebuilt.
    tasks_.spawn(deleteRowTask(*selectedTable_, *key, rowValue(row, *key)));
}

QCoro::Task<> DatabaseManagerScreen::deleteRowTask(QString table, QString keyColumn, QVariant key) {
    QPointer<DatabaseManagerScreen> self(this);
    auto connection = connection_;
    QFuture<int> deleting = worker_->submit([connection, table, keyColumn, key] {
        // Tested inside the job, because jobs queued earlier may have closed or replaced the
        // connection by the time this one runs.
        if (!*connection) throw std::runtime_error("Keine Datenbank geöffnet");
        return (*connection)->deleteRows(table, keyColumn, key);
    });
    co_await deleting;  // a failure reaches the log of uncaught errors; nothing is reloaded
    if (!self) co_return;
    // Awaited as part of this task, not spawned, so the reload starts only after the deletion
    // succeeded and belongs to the same task that finish() joins.
    co_await loadTableData();
}

void DatabaseManagerScreen::clearTable() {
    if (calendarMode()) {
        showMessage(QStringLiteral("Das Leeren des Kalenders ist aus Sicherheitsgründen gesperrt."), true);
        return;
    }
    // A box that is already open blocks a second one, so repeated clicks cannot stack
    // confirmations.
    if (!open_ || !selectedTable_ || confirm_) return;
    tasks_.spawn(clearTableTask(*selectedTable_));
}

QCoro::Task<> DatabaseManagerScreen::clearTableTask(QString table) {
    QPointer<DatabaseManagerScreen> self(this);
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tabelle leeren?"),
                                QStringLiteral("Möchten Sie alle Einträge aus '") + table + QStringLiteral("' löschen?"),
                                QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("clearTableDialog"));
    QPushButton* confirmButton = addAnswers(box, QStringLiteral("Leeren"), AnswerStyle::Destructive);
    confirmButton->setObjectName(QStringLiteral("confirmClearButton"));
    // Kept in a member so that closeEvent() can reject the box; the task waiting below would
    // otherwise hold up the closing.
    confirm_ = box;
    QPointer<QMessageBox> guard(box);
    // The answer is read while the box still exists; closing the screen
    // rejects it, and a box gone with the screen ends the wait too.
    bool clearChosen = false;
    DialogOutcome outcome(box, [box, confirmButton, &clearChosen](int) { clearChosen = box->clickedButton() == confirmButton; });
    box->open();
    auto answering = outcome.result();
    co_await answering;
    // The order matters: `self` is tested first because closing_ is a member. Any end other than
    // the confirm button, including a rejection by the closing screen, leaves clearChosen false,
    // and the table is not touched.
    const bool confirmed = self && !closing_ && clearChosen;
    if (guard) guard->deleteLater();
    if (!confirmed) co_return;
    auto connection = connection_;
    QFuture<void> clearing = worker_->submit([connection, table] {
        if (!*connection) throw std::runtime_error("Keine Datenbank geöffnet");
        (*connection)->clear(table);
    });
    co_await clearing;
    if (!self) co_return;
    co_await loadTableData();
}

QCoro::Task<> DatabaseManagerScreen::addIcdCatalog() {
    QPointer<DatabaseManagerScreen> self(this);
    QString failure;
    // A catalogue that cannot be prepared is only logged and not offered; the other databases stay
    // usable.
    try {
        QCoro::Task<> preparing = options_.icdInit();
        co_await preparing;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isEmpty()) {
        customPrint(QStringLiteral("ICD-Katalog nicht verfügbar: ") + failure);
        co_return;
    }
    if (!self || closing_) co_return;
    const QString file = options_.icdCatalogFile;
    auto looking = appFiles().call([file] { return QFileInfo::exists(file); });
    const std::optional<bool> exists = co_await looking;
    // Checked again after the second wait, since the screen may have begun to close meanwhile. No
    // answer from the file check counts as a missing file.
    if (!self || closing_ || !exists.value_or(false)) co_return;
    // The entry is stored before the combo box offers it, so that selectDatabase() can find its
    // path. The flag keeps the insertion from being taken for a choice.
    availableDbs_.emplace_back(kIcdCatalogName, file);
    updatingControls_ = true;
    databaseChoice_->addItem(kIcdCatalogName);
    updatingControls_ = false;
    emit contentChanged();
}

QCoro::Task<> DatabaseManagerScreen::idle() {
    QCoro::Task<> joining = tasks_.join();
    co_await joining;
}

void DatabaseManagerScreen::closeEvent(QCloseEvent* event) {
    if (finished_) {
        QWidget::closeEvent(event);
        return;
    }
    // The first close is refused so that the widget lives on, hidden, until its tasks have ended.
    // Once finish() has set finished_, a further close event takes the normal way; any in between
    // is ignored.
    event->ignore();
    if (closing_) return;
    closing_ = true;
    hide();
    // Must come before finish() waits: the clearing task sits on the answer of this box, and
    // joining it would not end while the box is open.
    if (confirm_) confirm_->reject();
    // Back on the screen beneath, the keys work where they did before.
    if (focusBefore_ && focusBefore_->isVisible() && focusBefore_->isEnabled()) focusBefore_->setFocus(Qt::OtherFocusReason);
    // Not spawned into tasks_, because finish() joins that scope and would then be waiting for
    // itself.
    spawnGuarded(finish());
}

// First the tasks end, so that none submits a job after the connection is gone. The connection is
// then closed by a job on the worker, behind whatever is still queued there, and only after that
// is the screen handed over for deletion.
QCoro::Task<> DatabaseManagerScreen::finish() {
    QCoro::Task<> joining = tasks_.join();
    co_await joining;
    auto connection = connection_;
    QFuture<void> closingConnection = worker_->submit([connection] { connection->reset(); });
    co_await closingConnection;
    finished_ = true;
    deleteLater();
}

void DatabaseManagerScreen::render() {
    // Clearing and refilling the combo boxes sends change signals. Without the flag each render
    // would look like a new selection and start another load.
    updatingControls_ = true;
    tableChoice_->clear();
    tableChoice_->addItems(tables_);
    if (selectedTable_) tableChoice_->setCurrentText(*selectedTable_);
    if (databaseChoice_->currentText() != selectedDbName_) databaseChoice_->setCurrentText(selectedDbName_);
    if (periodChoice_->currentText() != period_) periodChoice_->setCurrentText(period_);
    updatingControls_ = false;

    const bool calendar = calendarMode();
    periodLabel_->setVisible(calendar);
    periodChoice_->setVisible(calendar);
    entryCount_->setText(QStringLiteral("Einträge: ") + QString::number(filteredRows_.size()));
    // Greys the button out for the calendar, but clearTable() checks the same condition again, as
    // it can be called without the button.
    clearButton_->setEnabled(open_ && !tables_.isEmpty() && !calendar);

    if (content_) {
        contentLayout_->removeWidget(content_);
        content_->hide();
        // Deleted later, not at once, so a button inside the old content is not destroyed while
        // its own click is still being handled. Hiding it keeps the old and new content from
        // showing together until then.
        content_->deleteLater();
    }
    if (!open_) {
        auto* empty = new QLabel(QStringLiteral("Keine Datenbankdatei gefunden oder leer."), this);
        empty->setObjectName(QStringLiteral("emptyState"));
        empty->setAlignment(Qt::AlignCenter);
        content_ = empty;
    } else {
        content_ = calendar ? buildCalendar() : buildList();
    }
    contentLayout_->addWidget(content_);
    content_->show();
}

QWidget* DatabaseManagerScreen::buildList() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("listView"));
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget(scroll);
    auto* layout = new QVBoxLayout(inner);
    const QString table = selectedTable_.value_or(QString());
    const bool registry = table == kRegistryTable;
    for (const DatabaseRow& row : filteredRows_) {
        auto* card = new QFrame(inner);
        card->setObjectName(QStringLiteral("rowCard"));
        card->setStyleSheet(QStringLiteral("#rowCard { background: white; border: 1px solid #ddd; border-radius: 4px; }"));
        auto* cardLayout = new QHBoxLayout(card);
        auto* texts = new QVBoxLayout();
        const auto [titleText, subtitleText] = listCardTexts(table, row);
        auto* title = new QLabel(titleText, card);
        title->setObjectName(QStringLiteral("rowTitle"));
        title->setStyleSheet(QStringLiteral("font-weight: bold;"));
        texts->addWidget(title);
        auto* subtitle = new QLabel(card);
        subtitle->setObjectName(QStringLiteral("rowSubtitle"));
        // Holds the full text, since the label may show a shortened one.
        subtitle->setToolTip(subtitleText);
        if (registry) {
            subtitle->setText(subtitleText);
        } else {
            // At most three lines, cut with an ellipsis.
            subtitle->setWordWrap(true);
            const QFontMetrics metrics(subtitle->font());
            // The text is measured as one long line and cut at 2100 pixels, three lines of an
            // assumed 700. The height limit below then keeps the wrapped label to three lines even
            // if the card is narrower.
            const QString elided = metrics.elidedText(subtitleText, Qt::ElideRight, 3 * 700);
            subtitle->setText(elided);
            subtitle->setMaximumHeight(3 * metrics.lineSpacing() + 2);
        }
        texts->addWidget(subtitle);
        cardLayout->addLayout(texts, 1);
        if (registry || keyColumnOf(row)) {
            auto* remove = new QPushButton(QStringLiteral("Löschen"), card);
            remove->setObjectName(QStringLiteral("deleteRowButton"));
            remove->setStyleSheet(QStringLiteral("QPushButton { color: #c62828; font-weight: bold; padding: 4px 10px; }"));
            // The row is captured as a copy: refilter() replaces filteredRows_, and a reference
            // into it would dangle while the button still exists.
            connect(remove, &QPushButton::clicked, this, [this, row] { deleteRow(row); });
            cardLayout->addWidget(remove);
        }
        layout->addWidget(card);
    }
    layout->addStretch(1);
    scroll->setWidget(inner);
    return scroll;
}

QWidget* DatabaseManagerScreen::buildCalendar() {
    // Can be empty although the entry count is not zero: rows without a readable start pass the
    // filter but belong to no day.
    if (rowsByDay_.empty()) {
        auto* none = new QLabel(QStringLiteral("Keine Termine im gewählten Zeitraum gefunden."), this);
        none->setObjectName(QStringLiteral("noAppointments"));
        none->setAlignment(Qt::AlignCenter);
        return none;
    }
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("calendarView"));
    scroll->setWidgetResizable(true);
    // The outer area only scrolls sideways through the days. Each column has a scroll area of its
    // own for its cards, so a full day does not stretch the others.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget(scroll);
    auto* days = new QHBoxLayout(inner);
    // The map's date keys put the days in order from left to right, and filterRows() has already
    // sorted each day's appointments by start.
    for (const auto& [day, appointments] : rowsByDay_) {
        auto* column = new QFrame(inner);
        column->setObjectName(QStringLiteral("dayColumn"));
        // Fixed, so that many days make the view wider and scrollable instead of squeezing the
        // columns: five days need 1500 pixels plus the spacing.
        column->setFixedWidth(300);
        column->setStyleSheet(QStringLiteral("#dayColumn { background: #fafafa; border: 1px solid #e0e0e0; }"));
        auto* columnLayout = new QVBoxLayout(column);
        auto* header = new QLabel(dayHeader(day), column);
        header->setObjectName(QStringLiteral("dayHeader"));
        header->setStyleSheet(QStringLiteral("font-weight: bold; padding: 4px;"));
        columnLayout->addWidget(header);
        auto* cardsScroll = new QScrollArea(column);
        cardsScroll->setWidgetResizable(true);
        cardsScroll->setFrameShape(QFrame::NoFrame);
        auto* cards = new QWidget(cardsScroll);
        auto* cardsLayout = new QVBoxLayout(cards);
        for (const DatabaseRow& row : appointments) cardsLayout->addWidget(new CompactAppointmentCard(row, cards));
        cardsLayout->addStretch(1);
        cardsScroll->setWidget(cards);
        columnLayout->addWidget(cardsScroll, 1);
        days->addWidget(column);
    }
    // Takes up the spare width, so that a few columns stay at the left.
    days->addStretch(1);
    scroll->setWidget(inner);
    return scroll;
}

}  // namespace orvane::app::ui
