#pragma once
// A small RAII layer over the sqlite3 C API, shared by the app and the backend.
// Values only ever reach SQL through bound parameters; every failure becomes a
// SqliteError that carries sqlite's own message.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::common::sqlite {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message);
    // The primary result code (SQLITE_BUSY, SQLITE_CORRUPT, ...).
    int code() const noexcept { return code_; }
    bool isBusy() const noexcept;

private:
    int code_;
};

// A value to bind: NULL, integer, real or text.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

class Statement;

class Database {
public:
    enum class Mode { ReadWriteCreate, ReadWrite, ReadOnly };

    // Opens (and with ReadWriteCreate creates) the file and checks that it is
    // a database. The busy timeout applies from the first read on, since
    // another connection may be writing the file right now. Throws SqliteError.
    explicit Database(const std::filesystem::path& file, Mode mode = Mode::ReadWriteCreate,
                      std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(5000));
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // How long a statement waits for another connection's lock before it
    // fails with SQLITE_BUSY.
    void setBusyTimeout(std::chrono::milliseconds timeout);

    // Runs SQL without parameters (schema statements, pragmas); several
    // statements separated by ";" are allowed.
    void exec(std::string_view sql);

    Statement prepare(std::string_view sql);

    int userVersion();
    void setUserVersion(int version);

    std::int64_t changes() const;
    sqlite3* handle() const noexcept { return db_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    friend class Statement;
    [[noreturn]] void fail(int code) const;
    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
};

class Statement {
public:
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1, as in sqlite.
    Statement& bind(int index, const Value& value);
    Statement& bindNull(int index);

    // Binds every value in order, starting at parameter 1.
    template <typename... Args>
    Statement& bindAll(Args&&... args) {
        int i = 0;
        (bind(++i, Value(std::forward<Args>(args))), ...);
        return *this;
    }

    // Steps once: true when a row is ready, false when the statement is done.
    bool step();
    // Steps to the end (for statements that return no rows).
    void run();
    // Resets for another run; bindings are cleared.
    void reset();

    bool isNull(int column) const;
    std::int64_t columnInt(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const;
    std::optional<std::string> columnOptionalText(int column) const;
    // The text without a copy, valid until the next step or reset; NULL
    // reads as an empty view.
    std::string_view columnView(int column) const;
    int columnCount() const;

private:
    friend class Database;
    Statement(Database& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
    Database* db_;
    sqlite3_stmt* stmt_;
};

// BEGIN IMMEDIATE on construction (takes the write lock at once, so two
// writers never dead-lock on a lock upgrade), ROLLBACK on destruction unless
// commit() was called.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool done_ = false;
};

}  // namespace orvane::common::sqlite
