#include "core/files/folder_watcher.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvane::app {

namespace {

// IN_MODIFY is left out on purpose: a slow copy raises it for every block,
// and the end of writing is reported once by IN_CLOSE_WRITE anyway.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

QString childPath(const QString& dir, const QString& name) {
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

bool isBelow(const QString& path, const QString& dir) {
    return path == dir || path.startsWith(dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/'));
}

}  // namespace

std::optional<FolderIdentity> folderIdentity(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderIdentity{st.st_dev, st.st_ino};
}

FolderWatcher::FolderWatcher(const QString& root, QObject* parent)
    : QObject(parent), root_(QDir::cleanPath(QFileInfo(root).absoluteFilePath())) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        throw std::runtime_error(
            QStringLiteral("Dateisystem-Überwachung nicht verfügbar: %1").arg(errnoText(errno)).toStdString());
    }
    identity_ = folderIdentity(root_);
    // The root may be a link to a share, so it is followed; links below it are not.
    rootWd_ = ::inotify_add_watch(fd_, QFile::encodeName(root_).constData(), kFolderMask);
    if (rootWd_ < 0) {
        const int code = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(QStringLiteral("Ordner \"%1\" kann nicht überwacht werden: %2")
                                     .arg(root_, errnoText(code))
                                     .toStdString());
    }
    byWd_[rootWd_] = root_;
    byPath_[root_] = rootWd_;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &FolderWatcher::onReadable);

    QDirIterator it(root_, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) addWatch(it.next());
}

FolderWatcher::~FolderWatcher() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);  // closing drops every watch at once
}

bool FolderWatcher::addWatch(const QString& dir) {
    if (byPath_.count(dir)) return true;
    const int wd = ::inotify_add_watch(fd_, QFile::encodeName(dir).constData(), kFolderMask | IN_DONT_FOLLOW);
    if (wd < 0) {
        const int code = errno;
        // Gone again, not a folder, or not ours to read: nothing in it can be processed anyway.
        if (code != ENOENT && code != ENOTDIR && code != EACCES) {
            emit error(QStringLiteral("Unterordner \"%1\" kann nicht überwacht werden: %2").arg(dir, errnoText(code)));
        }
        return false;
    }
    // A path moved away and back may come back with a watch we already hold under another name.
    if (auto old = byWd_.find(wd); old != byWd_.end()) byPath_.erase(old->second);
    byWd_[wd] = dir;
    byPath_[dir] = wd;
    return true;
}

void FolderWatcher::addTree(const QString& dir, bool reportFiles) {
    QPointer<FolderWatcher> self(this);
    if (!addWatch(dir)) return;
    // Watch first, list afterwards: a file created in between is then reported twice, never missed.
    QDirIterator dirs(dir, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                      QDirIterator::Subdirectories);
    while (dirs.hasNext()) addWatch(dirs.next());
    if (!reportFiles) return;
    QDirIterator files(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (files.hasNext() && self) emit fileEvent(EventKind::Add, files.next());
}

void FolderWatcher::dropSubtree(const QString& dir) {
    for (auto it = byPath_.begin(); it != byPath_.end();) {
        if (isBelow(it->first, dir) && it->second != rootWd_) {
            ::inotify_rm_watch(fd_, it->second);
            byWd_.erase(it->second);
            it = byPath_.erase(it);
        } else {
            ++it;
        }
    }
}

void FolderWatcher::resynchronise() {
    // Events were lost, and with them perhaps the news that sub-folders went,
    // came back or moved away: the table of watches no longer tells which
    // folder a descriptor stands for. It is rebuilt from the folders that are
    // there now (asking the kernel again answers an existing watch with its
    // descriptor), and every file is reported; the runner's claims and the
    // registry drop what it already knows.
    QPointer<FolderWatcher> self(this);
    std::map<int, QString> previous;
    previous.swap(byWd_);
    byPath_.clear();
    byWd_[rootWd_] = root_;
    byPath_[root_] = rootWd_;
    addTree(root_, true);
    if (!self) return;
    for (const auto& [wd, dir] : previous) {
        if (!byWd_.count(wd)) ::inotify_rm_watch(fd_, wd);  // gone, or moved out of the tree
    }
}

void FolderWatcher::onReadable() {
    QPointer<FolderWatcher> self(this);
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                emit error(QStringLiteral("Ereignisse der Ordnerüberwachung nicht lesbar: %1").arg(errnoText(errno)));
            }
            return;
        }
        if (n == 0) return;
        for (ssize_t off = 0; off < n && self;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + off);
            const QString name = ev->len ? QFile::decodeName(ev->name) : QString();
            handleEvent(ev->wd, ev->mask, name);
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
        if (!self) return;
    }
}

void FolderWatcher::handleEvent(int wd, std::uint32_t mask, const QString& name) {
    if (mask & IN_Q_OVERFLOW) {
        if (rootWd_ >= 0) resynchronise();
        return;
    }
    const auto dirIt = byWd_.find(wd);
    if (mask & IN_IGNORED) {
        if (dirIt != byWd_.end()) {
            byPath_.erase(dirIt->second);
            byWd_.erase(dirIt);
        }
        if (wd == rootWd_) {
            rootWd_ = -1;
            emit rootLost();
        }
        return;
    }
    if (dirIt == byWd_.end()) return;  // a watch already dropped with its subtree
    if (wd == rootWd_ && (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
        // A moved root keeps its watch under the new name; nothing there is ours any more.
        const int old = rootWd_;
        dropSubtree(root_);
        ::inotify_rm_watch(fd_, old);
        byPath_.erase(root_);
        byWd_.erase(old);
        rootWd_ = -1;
        emit rootLost();
        return;
    }
    if (name.isEmpty()) return;  // events about a sub-folder itself arrive through its parent as well
    const QString path = childPath(dirIt->second, name);
    if (mask & IN_ISDIR) {
        if (mask & (IN_CREATE | IN_MOVED_TO)) addTree(path, true);
        else if (mask & (IN_DELETE | IN_MOVED_FROM)) dropSubtree(path);
        return;
    }
    if (mask & (IN_CREATE | IN_MOVED_TO)) emit fileEvent(EventKind::Add, path);
    else if (mask & IN_CLOSE_WRITE) emit fileEvent(EventKind::Modify, path);
    else if (mask & (IN_DELETE | IN_MOVED_FROM)) emit fileEvent(EventKind::Remove, path);
}

}  // namespace orvane::app
