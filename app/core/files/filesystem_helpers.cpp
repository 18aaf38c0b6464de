#include "core/files/filesystem_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "core/files/temporary_copies.h"
#include "core/runtime/executors.h"
#include "core/shell/log_console.h"
#include "orvane/common/json_limits.h"
#include "orvane/common/unicode_text.h"
#include "orvane/common/unique_fd.h"

namespace fs = std::filesystem;

namespace orvane::app {

namespace {

fs::path toPath(const QString& s) { return fs::path(s.toStdString()); }
QString fromPath(const fs::path& p) { return QString::fromStdString(p.string()); }

QString stemOf(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot <= 0 ? fileName : fileName.left(dot);
}

bool isRetentionExtension(const QString& ext) {
    return isAudioExtension(ext) || ext == u".json" || ext == u".diag" || ext == u".eml" || ext == u".msg";
}

void createDirectoryNow(const fs::path& folder) {
    if (folder.empty()) return;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) fs::create_directories(folder, ec);
}

std::chrono::seconds ageOf(const fs::path& file, fs::file_time_type now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - fs::last_write_time(file));
}

}  // namespace

QString renameToFreeName(const QString& file, const QString& stem,
                         const std::function<bool(const QString& from, const QString& to)>& renameFile) {
    QString target = stem;
    for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n) {
        target = stem + QLatin1Char('-') + QString::number(n);
    }
    const bool renamed = renameFile ? renameFile(file, target) : QFile::rename(file, target);
    return renamed ? target : QString();
}

QString lowerExtension(const QString& fileName) {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot <= 0 ? QString() : fileName.mid(dot).toLower();
}

bool isAudioExtension(const QString& ext) {
    return ext == u".mp3" || ext == u".m4a" || ext == u".ogg" || ext == u".wav" || ext == u".flac";
}

bool isSideFileExtension(const QString& ext) {
    return ext == u".json" || ext == u".xml" || ext == u".txt" || ext == u".log" || ext == u".tmp" ||
           ext == u".meta" || ext == u".diag";
}

namespace {

// ----- moving --------------------------------------------------------------

using common::UniqueFd;

[[noreturn]] void failErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void writeAll(int fd, const char* data, std::size_t len, const std::string& name) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            failErrno("Schreiben nach '" + name + "' fehlgeschlagen");
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
}

void syncFolder(const fs::path& folder) {
    const UniqueFd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
}

// Copies `src` over `dst` so that `dst` is either untouched or the complete
// copy: the data goes to a hidden temporary file beside `dst`, its size is
// checked against the source and it is synced before the rename.
void copyVerified(const fs::path& src, const fs::path& dst) {
    const UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) failErrno("Lesen von '" + src.string() + "' fehlgeschlagen");
    struct stat srcStat {};
    if (::fstat(in.get(), &srcStat) != 0) failErrno("Lesen von '" + src.string() + "' fehlgeschlagen");

    const fs::path folder = dst.has_parent_path() ? dst.parent_path() : fs::path(".");
    std::string tmpl = (folder / ("." + dst.filename().string() + ".verschieben-XXXXXX")).string();
    UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!out) failErrno("Anlegen in '" + folder.string() + "' fehlgeschlagen");
    const fs::path tmp(tmpl);
    try {
        std::vector<char> buf(1 << 20);
        std::int64_t copied = 0;
        for (;;) {
            const ssize_t n = ::read(in.get(), buf.data(), buf.size());
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                failErrno("Lesen von '" + src.string() + "' fehlgeschlagen");
            }
            writeAll(out.get(), buf.data(), static_cast<std::size_t>(n), tmp.string());
            copied += n;
        }
        if (::fsync(out.get()) != 0) failErrno("Schreiben nach '" + tmp.string() + "' fehlgeschlagen");
        struct stat outStat {};
        if (::fstat(out.get(), &outStat) != 0) failErrno("Prüfen von '" + tmp.string() + "' fehlgeschlagen");
        struct stat srcNow {};
        const bool srcOk = ::fstat(in.get(), &srcNow) == 0;
        if (!srcOk || outStat.st_size != srcStat.st_size || copied != srcStat.st_size ||
            srcNow.st_size != srcStat.st_size) {
            throw std::runtime_error("Kopie unvollständig (" + std::to_string(outStat.st_size) + " von " +
                                     std::to_string(srcStat.st_size) + " Bytes)");
        }
        ::fchmod(out.get(), srcStat.st_mode & 07777);
        // Network file systems report delayed write errors only at close.
        if (out.close() != 0) failErrno("Schreiben nach '" + tmp.string() + "' fehlgeschlagen");
        if (::rename(tmp.c_str(), dst.c_str()) != 0) failErrno("Umbenennen nach '" + dst.string() + "' fehlgeschlagen");
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    syncFolder(folder);
}

