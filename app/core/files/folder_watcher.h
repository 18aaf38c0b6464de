#pragma once
// A recursive watch on one input folder through Linux inotify, driven by the
// Qt event loop. It reports files that appear, are finished writing or go
// away anywhere below the folder, watches sub-folders as they are created,
// and notices when the folder itself is removed, moved or unmounted. The
// runner's periodic scan remains the safety net for whatever the kernel does
// not report (network file systems in particular).
#include <QObject>
#include <QString>

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace orvane::app {

// Device and inode of a folder: tells a re-mounted share from the empty
// mount point that was left behind.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder at `path` (links followed); none when there is
// no folder there or it cannot be read.
std::optional<FolderIdentity> folderIdentity(const QString& path);

class FolderWatcher : public QObject {
    Q_OBJECT
public:
    enum class EventKind { Add, Modify, Remove };
    Q_ENUM(EventKind)

    // Starts watching `root` and every folder below it. Throws
    // std::runtime_error with a German text when inotify or the root's watch
    // cannot be set up.
    explicit FolderWatcher(const QString& root, QObject* parent = nullptr);
    ~FolderWatcher() override;

    const QString& root() const { return root_; }
    // True while the root's own watch is alive. Compare identity() with
    // folderIdentity(root()) to learn whether the folder was replaced.
    bool rootWatchAlive() const { return rootWd_ >= 0; }
    const std::optional<FolderIdentity>& identity() const { return identity_; }
    std::size_t watchedFolderCount() const { return byWd_.size(); }

signals:
    void fileEvent(orvane::app::FolderWatcher::EventKind kind, const QString& path);
    // A part of the tree can no longer be watched (the watch limit, an
    // overflowing event queue, a failed read). The watcher goes on with what
    // it still has.
    void error(const QString& message);
    // The folder itself was removed, moved away or unmounted; no further
    // events come from it.
    void rootLost();

private:
    void onReadable();
    void handleEvent(int wd, std::uint32_t mask, const QString& name);
    // Watches `dir` and every folder below it; with reportFiles, every file
    // found there is reported as added (files that were created before the
    // watch existed would be missed otherwise).
    void addTree(const QString& dir, bool reportFiles);
    bool addWatch(const QString& dir);
    void dropSubtree(const QString& dir);
    void resynchronise();

    QString root_;
    int fd_ = -1;
    int rootWd_ = -1;
    std::optional<FolderIdentity> identity_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::map<int, QString> byWd_;
    std::map<QString, int> byPath_;
};

}  // namespace orvane::app
