#pragma once
// The multi-line editor of the voice-bot tab's texts: title, one text field
// that takes the focus at once, an optional hint and an optional maximum
// length with a character counter; "Abbrechen" and "Übernehmen".
#include <QDialog>

#include <QCoro/QCoroTask>

#include <optional>

class QLabel;
class QPlainTextEdit;

namespace orvane::app::ui {

class TextEditDialog final : public QDialog {
    Q_OBJECT
public:
    TextEditDialog(const QString& title, const QString& text, const QString& hint, std::optional<int> maxLength,
                   QWidget* parent);

    // Opens a dialog over `parent` and ends when it closes: the text as typed
    // after "Übernehmen", nothing after "Abbrechen" or when it went away.
    static QCoro::Task<std::optional<QString>> ask(QWidget* parent, QString title, QString text, QString hint,
                                                   std::optional<int> maxLength);

private:
    void enforceLimit();

    QPlainTextEdit* field_;
    QLabel* counter_ = nullptr;
    std::optional<int> maxLength_;
};

}  // namespace orvane::app::ui
