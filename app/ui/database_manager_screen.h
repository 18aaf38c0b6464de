#pragma once
// "Datenbankverwaltung": a screen pushed on top of the current one, inside
// its window (Esc or "Schließen" goes back), to browse the
// practice's SQLite files. Pick a database and a table, search across all
// columns, delete single rows or empty a table; the voice bot's appointments
// appear as a calendar of day columns instead, where nothing can be deleted.
//
// The screen's own connection (never the registry's) lives on a worker
// thread of the screen; every database call runs there. Closing the screen
// waits for its work, closes the connection and then deletes the screen.
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/files/practice_database.h"
#include "core/runtime/task_scope.h"
#include "ui/database_browser_model.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace orvane::app {
class SerialWorker;
}

namespace orvane::app::ui {

class DatabaseManagerScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        // Provides the ICD catalogue; empty: IcdService::instance().init().
        std::function<QCoro::Task<>()> icdInit;
        // Where the catalogue lies; empty: IcdService::defaultCatalogPath().
        QString icdCatalogFile;
        // Local midnight of today; empty: the clock's.
        std::function<QDateTime()> today;
    };

    explicit DatabaseManagerScreen(QString initialDatabase = {}, QWidget* parent = nullptr, Options options = {});
    ~DatabaseManagerScreen() override;

    // Opens the screen over all of `parent`'s window, inside it; it deletes
    // itself when closed and gives the focus back to where it was.
    static DatabaseManagerScreen* open(QWidget* parent, QString initialDatabase = {});

    const QString& selectedDbName() const { return selectedDbName_; }
    const QString& selectedDbPath() const { return selectedDbPath_; }
    const DatabaseChoices& availableDbs() const { return availableDbs_; }
    const QStringList& tables() const { return tables_; }
    const std::optional<QString>& selectedTable() const { return selectedTable_; }
    const std::vector<DatabaseRow>& rows() const { return rows_; }
    const std::vector<DatabaseRow>& filteredRows() const { return filteredRows_; }
    const std::map<QString, std::vector<DatabaseRow>>& rowsByDay() const { return rowsByDay_; }
    const QString& period() const { return period_; }
    bool isDatabaseOpen() const { return open_; }
    bool calendarMode() const;

    void selectDatabase(const QString& name);
    void selectTable(const QString& table);
    void setSearchText(const QString& text);
    void setPeriod(const QString& period);
    void deleteRow(const DatabaseRow& row);
    void clearTable();
    // Ends once the work started so far has ended (tests, and closing).
    QCoro::Task<> idle();

    static constexpr int kMessageMilliseconds = 4000;

signals:
    // Rows, tables or the offered databases changed and are shown.
    void contentChanged();
    // A guard or refusal message was shown.
    void messageShown(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void buildLayout();
    void showMessage(const QString& text, bool warning);
    void refilter();
    void render();
    QWidget* buildList();
    QWidget* buildCalendar();
    QCoro::Task<> openSelectedDatabase();
    QCoro::Task<> loadTableData();
    QCoro::Task<> deleteRowTask(QString table, QString keyColumn, QVariant key);
    QCoro::Task<> clearTableTask(QString table);
    QCoro::Task<> addIcdCatalog();
    QCoro::Task<> finish();

    Options options_;
    std::shared_ptr<SerialWorker> worker_;
    // The connection; touched on the worker thread only.
    std::shared_ptr<std::unique_ptr<PracticeDatabase>> connection_;
    TaskScope tasks_;
    int generation_ = 0;
    bool closing_ = false;
    bool finished_ = false;

    QString selectedDbName_;
    QString selectedDbPath_;
    bool open_ = false;
    QStringList tables_;
    std::optional<QString> selectedTable_;
    std::vector<DatabaseRow> rows_;
    std::vector<DatabaseRow> filteredRows_;
    QString searchText_;
    DatabaseChoices availableDbs_;
    QString period_;
    std::map<QString, std::vector<DatabaseRow>> rowsByDay_;

    QComboBox* databaseChoice_ = nullptr;
    QComboBox* tableChoice_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    QLabel* periodLabel_ = nullptr;
    QComboBox* periodChoice_ = nullptr;
    QLabel* entryCount_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QWidget* content_ = nullptr;
    QPushButton* clearButton_ = nullptr;
    QPointer<QMessageBox> confirm_;
    // Where the focus was when the screen opened.
    QPointer<QWidget> focusBefore_;
    bool updatingControls_ = false;
};

}  // namespace orvane::app::ui
