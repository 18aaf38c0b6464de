#include "ui/icd_catalog_port.h"

namespace orvane::app::ui {

// The ICD service is not part of this build yet: the browser offers the
// catalogue only when its file is already there.
QCoro::Task<> initIcdCatalog() { co_return; }

}  // namespace orvane::app::ui
