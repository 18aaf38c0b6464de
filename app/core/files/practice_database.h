#pragma once
// One SQLite file of the practice (the registry, the practice software's
// databases, the appointments) opened for browsing: its tables, all rows of
// one table, deleting rows by their key and emptying a table.
//
// Blocking: the owner runs every call on one worker thread of its own. Table
// and column names come from the file and are always quoted as identifiers;
// every value is bound, so nothing read from a file becomes SQL.
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <utility>
#include <vector>

struct sqlite3;

namespace orvane::app {

// One row: column name -> value, in the table's column order. NULL is an
// invalid QVariant; INTEGER qint64, REAL double, TEXT QString, BLOB QByteArray.
using DatabaseRow = std::vector<std::pair<QString, QVariant>>;

// The value of `column`, or nothing (an invalid QVariant) when the row lacks it.
QVariant rowValue(const DatabaseRow& row, const QString& column);
bool rowHas(const DatabaseRow& row, const QString& column);

// `name` as an SQL identifier: in double quotes, inner quotes doubled.
QString quotedIdentifier(const QString& name);

class PracticeDatabase {
public:
    // Opens an existing file read-write (never creating it) and checks that
    // it is a database. Throws std::runtime_error with SQLite's message.
    explicit PracticeDatabase(const QString& path);
    ~PracticeDatabase();
    PracticeDatabase(const PracticeDatabase&) = delete;
    PracticeDatabase& operator=(const PracticeDatabase&) = delete;

    // The names of every table, as sqlite_master lists them, without SQLite's
    // and Android's own bookkeeping tables.
    QStringList tables();
    // Every row of `table`: the registry newest first, the appointments by
    // start, any other table in SQLite's order. Throws on a failing query.
    std::vector<DatabaseRow> rows(const QString& table);
    // Deletes the rows whose `keyColumn` equals `key`; the number deleted.
    int deleteRows(const QString& table, const QString& keyColumn, const QVariant& key);
    // Deletes every row; the table stays.
    void clear(const QString& table);

    const QString& path() const { return path_; }

private:
    QString path_;
    sqlite3* db_ = nullptr;
};

}  // namespace orvane::app
