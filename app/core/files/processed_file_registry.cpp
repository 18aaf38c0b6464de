#include "core/files/processed_file_registry.h"

#include "core/settings/settings_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"
#include "orvane/common/unique_fd.h"

namespace fs = std::filesystem;
namespace sq = orvane::common::sqlite;

namespace orvane::app {

namespace {

constexpr std::size_t kHashChunk = 1 << 20;

std::mutex& readHookMutex() {
    static std::mutex m;
    return m;
}
FileReadHook& readHookSlot() {
    static FileReadHook hook;
    return hook;
}
FileReadHook currentReadHook() {
    std::lock_guard lock(readHookMutex());
    return readHookSlot();
}

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

fs::path toPath(const QString& s) { return fs::path(s.toStdString()); }

// What the checks need to know of a file before they touch the database.
struct FileFacts {
    std::string absolutePath;
    std::string name;
    std::int64_t size = 0;
};

// A regular file (after links) at `path`, or none.
bool isFile(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

FileFacts reachedOrThrow(const std::optional<FileFacts>& facts, const QString& path) {
    if (!facts) throw std::runtime_error(("Datei nicht erreichbar: " + path).toStdString());
    return *facts;
}

FileFacts readFacts(const fs::path& path) {
    FileFacts f;
    f.size = static_cast<std::int64_t>(fs::file_size(path));  // throws when gone
    f.absolutePath = fs::absolute(path).string();
    f.name = path.filename().string();
    return f;
}

}  // namespace

void setFileReadHook(FileReadHook hook) {
    std::lock_guard lock(readHookMutex());
    readHookSlot() = std::move(hook);
}

std::optional<std::string> sha256OfFile(const fs::path& file) {
    const common::UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) return std::nullopt;
    const int fd = descriptor.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<unsigned char> buf(kHashChunk);
    const FileReadHook hook = currentReadHook();
    std::int64_t offset = 0;
    for (;;) {
        if (hook) hook(file, offset);
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
        offset += n;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[md[i] >> 4]);
        hex.push_back(kHex[md[i] & 0xf]);
    }
    return hex;
}

// ---------------------------------------------------------------------------

RegistryFile::RegistryFile(const fs::path& file, std::chrono::milliseconds busyTimeout)
    : db_([&] {
          if (file.has_parent_path()) fs::create_directories(file.parent_path());
          return sq::Database(file, sq::Database::Mode::ReadWriteCreate, busyTimeout);
      }()) {
    ensureSchema(db_);
}

void RegistryFile::ensureSchema(sq::Database& db) {
    {
        // Two programs may open a new file at the same moment: the write lock
        // makes creating the table and stamping the version one step.
        sq::Transaction tx(db);
        const int version = db.userVersion();
        if (version == 0) {
            db.exec(
                "CREATE TABLE IF NOT EXISTS verarbeitete_dateien ("
                "datei_hash TEXT PRIMARY KEY, "
                "datei_pfad TEXT, "
                "dateiname TEXT, "
                "dateigroesse INTEGER, "
                "zeitstempel REAL)");
        }
        if (version != kUserVersion) db.setUserVersion(kUserVersion);
        tx.commit();
    }
    // Older files lack these columns; in current files the statements fail,
    // which is expected and ignored.
    for (const char* sql : {"ALTER TABLE verarbeitete_dateien ADD COLUMN dateiname TEXT",
                            "ALTER TABLE verarbeitete_dateien ADD COLUMN dateigroesse INTEGER"}) {
        try {
            db.exec(sql);
        } catch (const sq::SqliteError&) {
        }
    }
}

bool RegistryFile::containsPathAndSize(const std::string& absolutePath, std::int64_t size) {
    auto s = db_.prepare("SELECT 1 FROM verarbeitete_dateien WHERE datei_pfad = ? AND dateigroesse = ? LIMIT 1");
    s.bindAll(absolutePath, size);
    return s.step();
}

bool RegistryFile::containsHash(const std::string& hash) {
    auto s = db_.prepare("SELECT 1 FROM verarbeitete_dateien WHERE datei_hash = ? LIMIT 1");
    s.bindAll(hash);
    return s.step();
}

bool RegistryFile::containsHashAtPath(const std::string& hash, const std::string& absolutePath) {
    auto s = db_.prepare("SELECT 1 FROM verarbeitete_dateien WHERE datei_hash = ? AND datei_pfad = ? LIMIT 1");
    s.bindAll(hash, absolutePath);
    return s.step();
}

void RegistryFile::upsert(const RegistryRow& row) {
    sq::Transaction tx(db_);
    db_.prepare(
           "INSERT OR REPLACE INTO verarbeitete_dateien "
           "(datei_hash, datei_pfad, dateiname, dateigroesse, zeitstempel) VALUES (?, ?, ?, ?, ?)")
        .bindAll(row.dateiHash, row.dateiPfad, row.dateiname, row.dateigroesse, row.zeitstempel)
        .run();
    tx.commit();
}

// ---------------------------------------------------------------------------

DatabaseManager& DatabaseManager::instance() {
    // The app's registry follows the settings: a changed `db_ordner` takes
    // effect with the next operation.
    static DatabaseManager manager([] { return SettingsManager::instance().currentDbPath(); });
    return manager;
}

