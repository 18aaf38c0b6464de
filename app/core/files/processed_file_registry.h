#pragma once
// The registry of processed files: one SQLite table, verarbeitete_dateien,
// keyed by the SHA-256 of the content, so that a document or recording is
// never processed twice, not even under another name or in another folder.
// The file is shared with the practice database browser and other programs.
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/executors.h"
#include "orvane/common/sqlite.h"

namespace orvane::app {

// The table's columns, in their stored order.
struct RegistryRow {
    std::string dateiHash;   // 64 lower-case hex digits
    std::string dateiPfad;   // absolute path at registration
    std::string dateiname;   // file name with extension
    std::int64_t dateigroesse = 0;
    double zeitstempel = 0;  // seconds since the epoch, millisecond resolution
};

// SHA-256 of a file's content as lower-case hex, read in chunks (never the
// whole file at once); none when the file is missing or cannot be read.
std::optional<std::string> sha256OfFile(const std::filesystem::path& file);

// Called before each chunk that sha256OfFile reads, with the file and the
// offset; tests stand in for a share that stalls in the middle of a file.
// Empty (the default): nothing.
using FileReadHook = std::function<void(const std::filesystem::path& file, std::int64_t offset)>;
void setFileReadHook(FileReadHook hook);

// One open registry file, used from one thread at a time. Opening creates the
// folder, the file and the table as needed and brings older files up to date.
class RegistryFile {
public:
    static constexpr int kUserVersion = 1;
    static constexpr std::chrono::milliseconds kDefaultBusyTimeout{10000};

    explicit RegistryFile(const std::filesystem::path& file,
                          std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout);

    // Creates the table in a new file and sets the user version; adds the
    // columns that older files lack. Also used for freshly created registries.
    static void ensureSchema(common::sqlite::Database& db);

    bool containsPathAndSize(const std::string& absolutePath, std::int64_t size);
    bool containsHash(const std::string& hash);
    bool containsHashAtPath(const std::string& hash, const std::string& absolutePath);
    // Inserts the row, replacing an existing row with the same hash.
    void upsert(const RegistryRow& row);

    const std::filesystem::path& path() const { return db_.path(); }
    common::sqlite::Database& database() { return db_; }

private:
    common::sqlite::Database db_;
};

// The one way into the registry. Database work runs on one background
// thread, strictly one operation after another in the order requested (the
// chain of database operations): opening, reopening and queries never
// overlap, and a failed operation never blocks the ones after it. Hashing runs
// outside the chain, on the hashing pool: a share that stalls while a file is
// read holds neither the processor pool (sign-in) nor the database.
class DatabaseManager {
public:
    // Answers the registry file path as the settings store's currentDbPath()
    // does; read on the calling thread whenever an operation is requested.
    using PathProvider = std::function<QString()>;

    // The app's one registry, at the settings store's currentDbPath().
    static DatabaseManager& instance();
    void setPathProvider(PathProvider provider);

    explicit DatabaseManager(PathProvider provider = {});
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    // Opens the registry now; a failure to open reaches the caller.
    QCoro::Task<> initDatabase();
    // Whether the file counts as processed (same path and size, or same
    // content). Never fails: every error counts as not processed.
    // A hash still running when `stop` answers true is abandoned: the file
    // then counts as not processed.
    QCoro::Task<bool> istInDatenbank(QString path, std::function<bool()> stop = {});
    // Whether a row holds this very file: its absolute path and its content
    // (the content is hashed only when a row holds the path and size). Never
    // fails: every error counts as no.
    QCoro::Task<bool> isRegisteredAtItsPath(QString path, std::function<bool()> stop = {});
    // Lower-case hex SHA-256 of the content; none when missing or unreadable,
    // or when `stop` answers true before the hash is done (its thread reads
    // on: a stalled share holds the hashing pool only, never its caller).
    static QCoro::Task<std::optional<QString>> berechneDateiHash(QString path, std::function<bool()> stop = {});
    // Records the file as processed. Never fails towards the caller.
    QCoro::Task<> registriereInDatenbank(QString path);

private:
    struct State {
        std::unique_ptr<RegistryFile> db;
        std::filesystem::path dbPath;
    };

    std::filesystem::path currentPath() const;
    // The file's absolute path when a row holds it with the file's size;
    // none otherwise. A failure is logged and counts as none.
    QCoro::Task<std::optional<std::string>> rowAtPathAndSize(QString path);
    // Whether a row holds the file's content (at `atPath` when given). A
    // failure is logged and counts as no.
    QCoro::Task<bool> contentKnown(QString path, std::optional<std::string> atPath, std::function<bool()> stop);
    static RegistryFile& ensureDbOpen(State& state, const std::filesystem::path& path);

    // Queues `action(RegistryFile&)` on the chain, after opening the file.
    template <typename F>
    auto withDatabase(F action) {
        return chain_.submit([state = state_, path = currentPath(), action = std::move(action)]() mutable {
            return action(ensureDbOpen(*state, path));
        });
    }

    PathProvider pathProvider_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    SerialWorker chain_;
};

}  // namespace orvane::app
