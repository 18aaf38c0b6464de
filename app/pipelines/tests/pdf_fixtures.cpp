#include "pdf_fixtures.h"

#include <QByteArray>
#include <QFile>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/test_support/test_support.h"
#include "orvane/common/unicode_text.h"
#include "orvane/testing/child_process.h"
#include "pipelines/pdf_document.h"

namespace orvane::app::test {
namespace {

constexpr int kScanWidth = 1240;  // pixels at 150 dpi: a page 595 pt wide
constexpr int kScanHeight = 700;
constexpr double kScanDpi = 150.0;
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A PDF string literal in WinAnsi bytes, which Helvetica's standard encoding reads.
std::string pdfString(const std::string& utf8) {
    const QByteArray latin1 = QString::fromStdString(utf8).toLatin1();
    std::string out = "(";
    for (const char c : latin1) {
        if (c == '(' || c == ')' || c == '\\') out += '\\';
        out += c;
    }
    return out + ")";
}

std::string textContent(const std::vector<std::string>& lines) {
    if (lines.empty()) return "";
    std::string content = "BT /F1 14 Tf 18 TL 72 760 Td";
    for (const std::string& line : lines) content += " " + pdfString(line) + " Tj T*";
    return content + " ET\n";
}

// The lines drawn by ImageMagick into 8-bit grey pixels, one byte each.
std::string renderScan(const std::vector<std::string>& lines) {
    const fs::path raw = fs::temp_directory_path() / ("scan-" + std::to_string(::getpid()) + ".gray");
    std::vector<std::string> argv{"convert", "-size", std::to_string(kScanWidth) + "x" + std::to_string(kScanHeight),
                                  "xc:white", "-font", kFont, "-pointsize", "44", "-fill", "black"};
    int y = 120;
    for (const std::string& line : lines) {
        argv.insert(argv.end(), {"-annotate", "+80+" + std::to_string(y), line});
        y += 90;
    }
    argv.insert(argv.end(), {"-depth", "8", "gray:" + raw.string()});
    const orvane::testing::ProgramResult result = orvane::testing::run_program(argv);
    if (result.status != 0) throw std::runtime_error("convert failed: " + result.output);
    std::string pixels = readText(raw);
    fs::remove(raw);
    if (pixels.size() != static_cast<std::size_t>(kScanWidth) * kScanHeight) {
        throw std::runtime_error("convert wrote " + std::to_string(pixels.size()) + " bytes");
    }
    return pixels;
}

}  // namespace

void writeFixturePdf(const fs::path& target, const std::vector<FixturePage>& pages) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper document(pdf);
    QPDFObjectHandle font = pdf.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
    for (const FixturePage& spec : pages) {
        QPDFObjectHandle resources = QPDFObjectHandle::parse("<< >>");
        std::string content;
        std::string mediaBox = "[0 0 595 842]";
        if (spec.kind == FixturePage::Kind::Scan) {
            QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf, renderScan(spec.lines));
            QPDFObjectHandle dict = image.getDict();
            dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
            dict.replaceKey("/Width", QPDFObjectHandle::newInteger(kScanWidth));
            dict.replaceKey("/Height", QPDFObjectHandle::newInteger(kScanHeight));
            dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceGray"));
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
            QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
            xobjects.replaceKey("/Im1", image);
            resources.replaceKey("/XObject", xobjects);
            const std::string w = std::to_string(kScanWidth * 72.0 / kScanDpi);
            const std::string h = std::to_string(kScanHeight * 72.0 / kScanDpi);
            mediaBox = "[0 0 " + w + " " + h + "]";
            content = "q " + w + " 0 0 " + h + " 0 0 cm /Im1 Do Q\n";
        } else {
            QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
            fonts.replaceKey("/F1", font);
            resources.replaceKey("/Font", fonts);
            content = textContent(spec.lines);
        }
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page >>"));
        page.replaceKey("/MediaBox", QPDFObjectHandle::parse(mediaBox));
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
        document.addPage(page, false);
    }
    fs::create_directories(target.parent_path());
    QPDFWriter writer(pdf, target.c_str());
    writer.write();
}

void writeDamagedPdf(const fs::path& target) {
    writeText(target, "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\nKaputt, kein PDF.\n");
}

void writeEncryptedPdf(const fs::path& source, const fs::path& target) {
    const orvane::testing::ProgramResult result = orvane::testing::run_program(
        {"qpdf", "--encrypt", "geheim", "besitzer", "256", "--", source.string(), target.string()});
    if (result.status != 0) throw std::runtime_error("qpdf --encrypt failed: " + result.output);
}

std::vector<QString> readPageTexts(const fs::path& pdf) {
    std::vector<QString> texts = pdfPageTexts(QByteArray::fromStdString(readText(pdf)));
    for (QString& t : texts) t = QString::fromStdString(common::dart_trim(t.toStdString()));
    return texts;
}

QpdfCheck qpdfCheck(const fs::path& pdf) {
    const orvane::testing::ProgramResult result = orvane::testing::run_program({"qpdf", "--check", pdf.string()});
    return {result.status == 0, result.output};
}

}  // namespace orvane::app::test
