#pragma once
// The frame every page of the voice-bot tab shares: a scrolling page of
// limited width, white cards with a title and an optional subtitle, rows of
// equally wide controls and one compact decoration for text fields.
#include <QList>
#include <QString>

class QLabel;
class QLineEdit;
class QWidget;

namespace orvane::app::ui::shared_ui {

// A vertically scrolling page, at most 1100 pixels wide, anchored top left.
QWidget* page(const QList<QWidget*>& contents);
// A full-width card: bold title (with `trailing` at the right end of its
// line), small grey subtitle, then the contents.
QWidget* card(const QString& title, const QList<QWidget*>& contents, const QString& subtitle = {},
              QWidget* trailing = nullptr);
// The card's look alone, as a style sheet for a frame named `objectName`.
QString cardStyle(const QString& objectName);
// Controls side by side, each an equal share of the width, 12 apart, top-aligned.
QWidget* row(const QList<QWidget*>& controls);
// A text field under its label in small grey text, in a dense rounded box.
QWidget* inputDeco(const QString& label, QLineEdit* field);
// A wrapped line of small grey text under a control.
QLabel* note(const QString& text);
// A text tile's contents: the trimmed text, at most four lines (cut with an
// ellipsis); "(leer)" when empty.
QString boxText(const QString& text);

}  // namespace orvane::app::ui::shared_ui

namespace orvane::app::ui {
class VoiceBotTabState;
enum class VoiceBotField;
}  // namespace orvane::app::ui

namespace orvane::app::ui::shared_ui {

// A line edit bound both ways to one text field of the tab state. The state's
// changes reach it only when they differ from what it shows, so the cursor
// and the focus stay where they are.
QLineEdit* boundField(VoiceBotTabState& state, VoiceBotField field, const QString& objectName);

// Marks `control` as where the user corrects `field` (bound fields are marked
// already): when a save refuses the field's value, its page is shown and the
// focus put there.
void markEditor(QWidget* control, VoiceBotField field);
// Marks a switch that must be on before the editors of `fields` take input;
// it gets the focus when such an editor is disabled.
void markGate(QWidget* control, const QList<VoiceBotField>& fields);
// Within `root`: the enabled control where the user corrects `field` (its
// editor, else the switch that unlocks it), or null; `editor` receives the
// editor even when it is disabled.
QWidget* correctionControl(QWidget* root, VoiceBotField field, QWidget** editor = nullptr);

}  // namespace orvane::app::ui::shared_ui
