#include "pipelines/blank_pages.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFileInfo>

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/files/filesystem_helpers.h"
#include "core/runtime/executors.h"
#include "core/shell/log_console.h"
#include "orvane/common/unicode_text.h"
#include "pipelines/pdf_document.h"
#include "pipelines/pipeline_temp_files.h"

namespace orvane::app {
namespace {

struct PageScan {
    int pageCount = 0;
    std::vector<int> blank;  // zero-based, ascending
};

PageScan scanPages(const QByteArray& pdf) {
    const std::vector<QString> texts = pdfPageTexts(pdf);
    PageScan scan;
    scan.pageCount = static_cast<int>(texts.size());
    // A document of one page is never touched, whatever its page says.
    if (scan.pageCount <= 1) return scan;
    for (int i = 0; i < scan.pageCount; ++i) {
        if (isBlankPageText(texts[static_cast<std::size_t>(i)])) scan.blank.push_back(i);
    }
    return scan;
}

QString indexList(const std::vector<int>& indices) {
    QStringList parts;
    for (const int i : indices) parts << QString::number(i);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QByteArray readWholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw std::runtime_error(file.errorString().toStdString());
    return bytes;
}

}  // namespace

bool isBlankPageText(const QString& pageText) {
    const QString trimmed = QString::fromStdString(common::dart_trim(pageText.toStdString()));
    return trimmed.size() < kMinimumPageTextLength;
}

QCoro::Task<> removeBlankPagesFromPdf(QString pdfPath, QString tag) {
    const QString prefix = tag + QLatin1Char(' ');
    QString temporary;
    QString failure;
    try {
        auto looking = practiceFolders().call([pdfPath] { return QFileInfo::exists(pdfPath); });
        const std::optional<bool> present = co_await looking;
        if (!present) throw std::runtime_error("Datei nicht erreichbar (Netzlaufwerk antwortet nicht): " + pdfPath.toStdString());
        if (!*present) co_return;
        // The whole file is read before anything is decided; a large file on
        // a slow share takes as long as it takes.
        auto reading = practiceFolders().call([pdfPath] { return readWholeFile(pdfPath); }, FileSystemExecutor::kNoLimit);
        const std::optional<QByteArray> bytes = co_await reading;
        const QByteArray pdf = bytes.value_or(QByteArray());
        auto scanning = cpuExecutor().run([pdf] { return scanPages(pdf); });
        const PageScan scan = co_await scanning;
        if (scan.blank.empty() || static_cast<int>(scan.blank.size()) == scan.pageCount) co_return;

        customPrint(prefix + QStringLiteral("[2/4 CLEANUP] Entferne ") + QString::number(scan.blank.size()) +
                    QStringLiteral(" leere Seite(n) (Indizes: ") + indexList(scan.blank) + QLatin1Char(')'));
        // The copy is made owner-only before anything of the document is in it.
        auto writing = cpuExecutor().run([pdf, blank = scan.blank, pdfPath] {
            const QString target = createTemporaryCopy(pdfPath, QString::fromLatin1(kNoBlankSuffix));
            try {
                writePdfWithoutPages(pdf, blank, target);
            } catch (...) {
                QFile::remove(target);
                throw;
            }
            return target;
        });
        temporary = co_await writing;
        // It replaces the document and keeps that document's permissions.
        auto moving = moveTemporaryCopy(temporary, pdfPath, pdfPath);
        co_await moving;
        co_return;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    customPrint(prefix + QStringLiteral("[2/4 WARNUNG] Fehler beim Entfernen leerer Seiten: ") + failure);
    if (!temporary.isEmpty()) QFile::remove(temporary);
}

}  // namespace orvane::app