void moveNow(const QString& source, const QString& target) {
    const fs::path src = toPath(source);
    const fs::path dst = toPath(target);
    const QString folderText = QFileInfo(target).path();
    const fs::path folder = toPath(folderText);
    createDirectoryNow(folder);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        throw FileSystemError(("Ziel-Ordner fehlt: '" + folderText + "'").toStdString());
    }
    if (!fs::is_regular_file(src, ec)) {
        throw FileSystemError(("Quelldatei fehlt (bereits verarbeitet?): '" + source + "'").toStdString());
    }
    if (fs::absolute(src).lexically_normal() == fs::absolute(dst).lexically_normal()) return;
    if (::rename(src.c_str(), dst.c_str()) == 0) return;
    try {
        copyVerified(src, dst);
    } catch (const std::exception& e) {
        throw FileSystemError(std::string("Fehler beim Verschieben: ") + e.what());
    }
    // The complete copy is in place; a source that cannot be deleted stays behind.
    ::unlink(src.c_str());
}

// ----- waiting -------------------------------------------------------------

struct Reading {
    bool exists = false;
    bool ok = false;  // size read
    std::int64_t size = 0;
};

Reading readSize(const fs::path& p) {
    Reading r;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        r.exists = errno != ENOENT && errno != ENOTDIR;
        return r;
    }
    r.exists = S_ISREG(st.st_mode);
    r.ok = r.exists;
    r.size = st.st_size;
    return r;
}

bool opensForReading(const fs::path& p) {
    const UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    return f.valid();
}

QCoro::Task<Reading> readSizeLater(fs::path p) {
    auto reading = practiceFolders().call([p] { return readSize(p); });
    const std::optional<Reading> r = co_await reading;
    // A share that does not answer: the file may well be there, its size is unknown.
    co_return r.value_or(Reading{true, false, 0});
}

QCoro::Task<bool> opensLater(fs::path p) {
    auto opening = practiceFolders().call([p] { return opensForReading(p); });
    const std::optional<bool> opens = co_await opening;
    co_return opens.value_or(false);
}

QCoro::Task<> timerSleep(std::chrono::milliseconds d) {
    auto pause = QCoro::sleepFor(d);
    co_await pause;
}

// ----- names ---------------------------------------------------------------

QString entityText(const QString& name, bool* known) {
    static const std::pair<const char16_t*, const char16_t*> kTable[] = {
        {u"amp", u"&"},     {u"apos", u"'"},    {u"quot", u"\""},   {u"lt", u"<"},      {u"gt", u">"},
        {u"nbsp", u" "},    {u"ndash", u"-"},   {u"mdash", u"-"},   {u"auml", u"ä"},    {u"ouml", u"ö"},
        {u"uuml", u"ü"},    {u"Auml", u"Ä"},    {u"Ouml", u"Ö"},    {u"Uuml", u"Ü"},    {u"szlig", u"ß"},
    };
    for (const auto& [k, v] : kTable) {
        if (name == QStringView(k)) {
            *known = true;
            return QString::fromUtf16(v);
        }
    }
    *known = false;
    return {};
}

