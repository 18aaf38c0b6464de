#include "pipelines/pdf_document.h"

#include <QFile>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

namespace orvane::app {
namespace {

// Poppler writes every complaint about a damaged file to standard error; the
// pipeline reports the failure itself, once.
void quietPoppler() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

std::vector<QString> pdfPageTexts(const QByteArray& pdf) {
    quietPoppler();
    if (pdf.size() > std::numeric_limits<int>::max()) throw PdfError("Die PDF-Datei ist zu groß zum Lesen.");
    const std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(pdf.constData(), static_cast<int>(pdf.size())));
    if (!document) throw PdfError("Die PDF-Datei ist beschädigt oder kein PDF.");
    if (document->is_locked()) throw PdfError("Die PDF-Datei ist durch ein Passwort geschützt.");
    std::vector<QString> texts;
    const int count = document->pages();
    texts.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        const std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) throw PdfError("Seite " + std::to_string(i + 1) + " der PDF-Datei ist nicht lesbar.");
        const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
        texts.push_back(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
    }
    return texts;
}

void writePdfWithoutPages(const QByteArray& pdf, std::vector<int> indices, const QString& target) {
    try {
        QPDF document;
        document.setSuppressWarnings(true);
        document.processMemoryFile("document.pdf", pdf.constData(), static_cast<std::size_t>(pdf.size()));
        QPDFPageDocumentHelper pages(document);
        const std::vector<QPDFPageObjectHelper> all = pages.getAllPages();
        // From the highest index down, so that the lower ones stay valid.
        std::sort(indices.begin(), indices.end(), std::greater<>());
        indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
        for (const int index : indices) {
            if (index < 0 || static_cast<std::size_t>(index) >= all.size()) {
                throw PdfError("Seite " + std::to_string(index + 1) + " gibt es in der PDF-Datei nicht.");
            }
            pages.removePage(all[static_cast<std::size_t>(index)]);
        }
        // The writer keeps the name's pointer until it has written the file.
        const QByteArray fileName = QFile::encodeName(target);
        QPDFWriter writer(document, fileName.constData());
        writer.write();
    } catch (const PdfError&) {
        throw;
    } catch (const std::exception& e) {
        throw PdfError(e.what());
    }
}

}  // namespace orvane::app
