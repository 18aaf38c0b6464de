/*
 * Keeps a read-only SQLite handle to the ICD catalogue and answers lookups by text and by code
 * from it. init() copies the asset out when no file is there, opens the file and learns which
 * table and columns to query. Lookups made before that, or without a usable schema, end in "N/A"
 * or an empty code instead of an error. Database work goes as jobs to one serial worker, where the
 * jobs share State and run one after another. A job does not print: it brings back its result with
 * its log lines, and the calling coroutine prints them after its co_await.
 */
#include "core/icd/icd_service.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <atomic>
#include <exception>
#include <string>
#include <vector>

#include "core/runtime/executors.h"
#include "core/settings/json_values.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"
#include "orvane/common/atomic_file.h"
#include "orvane/common/sqlite.h"

namespace orvane::app {
namespace sql = common::sqlite;

namespace {

// An identifier as SQL reads it: in double quotes, inner quotes doubled. The
// names come from the catalogue file, which a practice may replace.
std::string quotedIdentifier(const QString& name) {
    std::string text = name.toStdString();
    // Identifiers cannot be bound as parameters, so they go into the SQL text in this form: the
    // name Kat "A" becomes "Kat ""A""".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// SQLite hands text over as UTF-8, which is also what fromStdString decodes, so umlauts in names
// and codes survive.
QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// The lines a job wants logged; printed by the caller, on its own thread.
using LogLines = QStringList;

void printAll(const LogLines& lines) {
    for (const QString& line : lines) customPrint(line);
}

}  // namespace

// Shared by the jobs through a shared_ptr. The handle and the three names are used only inside
// worker jobs and therefore need no lock; initialized is atomic because init() and isInitialized()
// also read it on the caller's thread.
struct IcdService::State {
    std::unique_ptr<sql::Database> db;
    std::atomic<bool> initialized{false};
    QString table, codeColumn, textColumn;

    // Both lookups ask this first. It is false before a successful init() and also when the file
    // opened but no table qualified.
    bool catalogueKnown() const { return db && !table.isEmpty() && !codeColumn.isEmpty() && !textColumn.isEmpty(); }