QString decodeReferences(const QString& s) {
    static const QRegularExpression re(QStringLiteral("&(#(?:x[0-9a-fA-F]+|[0-9]+)|[a-zA-Z][a-zA-Z0-9]+);"));
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(s);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(s).mid(last, m.capturedStart() - last);
        last = m.capturedEnd();
        const QString body = m.captured(1);
        QString replacement = QStringLiteral(" ");
        if (body.startsWith(u'#')) {
            bool ok = false;
            const qulonglong code =
                body.startsWith(u"#x") ? body.mid(2).toULongLong(&ok, 16) : body.mid(1).toULongLong(&ok, 10);
            if (ok && code >= 1 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
                const char32_t cp = static_cast<char32_t>(code);
                replacement = QString::fromUcs4(&cp, 1);
            }
        } else {
            bool known = false;
            const QString text = entityText(body, &known);
            if (known) replacement = text;
        }
        out += replacement;
    }
    out += QStringView(s).mid(last);
    return out;
}

// Runs of characters other than letters, digits (any script), ".", "_" and
// "-" become one "-". Works on code points, so an emoji is one character.
QString collapseForeignRuns(const QString& s) {
    QString out;
    out.reserve(s.size());
    bool inRun = false;
    for (qsizetype i = 0; i < s.size();) {
        char32_t cp = s[i].unicode();
        qsizetype len = 1;
        if (s[i].isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(s[i], s[i + 1]);
            len = 2;
        }
        const bool keep = !QChar::isSurrogate(cp) &&
                          (QChar::isLetterOrNumber(cp) || cp == U'.' || cp == U'_' || cp == U'-');
        if (keep) {
            out += QStringView(s).mid(i, len);
            inRun = false;
        } else if (!inRun) {
            out += u'-';
            inRun = true;
        }
        i += len;
    }
    return out;
}

void replaceUntilGone(QString& s, const QString& what, const QString& with) {
    while (s.contains(what)) s.replace(what, with);
}

QString entryText(const nlohmann::ordered_json& entry, const char* key) {
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

}  // namespace

// ----- tags and claims -----------------------------------------------------

QString getTag(const QString& path, std::optional<int> workerId) {
    const QString who = workerId ? QStringLiteral("Worker-%1").arg(*workerId - 1) : QStringLiteral("Main");
    if (path.isEmpty()) return u'[' + who + u']';
    return u'[' + who + QStringLiteral(" | ") + QFileInfo(path).fileName() + u']';
}

QString ProcessingPaths::keyFor(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toLower();
}

bool ProcessingPaths::add(const QString& key) {
    std::lock_guard lock(mutex_);
    return keys_.insert(key).second;
}

void ProcessingPaths::remove(const QString& key) {
    std::lock_guard lock(mutex_);
    keys_.erase(key);
}

bool ProcessingPaths::contains(const QString& key) const {
    std::lock_guard lock(mutex_);
    return keys_.count(key) > 0;
}

std::size_t ProcessingPaths::size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

ProcessingPaths& activeProcessingPaths() {
    static ProcessingPaths paths;
    return paths;
}

Mutex& gdtLock() {
    static Mutex lock;
    return lock;
}

// ----- waiting for a complete file -----------------------------------------

