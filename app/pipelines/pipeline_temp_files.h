#pragma once
// Names of the temporary copies the PDF pipeline writes in the system's
// temporary folder: "<microseconds since the epoch>_<input name without its
// extension><suffix>". The stamp and the input's own name keep the files of
// workers that run at the same time apart.
#include <QString>

namespace orvane::app {

// Suffix of OCR output; the folder pipeline ignores files whose name holds "_ocr_temp".
inline constexpr char kOcrTempSuffix[] = "_ocr_temp.pdf";
// Suffix of the copy without blank pages.
inline constexpr char kNoBlankSuffix[] = "_noblank.pdf";

QString pipelineTempPath(const QString& inputPath, const QString& suffix);

}  // namespace orvane::app
