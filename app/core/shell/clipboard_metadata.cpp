#include "core/shell/clipboard_metadata.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include <functional>
#include <optional>

namespace orvane::app {

ClipboardMetadataMessenger::ClipboardMetadataMessenger(const HostChannels& channels, bool intercept)
    : channels_(channels), intercept_(intercept) {}

bool ClipboardMetadataMessenger::hasStrings() const {
    if (!intercept_) {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData();
        return data != nullptr && data->hasText();
    }
    const std::optional<MethodResult> answer = channels_.invoke(QString::fromLatin1(kClipboardChannel),
                                                                QStringLiteral("hasStrings"));
    if (!answer || !answer->isSuccess()) return false;
    return answer->value.typeId() == QMetaType::Bool && answer->value.toBool();
}

ClipboardMetadataBinding::ClipboardMetadataBinding(ClipboardMetadataMessenger messenger, QObject* parent)
    : QObject(parent), messenger_(messenger) {}

ClipboardMetadataBinding& ClipboardMetadataBinding::install(const HostChannels& channels) {
    static ClipboardMetadataBinding* binding = [&channels] {
        auto* b = new ClipboardMetadataBinding(ClipboardMetadataMessenger(channels, true), qApp);
        qApp->installEventFilter(b);
        return b;
    }();
    return *binding;
}

namespace {

QString withShortcut(const QString& text, QKeySequence::StandardKey key) {
    const QString shortcut = QKeySequence(key).toString(QKeySequence::NativeText);
    return shortcut.isEmpty() ? text : text + QLatin1Char('\t') + shortcut;
}

// The text inputs whose context menu offers "Paste": the event goes to the
// line edit itself, or to the viewport of a text edit.
QWidget* textInputOf(QObject* watched) {
    if (auto* edit = qobject_cast<QLineEdit*>(watched)) return edit;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr) return nullptr;
    QWidget* parent = widget->parentWidget();
    if (auto* text = qobject_cast<QTextEdit*>(parent); text && text->viewport() == widget) return text;
    if (auto* plain = qobject_cast<QPlainTextEdit*>(parent); plain && plain->viewport() == widget) return plain;
    return nullptr;
}

}  // namespace

namespace {

// The entries of a text input's context menu, with Qt's own texts and
// shortcuts. Qt's menus decide about "Paste" by reading the clipboard's text;
// this one takes the messenger's answer instead.
struct EditActions {
    bool readOnly = false;
    bool undoAvailable = false;
    bool redoAvailable = false;
    bool canCopy = false;
    bool hasSelection = false;
    bool canSelectAll = false;
    std::function<void()> undo, redo, cut, copy, paste, del, selectAll;
};

QMenu* buildEditMenu(QWidget* owner, const EditActions& a, bool canPaste) {
    auto* menu = new QMenu(owner);
    menu->setObjectName(QStringLiteral("qt_edit_menu"));
    auto add = [menu](const QString& text, std::optional<QKeySequence::StandardKey> key, const char* name,
                      bool enabled, const std::function<void()>& slot) {
        QAction* action = menu->addAction(key ? withShortcut(text, *key) : text);
        action->setObjectName(QString::fromLatin1(name));
        action->setEnabled(enabled);
        QObject::connect(action, &QAction::triggered, menu, slot);
    };
    if (!a.readOnly) {
        add(QLineEdit::tr("&Undo"), QKeySequence::Undo, "edit-undo", a.undoAvailable, a.undo);
        add(QLineEdit::tr("&Redo"), QKeySequence::Redo, "edit-redo", a.redoAvailable, a.redo);
        menu->addSeparator();
        add(QLineEdit::tr("Cu&t"), QKeySequence::Cut, "edit-cut", a.canCopy, a.cut);
    }
    add(QLineEdit::tr("&Copy"), QKeySequence::Copy, "edit-copy", a.canCopy, a.copy);
    if (!a.readOnly) {
        add(QLineEdit::tr("&Paste"), QKeySequence::Paste, "edit-paste", canPaste, a.paste);
        add(QLineEdit::tr("Delete"), std::nullopt, "edit-delete", a.hasSelection, a.del);
    }
    menu->addSeparator();
    add(QLineEdit::tr("Select All"), QKeySequence::SelectAll, "select-all", a.canSelectAll, a.selectAll);
    return menu;
}

template <typename TextEdit>
EditActions textEditActions(TextEdit* edit) {
    EditActions a;
    const QTextCursor cursor = edit->textCursor();
    a.readOnly = edit->isReadOnly();
    a.undoAvailable = edit->document()->isUndoAvailable();
    a.redoAvailable = edit->document()->isRedoAvailable();
    a.hasSelection = cursor.hasSelection();
    a.canCopy = a.hasSelection;
    a.canSelectAll = !edit->document()->isEmpty() &&
                     !(cursor.selectionStart() == 0 && cursor.selectionEnd() == edit->document()->characterCount() - 1);
    a.undo = [edit] { edit->undo(); };
    a.redo = [edit] { edit->redo(); };
    a.cut = [edit] { edit->cut(); };
    a.copy = [edit] { edit->copy(); };
    a.paste = [edit] { edit->paste(); };
    a.del = [edit] { edit->textCursor().removeSelectedText(); };
    a.selectAll = [edit] { edit->selectAll(); };
    return a;
}

EditActions lineEditActions(QLineEdit* edit) {
    EditActions a;
    a.readOnly = edit->isReadOnly();
    a.undoAvailable = edit->isUndoAvailable();
    a.redoAvailable = edit->isRedoAvailable();
    a.hasSelection = edit->hasSelectedText();
    a.canCopy = a.hasSelection && edit->echoMode() == QLineEdit::Normal;  // never copy a password
    a.canSelectAll = !edit->text().isEmpty() && edit->selectedText().size() != edit->text().size();
    a.undo = [edit] { edit->undo(); };
    a.redo = [edit] { edit->redo(); };
    a.cut = [edit] { edit->cut(); };
    a.copy = [edit] { edit->copy(); };
    a.paste = [edit] { edit->paste(); };
    a.del = [edit] { edit->del(); };
    a.selectAll = [edit] { edit->selectAll(); };
    return a;
}

}  // namespace

QMenu* ClipboardMetadataBinding::contextMenuFor(QWidget* widget) const {
    std::optional<EditActions> actions;
    if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        actions = lineEditActions(line);
    } else if (auto* text = qobject_cast<QTextEdit*>(widget)) {
        actions = textEditActions(text);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        actions = textEditActions(plain);
    }
    if (!actions) return nullptr;
    // Only an editable input asks the clipboard question at all.
    const bool canPaste = !actions->readOnly && messenger_.hasStrings();
    return buildEditMenu(widget, *actions, canPaste);
}

bool ClipboardMetadataBinding::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ContextMenu) return false;
    QWidget* input = textInputOf(watched);
    // A widget that shows no context menu, or a custom one, keeps its own way.
    if (input == nullptr || input->contextMenuPolicy() != Qt::DefaultContextMenu) return false;
    auto* menuEvent = static_cast<QContextMenuEvent*>(event);
    QMenu* menu = contextMenuFor(input);
    if (menu == nullptr) return false;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(menuEvent->globalPos());
    return true;
}

}  // namespace orvane::app
