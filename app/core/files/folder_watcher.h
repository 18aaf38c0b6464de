#pragma once
// A recursive watch on one input folder through Linux inotify, driven by the
// Qt event loop. It reports files that appear, are finished writing or go
// away anywhere below the folder, watches sub-folders as they are created,
// and notices when the folder itself is removed, moved or unmounted. The
// runner's periodic scan remains the safety net for whatever the kernel does
// not report (network file systems in particular).
//
// Walking a tree touches the share, and a share may hang: every walk runs on
// the practice-folder executor, within a time limit, and the watcher takes
// its result on the event loop.
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime/task_scope.h"
#include "orvane/common/unique_fd.h"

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
// no folder there or it cannot be read. Blocks: for executor threads only.
std::optional<FolderIdentity> folderIdentity(const QString& path);

class FolderWatcher : public QObject {
    Q_OBJECT
public:
    enum class EventKind { Add, Modify, Remove };
    Q_ENUM(EventKind)

    // Watches `root` and every folder below it. Throws std::runtime_error with
    // a German text when inotify or the root's watch cannot be set up, or when
    // the folder does not answer within the walk's time limit.
    static QCoro::Task<std::unique_ptr<FolderWatcher>> open(QString root);
    // Walks still running are told to drop their result; close() first.
    ~FolderWatcher() override;

    // Stops reporting and waits for the walks that still run.
    QCoro::Task<> close();

    const QString& root() const { return root_; }
    // True while the root's own watch is alive. Compare identity() with
    // folderIdentity(root()) to learn whether the folder was replaced.
    bool rootWatchAlive() const { return rootWd_ >= 0; }
    const std::optional<FolderIdentity>& identity() const { return identity_; }
    std::size_t watchedFolderCount() const { return byWd_.size(); }
    // Walks of new or re-read sub-trees that have not finished yet.
    bool walking() const { return walks_.active() > 0; }

    // What a walk found: the watches it set up (descriptor, folder), the
    // files below (when asked for) and the errors worth reporting.
    struct Walk {
        std::vector<std::pair<int, QString>> watches;
        QStringList files;
        QStringList errors;
        std::optional<FolderIdentity> identity;
    };

signals:
    void fileEvent(orvane::app::FolderWatcher::EventKind kind, const QString& path);
    // A part of the tree can no longer be watched (the watch limit, an
    // overflowing event queue, a failed read, a walk without answer). The
    // watcher goes on with what it still has.
    void error(const QString& message);
    // The folder itself was removed, moved away or unmounted; no further
    // events come from it.
    void rootLost();

private:
    FolderWatcher(QString root, std::shared_ptr<common::UniqueFd> fd, int rootWd, Walk walk);
    void onReadable();
    void handleEvent(int wd, std::uint32_t mask, const QString& name);
    void take(const Walk& walk);
    // Emits the walk's errors, then its files as added.
    void report(const Walk& walk);
    // Watches `dir` and every folder below it, on the executor; every file
    // found there is reported as added (files that were created before the
    // watch existed would be missed otherwise).
    QCoro::Task<> addTree(QString dir);
    void dropSubtree(const QString& dir);
    QCoro::Task<> resynchronise();
    static std::chrono::milliseconds walkLimit();

    QString root_;
    std::shared_ptr<common::UniqueFd> fd_;
    int rootWd_ = -1;
    bool closing_ = false;
    std::optional<FolderIdentity> identity_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::map<int, QString> byWd_;
    std::map<QString, int> byPath_;
    TaskScope walks_;
};

}  // namespace orvane::app
