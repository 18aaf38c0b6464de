#pragma once
// File-system helpers shared by the pipeline runner and the pipelines: the
// worker log tag, the claimed paths, the GDT lock, waiting for a file that is
// still being copied, moving files without losing them, safe file names and
// the clean-ups of old files and side files.
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/runtime/async_mutex.h"

namespace orvane::app {

// True once the runner has been told to stop. It may be asked from a
// background thread, so it must be safe to call from any thread.
using StopQuery = std::function<bool()>;

// "[Main]" / "[Main | name]" outside a worker, "[Worker-<id-1>]" /
// "[Worker-<id-1> | name]" inside the worker with the given id (ids start at
// 1). The worker id is passed along explicitly by the task that runs a file.
QString getTag(const QString& path = {}, std::optional<int> workerId = std::nullopt);

// Renames `file` to `stem`, or to "<stem>-2", "-3", ... when that name is
// taken, through `renameFile` when given; the new name, empty when the
// rename failed. Keeps an unreadable file aside instead of writing over it.
QString renameToFreeName(const QString& file, const QString& stem,
                         const std::function<bool(const QString& from, const QString& to)>& renameFile = {});

// The process-wide set of claimed paths (absolute, normalised, lower case).
// Safe from any thread.
class ProcessingPaths {
public:
    // The key under which a path is claimed.
    static QString keyFor(const QString& path);
    // Adds the key; false when it was already present (claimed by someone else).
    bool add(const QString& key);
    void remove(const QString& key);
    bool contains(const QString& key) const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::set<QString> keys_;
};
ProcessingPaths& activeProcessingPaths();

// The one lock that every GDT write holds.
Mutex& gdtLock();

// Timing of waitForFileCompletion; tests inject a clock and a sleep.
struct CompletionWaitTiming {
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds pollInterval{500};
    int equalReadings = 6;  // further readings with the same size before the file counts as complete
    std::chrono::milliseconds limit{120000};
    std::chrono::milliseconds progressLogInterval{15000};
    std::function<Clock::time_point()> now;                          // default: steady clock
    std::function<QCoro::Task<>(std::chrono::milliseconds)> sleep;  // default: event-loop timer
};

// True once the file's size has stayed the same for seven readings and the
// file opens for reading. False when it never appears, when the stop query
// answers true, or when the time limit ends and the file is empty, missing or
// still growing.
QCoro::Task<bool> waitForFileCompletion(QString path, StopQuery stop, CompletionWaitTiming timing = {},
                                        std::optional<int> workerId = std::nullopt);

// A move failed; what() is the German message for the log.
class FileSystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Moves a file, replacing an existing target. Across file systems it copies
// to a hidden temporary name beside the target, checks the size, syncs and
// renames, and only then deletes the source: the source is never deleted
// before a complete copy is in place. Throws FileSystemError.
QCoro::Task<> moveFileSafely(QString source, QString target);
// The same for a temporary copy from the app's private folder: it first takes
// the permissions of `original`, the document it stands for, so that the
// practice folder gets the document as open as it was, not owner-only.
QCoro::Task<> moveTemporaryCopy(QString copy, QString target, QString original);

// Creates the folder with its parents when missing; never fails.
QCoro::Task<> createDirectorySafely(QString folder);

// The extension as the pipelines see it: from the last "." of the name on, in
// lower case; a name whose only "." is its first character has none.
QString lowerExtension(const QString& fileName);
// The audio formats the dictation pipeline takes.
bool isAudioExtension(const QString& lowerExt);
// The side files that travel with a document (its metadata, logs, temporaries).
bool isSideFileExtension(const QString& lowerExt);

// Turns a raw name (usually a language-model answer) into a safe file name:
// HTML references decoded, "&" spelled "und", umlauts transliterated, runs
// of other characters joined into "-". May come back empty; no length limit.
QString formatFilename(const QString& raw);

// The first `maxLength` characters of a name, counted as the callers count
// them (UTF-16 units); a surrogate pair is never cut in half.
QString truncateFilename(const QString& name, int maxLength);

// Deletes audio, .json, .diag, .eml and .msg files older than
// loesche_nach_tagen days (default 100; 0 or less deletes nothing) from every
// pipeline's input and target folder, without recursing. Throws
// std::invalid_argument before deleting anything when loesche_nach_tagen is
// not an integer or konfigurationen is not a list.
QCoro::Task<> deleteOldFilesGlobal(nlohmann::ordered_json settings, StopQuery stop);

// Deletes orphaned side files (and leftover OCR temporaries) in an input
// folder; never fails. In an audio folder a transcript and the e-mail
// metadata of a recording still there are never orphans.
QCoro::Task<> cleanupFolderMetadata(QString folder, QString mode);

// Deletes the side files that belong to a processed document, except the
// paths in `keep` (a transcript written beside its recording); never fails.
QCoro::Task<> deleteAccompanyingMetadata(QString documentPath, QStringList keep = {});

}  // namespace orvane::app
