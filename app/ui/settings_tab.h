#pragma once
// Content of the main screen's tab "Einstellungen": six pages that edit a
// working copy of the app settings (SettingsWorkingCopy) and one button that
// stores it. Only the language-model host reaches the live map before a save,
// so that the model list and every language-model call use the host shown.
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/runtime/task_scope.h"
#include "core/settings/whisper_config.h"
#include "ui/question_box.h"
#include "ui/settings_working_copy.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTabBar;
class QVBoxLayout;

namespace orvane::app {
class WhisperModelService;
}

namespace orvane::app::ui {

enum class PathKind { Folder, DatabaseFile, AnyFile };

struct SettingsTabOptions {
    // The language-model names; default: OllamaService::listModels.
    std::function<QCoro::Task<QStringList>()> listModels;
    // Default: WhisperModelService::instance().
    WhisperModelService* whisper = nullptr;
    // The installed models; default: the Whisper service's installedModels.
    std::function<QCoro::Task<std::map<QString, std::int64_t>>(WhisperConfig)> installedModels;
    // Asks a yes/no question; answers yes. Default: a message box.
    std::function<QCoro::Task<bool>(QWidget* over, QString title, QString text, QString yes, AnswerStyle style)> confirm;
    // A chosen path, or empty when cancelled; `startFolder` is where the
    // chooser opens (chooserStartFolder of the field it fills, looked up off
    // the UI thread). Default: the file dialogs.
    std::function<QString(QWidget* over, PathKind kind, QString startFolder)> choosePath;
    // Writes the live map; true when written. Default: SettingsManager::saveSettings.
    std::function<QCoro::Task<bool>()> writeSettings;
    // Hands the saved map to the pipeline runner. Default: PipelineRunner::reloadSettings.
    std::function<void(const nlohmann::ordered_json&)> reloadRunner;
    // The machine's addresses, loopback and link-local left out. Default: machineAddresses().
    std::function<QCoro::Task<QStringList>()> machineAddresses;
    // Default: DexmoraExportService::exportFoldersJson.
    std::function<QCoro::Task<>(QWidget* over)> exportFolders;
    // Default: DatabaseManagerScreen::open.
    std::function<void(QWidget* over)> openDatabaseBrowser;
};

class SettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit SettingsTab(QWidget* parent = nullptr, SettingsTabOptions options = {});
    ~SettingsTab() override;

    // What the admin button runs; the tab owns the task. Default:
    // showDeveloperSettings (admin password, then the developer settings).
    using DeveloperSettingsHook = std::function<QCoro::Task<>(QPointer<QWidget> over)>;
    static void setDeveloperSettingsHook(DeveloperSettingsHook hook);

    static const QStringList& pageTitles();
    // Mode value -> label shown in a pipeline card.
    static QString modeLabel(const QString& mode);
    // Bytes in units of 2^30, two decimals, " GB".
    static QString gigabytes(std::int64_t bytes);
    // "<received> / <total>" of a download, both in MB below 1 GB, else in GB.
    static QString progressSizes(std::int64_t received, std::optional<std::int64_t> total);
    // The folder-API lines for the given addresses (a placeholder when none).
    static QStringList folderApiLines(const QStringList& addresses);

    SettingsWorkingCopy& workingCopy() { return *copy_; }
    void showPage(int index);
    QWidget* currentPage() const { return page_; }
    // The text of the last note, while shown.
    QString noticeText() const;
    const QStringList& modelNames() const { return models_; }
    const std::map<QString, std::int64_t>& installedWhisperModels() const { return installed_; }
    const std::optional<QString>& whisperError() const { return whisperError_; }

    QCoro::Task<> fetchModels();
    // Refuses a worker count that is no whole number from 1 to kMostWorkers,
    // and a GDT cool-down that is no number from 0 up;
    // after a save, warns of pipelines whose input folder is not there.
    QCoro::Task<> saveSettings();
    static constexpr int kMostWorkers = 64;
    QCoro::Task<> refreshWhisperModels();
    QCoro::Task<> downloadWhisperModel();
    QCoro::Task<> deleteWhisperModel();
    // The base folder's "…": the host's folder chooser, opened where the field points.
    QCoro::Task<> pickFolderRoot();
    QCoro::Task<> applyFolderRoot();
    QCoro::Task<> deletePipeline(int position);
    void addPipeline();
    WhisperConfig localWhisper() const;

