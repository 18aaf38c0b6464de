#pragma once
// Step "2/4" of the PDF pipeline: pages that carry (almost) no text are
// removed from the file, in place, so that the language model sees only the
// pages that say something.
#include <QCoro/QCoroTask>
#include <QString>

namespace orvane::app {

// A page whose text, trimmed at both ends, has fewer characters (UTF-16
// units) than this is blank: an empty page, or one with a page number only.
inline constexpr int kMinimumPageTextLength = 15;

bool isBlankPageText(const QString& pageText);

// Removes the blank pages of the PDF at `pdfPath`, when at least one page is
// blank and at least one is not; a file with one page or none, or whose
// pages are all blank, stays as it is. A missing file is left alone without
// a log line. The new document is written to a temporary file and moved over
// the original; the file at `pdfPath` is either the old or the new document,
// whole. Failures are logged ("[2/4 WARNUNG] ..."), never thrown. Every log
// line begins with `tag` and a blank.
QCoro::Task<> removeBlankPagesFromPdf(QString pdfPath, QString tag);

}  // namespace orvane::app
