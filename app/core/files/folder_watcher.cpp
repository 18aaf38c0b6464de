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

#include "core/runtime/executors.h"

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

// Adds one sub-folder's watch; links are not followed. On an executor thread.
void addWatchTo(int fd, const QString& dir, FolderWatcher::Walk& walk) {
    const int wd = ::inotify_add_watch(fd, QFile::encodeName(dir).constData(), kFolderMask | IN_DONT_FOLLOW);
    if (wd >= 0) {
        walk.watches.emplace_back(wd, dir);
        return;
    }
    const int code = errno;
    // Gone again, not a folder, or not ours to read: nothing in it can be processed anyway.
    if (code != ENOENT && code != ENOTDIR && code != EACCES) {
        walk.errors << QStringLiteral("Unterordner \"%1\" kann nicht überwacht werden: %2").arg(dir, errnoText(code));
    }
}

// Watches every folder below `dir` (and `dir` itself unless it is the root,
// whose watch the caller holds), then lists the files when asked for: watch
// first, list afterwards, so a file created in between is reported twice,
// never missed. On an executor thread.
FolderWatcher::Walk walkTree(int fd, const QString& dir, bool withDir, bool listFiles) {
    FolderWatcher::Walk walk;
    if (withDir) {
        addWatchTo(fd, dir, walk);
        if (walk.watches.empty()) return walk;
    }
    QDirIterator dirs(dir, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                      QDirIterator::Subdirectories);
    while (dirs.hasNext()) addWatchTo(fd, dirs.next(), walk);
    if (!listFiles) return walk;
    QDirIterator files(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (files.hasNext()) walk.files << files.next();
    return walk;
}

struct Opened {
    int rootWd = -1;
    int error = 0;
    FolderWatcher::Walk walk;
};

}  // namespace

std::optional<FolderIdentity> folderIdentity(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderIdentity{st.st_dev, st.st_ino};
}

std::chrono::milliseconds FolderWatcher::walkLimit() {
    // A walk makes many calls: it gets the time of several single ones.
    const auto single = practiceFolders().callLimit();
    return single.count() < 0 ? single : single * 6;
}

QCoro::Task<std::unique_ptr<FolderWatcher>> FolderWatcher::open(QString root) {
    const QString cleanRoot = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    auto fd = std::make_shared<common::UniqueFd>(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd->valid()) {
        throw std::runtime_error(
            QStringLiteral("Dateisystem-Überwachung nicht verfügbar: %1").arg(errnoText(errno)).toStdString());
    }
    // The job keeps the descriptor open: a walk that outlives its limit must
    // never add watches to a number the process has given to another file.
    auto opening = practiceFolders().call(
        [fd, cleanRoot] {
            Opened out;
            const std::optional<FolderIdentity> identity = folderIdentity(cleanRoot);
            // The root may be a link to a share, so it is followed; links below it are not.
            out.rootWd = ::inotify_add_watch(fd->get(), QFile::encodeName(cleanRoot).constData(), kFolderMask);
            if (out.rootWd < 0) {
                out.error = errno;
                return out;
            }
            out.walk = walkTree(fd->get(), cleanRoot, false, false);
            out.walk.identity = identity;
            return out;
        },
        walkLimit());
    const std::optional<Opened> opened = co_await opening;
    if (!opened) {
        throw std::runtime_error(
            QStringLiteral("Ordner \"%1\" antwortet nicht (Netzlaufwerk nicht erreichbar)").arg(cleanRoot).toStdString());
    }
    if (opened->rootWd < 0) {
        throw std::runtime_error(QStringLiteral("Ordner \"%1\" kann nicht überwacht werden: %2")
                                     .arg(cleanRoot, errnoText(opened->error))
                                     .toStdString());
    }
    std::unique_ptr<FolderWatcher> watcher(new FolderWatcher(cleanRoot, fd, opened->rootWd, opened->walk));
    co_return watcher;
}

FolderWatcher::FolderWatcher(QString root, std::shared_ptr<common::UniqueFd> fd, int rootWd, Walk walk)
    : root_(std::move(root)), fd_(std::move(fd)), rootWd_(rootWd), identity_(walk.identity) {
    byWd_[rootWd_] = root_;
    byPath_[root_] = rootWd_;
    take(walk);
    notifier_ = std::make_unique<QSocketNotifier>(fd_->get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &FolderWatcher::onReadable);
    // Reported once the caller has had the chance to connect.
    for (const QString& message : walk.errors) {
        QMetaObject::invokeMethod(this, [this, message] { emit error(message); }, Qt::QueuedConnection);
    }
}

FolderWatcher::~FolderWatcher() {
    closing_ = true;
    notifier_.reset();
    // The descriptor closes with its last owner; closing it drops every watch at once.
}

QCoro::Task<> FolderWatcher::close() {
    closing_ = true;
    if (notifier_) notifier_->setEnabled(false);
    auto walks = walks_.join();
    co_await walks;
}

