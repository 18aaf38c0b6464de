#pragma once
// The suffixes of the pipelines' temporary copies, which live in the app's
// own private folder (core/files/temporary_copies.h).
#include "core/files/temporary_copies.h"

namespace orvane::app {

// Suffix of OCR output; the folder pipeline ignores files whose name holds "_ocr_temp".
inline constexpr char kOcrTempSuffix[] = "_ocr_temp.pdf";
// Suffix of the copy without blank pages.
inline constexpr char kNoBlankSuffix[] = "_noblank.pdf";

}  // namespace orvane::app