    // The first table (in the database's order) that has a code and a text
    // column. Failures leave nothing set, so lookups find nothing.
    void learnSchema() {
        table.clear();
        codeColumn.clear();
        textColumn.clear();
        try {
            // The names are collected before any table is examined, so the listing has run to its
            // end when the column queries start.
            std::vector<QString> tables;
            auto listing = db->prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
            while (listing.step()) tables.push_back(fromUtf8(listing.columnText(0)));
            for (const QString& name : tables) {
                const QString lower = name.toLower();
                // Bookkeeping tables of Android and of SQLite's AUTOINCREMENT. The comparison is
                // on the lower-case name, so "Android_Metadata" is skipped too.
                if (lower == u"android_metadata" || lower == u"sqlite_sequence") continue;
                QString code, text;
                auto columns = db->prepare("SELECT name FROM pragma_table_info(?)");
                columns.bind(1, name.toStdString());
                while (columns.step()) {
                    const QString column = fromUtf8(columns.columnText(0));
                    const QString c = column.toLower();
                    // "code" may stand anywhere in the name, but "icd" must be the whole name:
                    // "ICD" counts, "icd_version" does not. The loop runs through all columns, so
                    // when several match, the last one wins.
                    if (c.contains(u"code") || c == u"icd") code = column;
                    if (c.contains(u"text") || c.contains(u"diagnose") || c.contains(u"desc")) text = column;
                }
                // The three names are set together or not at all; a table with only one of the two
                // columns is passed over and the next one is tried.
                if (!code.isEmpty() && !text.isEmpty()) {
                    table = name;
                    codeColumn = code;
                    textColumn = text;
                    return;
                }
            }
        } catch (const std::exception&) {
            table.clear();
            codeColumn.clear();
            textColumn.clear();
        }
    }
};

IcdService& IcdService::instance() {
    // Built on the first call and kept until the process ends. Construction only stores the paths;
    // the file is not touched until init() runs.
    static IcdService service(defaultCatalogPath(), bundledAssetPath());
    return service;
}

QString IcdService::defaultCatalogPath() {
    return json_values::joinPath(platform::applicationSupportFolder(), QStringLiteral("icd_catalog.db"));
}

QString IcdService::bundledAssetPath() { return QStringLiteral(":/assets/icd_catalog.db"); }

IcdService::IcdService(QString catalogPath, QString assetPath)
    : catalogPath_(std::move(catalogPath)),
      assetPath_(std::move(assetPath)),
      state_(std::make_shared<State>()),
      worker_(std::make_unique<SerialWorker>()) {}

// The worker finishes its queued jobs before the state goes.
IcdService::~IcdService() { worker_.reset(); }

bool IcdService::isInitialized() const { return state_->initialized.load(); }

QCoro::Task<> IcdService::init() {
    // A quick way out without a job. Overlapping first calls can both get past it, which is why
    // the job checks again.
    if (state_->initialized.load()) co_return;
    LogLines lines;
    try {
        // The captures are copies, so the job does not reach into the service object. The
        // shared_ptr keeps State alive for as long as the job exists.
        auto opening = worker_->submit([state = state_, path = catalogPath_, asset = assetPath_]() -> LogLines {
            LogLines out;
            // On the serial worker an earlier init job has finished by now. If it succeeded, this
            // one returns without lines, so nothing is opened or logged twice.
            if (state->initialized.load()) return out;
            if (!QFileInfo::exists(path)) {
                try {
                    QFile source(asset);
                    if (!source.open(QIODevice::ReadOnly)) {
                        throw std::runtime_error(asset.toStdString() + ": " + source.errorString().toStdString());
                    }
                    const QByteArray bytes = source.readAll();
                    QDir().mkpath(QFileInfo(path).absolutePath());
                    // The length is passed explicitly because a database file contains zero bytes,
                    // at which a plain C string would end.
                    common::write_file_atomic(path.toStdString(), std::string_view(bytes.constData(), bytes.size()));
                    out << QStringLiteral("[ICD] Katalog-Datenbank erfolgreich extrahiert.");
                } catch (const std::exception& e) {
                    out << QStringLiteral("[ICD WARNUNG] icd_catalog.db konnte nicht aus den Assets kopiert werden: ") +
                               QString::fromUtf8(e.what());
                }
            }
            // Reached after a failed copy as well. initialized stays false, so the next init()
            // tries the copy again.
            if (!QFileInfo::exists(path)) return out;
            try {
                // Read-only: the pipelines only look codes up, and a catalogue
                // a practice put there is never changed by the app.
                state->db = std::make_unique<sql::Database>(path.toStdString(), sql::Database::Mode::ReadOnly);
                // Means that the file is open, not that a schema was found. learnSchema() catches
                // its own failures, so a catalogue without fitting columns still counts as
                // initialised and is not opened again.
                state->initialized.store(true);
                out << QStringLiteral("[ICD] Datenbank geladen.");
                state->learnSchema();
            } catch (const std::exception& e) {
                state->db.reset();
                out << QStringLiteral("[ICD FEHLER] Konnte Datenbank nicht öffnen: ") + QString::fromUtf8(e.what());
            }
            return out;
        });
        lines = co_await opening;
    } catch (const std::exception& e) {
        lines << QStringLiteral("[ICD FEHLER] Konnte Datenbank nicht öffnen: ") + QString::fromUtf8(e.what());
    }
    printAll(lines);
}

QCoro::Task<std::optional<QString>> IcdService::findIcdCode(QString searchText) {
    struct Found {
        std::optional<QString> code;
        LogLines lines;
    };
    // The default already holds the answer for failure: if the submit or the job throws, "N/A" is
    // what remains to be returned.
    Found found{QStringLiteral("N/A"), {}};
    try {
        auto searching = worker_->submit([state = state_, searchText]() -> Found {
            Found out{QStringLiteral("N/A"), {}};
            if (!state->catalogueKnown()) return out;
            try {
                QStringList words;
                for (const QString& word : searchText.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
                    // Leaves out short filler words: "Verdacht auf Peritonitis" is searched as
                    // "Verdacht" and "Peritonitis". With only short pieces, as in "o. n. A.", the
                    // unsplit text is searched instead.
                    if (word.size() > 3) words << word;
                }
                if (words.isEmpty()) words << searchText;
                std::string condition;
                for (qsizetype i = 0; i < words.size(); ++i) {
                    if (i > 0) condition += " OR ";
                    // Only the placeholders and the quoted column name go into the SQL; the words
                    // are bound below. Since the conditions are joined with OR, the order of the
                    // rows decides, not the order of the words.
                    condition += quotedIdentifier(state->textColumn) + " LIKE ?";
                }
                auto query = state->db->prepare("SELECT " + quotedIdentifier(state->codeColumn) + ", " +
                                                quotedIdentifier(state->textColumn) + " FROM " +
                                                quotedIdentifier(state->table) + " WHERE " + condition + " LIMIT 1");
                for (qsizetype i = 0; i < words.size(); ++i) {
                    // SQLite counts parameters from 1 but result columns from 0, hence the + 1
                    // here and the 0 below.
                    query.bind(static_cast<int>(i) + 1, "%" + words[i].toStdString() + "%");
                }
                if (query.step()) {
                    const std::optional<std::string> code = query.columnOptionalText(0);
                    // A row without a code gives nullopt, which callers can tell from "N/A", the
                    // answer when no row matched.
                    out.code = code ? std::optional<QString>(fromUtf8(*code)) : std::nullopt;
                }
            } catch (const std::exception& e) {
                out.code = QStringLiteral("N/A");
                out.lines << QStringLiteral("[ICD FEHLER] Suche fehlgeschlagen: ") + QString::fromUtf8(e.what());
            }
            return out;
        });
        found = co_await searching;
    } catch (const std::exception& e) {
        found.lines << QStringLiteral("[ICD FEHLER] Suche fehlgeschlagen: ") + QString::fromUtf8(e.what());
    }
    printAll(found.lines);
    co_return found.code;
}

QString IcdService::normalizedForm(const QString& code) {
    QString c = json_values::trimmed(code).toUpper();
    c.remove(QLatin1Char(' '));
    for (QChar mark : {u'!', u'+', u'*', u'#'}) c.remove(mark);
    // Comes after the marks are gone, so "K35.8-!" also loses its dash, and before the dot is set,
    // so "E119-" can still become "E11.9".
    if (c.endsWith(QLatin1Char('-'))) c.chop(1);
    if (c.isEmpty() || c == u"UNBEKANNT" || c == u"N/A") return {};
    static const QRegularExpression bare(QStringLiteral("^[A-Z]\\d{3,}$"));
    // Position 3 is behind the letter and two digits: "E1190" becomes "E11.90". "J00" has too few
    // digits for the pattern and stays as it is.
    if (bare.match(c).hasMatch()) c.insert(3, QLatin1Char('.'));
    return c;
}

QCoro::Task<QString> IcdService::validateAndNormalizeIcd(QString code) {
    const QString wanted = normalizedForm(code);
    if (wanted.isEmpty()) co_return QString();
    struct Checked {
        QString code;
        LogLines lines;
    };
    Checked checked;
    try {
        auto checking = worker_->submit([state = state_, wanted]() -> Checked {
            Checked out;
            if (!state->catalogueKnown()) return out;
            try {
                auto query = state->db->prepare("SELECT " + quotedIdentifier(state->codeColumn) + " FROM " +
                                                quotedIdentifier(state->table) + " WHERE " +
                                                quotedIdentifier(state->codeColumn) + " = ? LIMIT 1");
                // The exact form goes first, then the one with a "0": "I10.9" is returned as
                // "I10.90" only if "I10.9" itself is not in the catalogue. What is returned is the
                // candidate, not the column's value.
                for (const QString& candidate : {wanted, wanted + QLatin1Char('0')}) {
                    // A statement that has been stepped must be reset before SQLite accepts a new
                    // binding, so the second round depends on this.
                    query.reset();
                    query.bind(1, candidate.toStdString());
                    if (query.step()) {
                        out.code = candidate;
                        return out;
                    }
                }
            } catch (const std::exception& e) {
                out.lines << QStringLiteral("[ICD WARNUNG] DB-Validierung fehlgeschlagen: ") + QString::fromUtf8(e.what());
            }
            return out;
        });
        checked = co_await checking;
    } catch (const std::exception& e) {
        checked.lines << QStringLiteral("[ICD WARNUNG] DB-Validierung fehlgeschlagen: ") + QString::fromUtf8(e.what());
    }
    printAll(checked.lines);
    co_return checked.code;
}

QCoro::Task<IcdService::Schema> IcdService::schema() {
    // Read on the worker so that it cannot overlap with learnSchema() writing the names. Unlike
    // the lookups, this call does not catch exceptions.
    auto reading = worker_->submit([state = state_] { return Schema{state->table, state->codeColumn, state->textColumn}; });
    const Schema known = co_await reading;
    co_return known;
}

}  // namespace orvane::app
