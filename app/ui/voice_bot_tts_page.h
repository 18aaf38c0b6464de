#pragma once
// The voice-bot tab's page "Sprachausgabe (TTS)": the TTS model with an
// optional local folder per model and its download, the voice with its stored
// preview, the speaking speed, early speech output, the text all previews
// speak and how far the backend's voice library has prepared them.
#include <QWidget>

#include <map>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QStackedWidget;

namespace orvane::app::ui {

class VoiceBotTabState;

// The voice selection and the button that plays the selected voice's preview.
class VoiceBotVoicePicker final : public QWidget {
    Q_OBJECT
public:
    struct View {
        QString speaker;
        bool enabled = true;
        bool playing = false;
        std::vector<std::pair<QString, QString>> speakers;
        bool ready = false;
    };
    explicit VoiceBotVoicePicker(QWidget* parent = nullptr);
    void display(const View& view);

signals:
    void speakerChosen(const QString& id);
    void playRequested();

private:
    QWidget* selection_ = nullptr;
    QComboBox* voices_ = nullptr;
    QPushButton* play_ = nullptr;
    QString drawnSpeaker_;
    std::vector<std::pair<QString, QString>> drawnSpeakers_;
    bool drawn_ = false;
};

class VoiceBotTtsPage final : public QWidget {
    Q_OBJECT
public:
    VoiceBotTtsPage(VoiceBotTabState& state, QWidget* parent = nullptr);

    // The entry of the model selection for a model id.
    static QString modelLabel(const QString& id, bool installed);

private:
    QWidget* buildModelCard();
    QWidget* buildPreviewCard();
    QLineEdit* folderField(const QString& model);
    void redraw();
    void editPreviewText();
    void chooseSpeaker(const QString& id);

    VoiceBotTabState& state_;
    QComboBox* models_ = nullptr;
    QWidget* folderBlock_ = nullptr;
    QStackedWidget* folders_ = nullptr;
    std::map<QString, QLineEdit*> folderFields_;
    QPushButton* savePath_ = nullptr;
    QPushButton* download_ = nullptr;
    VoiceBotVoicePicker* picker_ = nullptr;
    QLabel* speedLine_ = nullptr;
    QSlider* speed_ = nullptr;
    QLabel* speedLabel_ = nullptr;
    QCheckBox* stream_ = nullptr;
    QLabel* previewBox_ = nullptr;
    QPushButton* previewEdit_ = nullptr;
    QLabel* allCount_ = nullptr;
    QLabel* libraryErrors_ = nullptr;
    QLabel* currentCount_ = nullptr;
    QLabel* previewErrors_ = nullptr;
    QProgressBar* refreshing_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QStringList drawnModels_;
    std::map<QString, bool> drawnInstalled_;
};

}  // namespace orvane::app::ui
