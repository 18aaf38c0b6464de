#pragma once
// The PDF reading and writing the pipelines share: the text of each page
// (poppler) and a copy without some pages (qpdf). Blocking calls: run them on
// an executor. Each call works on a document object of its own, so calls on
// several threads at once do not meet.
#include <QByteArray>
#include <QString>

#include <stdexcept>
#include <vector>

namespace orvane::app {

// A PDF that cannot be read or written; what() is the text for the log.
class PdfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text of every page, in page order, in the reader's raw text order.
// Throws PdfError for bytes that are no readable PDF (damaged, or locked by
// a password).
std::vector<QString> pdfPageTexts(const QByteArray& pdf);

// Writes `pdf` without the pages at the zero-based `indices` to `target`, as
// a complete, valid PDF. Throws PdfError.
void writePdfWithoutPages(const QByteArray& pdf, std::vector<int> indices, const QString& target);

}  // namespace orvane::app
