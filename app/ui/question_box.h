#pragma once
// The answers of a yes/no question box. A destructive answer is red and never
// the default: Enter (and Escape) answer "Abbrechen", so one key press empties
// or deletes nothing.
#include <QString>

class QMessageBox;
class QPushButton;

namespace orvane::app::ui {

enum class AnswerStyle { Primary, Destructive };

// Adds "Abbrechen" and `yes` to `box`; answers the `yes` button. Primary:
// `yes` is a filled button and the default one. Destructive: "Abbrechen" is.
QPushButton* addAnswers(QMessageBox* box, const QString& yes, AnswerStyle style);

}  // namespace orvane::app::ui