QCoro::Task<bool> waitForFileCompletion(QString path, StopQuery stop, CompletionWaitTiming timing,
                                        std::optional<int> workerId) {
    using Clock = CompletionWaitTiming::Clock;
    std::function<Clock::time_point()> now = timing.now;
    if (!now) now = [] { return Clock::now(); };
    std::function<QCoro::Task<>(std::chrono::milliseconds)> sleep = timing.sleep;
    if (!sleep) sleep = timerSleep;
    const fs::path p = toPath(path);

    const Clock::time_point start = now();
    Clock::time_point lastLog = start;
    const QString tag = getTag(path, workerId);

    // Awaited futures are kept in named locals: GCC 12 mishandles temporaries
    // with destructors inside a co_await expression.
    auto first = readSizeLater(p);
    const Reading firstReading = co_await first;
    if (!firstReading.exists) {
        auto pause = sleep(timing.pollInterval);
        co_await pause;
        auto retry = readSizeLater(p);
        const Reading retried = co_await retry;
        if (!retried.exists) co_return false;
    }

    std::int64_t lastSize = -1;
    int stable = 0;
    for (;;) {
        if (now() - start >= timing.limit) {
            // A file that is still growing when time runs out is not complete:
            // handing it on would process half a document.
            auto last = readSizeLater(p);
            const Reading r = co_await last;
            if (!r.ok || r.size <= 0 || r.size != lastSize) co_return false;
            auto opening = opensLater(p);
            const bool opens = co_await opening;
            co_return opens;
        }
        if (stop && stop()) co_return false;

        auto reading = readSizeLater(p);
        const Reading r = co_await reading;
        if (r.exists) {
            if (!r.ok) {
                stable = 0;
            } else {
                if (r.size == 0) {
                    stable = 0;
                } else if (r.size != lastSize) {
                    lastSize = r.size;
                    stable = 0;
                } else if (++stable >= timing.equalReadings) {
                    auto opening = opensLater(p);
                    const bool opens = co_await opening;
                    if (opens) co_return true;
                    stable = 0;
                }
                if (now() - lastLog >= timing.progressLogInterval && r.size > 0) {
                    const long long kib = std::llround(static_cast<double>(r.size) / 1024.0);
                    customPrint(tag + QStringLiteral(" [TRANSFER] Datei wird noch übertragen (") +
                                QString::number(kib) + QStringLiteral(" KB)..."));
                    lastLog = now();
                }
            }
        }
        auto pause = sleep(timing.pollInterval);
        co_await pause;
    }
}

// ----- moving and folders --------------------------------------------------

QCoro::Task<> moveFileSafely(QString source, QString target) {
    // No time limit: a large file on a slow share takes as long as it takes,
    // and a move given up half-way would leave the caller guessing.
    auto done = practiceFolders().perform([source, target] { moveNow(source, target); }, FileSystemExecutor::kNoLimit);
    co_await done;
}

QCoro::Task<> moveTemporaryCopy(QString copy, QString target, QString original) {
    auto done = practiceFolders().perform(
        [copy, target, original] {
            adoptPermissionsOf(copy, original);
            moveNow(copy, target);
        },
        FileSystemExecutor::kNoLimit);
    co_await done;
}

QCoro::Task<> createDirectorySafely(QString folder) {
    const fs::path p = toPath(folder);
    auto done = practiceFolders().perform([p] { createDirectoryNow(p); });
    co_await done;  // a share that does not answer leaves the folder missing, as a failure would
}

// ----- names ---------------------------------------------------------------

QString formatFilename(const QString& raw) {
    QString s = QString::fromStdString(common::dart_trim(raw.toStdString()));
    s = decodeReferences(s);
    s.replace(u'&', QStringLiteral(" und "));
    s.replace(u'ä', QStringLiteral("ae"));
    s.replace(u'ö', QStringLiteral("oe"));
    s.replace(u'ü', QStringLiteral("ue"));
    s.replace(u'Ä', QStringLiteral("Ae"));
    s.replace(u'Ö', QStringLiteral("Oe"));
    s.replace(u'Ü', QStringLiteral("Ue"));
    s.replace(u'ß', QStringLiteral("ss"));
    s = collapseForeignRuns(s);
    replaceUntilGone(s, QStringLiteral("--"), QStringLiteral("-"));
    static const QRegularExpression hyphenUnderscore(QStringLiteral("-+_|_-+"));
    s.replace(hyphenUnderscore, QStringLiteral("_"));
    replaceUntilGone(s, QStringLiteral("__"), QStringLiteral("_"));
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u'-' || s[b] == u'_')) ++b;
    while (e > b && (s[e - 1] == u'-' || s[e - 1] == u'_')) --e;
    return s.mid(b, e - b);
}

