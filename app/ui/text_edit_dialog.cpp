/*
 * Shows a multi-line text editor as a non-blocking dialog and hands its result to a coroutine.
 * ask() opens the dialog and suspends; accepting copies the text into an Outcome shared with the
 * dialog's signal handlers, and the dialog's destruction then queues the resumption. Waiting for
 * destruction rather than for a button covers cancel, close and loss of the parent by one path.
 * With a maximum length, each edit also passes through enforceLimit().
 */
#include "ui/text_edit_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

#include <coroutine>
#include <memory>

namespace orvane::app::ui {
namespace {

// What the dialog ended with; resumes its waiter from the event loop once
// the dialog is gone, however it went.
struct Outcome {
    // Set on accept alone, so accepting an empty field gives an empty string while cancelling
    // gives no value.
    std::optional<QString> text;
    bool gone = false;
    std::coroutine_handle<> waiter;
};

// Holds its own reference to the Outcome, which outlives the dialog. If the dialog is already
// gone, await_ready() skips the suspension.
struct GoneAwaiter {
    std::shared_ptr<Outcome> outcome;
    bool await_ready() const noexcept { return outcome->gone; }
    void await_suspend(std::coroutine_handle<> h) noexcept { outcome->waiter = h; }
    void await_resume() const noexcept {}
};

// Counts a character outside the basic plane, such as an emoji, as 1 although QString stores it as
// two units.
qsizetype codePoints(const QString& text) { return text.toUcs4().size(); }

}  // namespace

TextEditDialog::TextEditDialog(const QString& title, const QString& text, const QString& hint,
                               std::optional<int> maxLength, QWidget* parent)
    : QDialog(parent), maxLength_(maxLength) {
    setObjectName(QStringLiteral("voicebot-text-dialog"));
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(title, this);
    QFont f = heading->font();
    f.setBold(true);
    heading->setFont(f);
    layout->addWidget(heading);
    field_ = new QPlainTextEdit(this);
    field_->setObjectName(QStringLiteral("voicebot-text-dialog-field"));
    field_->setPlaceholderText(hint);
    field_->setPlainText(text);
    const int lineHeight = field_->fontMetrics().lineSpacing();
    field_->setMinimumHeight(lineHeight * 8 + 12);
    field_->setMaximumHeight(lineHeight * 18 + 12);
    layout->addWidget(field_, 1);
    if (maxLength_) {
        counter_ = new QLabel(this);
        counter_->setObjectName(QStringLiteral("voicebot-text-dialog-counter"));
        counter_->setAlignment(Qt::AlignRight);
        counter_->setStyleSheet(QStringLiteral("color: #64748b; font-size: 9pt;"));
        layout->addWidget(counter_);
        connect(field_, &QPlainTextEdit::textChanged, this, &TextEditDialog::enforceLimit);
        // The initial text was set before the connection, so it needs this pass to be cut and
        // counted.
        enforceLimit();
    }
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* cancel = buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("voicebot-text-dialog-cancel"));
    QPushButton* apply = buttons->addButton(QStringLiteral("Übernehmen"), QDialogButtonBox::AcceptRole);
    apply->setObjectName(QStringLiteral("voicebot-text-dialog-apply"));
    apply->setDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(720, sizeHint().height());
    field_->setFocus();
}

// Needs maxLength_ and counter_, which the constructor guarantees by connecting it only when there
// is a limit.
void TextEditDialog::enforceLimit() {
    const QString text = field_->toPlainText();
    const qsizetype length = codePoints(text);
    if (length > *maxLength_) {
        // Cut at a code point, never inside a surrogate pair.
        const QList<uint> points = text.toUcs4().first(*maxLength_);
        const QString cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size());
        // Without the blocker, setPlainText() would emit textChanged and enter this method again.
        const QSignalBlocker blocker(field_);
        field_->setPlainText(cut);
        field_->moveCursor(QTextCursor::End);
    }
    // length is from before the cut: with a limit of 5 and 7 characters pasted, min() shows "5 /
    // 5".
    counter_->setText(QStringLiteral("%1 / %2").arg(std::min<qsizetype>(length, *maxLength_)).arg(*maxLength_));
}

QCoro::Task<std::optional<QString>> TextEditDialog::ask(QWidget* parent, QString title, QString text, QString hint,
                                                        std::optional<int> maxLength) {
    auto outcome = std::make_shared<Outcome>();
    auto* dialog = new TextEditDialog(title, text, hint, maxLength, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, dialog, [dialog, outcome] { outcome->text = dialog->field_->toPlainText(); });
    // Closed, or deleted with its parent: either way the field goes with it.
    connect(dialog, &QObject::destroyed, qApp, [outcome] {
        outcome->gone = true;
        if (!outcome->waiter) return;
        // destroyed is emitted from inside the destructor, so the waiter is resumed by a later
        // event rather than amid the teardown.
        QMetaObject::invokeMethod(qApp, [outcome] { outcome->waiter.resume(); }, Qt::QueuedConnection);
    });
    dialog->open();
    GoneAwaiter closing{outcome};
    co_await closing;
    co_return outcome->text;
}

}  // namespace orvane::app::ui