    // Ends once every task the tab started has ended.
    QCoro::Task<> tasksEnded();

private:
    // Downloads or deletes the model of `config`, then reads the model folder
    // again; a failure shows on the page, success as `doneNotice`.
    enum class WhisperChange { download, remove };
    QCoro::Task<> changeWhisperModel(WhisperConfig config, WhisperChange change, QString failurePrefix, QString doneNotice);
    void rebuildPage();
    // Bring the shown controls of the page "KI & Worker" or "Spracherkennung
    // (Whisper)" up to date in place; nothing when the page is not shown.
    void updateModelControls();
    void updateWhisperControls();
    // Asks for the machine's addresses once and shows them in the folder-API box.
    QCoro::Task<> fetchLocalIps();
    // Fills the folder-API box of the shown page, if it is shown, from addresses_.
    void updateFolderApiLines();
    QWidget* buildNetworkPage();
    QWidget* buildModelPage();
    QWidget* buildWhisperPage();
    QWidget* buildGdtPage();
    QWidget* buildPipelinesPage();
    QWidget* buildDatabasePage();
    QWidget* pipelineCard(int position);

    QLineEdit* boundEdit(SettingsField& field, QWidget* parent);
    QWidget* textField(const QString& label, const std::string& key, QWidget* parent);
    QWidget* pathField(const QString& label, const std::string& key, PathKind kind, QWidget* parent);
    QWidget* configTextField(const QString& label, int position, const std::string& key, QWidget* parent);
    QWidget* configPathField(const QString& label, int position, const std::string& key, QWidget* parent);
    QWidget* labelled(const QString& label, QWidget* field, QWidget* parent, QWidget* button = nullptr);
    void editPrompt(int position, const std::string& key, const QString& title);
    // The "..." of a path field: the chooser, opened where the field points, fills it.
    QCoro::Task<> choosePathInto(QPointer<SettingsField> field, PathKind kind);
    // Shown for 4 s unless `milliseconds` says otherwise.
    void showNotice(const QString& text, bool failure = false, int milliseconds = 0);
    void spawn(QCoro::Task<> task) { tasks_.spawn(std::move(task)); }

    SettingsTabOptions options_;
    WhisperModelService* whisper_ = nullptr;
    std::unique_ptr<SettingsWorkingCopy> copy_;
    QStringList models_;
    bool modelsLoading_ = false;
    QStringList addresses_;
    std::map<QString, std::int64_t> installed_;
    std::optional<QString> whisperError_;
    int whisperGeneration_ = 0;
    std::map<int, bool> expanded_;
    std::map<int, QPointer<QLabel>> cardTitles_;
    struct ModelControls {
        QPointer<QProgressBar> loading;
        QPointer<QComboBox> choice;
    } modelControls_;
    struct WhisperControls {
        QPointer<QComboBox> choice;
        QPointer<QLabel> status;
        QPointer<QPushButton> download, remove, refresh, cancel;
        QPointer<QProgressBar> bar;
        QPointer<QLabel> progressLine, error;
        QPointer<QLineEdit> modelDir;
        QPointer<QPushButton> modelDirPick;
    } whisperControls_;
    QPointer<QWidget> folderApiLines_;
    // A chooser is open or its start folder is being looked up.
    bool choosing_ = false;

    QTabBar* tabBar_ = nullptr;
    QVBoxLayout* pageHolder_ = nullptr;
    QWidget* page_ = nullptr;
    QPointer<QLabel> notice_;
    // "„folder“ (Pipeline „name“)" for every input folder that is not there.
    static QCoro::Task<QString> missingInputFolders(nlohmann::ordered_json settings);
    TaskScope tasks_;
};

}  // namespace orvane::app::ui
