#pragma once
// Step "1/4" of the PDF pipeline: ocrmypdf re-does the text layer of an
// incoming PDF and turns its pages upright, with a gentler second attempt
// (existing text kept, scans deskewed) when the first one fails. The input
// file is never changed; the result is a new temporary file or, on any
// failure, the input itself.
#include <QCoro/QCoroTask>
#include <QString>

namespace orvane::app {

struct OcrResult {
    // True only when ocrmypdf wrote a new file; `path` is then that temporary
    // file, which the caller deletes when done. Otherwise `path` is the input.
    bool ocrDone = false;
    QString path;
};

// Runs "ocrmypdf" found through the OCR environment's PATH (the backend's bin
// folder, the local program folders, then the app's PATH), without a shell.
// Every log line begins with `tag` and a blank. Never throws.
QCoro::Task<OcrResult> optimizePdfOrientationAndOcr(QString pdfPath, QString tag);

}  // namespace orvane::app
