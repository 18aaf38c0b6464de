/*
 * Keeps a private folder for temporary copies and hands out names and empty files in it.
 * prepareTemporaryCopiesFolder() does the checking; clearing the folder and creating a file both
 * run it first, while temporaryCopyPath() only builds a name. Failures travel as exceptions whose
 * text ends in the errno message, and prepareTemporaryCopies() turns them into a string for its
 * awaiting caller.
 */
#include "core/files/temporary_copies.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/runtime/executors.h"
#include "core/shell/platform.h"
#include "orvane/common/unique_fd.h"

namespace orvane::app {
namespace {

namespace fs = std::filesystem;

fs::path pathOf(const QString& text) { return fs::path(QFile::encodeName(text).toStdString()); }

// Reads errno, so it has to follow the failed call directly, or errno must be set by hand first.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

QString temporaryCopiesFolder() { return platform::temporaryCopiesFolder(); }

void prepareTemporaryCopiesFolder() {
    const fs::path folder = pathOf(temporaryCopiesFolder());
    std::error_code ec;
    // Only the parents are made here, and an error is left for mkdir to report. The folder itself
    // comes from mkdir, so it never exists with a mode wider than 0700.
    fs::create_directories(folder.parent_path(), ec);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // A link or a file in its place: the copies must not follow it.
        if (::unlink(folder.c_str()) != 0) fail("Temporärer Ordner " + folder.string() + " belegt");
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("Temporärer Ordner " + folder.string());
    // EEXIST does not tell what exists, so the type is looked up again; the owner and mode checks
    // below use this fresh result.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("Temporärer Ordner " + folder.string());
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        fail("Temporärer Ordner " + folder.string() + " gehört einem anderen Benutzer");
    }
    // The mask 07777 also covers the setuid, setgid and sticky bits: 02700 is corrected just like
    // 0755.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        fail("Temporärer Ordner " + folder.string());
    }
}

QCoro::Task<QString> prepareTemporaryCopies() {
    auto preparing = appFiles().call([]() -> QString {
        try {
            prepareTemporaryCopiesFolder();
            return {};
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    });
    const std::optional<QString> failure = co_await preparing;
    // Three outcomes: an empty text means ready, any other text is the reason, and a missing value
    // becomes the fixed message.
    co_return failure.value_or(QStringLiteral("Der App-Ordner antwortet nicht."));
}

int clearTemporaryCopies() {
    prepareTemporaryCopiesFolder();
    int removed = 0;
    std::error_code ec;
    // With ec given, a folder that cannot be opened yields no entries, and the answer is 0.
    for (const fs::directory_entry& entry : fs::directory_iterator(pathOf(temporaryCopiesFolder()), ec)) {
        std::error_code gone;
        // remove_all never follows a link: it removes the link itself.
        if (fs::remove_all(entry.path(), gone) > 0 && !gone) ++removed;
    }
    return removed;
}

QString temporaryCopyPath(const QString& inputPath, const QString& suffix) {
    const auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // Only the last extension goes: "/in/Scan.v2.pdf" with suffix "_ocr.pdf" becomes
    // "<stamp>_Scan.v2_ocr.pdf".
    const QString name = QString::number(stamp) + QLatin1Char('_') + QFileInfo(inputPath).completeBaseName() + suffix;
    return QDir(temporaryCopiesFolder()).filePath(name);
}

QString createTemporaryCopy(const QString& inputPath, const QString& suffix) {
    prepareTemporaryCopiesFolder();
    // Attempts 0 to 10 make at most eleven tries, and only EEXIST leads to another one.
    for (int attempt = 0;; ++attempt) {
        const QString path = temporaryCopyPath(inputPath, suffix);
        const common::UniqueFd fd(::open(QFile::encodeName(path).constData(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) return path;
        // Two workers in the same microsecond: the next stamp differs.
        if (errno != EEXIST || attempt == 10) fail("Temporäre Datei " + path.toStdString());
    }
}

bool adoptPermissionsOf(const QString& copy, const QString& original) {
    struct stat st {};
    // stat follows a link, so the bits are those of the document behind it. The mask 0777 then
    // drops the file type and special bits: 0100664 becomes 0664.
    if (::stat(QFile::encodeName(original).constData(), &st) != 0) return false;
    return ::chmod(QFile::encodeName(copy).constData(), st.st_mode & 0777) == 0;
}

}  // namespace orvane::app
