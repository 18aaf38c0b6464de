#pragma once
// PDFs that the pipeline tests make themselves: pages with a text layer
// (Helvetica, so any reader finds the text), blank pages, and "scanned" pages
// that hold only an image of text rendered by ImageMagick with DejaVu Sans.
#include <QString>

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::app::test {

namespace fs = std::filesystem;

struct FixturePage {
    enum class Kind { Text, Scan };
    Kind kind = Kind::Text;
    std::vector<std::string> lines;  // UTF-8; no lines: a blank page

    static FixturePage text(std::vector<std::string> lines) { return {Kind::Text, std::move(lines)}; }
    static FixturePage scan(std::vector<std::string> lines) { return {Kind::Scan, std::move(lines)}; }
    static FixturePage blank() { return {Kind::Text, {}}; }
};

// Writes a PDF of `pages` to `target`.
void writeFixturePdf(const fs::path& target, const std::vector<FixturePage>& pages);

// Bytes that start like a PDF and are none.
void writeDamagedPdf(const fs::path& target);

// `source` encrypted with an opening password (qpdf, AES-256).
void writeEncryptedPdf(const fs::path& source, const fs::path& target);

// The page texts a reader finds in the file (trimmed), and its page count.
std::vector<QString> readPageTexts(const fs::path& pdf);

// Output of "qpdf --check"; `ok` when it found no fault.
struct QpdfCheck {
    bool ok = false;
    std::string output;
};
QpdfCheck qpdfCheck(const fs::path& pdf);

}  // namespace orvane::app::test
