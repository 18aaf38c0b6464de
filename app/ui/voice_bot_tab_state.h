#pragma once
// Everything the voice-bot tab lets the user edit, for as long as the tab
// exists (from its first showing until sign-out or the end of the app, so
// that unsaved edits survive a visit to another main tab): 28 text fields and the switches, selections and lists around them.
// It loads them from the stored configuration, validates and saves them, and
// reaches the backend only through VoiceBotConfigManager and VoiceBotService.
// Widget-free: the pages are views over it and never rebuild an input on a
// notification, so the keyboard focus survives the 500-ms polls.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <array>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backend/voice_bot_config.h"
#include "core/runtime/task_scope.h"
#include "ui/notice_overlay.h"

namespace orvane::app::backend {
class VoiceBotConfigManager;
class VoiceBotService;
}  // namespace orvane::app::backend

namespace orvane::app::ui {

// The tab's text fields.
enum class VoiceBotField {
    SipHost,
    SipPort,
    SipTransport,
    SipUser,
    SipPassword,
    SipContext,
    ModelFolder,
    Speaker,
    PreviewText,
    SpeechThreshold,
    EndOfSpeech,
    BargeInThreshold,
    BargeInMinMs,
    SystemPrompt,
    Greeting,
    WaitText,
    ThinkText,
    SuccessText,
    CaldavUrl,
    CaldavUser,
    CaldavPassword,
    CaldavCalendarName,
    SyncInterval,
    BackupFolder,
    SlotLength,
    OutlookClientId,
    OutlookTenantId,
    OutlookClientSecret,
};
inline constexpr int kVoiceBotFieldCount = 28;

// Input that may not be saved; its message is the notice the user sees, its
// field (when it has one) where the user corrects it.
class VoiceBotFormatError : public std::runtime_error {
public:
    explicit VoiceBotFormatError(const char* message, std::optional<VoiceBotField> field = std::nullopt)
        : std::runtime_error(message), field_(field) {}
    std::optional<VoiceBotField> field() const { return field_; }

private:
    std::optional<VoiceBotField> field_;
};

class VoiceBotTabState final : public QObject {
    Q_OBJECT
public:
    // Tasks started here belong to `tasks`, which outlives the state (the tab
    // may be destroyed while a save or a refresh is still waiting).
    VoiceBotTabState(std::shared_ptr<backend::VoiceBotConfigManager> configs,
                     std::shared_ptr<backend::VoiceBotService> bot, TaskScope& tasks, QObject* parent = nullptr);
    ~VoiceBotTabState() override;

    // The three known TTS models, in list order.
    static QStringList knownTtsModels();

    // Registers for the client's notifications and loads the stored
    // configuration; clears the loading flag when done.
    void start();

    QString text(VoiceBotField field) const { return fields_[static_cast<size_t>(field)]; }
    // Notifies only when the text changes.
    void setText(VoiceBotField field, const QString& text);

    bool isBusy() const;
    // Beside the badge while the bot is in error: what to do when the start
    // was refused because the selected speech-output model is not there, else
    // the first line of the error; "" while the bot is in no error.
    QString startHint() const;
    // Applies `change` and redraws, only while the tab is open.
    void updateState(const std::function<void(VoiceBotTabState&)>& change);
    void loadValues();
    QCoro::Task<bool> saveValues();
    // Throws VoiceBotFormatError unless the trimmed preview text has 1 to 1000 characters.
    void validateTtsSettings() const;
    backend::VoiceBotConfig ttsConfig() const;

    // Language models of the dialog page.
    QCoro::Task<> refreshOllamaModels();
    // Speaks `text` with the current voice; one text at a time.
    QCoro::Task<> playText(QString playId, QString text);
    // True when the model list says the selected speech model is not installed.
    bool ttsModelMissing() const;

    // Speech output. The refresh asks the backend for the installed models
    // and the previews of the selected model; a later refresh supersedes it.
    static const QString kNativeTtsModel;
    QCoro::Task<> refreshTts(bool initialize = false);
    // Stores the screen's speech-output settings (not the speed) and refreshes.
    QCoro::Task<> saveTtsLibrary();
    QCoro::Task<> previewSelectedVoice();
    QCoro::Task<> pickTtsModelFolder();
    void selectTtsModel(const QString& modelId);
    QCoro::Task<> downloadSelectedTtsModel();
    // The preview list when it was fetched for the settings now on the screen, else nothing.
    std::vector<backend::TtsPreviewState> currentPreviews() const;
    bool selectedVoiceReady() const;

