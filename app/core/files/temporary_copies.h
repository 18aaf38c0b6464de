#pragma once
// The app's own folder for temporary copies of documents and recordings
// (OCR'd and de-blanked PDFs, the parts of a split, converted recordings and
// their transcripts). They hold patient data: the folder has mode 0700 and is
// the app's alone, the app's own copies are created with mode 0600, the
// programs that write there do so with a private umask (see
// private_child_process.h), and what a quit or a crash left is removed at the
// next start. The system's shared temporary folder is never used for them.
#include <QString>

#include <QCoro/QCoroTask>

namespace orvane::app {

// The folder (platform::temporaryCopiesFolder()); nothing is checked.
QString temporaryCopiesFolder();

// Makes the folder when it is missing and gives it mode 0700; a link or
// anything but a folder under its name is removed first, so the copies never
// land where the link points. Throws std::runtime_error when it cannot.
// Blocking: for executor threads.
void prepareTemporaryCopiesFolder();

// The same on the app-files executor, for the UI thread: the error's text,
// empty once the folder is ready. A program is started only then.
QCoro::Task<QString> prepareTemporaryCopies();

// Prepares the folder and removes everything in it: the leftovers of an
// earlier run. Answers how many entries it removed. Blocking; only for the
// one copy of the app that runs (the start-up, after the single-instance
// lock, and the quit).
int clearTemporaryCopies();

// A fresh name in the folder: "<microseconds since the epoch>_<input name
// without its extension><suffix>"; the stamp and the input's own name keep
// the files of workers that run at the same time apart. The file is not made.
QString temporaryCopyPath(const QString& inputPath, const QString& suffix);

// The same, with the file made empty with mode 0600 (never an existing one),
// for copies the app writes itself. Throws std::runtime_error. Blocking.
QString createTemporaryCopy(const QString& inputPath, const QString& suffix);

// Gives `copy` the permission bits of `original` (the document it stands
// for) before it leaves the private folder for a practice folder: a
// document keeps its permissions whatever temporary copy it passed through.
// False when either cannot be read or changed. Blocking.
bool adoptPermissionsOf(const QString& copy, const QString& original);

}  // namespace orvane::app
