/*
 * Builds the common layout pieces of the voice-bot pages and ties input fields to the tab state.
 * Pages, cards and rows put the widgets they are given into their layouts, which makes Qt's parent
 * chain their owner. Bound fields pass typing to the state and take changes back from it. Editors
 * and gates are marked with dynamic properties, and a later search through the widget tree uses
 * these marks to find the control in which a field can be corrected.
 */
#include "ui/voice_bot_shared_ui.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVariant>
#include <QVBoxLayout>

#include "core/shell/transient_notice.h"
#include "ui/voice_bot_tab_state.h"
#include "ui/page_scroll_area.h"

namespace orvane::app::ui::shared_ui {

// Nests a column in a holder in the scroll area. The holder follows the width of the view, while
// the column stops growing at 1100 pixels.
QWidget* page(const QList<QWidget*>& contents) {
    auto* scroll = new PageScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* holder = new QWidget(scroll);
    auto* outer = new QHBoxLayout(holder);
    outer->setContentsMargins(16, 20, 16, 16);
    auto* column = new QWidget(holder);
    column->setMaximumWidth(1100);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(20);
    for (QWidget* w : contents) layout->addWidget(w);
    // The stretch takes the spare height, so the contents stay together at the top.
    layout->addStretch(1);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Anchored at the top left: what the column does not take stays empty on the right.
    outer->addWidget(column, 1, Qt::AlignTop);
    outer->addStretch(0);
    scroll->setWidget(holder);
    return scroll;
}

// The name in the selector limits the style to the card itself. QLabel is a QFrame too, so a plain
// QFrame rule would also draw the border around the labels inside. The name must match the frame's
// object name.
QString cardStyle(const QString& objectName) {
    return QStringLiteral("QFrame#%1 { background: white; border: 1px solid #e2e8f0; border-radius: 10px; }").arg(objectName);
}

// The card is returned without a parent, so the caller has to place it in a layout or give it one.
QWidget* card(const QString& title, const QList<QWidget*>& contents, const QString& subtitle, QWidget* trailing) {
    auto* frame = new QFrame();
    frame->setObjectName(QStringLiteral("voicebotCard"));
    frame->setStyleSheet(cardStyle(frame->objectName()));
    auto* shadow = new QGraphicsDropShadowEffect(frame);
    shadow->setBlurRadius(8);
    shadow->setOffset(0, 1);
    shadow->setColor(QColor(0, 0, 0, 20));
    frame->setGraphicsEffect(shadow);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(16, 14, 16, 16);
    auto* head = new QHBoxLayout();
    auto* heading = new QLabel(title, frame);
    QFont f = heading->font();
    f.setBold(true);
    // A heading font of 10 points becomes 11.5.
    f.setPointSizeF(f.pointSizeF() * 1.15);
    heading->setFont(f);
    head->addWidget(heading, 1);
    if (trailing) head->addWidget(trailing);
    layout->addLayout(head);
    if (!subtitle.isEmpty()) {
        auto* sub = new QLabel(subtitle, frame);
        sub->setWordWrap(true);
        sub->setStyleSheet(QStringLiteral("color: #64748b; font-size: 9pt;"));
        layout->addWidget(sub);
    }
    layout->addSpacing(6);
    for (QWidget* w : contents) layout->addWidget(w);
    return frame;
}

QWidget* row(const QList<QWidget*>& controls) {
    auto* holder = new QWidget();
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // Equal stretch gives all controls the same share of spare width, and top alignment keeps
    // captions level when heights differ.
    for (QWidget* w : controls) layout->addWidget(w, 1, Qt::AlignTop);
    return holder;
}

QWidget* inputDeco(const QString& label, QLineEdit* field) {
    auto* holder = new QWidget();
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* caption = new QLabel(label, holder);
    caption->setStyleSheet(QStringLiteral("color: #64748b; font-size: 9pt;"));
    // From here on the holder owns the field and deletes it with itself, so a pointer kept by the
    // caller is valid only that long.
    field->setParent(holder);
    field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #cbd5e1; border-radius: 6px; padding: 4px 6px; }"
                                        "QLineEdit:disabled { background: #f1f5f9; color: #94a3b8; }"));
    nameFieldForNotices(caption, field);
    layout->addWidget(caption);
    layout->addWidget(field);
    return holder;
}

QLabel* note(const QString& text) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #64748b; font-size: 9pt;"));
    return label;
}

// Counts line breaks, not lines wrapped by the widget. A text of four lines is returned whole; of
// six lines the first four remain, with the ellipsis attached to the fourth.
QString boxText(const QString& text) {
    constexpr int kBoxLines = 4;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return QStringLiteral("(leer)");
    const QStringList lines = trimmed.split(QLatin1Char('\n'));
    if (lines.size() <= kBoxLines) return trimmed;
    return lines.mid(0, kBoxLines).join(QLatin1Char('\n')) + QStringLiteral("…");
}

namespace {

// Names of the dynamic properties, shared by the marking functions and the search so that both use
// the same keys.
constexpr const char* kEditorOf = "voicebotEditorOf";
constexpr const char* kGateOf = "voicebotGateOf";

}  // namespace

void markEditor(QWidget* control, VoiceBotField field) { control->setProperty(kEditorOf, static_cast<int>(field)); }

// One gate can stand for several fields. A second call on the same control replaces the earlier
// list.
void markGate(QWidget* control, const QList<VoiceBotField>& fields) {
    QVariantList list;
    for (VoiceBotField f : fields) list << static_cast<int>(f);
    control->setProperty(kGateOf, list);
}

// Returns the editor when it is enabled, else an enabled gate for the field, else null. The editor
// is handed out through the last parameter even if it is disabled, and a gate alone, without an
// editor, gives null.
QWidget* correctionControl(QWidget* root, VoiceBotField field, QWidget** editor) {
    const QVariant wanted(static_cast<int>(field));
    QWidget* found = nullptr;
    QWidget* gate = nullptr;
    // The first match of each kind wins. The search covers all descendants of root but not root
    // itself.
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!found && w->property(kEditorOf) == wanted) found = w;
        if (!gate && w->property(kGateOf).toList().contains(wanted)) gate = w;
    }
    if (editor) *editor = found;
    if (!found) return nullptr;
    if (found->isEnabled()) return found;
    return gate && gate->isEnabled() ? gate : nullptr;
}

QLineEdit* boundField(VoiceBotTabState& state, VoiceBotField field, const QString& objectName) {
    auto* edit = new QLineEdit(state.text(field));
    edit->setObjectName(objectName);
    markEditor(edit, field);
    // textEdited is sent for input by the user only, so the setText() below does not write back.
    // Each connection has the state and the field as its two ends and disappears with either,
    // which keeps the captured references valid.
    QObject::connect(edit, &QLineEdit::textEdited, &state, [&state, field](const QString& t) { state.setText(field, t); });
    QObject::connect(&state, &VoiceBotTabState::fieldChanged, edit, [edit, &state, field](VoiceBotField changed) {
        if (changed != field) return;
        const QString t = state.text(field);
        // Setting the text moves the cursor to the end, so it is skipped when the field already
        // shows it, as after the user's own typing.
        if (edit->text() != t) edit->setText(t);
    });
    return edit;
}

}  // namespace orvane::app::ui::shared_ui