QString truncateFilename(const QString& name, int maxLength) {
    if (maxLength <= 0) return {};
    if (name.size() <= maxLength) return name;
    qsizetype cut = maxLength;
    // Half a surrogate pair would become an unreadable character in the file name.
    if (name[cut - 1].isHighSurrogate()) --cut;
    return name.left(cut);
}

// ----- clean-ups -----------------------------------------------------------

QCoro::Task<> deleteOldFilesGlobal(nlohmann::ordered_json settings, StopQuery stop) {
    std::int64_t days = 100;
    if (const auto it = settings.find("loesche_nach_tagen"); it != settings.end() && !it->is_null()) {
        if (!it->is_number_integer()) {
            throw std::invalid_argument("loesche_nach_tagen ist keine ganze Zahl: " + it->dump());
        }
        days = it->is_number_unsigned() && it->get<std::uint64_t>() > 1000000 ? 1000000 : it->get<std::int64_t>();
    }
    std::vector<fs::path> folders;
    if (const auto it = settings.find("konfigurationen"); it != settings.end() && !it->is_null()) {
        if (!it->is_array()) throw std::invalid_argument("konfigurationen ist keine Liste: " + it->dump());
        for (const auto& pipeline : *it) {
            if (!pipeline.is_object()) continue;
            for (const char* key : {"pfad", "ziel_pfad"}) {
                const QString text = entryText(pipeline, key);
                if (text.isEmpty()) continue;
                const fs::path p = toPath(text);
                if (std::find(folders.begin(), folders.end(), p) == folders.end()) folders.push_back(p);
            }
        }
    }
    if (days <= 0) co_return;
    const std::chrono::seconds maxAge = std::chrono::hours(24) * std::min<std::int64_t>(days, 1000000);

    auto done = practiceFolders().perform([folders, stop, maxAge] {
        const auto now = fs::file_time_type::clock::now();
        for (const auto& folder : folders) {
            if (stop && stop()) return;
            std::error_code ec;
            if (!fs::is_directory(folder, ec)) continue;
            try {
                for (const auto& entry : fs::directory_iterator(folder)) {
                    if (stop && stop()) return;
                    try {
                        if (!entry.is_regular_file()) continue;
                        if (!isRetentionExtension(lowerExtension(fromPath(entry.path().filename())))) continue;
                        if (ageOf(entry.path(), now) > maxAge) fs::remove(entry.path());
                    } catch (const std::exception&) {
                        // One file that cannot be read or deleted does not stop the rest.
                    }
                }
            } catch (const std::exception&) {
                // A folder that cannot be listed ends only that folder.
            }
        }
    }, FileSystemExecutor::kNoLimit);
    co_await done;
}