DatabaseManager::DatabaseManager(PathProvider provider) : pathProvider_(std::move(provider)) {}

void DatabaseManager::setPathProvider(PathProvider provider) { pathProvider_ = std::move(provider); }

fs::path DatabaseManager::currentPath() const {
    return pathProvider_ ? toPath(pathProvider_().trimmed()) : fs::path();
}

RegistryFile& DatabaseManager::ensureDbOpen(State& state, const fs::path& path) {
    if (state.db && state.dbPath == path) return *state.db;
    // Another registry was chosen: close the old file before opening the new one.
    state.db.reset();
    state.dbPath = path;
    if (path.empty()) throw std::logic_error("Datenbank konnte nicht geöffnet werden.");
    state.db = std::make_unique<RegistryFile>(path);
    return *state.db;
}

QCoro::Task<> DatabaseManager::initDatabase() {
    auto opened = withDatabase([](RegistryFile&) {});
    co_await opened;
}

QCoro::Task<std::optional<QString>> DatabaseManager::berechneDateiHash(QString path, std::function<bool()> stop) {
    const fs::path p = toPath(path);
    auto hashing = awaitUnlessStopped(hashingExecutor().run([p] { return sha256OfFile(p); }), std::move(stop));
    const std::optional<std::optional<std::string>> hash = co_await hashing;
    if (!hash || !*hash) co_return std::nullopt;
    co_return QString::fromStdString(**hash);
}

namespace {

// A file on a share that does not answer counts as missing.
QCoro::Task<bool> fileIsThere(QString path) {
    // Awaited futures are kept in named locals: GCC 12 mishandles temporaries
    // with destructors inside a co_await expression.
    auto exists = practiceFolders().call([p = toPath(path)] { return isFile(p); });
    const std::optional<bool> isThere = co_await exists;
    co_return isThere.value_or(false);
}

}  // namespace

QCoro::Task<bool> DatabaseManager::istInDatenbank(QString path, std::function<bool()> stop) {
    auto probing = fileIsThere(path);
    const bool there = co_await probing;
    if (!there) co_return false;
    auto quick = rowAtPathAndSize(path);
    const std::optional<std::string> atPath = co_await quick;
    if (atPath) co_return true;
    auto content = contentKnown(path, std::nullopt, std::move(stop));
    co_return co_await content;
}

QCoro::Task<bool> DatabaseManager::contentKnown(QString path, std::optional<std::string> atPath,
                                                std::function<bool()> stop) {
    auto hashing = berechneDateiHash(path, std::move(stop));
    const std::optional<QString> hash = co_await hashing;
    if (!hash) co_return false;
    try {
        auto query = withDatabase([h = hash->toStdString(), atPath](RegistryFile& db) {
            return atPath ? db.containsHashAtPath(h, *atPath) : db.containsHash(h);
        });
        co_return co_await query;
    } catch (...) {
        customPrint(QStringLiteral("[DB FEHLER] Hash-Abfrage fehlgeschlagen (") + path + QStringLiteral("): ") +
                    errorText(std::current_exception()));
    }
    co_return false;
}

QCoro::Task<std::optional<std::string>> DatabaseManager::rowAtPathAndSize(QString path) {
    const fs::path p = toPath(path);
    try {
        auto reading = practiceFolders().call([p] { return readFacts(p); });
        const std::optional<FileFacts> read = co_await reading;
        const FileFacts facts = reachedOrThrow(read, path);
        auto query = withDatabase([facts](RegistryFile& db) {
            return db.containsPathAndSize(facts.absolutePath, facts.size);
        });
        const bool known = co_await query;
        if (known) co_return facts.absolutePath;
    } catch (...) {
        customPrint(QStringLiteral("[DB FEHLER] Schnell-Abfrage fehlgeschlagen (") + path + QStringLiteral("): ") +
                    errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

QCoro::Task<bool> DatabaseManager::isRegisteredAtItsPath(QString path, std::function<bool()> stop) {
    auto probing = fileIsThere(path);
    const bool there = co_await probing;
    if (!there) co_return false;
    auto quick = rowAtPathAndSize(path);
    const std::optional<std::string> atPath = co_await quick;
    if (!atPath) co_return false;
    auto content = contentKnown(path, atPath, std::move(stop));
    co_return co_await content;
}

QCoro::Task<> DatabaseManager::registriereInDatenbank(QString path) {
    const fs::path p = toPath(path);
    auto probing = fileIsThere(path);
    const bool there = co_await probing;
    if (!there) co_return;
    auto hashing = berechneDateiHash(path);
    const std::optional<QString> hash = co_await hashing;
    if (!hash) co_return;
    try {
        auto reading = practiceFolders().call([p] { return readFacts(p); });
        const std::optional<FileFacts> read = co_await reading;
        const FileFacts facts = reachedOrThrow(read, path);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        RegistryRow row{hash->toStdString(), facts.absolutePath, facts.name, facts.size,
                        static_cast<double>(ms) / 1000.0};
        auto write = withDatabase([row = std::move(row)](RegistryFile& db) { db.upsert(row); });
        co_await write;
    } catch (...) {
        customPrint(QStringLiteral("[DB FEHLER] Speichern fehlgeschlagen (") + path + QStringLiteral("): ") +
                    errorText(std::current_exception()));
    }
}

}  // namespace orvane::app