    // Calendar page. Day keys "mo" … "so".
    static const QString kGoogleCaldavUrl;
    QStringList hoursOf(const QString& dayKey) const;
    void setHoursOf(const QString& dayKey, const QStringList& windows);
    // Applies the interval dialog: the windows read from `text` go to every
    // day of `days`; `replace` starts each day empty; `origin` is the window
    // (of its day) the dialog was opened from. False, with a notice, when nothing changed.
    bool applyIntervals(const QStringList& days, const QString& text, bool replace,
                        const std::optional<std::pair<QString, QString>>& origin);
    void removeInterval(const QString& dayKey, int index);
    void copyTimesForDay(const QString& dayKey, const QString& dayName);
    void pasteTimesForDay(const QString& dayKey, const QString& dayName);
    void setCalendarProvider(const QString& provider);
    QCoro::Task<> handleTestCaldav();
    QCoro::Task<> handleSyncCaldav();
    QCoro::Task<> pickBackupFolder();

    // The system's folder chooser, opened in `startFolder`: the chosen
    // folder, or empty when cancelled.
    std::function<QString(const QString& title, const QString& startFolder)> chooseFolder;
    // The folder chooser, opened where `fieldText` points (chooserStartFolder,
    // looked up off the UI thread); empty when cancelled or one is already open.
    QCoro::Task<QString> chooseFolderFor(QString title, QString fieldText);

    // Starts the bot after a successful save.
    QCoro::Task<> startBot();
    QCoro::Task<> stopBot();
    // Sets advanced debugging and saves at once.
    void setAdvancedDebugging(bool on);

    // Spawns `task` under the owner's scope.
    void spawn(QCoro::Task<> task) { tasks_.spawn(std::move(task)); }

    backend::VoiceBotService& bot() const { return *bot_; }
    backend::VoiceBotConfigManager& configs() const { return *configs_; }

    // Values that are not text fields.
    bool loading = true;
    QString llmModel = QStringLiteral("qwen2.5:7b");
    QString ttsModel = backend::VoiceBotConfig::kDefaultTtsModel;
    backend::Json modelPaths = backend::Json::object();
    QStringList modelList = knownTtsModels();
    std::map<QString, bool> installedModels;
    std::vector<std::pair<QString, QString>> speakers = backend::VoiceBotConfig::speakersFor(ttsModel);
    double ttsSpeed = 1.0;
    bool streamReplies = true;
    bool allowBargeIn = true;
    bool enableCaldav = false;
    QString calendarProvider = QStringLiteral("caldav");
    backend::OpeningHours openingHours;
    bool advancedDebugging = false;

    QStringList ollamaModels;
    bool ollamaLoading = false;
    QString llmError;
    int ollamaGeneration = 0;
    QString playingId;

    bool ttsRefreshing = false;
    QString ttsError;
    int ttsGeneration = 0;
    bool caldavTesting = false;
    bool caldavSyncing = false;

signals:
    void fieldChanged(orvane::app::ui::VoiceBotField field);
    // Redraw: a value, the client's status, diagnostics or previews changed.
    void changed();
    void logsChanged();
    // A transient message for the bottom of the window.
    void notice(const QString& text, orvane::app::ui::NoticeTone tone = orvane::app::ui::NoticeTone::Plain);
    // A dialog with one "OK" button.
    void message(const QString& title, const QString& text);
    // A save refused the value of `field`; its notice has been shown.
    void refused(orvane::app::ui::VoiceBotField field);

private:
    QCoro::Task<> initialise();
    // Throws VoiceBotFormatError for the first invalid value.
    void validate();
    void writeInto(backend::VoiceBotConfig& config);
    // What a failed "Abspielen" says after "Fehler bei der Audio-Ausgabe: ".
    QString playFailureText(std::exception_ptr failure) const;
    // The notice for secrets the keychain did not take; empty when none.
    static QString keptSecretsText(const QStringList& keys);
    // The notice for windows of `days` that share time; empty when none.
    QString overlapText(const QStringList& days) const;
    // The calendar provider and its CalDAV and Outlook values as shown.
    void writeCalendarInto(backend::VoiceBotConfig& config) const;

    std::shared_ptr<backend::VoiceBotConfigManager> configs_;
    std::shared_ptr<backend::VoiceBotService> bot_;
    TaskScope& tasks_;
    std::array<QString, kVoiceBotFieldCount> fields_;
    // A folder chooser is open or its start folder is being looked up.
    bool choosing_ = false;
    // Validated numbers, taken by the write that follows the checks.
    int sipPort_ = 0;
    int speechThreshold_ = 0;
    double endOfSpeech_ = 0;
    int bargeInThreshold_ = 0;
    int bargeInMinMs_ = 0;
    int slotLength_ = 0;
    int syncInterval_ = 0;
};

}  // namespace orvane::app::ui
