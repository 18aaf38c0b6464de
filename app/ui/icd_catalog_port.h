#pragma once
// How the database browser has the ICD catalogue prepared before it offers
// the catalogue's file.
#include <QCoro/QCoroTask>

namespace orvane::app::ui {

// Prepares the ICD catalogue ("icd_catalog.db" in the application-support
// folder); throws when it cannot.
QCoro::Task<> initIcdCatalog();

}  // namespace orvane::app::ui