void FolderWatcher::take(const Walk& walk) {
    for (const auto& [wd, dir] : walk.watches) {
        // A path moved away and back may come back with a watch we already hold under another name.
        if (auto old = byWd_.find(wd); old != byWd_.end()) byPath_.erase(old->second);
        if (auto old = byPath_.find(dir); old != byPath_.end() && old->second != wd) byWd_.erase(old->second);
        byWd_[wd] = dir;
        byPath_[dir] = wd;
    }
}

QCoro::Task<> FolderWatcher::addTree(QString dir) {
    QPointer<FolderWatcher> self(this);
    auto fd = fd_;
    auto walking = practiceFolders().call([fd, dir] { return walkTree(fd->get(), dir, true, true); }, walkLimit());
    const std::optional<Walk> walk = co_await walking;
    if (!self || closing_) co_return;
    if (!walk) {
        emit error(QStringLiteral("Unterordner \"%1\" antwortet nicht und wird nicht überwacht").arg(dir));
        co_return;
    }
    take(*walk);
    report(*walk);
}

void FolderWatcher::report(const Walk& walk) {
    // A receiver may delete the watcher from inside a signal.
    QPointer<FolderWatcher> self(this);
    for (const QString& message : walk.errors) {
        if (!self) return;
        emit error(message);
    }
    for (const QString& file : walk.files) {
        if (!self || closing_) return;
        emit fileEvent(EventKind::Add, file);
    }
}

void FolderWatcher::dropSubtree(const QString& dir) {
    for (auto it = byPath_.begin(); it != byPath_.end();) {
        if (isBelow(it->first, dir) && it->second != rootWd_) {
            ::inotify_rm_watch(fd_->get(), it->second);
            byWd_.erase(it->second);
            it = byPath_.erase(it);
        } else {
            ++it;
        }
    }
}

QCoro::Task<> FolderWatcher::resynchronise() {
    // Events were lost, and with them perhaps the news that sub-folders went,
    // came back or moved away: the table of watches no longer tells which
    // folder a descriptor stands for. It is rebuilt from the folders that are
    // there now (asking the kernel again answers an existing watch with its
    // descriptor), and every file is reported; the runner's claims and the
    // registry drop what it already knows.
    QPointer<FolderWatcher> self(this);
    auto fd = fd_;
    const QString root = root_;
    auto walking = practiceFolders().call([fd, root] { return walkTree(fd->get(), root, false, true); }, walkLimit());
    const std::optional<Walk> walk = co_await walking;
    if (!self || closing_ || rootWd_ < 0) co_return;
    if (!walk) {
        emit error(QStringLiteral("Ordner \"%1\" antwortet nicht; Unterordner werden beim nächsten Versuch neu "
                                  "eingelesen")
                       .arg(root_));
        co_return;
    }
    std::map<int, QString> previous;
    previous.swap(byWd_);
    byPath_.clear();
    byWd_[rootWd_] = root_;
    byPath_[root_] = rootWd_;
    take(*walk);
    for (const auto& [wd, dir] : previous) {
        if (!byWd_.count(wd)) ::inotify_rm_watch(fd_->get(), wd);  // gone, or moved out of the tree
    }
    report(*walk);
}

void FolderWatcher::onReadable() {
    QPointer<FolderWatcher> self(this);
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                emit error(QStringLiteral("Ereignisse der Ordnerüberwachung nicht lesbar: %1").arg(errnoText(errno)));
            }
            return;
        }
        if (n == 0) return;
        for (ssize_t off = 0; off < n && self && !closing_;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buffer + off);
            const QString name = ev->len ? QFile::decodeName(ev->name) : QString();
            handleEvent(ev->wd, ev->mask, name);
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
        if (!self || closing_) return;
    }
}

void FolderWatcher::handleEvent(int wd, std::uint32_t mask, const QString& name) {
    if (mask & IN_Q_OVERFLOW) {
        if (rootWd_ >= 0) walks_.spawn(resynchronise());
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
        ::inotify_rm_watch(fd_->get(), old);
        byPath_.erase(root_);
        byWd_.erase(old);
        rootWd_ = -1;
        emit rootLost();
        return;
    }
    if (name.isEmpty()) return;  // events about a sub-folder itself arrive through its parent as well
    const QString path = childPath(dirIt->second, name);
    if (mask & IN_ISDIR) {
        if (mask & (IN_CREATE | IN_MOVED_TO)) walks_.spawn(addTree(path));
        else if (mask & (IN_DELETE | IN_MOVED_FROM)) dropSubtree(path);
        return;
    }
    if (mask & (IN_CREATE | IN_MOVED_TO)) emit fileEvent(EventKind::Add, path);
    else if (mask & IN_CLOSE_WRITE) emit fileEvent(EventKind::Modify, path);
    else if (mask & (IN_DELETE | IN_MOVED_FROM)) emit fileEvent(EventKind::Remove, path);
}

}  // namespace orvane::app
