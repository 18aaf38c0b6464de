#pragma once
// The voice-bot tab's page "KI & Dialog": the language model the bot uses on
// the telephone, from the models of the app's Ollama server, and the system
// prompt and the four fixed texts, each editable and playable at once.
#include <QLabel>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QComboBox;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace orvane::app::ui {

class VoiceBotTabState;
enum class VoiceBotField;

// Opens the text editor over `parent` for one text field of the state; true
// when the user applied a text (stored trimmed, not yet saved).
QCoro::Task<bool> editTextDialog(QWidget* parent, VoiceBotTabState* state, QString title, VoiceBotField field,
                                 QString hint = {}, std::optional<int> maxLength = std::nullopt);

class VoiceBotDialogPage final : public QWidget {
    Q_OBJECT
public:
    VoiceBotDialogPage(VoiceBotTabState& state, QWidget* parent = nullptr);

private:
    struct Tile {
        VoiceBotField field;
        QString title;
        QString hint;
        QString playId;
        QLabel* box = nullptr;
        QPushButton* play = nullptr;
        QPushButton* edit = nullptr;
    };
    QWidget* buildModelCard();
    QWidget* buildTile(Tile& tile, const QString& name, const QString& label, const QString& helper);
    void redraw();
    void edit(const Tile& tile);

    VoiceBotTabState& state_;
    QLabel* host_ = nullptr;
    QLabel* error_ = nullptr;
    QProgressBar* loading_ = nullptr;
    QComboBox* models_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QStringList offered_;
    bool modelsDrawn_ = false;
    std::vector<Tile> tiles_;
};

// A box that reports a click, as "Bearbeiten" does.
class ClickableBox final : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

}  // namespace orvane::app::ui