namespace {

// Whether an audio folder's ".json" file must stay by what it holds: a
// transcript of the audio pipeline, or e-mail metadata whose attachment is a
// recording still in the folder. A file too large to judge stays as well.
bool keptAudioJson(const fs::path& file, const std::set<QString>& recordingNames) {
    constexpr std::uintmax_t kJudgedSize = 4 * 1024 * 1024;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return false;
    if (size > kJudgedSize) return true;
    QFile in(fromPath(file));
    if (!in.open(QIODevice::ReadOnly)) return false;
    const nlohmann::json content = orvane::common::parse_json_or_discarded(in.readAll().toStdString());
    if (!content.is_object()) return false;
    const auto text = [&content](const char* key) -> std::optional<QString> {
        const auto it = content.find(key);
        if (it == content.end() || !it->is_string()) return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    if (text("sourceFile") && text("model") == QStringLiteral("whisper-cpp")) return true;
    const std::optional<QString> attachment = text("attachment");
    return attachment && recordingNames.count(attachment->toLower()) > 0;
}

}  // namespace

QCoro::Task<> cleanupFolderMetadata(QString folder, QString mode) {
    const fs::path dir = toPath(folder);
    const bool audio = mode == u"Callisk";
    auto done = practiceFolders().perform([dir, audio] {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return;
        const auto now = fs::file_time_type::clock::now();
        constexpr std::chrono::seconds kOrphanAge{300};
        std::vector<fs::path> files;
        try {
            for (const auto& entry : fs::directory_iterator(dir)) {
                if (entry.is_regular_file(ec)) files.push_back(entry.path());
            }
        } catch (const std::exception&) {
            return;
        }
        auto removeIfOld = [&](const fs::path& f) {
            std::error_code e2;
            const auto t = fs::last_write_time(f, e2);
            if (!e2 && now - t > kOrphanAge) fs::remove(f, e2);
        };
        if (audio) {
            // The e-mail metadata of a recording that is still waiting, and
            // every transcript, are no orphans: only other old ".json" files go.
            std::set<QString> recordingNames, recordingStems;
            for (const auto& f : files) {
                const QString name = fromPath(f.filename()).toLower();
                if (isAudioExtension(lowerExtension(name))) {
                    recordingNames.insert(name);
                    recordingStems.insert(stemOf(name));
                }
            }
            for (const auto& f : files) {
                const QString name = fromPath(f.filename()).toLower();
                if (lowerExtension(name) != u".json") continue;
                if (recordingStems.count(stemOf(name))) continue;
                if (keptAudioJson(f, recordingNames)) continue;
                removeIfOld(f);
            }
            return;
        }
        std::set<QString> pdfNames, pdfStems;
        for (const auto& f : files) {
            const QString name = fromPath(f.filename()).toLower();
            if (name.endsWith(u".pdf")) {
                pdfNames.insert(name);
                pdfStems.insert(stemOf(name));
            }
        }
        for (const auto& f : files) {
            const QString name = fromPath(f.filename()).toLower();
            if (name.contains(u"_ocr_temp") && name.endsWith(u".pdf")) {
                fs::remove(f, ec);
            } else if (name.endsWith(u".pdf.meta") || name.endsWith(u".pdf.json") || name.endsWith(u".pdf.diag")) {
                if (!pdfNames.count(stemOf(name))) removeIfOld(f);
            } else if (isSideFileExtension(lowerExtension(name))) {
                if (!pdfStems.count(stemOf(name))) removeIfOld(f);
            }
        }
    });
    co_await done;
}

QCoro::Task<> deleteAccompanyingMetadata(QString documentPath, QStringList keep) {
    const QFileInfo info(documentPath);
    const fs::path folder = toPath(info.path());
    const QString name = info.fileName();
    const QString stem = stemOf(name);
    QStringList candidates;
    for (const QString& c : {name + ".meta", stem + ".meta", stem + ".json", stem + ".xml", stem + ".txt",
                             stem + ".log", stem + ".tmp", stem + ".diag"}) {
        if (!candidates.contains(c)) candidates << c;
    }
    std::vector<fs::path> paths;
    std::set<QString> kept;
    for (const QString& k : keep) kept.insert(QDir::cleanPath(QFileInfo(k).absoluteFilePath()));
    for (const QString& c : candidates) {
        const fs::path p = folder / toPath(c);
        if (!kept.count(QDir::cleanPath(QFileInfo(fromPath(p)).absoluteFilePath()))) paths.push_back(p);
    }
    auto done = practiceFolders().perform([paths] {
        for (const auto& p : paths) {
            std::error_code ec;
            if (fs::is_regular_file(p, ec)) fs::remove(p, ec);
        }
    });
    co_await done;
}

}  // namespace orvane::app
