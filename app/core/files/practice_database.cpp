#include "core/files/practice_database.h"

#include <QFileInfo>

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace orvane::app {
namespace {

struct StatementCloser {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementCloser>;

[[noreturn]] void fail(sqlite3* db, const QString& what) {
    throw std::runtime_error((what + QStringLiteral(": ") + QString::fromUtf8(sqlite3_errmsg(db))).toStdString());
}

StatementPtr prepare(sqlite3* db, const QString& sql) {
    sqlite3_stmt* raw = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &raw, nullptr) != SQLITE_OK) {
        fail(db, QStringLiteral("Abfrage fehlgeschlagen"));
    }
    return StatementPtr(raw);
}

void bindValue(sqlite3* db, sqlite3_stmt* statement, int index, const QVariant& value) {
    int rc = SQLITE_OK;
    if (!value.isValid() || value.isNull()) {
        rc = sqlite3_bind_null(statement, index);
    } else if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int) {
        rc = sqlite3_bind_int64(statement, index, value.toLongLong());
    } else if (value.typeId() == QMetaType::Double) {
        rc = sqlite3_bind_double(statement, index, value.toDouble());
    } else if (value.typeId() == QMetaType::QByteArray) {
        const QByteArray bytes = value.toByteArray();
        rc = sqlite3_bind_blob64(statement, index, bytes.constData(), static_cast<sqlite3_uint64>(bytes.size()),
                                 SQLITE_TRANSIENT);
    } else {
        const QByteArray text = value.toString().toUtf8();
        rc = sqlite3_bind_text64(statement, index, text.constData(), static_cast<sqlite3_uint64>(text.size()),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) fail(db, QStringLiteral("Wert kann nicht gebunden werden"));
}

QVariant columnValue(sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return QVariant::fromValue<qint64>(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT:
            return QVariant(sqlite3_column_double(statement, column));
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
            return QVariant(QByteArray(data, sqlite3_column_bytes(statement, column)));
        }
        case SQLITE_NULL:
            return QVariant();
        default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
            return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(statement, column)));
        }
    }
}

void runToEnd(sqlite3* db, sqlite3_stmt* statement) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fail(db, QStringLiteral("Änderung fehlgeschlagen"));
}

}  // namespace

QVariant rowValue(const DatabaseRow& row, const QString& column) {
    for (const auto& [name, value] : row) {
        if (name == column) return value;
    }
    return {};
}

bool rowHas(const DatabaseRow& row, const QString& column) {
    for (const auto& entry : row) {
        if (entry.first == column) return true;
    }
    return false;
}

QString quotedIdentifier(const QString& name) {
    QString inner = name;
    inner.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

PracticeDatabase::PracticeDatabase(const QString& path) : path_(path) {
    if (!QFileInfo(path).isFile()) throw std::runtime_error("Datei nicht gefunden");
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error(message);
    }
    sqlite3_busy_timeout(db_, 5000);
    // Reading the schema is what tells a database from any other file.
    try {
        StatementPtr probe = prepare(db_, QStringLiteral("SELECT count(*) FROM sqlite_master"));
        if (sqlite3_step(probe.get()) != SQLITE_ROW) fail(db_, QStringLiteral("Keine Datenbank"));
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

PracticeDatabase::~PracticeDatabase() { sqlite3_close(db_); }

QStringList PracticeDatabase::tables() {
    StatementPtr statement = prepare(db_, QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"));
    QStringList names;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const QString name = columnValue(statement.get(), 0).toString();
        if (name == QLatin1String("sqlite_sequence") || name == QLatin1String("android_metadata")) continue;
        names << name;
    }
    if (rc != SQLITE_DONE) fail(db_, QStringLiteral("Tabellen können nicht gelesen werden"));
    return names;
}

std::vector<DatabaseRow> PracticeDatabase::rows(const QString& table) {
    QString sql = QStringLiteral("SELECT * FROM ") + quotedIdentifier(table);
    if (table == QLatin1String("verarbeitete_dateien")) sql += QStringLiteral(" ORDER BY zeitstempel DESC");
    else if (table == QLatin1String("termine")) sql += QStringLiteral(" ORDER BY start_time ASC");
    StatementPtr statement = prepare(db_, sql);
    const int columns = sqlite3_column_count(statement.get());
    QStringList names;
    for (int c = 0; c < columns; ++c) names << QString::fromUtf8(sqlite3_column_name(statement.get(), c));
    std::vector<DatabaseRow> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        DatabaseRow row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) row.emplace_back(names[c], columnValue(statement.get(), c));
        out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) fail(db_, QStringLiteral("Zeilen können nicht gelesen werden"));
    return out;
}

int PracticeDatabase::deleteRows(const QString& table, const QString& keyColumn, const QVariant& key) {
    StatementPtr statement =
        prepare(db_, QStringLiteral("DELETE FROM ") + quotedIdentifier(table) + QStringLiteral(" WHERE ") +
                         quotedIdentifier(keyColumn) + QStringLiteral(" = ?"));
    bindValue(db_, statement.get(), 1, key);
    runToEnd(db_, statement.get());
    return sqlite3_changes(db_);
}

void PracticeDatabase::clear(const QString& table) {
    StatementPtr statement = prepare(db_, QStringLiteral("DELETE FROM ") + quotedIdentifier(table));
    runToEnd(db_, statement.get());
}

}  // namespace orvane::app
