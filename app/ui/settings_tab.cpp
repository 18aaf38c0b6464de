#include "ui/settings_tab.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
#include <QSignalBlocker>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTabBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

#include "core/files/chooser_start_folder.h"
#include "core/files/database_files.h"
#include "core/files/folder_structure.h"
#include "core/runner/pipeline_runner.h"
#include "core/runtime/executors.h"
#include "core/runtime/network_failure.h"
#include "core/settings/json_values.h"
#include "core/settings/pipeline_prompts.h"
#include "core/settings/settings_manager.h"
#include "core/shell/app_version.h"
#include "core/shell/dialog_outcome.h"
#include "core/shell/host_channels.h"
#include "core/shell/machine_addresses.h"
#include "core/shell/platform.h"
#include "core/shell/transient_notice.h"
#include "pipelines/ollama_service.h"
#include "pipelines/whisper_model_service.h"
#include "ui/app_icons.h"
#include "ui/database_manager_screen.h"
#include "ui/developer_settings.h"
#include "ui/page_scroll_area.h"

namespace orvane::app::ui {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kNoticeMilliseconds = 4000;
// A warning that names folders takes longer to read.
constexpr int kWarningMilliseconds = 10000;
constexpr auto kDefaultHost = "http://localhost:11434";

enum Page { NetworkPage, ModelPage, WhisperPage, GdtPage, PipelinesPage, DatabasePage };

SettingsTab::DeveloperSettingsHook& developerSettingsHook() {
    static SettingsTab::DeveloperSettingsHook hook = [](QPointer<QWidget> over) {
        return showDeveloperSettings(std::move(over));
    };
    return hook;
}

// A line edit that reports losing the keyboard focus.
class FocusLineEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
    std::function<void()> onFocusOut;

protected:
    void focusOutEvent(QFocusEvent* event) override {
        QLineEdit::focusOutEvent(event);
        if (onFocusOut) onFocusOut();
    }
};

// A click on the watched label does what a click on `button` does.
class ClickLikeButton final : public QObject {
public:
    ClickLikeButton(QWidget* label, QAbstractButton* button) : QObject(label), button_(button) {
        label->setCursor(Qt::PointingHandCursor);
        label->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease && button_) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton && static_cast<QWidget*>(watched)->rect().contains(mouse->position().toPoint())) {
                button_->click();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QAbstractButton> button_;
};

QLabel* heading(const QString& text, QWidget* parent, int pointDelta = 2) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSize(font.pointSize() + pointDelta);
    label->setFont(font);
    return label;
}

QLabel* greyText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #6b6f76;"));
    return label;
}

QFrame* card(QWidget* parent, QVBoxLayout** layout) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setStyleSheet(QStringLiteral("QFrame#settingsCard { border: 1px solid #d5d8dd; border-radius: 8px; }"));
    frame->setObjectName(QStringLiteral("settingsCard"));
    *layout = new QVBoxLayout(frame);
    (*layout)->setContentsMargins(16, 14, 16, 14);
    (*layout)->setSpacing(8);
    return frame;
}

// A page of one card above a stretch; `body` receives the card's layout.
QWidget* singleCardPage(QVBoxLayout** body) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(card(page, body));
    layout->addStretch();
    return page;
}

const std::vector<std::pair<QString, QString>>& offeredModes() {
    static const std::vector<std::pair<QString, QString>> modes{
        {QStringLiteral("Dokuorganizer"), QStringLiteral("Dokuorganizer")},
        {QStringLiteral("ki_pdf_trennen"), QStringLiteral("PDF: Stapel aufteilen (Splitting)")},
        {QStringLiteral("ki_dateiname"), QStringLiteral("PDF: Geräte-Exporte")},
        {QStringLiteral("Callisk"), QStringLiteral("Callisk")},
    };
    return modes;
}

QCoro::Task<bool> defaultConfirm(QWidget* over, QString title, QString text, QString yes, AnswerStyle style) {
    auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::NoButton, over);
    QPointer<QMessageBox> guard(box);
    QPushButton* accept = addAnswers(box, yes, style);
    // The answer is read while the box still exists; the box may also go
    // with the screen unanswered.
    bool answeredYes = false;
    DialogOutcome outcome(box, [box, accept, &answeredYes](int) { answeredYes = box->clickedButton() == accept; });
    box->open();
    auto answering = outcome.result();
    co_await answering;
    if (guard) guard->deleteLater();
    co_return answeredYes;
}

QString defaultChoosePath(QWidget* over, PathKind kind, QString start) {
    switch (kind) {
        case PathKind::Folder:
            return QFileDialog::getExistingDirectory(over, QStringLiteral("Ordner auswählen"), start);
        case PathKind::DatabaseFile:
            return QFileDialog::getOpenFileName(over, QStringLiteral("Datenbank auswählen"), start,
                                                QStringLiteral("Datenbanken (*.db *.sqlite)"));
        case PathKind::AnyFile:
            break;
    }
    return QFileDialog::getOpenFileName(over, QStringLiteral("Datei auswählen"), start);
}


}  // namespace

void SettingsTab::setDeveloperSettingsHook(DeveloperSettingsHook hook) { developerSettingsHook() = std::move(hook); }

const QStringList& SettingsTab::pageTitles() {
    static const QStringList titles{QStringLiteral("Netzwerk & Sync"), QStringLiteral("KI & Worker"),
                                    QStringLiteral("Spracherkennung (Whisper)"), QStringLiteral("GDT-Export"),
                                    QStringLiteral("Pipelines"), QStringLiteral("Datenbanken")};
    return titles;
}

QString SettingsTab::modeLabel(const QString& mode) {
    for (const auto& [value, label] : offeredModes()) {
        if (value == mode) return label;
    }
    if (mode == QLatin1String("ki_pdf_inhalt")) return QStringLiteral("Dokuorganizer (Alt)");
    if (mode == QLatin1String("audio_transkription")) return QStringLiteral("Callisk (Alt)");
    return QStringLiteral("Unbekannt");
}

QString SettingsTab::gigabytes(std::int64_t bytes) {
    return QString::number(static_cast<double>(bytes) / static_cast<double>(1LL << 30), 'f', 2) +
           QStringLiteral(" GB");
}

QString SettingsTab::progressSizes(std::int64_t received, std::optional<std::int64_t> total) {
    // One unit for both figures, chosen by the larger: a 3 MB file reads in
    // megabytes, not as "0.00 GB".
    const std::int64_t larger = std::max(received, total.value_or(0));
    const auto figure = [large = larger >= (1LL << 30)](std::int64_t bytes) {
        if (large) return gigabytes(bytes);
        return QString::number(static_cast<double>(bytes) / static_cast<double>(1LL << 20), 'f', 1) +
               QStringLiteral(" MB");
    };
    QString line = figure(received);
    if (total) line += QStringLiteral(" / ") + figure(*total);
    return line;
}

QStringList SettingsTab::folderApiLines(const QStringList& addresses) {
    if (addresses.isEmpty()) return {QStringLiteral("http://<IP-Dieses-Rechners>:8182/api/folders")};
    QStringList lines;
    for (const QString& address : addresses) {
        lines.push_back(QStringLiteral("http://%1:8182/api/folders").arg(addressInUrl(address)));
    }
    return lines;
}

SettingsTab::SettingsTab(QWidget* parent, SettingsTabOptions options) : QWidget(parent), options_(std::move(options)) {
    setObjectName(QStringLiteral("settingsTab"));
    if (!options_.listModels) options_.listModels = [] { return OllamaService::instance().listModels(); };
    if (!options_.confirm) options_.confirm = defaultConfirm;
    if (!options_.choosePath) options_.choosePath = defaultChoosePath;
    if (!options_.writeSettings) options_.writeSettings = [] { return SettingsManager::instance().saveSettings(); };
    if (!options_.reloadRunner) {
        options_.reloadRunner = [](const Json& map) { PipelineRunner::instance().reloadSettings(map); };
    }
    if (!options_.machineAddresses) options_.machineAddresses = machineAddresses;
    if (!options_.exportFolders) options_.exportFolders = [](QWidget* over) { return DexmoraExportService::exportFoldersJson(over); };
    if (!options_.openDatabaseBrowser) {
        options_.openDatabaseBrowser = [](QWidget* over) { DatabaseManagerScreen::open(over); };
    }
    whisper_ = options_.whisper != nullptr ? options_.whisper : &WhisperModelService::instance();
    if (!options_.installedModels) {
        options_.installedModels = [service = whisper_](WhisperConfig config) {
            return service->installedModels(std::move(config));
        };
    }

    copy_ = std::make_unique<SettingsWorkingCopy>(SettingsManager::instance().settings());
    copy_->onGlobalChanged = [this](const std::string& key) {
        if (key == "whisper_model_dir") spawn(refreshWhisperModels());
    };
    copy_->onPipelineRenamed = [this](int position, const QString& name) {
        const auto it = cardTitles_.find(position);
        if (it != cardTitles_.end() && it->second) {
            it->second->setText(name.isEmpty() ? QStringLiteral("Unbenannte Pipeline") : name);
        }
    };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 16, 20, 16);
    outer->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->addWidget(heading(QStringLiteral("Einstellungen"), this, 8));
    header->addStretch();
    auto* badge = new QFrame(this);
    badge->setObjectName(QStringLiteral("versionBadge"));
    badge->setStyleSheet(
        QStringLiteral("QFrame#versionBadge { border: 1px solid #c9ced6; border-radius: 6px; padding: 2px 8px; }"));
    auto* badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(8, 2, 8, 2);
    auto* infoIcon = new QLabel(badge);
    infoIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(16, 16));
    badgeLayout->addWidget(infoIcon);
    auto* version = new QLabel(QStringLiteral("Version: v") + AppVersion::current(), badge);
    version->setObjectName(QStringLiteral("versionLabel"));
    badgeLayout->addWidget(version);
    header->addWidget(badge);
    auto* admin = new QToolButton(this);
    admin->setObjectName(QStringLiteral("adminButton"));
    admin->setIcon(appIcon(AppIcon::Lock));
    admin->setToolTip(QStringLiteral("Adminkonfiguration"));
    admin->setAutoRaise(true);
    connect(admin, &QToolButton::clicked, this, [this] {
        if (developerSettingsHook()) spawn(developerSettingsHook()(QPointer<QWidget>(this)));
    });
    header->addWidget(admin);
    outer->addLayout(header);

    tabBar_ = new QTabBar(this);
    tabBar_->setObjectName(QStringLiteral("settingsPages"));
    tabBar_->setExpanding(false);
    tabBar_->setUsesScrollButtons(true);
    // "&" would mark a shortcut letter in a tab text.
    for (const QString& title : pageTitles()) tabBar_->addTab(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
    outer->addWidget(tabBar_);

    auto* scroll = new PageScrollArea(this);
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll, 1);

    auto* save = new QPushButton(QStringLiteral("Alle Einstellungen Speichern"), this);
    save->setObjectName(QStringLiteral("saveAllButton"));
    save->setMinimumHeight(40);
    connect(save, &QPushButton::clicked, this, [this] { spawn(saveSettings()); });
    outer->addWidget(save);
    keepNoticesAbove(save);

    connect(tabBar_, &QTabBar::currentChanged, this, [this](int) { rebuildPage(); });
    // Progress notices update the shown controls; the page stays as it is.
    connect(whisper_, &WhisperModelService::changed, this, [this] { updateWhisperControls(); });

    rebuildPage();
    spawn(fetchModels());
    spawn(fetchLocalIps());
    spawn(refreshWhisperModels());
}

SettingsTab::~SettingsTab() {
    // The fields go before the widgets bound to them would try to reach them.
    copy_->onGlobalChanged = nullptr;
    copy_->onPipelineRenamed = nullptr;
}

QCoro::Task<> SettingsTab::tasksEnded() {
    auto ending = tasks_.join();
    co_await ending;
}

void SettingsTab::showPage(int index) { tabBar_->setCurrentIndex(index); }

QString SettingsTab::noticeText() const { return notice_ ? notice_->text() : QString(); }

void SettingsTab::showNotice(const QString& text, bool failure, int milliseconds) {
    notice_ = showTransientNotice(this, text, failure ? noticeOrange() : noticeGreen(),
                                  milliseconds > 0 ? milliseconds : kNoticeMilliseconds);
}

void SettingsTab::rebuildPage() {
    auto* scroll = findChild<QScrollArea*>(QStringLiteral("settingsScroll"));
    const int position = scroll->verticalScrollBar()->value();
    // A page built anew after a user's choice (a pipeline opened, a profile
    // chosen) gives the keyboard focus back to the control of the same name.
    QString focusedName;
    if (QWidget* focused = QApplication::focusWidget(); focused != nullptr && page_ != nullptr && page_->isAncestorOf(focused)) {
        focusedName = focused->objectName();
    }
    if (QWidget* old = scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    cardTitles_.clear();
    whisperControls_ = {};
    modelControls_ = {};
    switch (tabBar_->currentIndex()) {
        case NetworkPage: page_ = buildNetworkPage(); break;
        case ModelPage: page_ = buildModelPage(); break;
        case WhisperPage: page_ = buildWhisperPage(); break;
        case GdtPage: page_ = buildGdtPage(); break;
        case PipelinesPage: page_ = buildPipelinesPage(); break;
        default: page_ = buildDatabasePage(); break;
    }
    scroll->setWidget(page_);
    scroll->verticalScrollBar()->setValue(position);
    if (!focusedName.isEmpty()) {
        if (auto* again = page_->findChild<QWidget*>(focusedName)) again->setFocus();
    }
}

// ---- field machinery ----

QLineEdit* SettingsTab::boundEdit(SettingsField& field, QWidget* parent) {
    auto* edit = new FocusLineEdit(field.text(), parent);
    connect(edit, &QLineEdit::textEdited, &field, [&field](const QString& text) { field.setText(text); });
    connect(&field, &SettingsField::changed, edit, [edit](const QString& text) {
        if (edit->text() != text) edit->setText(text);
    });
    return edit;
}

QWidget* SettingsTab::labelled(const QString& label, QWidget* field, QWidget* parent, QWidget* button) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* caption = new QLabel(label, box);
    caption->setStyleSheet(QStringLiteral("color: #44474e; font-size: 11px;"));
    layout->addWidget(caption);
    auto* row = new QHBoxLayout;
    row->addWidget(field, 1);
    if (button != nullptr) row->addWidget(button);
    layout->addLayout(row);
    // A notice that names the field keeps clear of it.
    nameFieldForNotices(caption, field);
    return box;
}

QWidget* SettingsTab::textField(const QString& label, const std::string& key, QWidget* parent) {
    QLineEdit* edit = boundEdit(copy_->globalField(key), parent);
    edit->setObjectName(QString::fromStdString(key));
    return labelled(label, edit, parent);
}

QWidget* SettingsTab::pathField(const QString& label, const std::string& key, PathKind kind, QWidget* parent) {
    SettingsField& field = copy_->globalField(key);
    QLineEdit* edit = boundEdit(field, parent);
    edit->setObjectName(QString::fromStdString(key));
    auto* button = new QPushButton(QStringLiteral("..."), parent);
    button->setObjectName(QString::fromStdString(key) + QStringLiteral("_pick"));
    button->setFixedWidth(36);
    connect(button, &QPushButton::clicked, edit, [this, &field, kind] { spawn(choosePathInto(&field, kind)); });
    return labelled(label, edit, parent, button);
}

QCoro::Task<> SettingsTab::choosePathInto(QPointer<SettingsField> field, PathKind kind) {
    // One chooser at a time, also while the start folder is still looked up.
    if (choosing_) co_return;
    choosing_ = true;
    QPointer<SettingsTab> self(this);
    auto resolving = chooserStartFolder(field ? field->text() : QString(), copy_->map());
    const QString start = co_await resolving;
    QString chosen;
    if (self && field && isVisible()) chosen = options_.choosePath(this, kind, start);
    if (!self) co_return;
    choosing_ = false;
    if (field && !chosen.isEmpty()) field->setText(chosen);
}

QWidget* SettingsTab::configTextField(const QString& label, int position, const std::string& key, QWidget* parent) {
    QLineEdit* edit = boundEdit(copy_->pipelineField(position, key), parent);
    edit->setObjectName(QStringLiteral("config_%1_%2").arg(position).arg(QString::fromStdString(key)));
    return labelled(label, edit, parent);
}

QWidget* SettingsTab::configPathField(const QString& label, int position, const std::string& key, QWidget* parent) {
    SettingsField& field = copy_->pipelineField(position, key);
    QLineEdit* edit = boundEdit(field, parent);
    edit->setObjectName(QStringLiteral("config_%1_%2").arg(position).arg(QString::fromStdString(key)));
    auto* button = new QPushButton(QStringLiteral("..."), parent);
    button->setFixedWidth(36);
    connect(button, &QPushButton::clicked, edit, [this, &field] { spawn(choosePathInto(&field, PathKind::Folder)); });
    return labelled(label, edit, parent, button);
}

void SettingsTab::editPrompt(int position, const std::string& key, const QString& title) {
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("promptEditor"));
    dialog->setWindowTitle(title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(heading(title, dialog, 1));
    const Json& owner = position < 0 ? copy_->map() : copy_->pipelines()[static_cast<std::size_t>(position)];
    auto* text = new QPlainTextEdit(SettingsWorkingCopy::textOf(owner, key), dialog);
    text->setMinimumWidth(600);
    text->setMinimumHeight(text->fontMetrics().lineSpacing() * 15 + 12);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), dialog);
    auto* store = new QPushButton(QStringLiteral("Speichern"), dialog);
    buttons->addWidget(cancel);
    buttons->addWidget(store);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(store, &QPushButton::clicked, this, [this, dialog, text, position, key] {
        const std::string value = text->toPlainText().toStdString();
        if (position < 0) {
            copy_->setValue(key, value);
        } else if (position < static_cast<int>(copy_->pipelines().size())) {
            copy_->pipelines()[static_cast<std::size_t>(position)][key] = value;
            copy_->markPipelinesChanged();
        }
        dialog->accept();
        rebuildPage();
        spawn(saveSettings());
    });
    dialog->open();
}

// ---- save ----

QCoro::Task<> SettingsTab::saveSettings() {
    QPointer<SettingsTab> self(this);
    // The runner would read anything else as its default of two workers.
    if (copy_->map().contains("max_parallel_workers") &&
        !json_values::wholeNumber(copy_->text("max_parallel_workers"), 1, kMostWorkers)) {
        showNotice(QStringLiteral("Bitte eine Worker-Anzahl von 1 bis %1 eingeben.").arg(kMostWorkers), true);
        co_return;
    }
    // Read as the GDT writer reads it, which takes anything else as 1 s.
    if (copy_->map().contains("gdt_cooldown_sekunden") &&
        !json_values::decimalNumber(copy_->text("gdt_cooldown_sekunden"), 0)) {
        showNotice(QStringLiteral("Bitte eine Abklingzeit (Sek) ab 0 eingeben, z. B. 1 oder 0.5."), true);
        co_return;
    }
    // A file written by an older version may hold group folders that are not
    // its first pipelines': the save stores what the page shows.
    copy_->alignGroupFolders();
    Json& live = SettingsManager::instance().settings();
    live = copy_->mergedForSave(live);
    auto writing = options_.writeSettings();
    const bool written = co_await writing;
    options_.reloadRunner(SettingsManager::instance().settings());
    if (!self) co_return;
    if (!written) {
        showNotice(QStringLiteral("Einstellungen konnten nicht gespeichert werden."), true);
        co_return;
    }
    const QString success = QStringLiteral("Einstellungen erfolgreich gespeichert!");
    showNotice(success);
    QPointer<QLabel> saved = notice_;
    auto looking = missingInputFolders(SettingsManager::instance().settings());
    const QString missing = co_await looking;
    if (!self || missing.isEmpty()) co_return;
    // Said at once, with the success: a warning that waited for the success
    // notice to end was lost to any notice that came first (a second save,
    // a deletion, an export) and stood behind the dialogs opened meanwhile.
    // Only a notice of a later action keeps its place.
    if (notice_ && notice_ != saved) co_return;
    showNotice(success + QStringLiteral(" Eingangsordner nicht gefunden: %1. Bitte den Ordner anlegen oder den Pfad "
                                        "der Pipeline korrigieren.")
                             .arg(missing),
               true, kWarningMilliseconds);
}

QCoro::Task<QString> SettingsTab::missingInputFolders(Json settings) {
    std::vector<std::pair<QString, QString>> inputs;
    const auto list = settings.find("konfigurationen");
    if (list != settings.end() && list->is_array()) {
        for (const Json& record : *list) {
            const QString folder = SettingsWorkingCopy::textOf(record, "pfad").trimmed();
            if (!folder.isEmpty()) inputs.emplace_back(SettingsWorkingCopy::textOf(record, "name"), folder);
        }
    }
    if (inputs.empty()) co_return QString();
    auto examining = practiceFolders().call([inputs] {
        std::vector<bool> found;
        for (const auto& [name, folder] : inputs) found.push_back(QFileInfo(folder).isDir());
        return found;
    });
    // A share that does not answer in time counts as not found.
    const std::optional<std::vector<bool>> found = co_await examining;
    QStringList missing;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (found && (*found)[i]) continue;
        const QString name = inputs[i].first.isEmpty() ? QStringLiteral("Unbenannte Pipeline") : inputs[i].first;
        missing << QStringLiteral("„%1“ (Pipeline „%2“)").arg(inputs[i].second, name);
    }
    co_return missing.join(QStringLiteral(", "));
}

// ---- page "KI & Worker" ----

QCoro::Task<> SettingsTab::fetchModels() {
    QPointer<SettingsTab> self(this);
    modelsLoading_ = true;
    updateModelControls();
    const QString initial = copy_->text("ollama_host").isEmpty() ? QString::fromLatin1(kDefaultHost)
                                                                 : copy_->text("ollama_host");
    // The one value that reaches the live map before a save: the client must use the host shown.
    SettingsManager::instance().settings()["ollama_host"] = copy_->globalField("ollama_host", initial).text().toStdString();
    auto listing = options_.listModels();
    const QStringList names = co_await listing;
    if (!self) co_return;
    models_ = names;
    modelsLoading_ = false;
    const QString current = copy_->text("ki_modell");
    if (!models_.isEmpty() && !models_.contains(current)) copy_->setValue("ki_modell", models_.front().toStdString());
    if (models_.isEmpty() && current.isEmpty()) copy_->setValue("ki_modell", "gemma4:31b-mlx");
    updateModelControls();
}

QWidget* SettingsTab::buildModelPage() {
    QVBoxLayout* body = nullptr;
    QWidget* page = singleCardPage(&body);
    auto* cardWidget = body->parentWidget();
    body->addWidget(heading(QStringLiteral("KI-Modell & Parallele Verarbeitung"), cardWidget, 1));

    auto* row = new QHBoxLayout;
    const QString host = copy_->text("ollama_host").isEmpty() ? QString::fromLatin1(kDefaultHost) : copy_->text("ollama_host");
    SettingsField& hostField = copy_->globalField("ollama_host", host);
    auto* hostEdit = static_cast<FocusLineEdit*>(boundEdit(hostField, cardWidget));
    hostEdit->setObjectName(QStringLiteral("ollama_host"));
    hostEdit->onFocusOut = [this] { spawn(fetchModels()); };
    row->addWidget(labelled(QStringLiteral("Ollama Host URL"), hostEdit, cardWidget), 2);

    // Both stay for the page's life; a fetch shows one or the other.
    auto* choice = new QWidget(cardWidget);
    auto* choiceLayout = new QVBoxLayout(choice);
    choiceLayout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QProgressBar(choice);
    bar->setObjectName(QStringLiteral("modelsLoading"));
    bar->setRange(0, 0);
    bar->setMaximumHeight(4);
    bar->setTextVisible(false);
    choiceLayout->addWidget(bar);
    auto* combo = new QComboBox(choice);
    combo->setObjectName(QStringLiteral("modelChoice"));
    combo->setAccessibleName(QStringLiteral("Ollama Modell"));
    connect(combo, &QComboBox::activated, this, [this, combo](int index) {
        if (index >= 0) copy_->setValue("ki_modell", combo->itemText(index).toStdString());
    });
    choiceLayout->addWidget(combo);
    modelControls_ = {bar, combo};
    row->addWidget(labelled(QStringLiteral("Ollama Modell"), choice, cardWidget), 2);
    auto* refresh = new QToolButton(cardWidget);
    refresh->setObjectName(QStringLiteral("refreshModels"));
    refresh->setIcon(appIcon(AppIcon::Refresh));
    refresh->setToolTip(QStringLiteral("Modelle neu vom Server laden"));
    connect(refresh, &QToolButton::clicked, this, [this] { spawn(fetchModels()); });
    row->addWidget(refresh, 0, Qt::AlignBottom);
    row->addWidget(textField(QStringLiteral("Worker (Anzahl)"), "max_parallel_workers", cardWidget), 1);
    body->addLayout(row);

    auto* promptTitle = new QLabel(
        QStringLiteral("Globaler System-Prompt (wird Pipelines vorangestellt, sofern dort aktiviert):"), cardWidget);
    QFont bold = promptTitle->font();
    bold.setBold(true);
    promptTitle->setFont(bold);
    body->addWidget(promptTitle);
    auto* promptRow = new QHBoxLayout;
    QString preview = copy_->text("global_system_prompt");
    preview.replace(QLatin1Char('\n'), QLatin1Char(' '));
    auto* previewLabel = greyText(QString(), cardWidget);
    previewLabel->setObjectName(QStringLiteral("globalPromptPreview"));
    const QFontMetrics metrics(previewLabel->font());
    // Two lines at most, cut with an ellipsis.
    previewLabel->setText(metrics.elidedText(preview, Qt::ElideRight, 2 * 520));
    previewLabel->setMaximumHeight(metrics.lineSpacing() * 2 + 4);
    promptRow->addWidget(previewLabel, 1);
    auto* edit = new QPushButton(QStringLiteral("Bearbeiten"), cardWidget);
    connect(edit, &QPushButton::clicked, this,
            [this] { editPrompt(-1, "global_system_prompt", QStringLiteral("Globaler System-Prompt")); });
    promptRow->addWidget(edit);
    body->addLayout(promptRow);
    updateModelControls();
    return page;
}

void SettingsTab::updateModelControls() {
    if (!modelControls_.choice || !modelControls_.loading) return;
    QComboBox* combo = modelControls_.choice;
    modelControls_.loading->setVisible(modelsLoading_);
    combo->setVisible(!modelsLoading_);
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
    if (shown != models_) {
        const QSignalBlocker quiet(combo);
        combo->clear();
        combo->addItems(models_);
    }
    const int at = static_cast<int>(models_.indexOf(copy_->text("ki_modell")));
    const QSignalBlocker quiet(combo);
    combo->setCurrentIndex(at >= 0 ? at : (models_.isEmpty() ? -1 : 0));
}

// ---- page "Pipelines" ----

void SettingsTab::addPipeline() {
    const int position = copy_->addPipeline();
    // The new card opens where it can be filled in at once.
    expanded_[position] = true;
    rebuildPage();
    QPointer<QWidget> page = page_;
    // Once the page is laid out: the whole card in view, its title at least.
    QTimer::singleShot(0, this, [this, page, position] {
        if (!page || page != page_) return;
        auto* scroll = findChild<QScrollArea*>(QStringLiteral("settingsScroll"));
        QWidget* card = page->findChild<QWidget*>(QStringLiteral("pipelineCard_%1").arg(position));
        QWidget* title = page->findChild<QWidget*>(QStringLiteral("pipelineTitle_%1").arg(position));
        if (!scroll || !card || !title) return;
        scroll->ensureWidgetVisible(card, 0, 16);
        scroll->ensureWidgetVisible(title, 0, 16);
    });
}

QCoro::Task<> SettingsTab::deletePipeline(int position) {
    QPointer<SettingsTab> self(this);
    auto asking = options_.confirm(this, QStringLiteral("Pipeline löschen?"),
                                   QStringLiteral("Soll diese Pipeline wirklich gelöscht werden?"), QStringLiteral("Löschen"),
                                   AnswerStyle::Destructive);
    const bool yes = co_await asking;
    if (!self || !yes) co_return;
    copy_->deletePipeline(position);
    std::map<int, bool> moved;
    for (const auto& [at, open] : expanded_) {
        if (at < position) moved[at] = open;
        if (at > position) moved[at - 1] = open;
    }
    expanded_ = moved;
    rebuildPage();
}

QWidget* SettingsTab::buildPipelinesPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(heading(QStringLiteral("Verarbeitungs-Pipelines (Ordner & Automatisierung)"), page, 1));
    const int count = static_cast<int>(copy_->pipelines().size());
    for (int i = 0; i < count; ++i) layout->addWidget(pipelineCard(i));
    auto* add = new QPushButton(QStringLiteral("+  Weitere Pipeline hinzufügen"), page);
    add->setObjectName(QStringLiteral("addPipeline"));
    connect(add, &QPushButton::clicked, this, [this] { addPipeline(); });
    layout->addWidget(add);
    layout->addStretch();
    return page;
}

QWidget* SettingsTab::pipelineCard(int position) {
    const Json& record = copy_->pipelines()[static_cast<std::size_t>(position)];
    const QString mode = SettingsWorkingCopy::modeOf(record);
    const QString name = SettingsWorkingCopy::textOf(record, "name");
    QVBoxLayout* body = nullptr;
    QFrame* frame = card(nullptr, &body);
    frame->setObjectName(QStringLiteral("pipelineCard_%1").arg(position));
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { border: 1px solid #d5d8dd; border-radius: 8px; }")
                             .arg(frame->objectName()));

    auto* head = new QHBoxLayout;
    auto* toggle = new QToolButton(frame);
    toggle->setObjectName(QStringLiteral("pipelineToggle_%1").arg(position));
    const bool open = expanded_[position];
    toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    toggle->setAutoRaise(true);
    head->addWidget(toggle);
    auto* titles = new QVBoxLayout;
    auto* title = heading(name.isEmpty() ? QStringLiteral("Unbenannte Pipeline") : name, frame, 0);
    title->setObjectName(QStringLiteral("pipelineTitle_%1").arg(position));
    cardTitles_[position] = title;
    titles->addWidget(title);
    auto* subtitle = greyText(modeLabel(mode), frame);
    subtitle->setObjectName(QStringLiteral("pipelineSubtitle_%1").arg(position));
    titles->addWidget(subtitle);
    head->addLayout(titles, 1);
    body->addLayout(head);
    connect(toggle, &QToolButton::clicked, this, [this, position] {
        expanded_[position] = !expanded_[position];
        rebuildPage();
    });
    // The card's title opens and closes it as its arrow does.
    new ClickLikeButton(title, toggle);
    new ClickLikeButton(subtitle, toggle);
    if (!open) return frame;

    auto* first = new QHBoxLayout;
    first->addWidget(configTextField(QStringLiteral("Pipeline Name"), position, "name", frame), 2);
    auto* profile = new QComboBox(frame);
    profile->setObjectName(QStringLiteral("pipelineMode_%1").arg(position));
    int selected = -1;
    for (const auto& [value, label] : offeredModes()) {
        if (value == mode) selected = profile->count();
        profile->addItem(label, value);
    }
    profile->setCurrentIndex(selected);
    connect(profile, &QComboBox::activated, this, [this, profile, position](int index) {
        if (index < 0) return;
        copy_->pipelines()[static_cast<std::size_t>(position)]["modus"] = profile->itemData(index).toString().toStdString();
        copy_->markPipelinesChanged();
        // The group's first pipeline may be another one now.
        copy_->alignGroupFolders();
        QTimer::singleShot(0, this, [this] { rebuildPage(); });
    });
    first->addWidget(labelled(QStringLiteral("Profil"), profile, frame), 1);
    body->addLayout(first);
    body->addWidget(configPathField(QStringLiteral("Zu überwachender Ordner (Eingang)"), position, "pfad", frame));
    body->addWidget(configPathField(QStringLiteral("Zielordner geänderte Dateien (Ausgang)"), position, "ziel_pfad", frame));
    const bool audio = mode == QLatin1String("Callisk") || mode == QLatin1String("audio_transkription");
    if (!audio) {
        body->addWidget(configPathField(QStringLiteral("Spezifischer GDT-Ordner (Überschreibt Global, falls gesetzt)"),
                                        position, "gdt_ziel_pfad", frame));
        body->addWidget(configTextField(QStringLiteral("Netzwerk-Zielpfad für GDT (wird ins Feld 6305 geschrieben)"),
                                        position, "windows_ziel_pfad", frame));
    }
    auto* prompts = new QHBoxLayout;
    auto promptButton = [&](const QString& text, const std::string& key, const QString& dialogTitle) {
        auto* button = new QPushButton(text, frame);
        connect(button, &QPushButton::clicked, this,
                [this, position, key, dialogTitle] { editPrompt(position, key, dialogTitle); });
        prompts->addWidget(button);
    };
    if (mode == QLatin1String("ki_pdf_trennen")) {
        auto* warning = new QLabel(QString::fromUtf8("\u26A0\uFE0F ") +
                                       QStringLiteral("Dateiname im Quellordner MUSS die PatientenID sein (z.B. 12345.pdf)"),
                                   frame);
        warning->setObjectName(QStringLiteral("splitWarning_%1").arg(position));
        warning->setStyleSheet(QStringLiteral("color: #c62828; font-weight: bold;"));
        body->addWidget(warning);
        promptButton(QStringLiteral("Prompt: Aufteilen bearbeiten"), "anweisung",
                     QStringLiteral("Prompt: Layout-Analyse (Splitting)"));
        promptButton(QStringLiteral("Prompt: Benennung bearbeiten"), "anweisung_detail",
                     QStringLiteral("Prompt: Tiefenanalyse (Benennung)"));
    } else {
        promptButton(QStringLiteral("Zugehörigen KI-Prompt bearbeiten"), "anweisung", QStringLiteral("KI-Prompt für ") + name);
    }
    body->addLayout(prompts);
    auto* global = new QCheckBox(QStringLiteral("Globalen System-Prompt voranstellen"), frame);
    global->setObjectName(QStringLiteral("pipelineGlobalPrompt_%1").arg(position));
    global->setChecked(PipelinePrompts::usesGlobalPrompt(record));
    connect(global, &QCheckBox::toggled, this, [this, position](bool on) {
        copy_->pipelines()[static_cast<std::size_t>(position)]["globalen_prompt_nutzen"] = on;
        copy_->markPipelinesChanged();
    });
    body->addWidget(global);
    body->addWidget(greyText(QStringLiteral("Aus, wenn der Pipeline-Prompt eine eigene Rolle definiert und sonst mit "
                                            "dem globalen Prompt kollidieren würde."),
                             frame));
    auto* remove = new QPushButton(QStringLiteral("Pipeline löschen"), frame);
    remove->setObjectName(QStringLiteral("pipelineDelete_%1").arg(position));
    remove->setFlat(true);
    remove->setIcon(appIcon(AppIcon::Delete, QColor(0xc6, 0x28, 0x28)));
    remove->setStyleSheet(QStringLiteral("color: #c62828;"));
    connect(remove, &QPushButton::clicked, this, [this, position] { spawn(deletePipeline(position)); });
    auto* removeRow = new QHBoxLayout;
    removeRow->addStretch();
    removeRow->addWidget(remove);
    body->addLayout(removeRow);
    return frame;
}

// ---- page "Datenbanken" ----

QWidget* SettingsTab::buildDatabasePage() {
    QVBoxLayout* body = nullptr;
    QWidget* page = singleCardPage(&body);
    QWidget* c = body->parentWidget();
    auto* top = new QHBoxLayout;
    top->addWidget(heading(QStringLiteral("Datenbanken & Verarbeitungsverlauf"), c, 1), 1);
    auto* browse = new QPushButton(QStringLiteral("Datenbank aufrufen..."), c);
    browse->setObjectName(QStringLiteral("openDatabaseBrowser"));
    connect(browse, &QPushButton::clicked, this, [this] { options_.openDatabaseBrowser(this); });
    top->addWidget(browse);
    body->addLayout(top);
    body->addWidget(greyText(
        QStringLiteral("Lege hier die exakten Dateipfade für sämtliche Datenbanken (.db Dateien) fest. Wenn du die "
                       "Dateien mit einem anderen Computer teilst, können diese Daten synchronisiert werden. Lässt du "
                       "die Felder leer, werden die lokalen Standard-Pfade genutzt."),
        c));
    body->addWidget(pathField(QStringLiteral("Datenbank-Datei (Orvane Verarbeitungen)"), "db_ordner", PathKind::DatabaseFile, c));
    body->addWidget(heading(QStringLiteral("Dexmora Datenbank-Dateien"), c, 0));
    body->addWidget(pathField(QStringLiteral("Patienten-Datenbank"), "dexmora_patient_db", PathKind::DatabaseFile, c));
    body->addWidget(pathField(QStringLiteral("Benutzer-Datenbank"), "dexmora_user_db", PathKind::DatabaseFile, c));
    body->addWidget(pathField(QStringLiteral("E-Mail Historie"), "dexmora_email_db", PathKind::DatabaseFile, c));
    body->addWidget(pathField(QStringLiteral("Logs (Protokolle)"), "dexmora_log_db", PathKind::DatabaseFile, c));
    body->addWidget(heading(QStringLiteral("Termine"), c, 0));
    body->addWidget(pathField(QStringLiteral("Termin-Datenbank (Voice-Bot & CalDAV)"), "dexmora_appointment_db",
                              PathKind::DatabaseFile, c));
    body->addWidget(greyText(QStringLiteral("SQLite-Datei über „...“ auswählen oder den vollständigen Pfad eintragen. "
                                            "Wird für Voice-Bot und CalDAV verwendet. Nach dem Speichern den Voice-Bot "
                                            "neu starten."),
                             c));
    return page;
}

// ---- page "GDT-Export" ----

QWidget* SettingsTab::buildGdtPage() {
    QVBoxLayout* body = nullptr;
    QWidget* page = singleCardPage(&body);
    QWidget* c = body->parentWidget();
    body->addWidget(heading(QStringLiteral("Globale GDT-Fallback Ordner & Einstellungen"), c, 1));
    body->addWidget(pathField(QStringLiteral("GDT-Import Zielpfad (Global)"), "gdt_ziel_pfad", PathKind::Folder, c));
    auto* first = new QHBoxLayout;
    first->addWidget(textField(QStringLiteral("Zeichensatz (z.B. cp437)"), "gdt_zeichensatz", c));
    first->addWidget(textField(QStringLiteral("Dateiname Modus"), "gdt_dateiname_modus", c));
    first->addWidget(textField(QStringLiteral("Abklingzeit (Sek)"), "gdt_cooldown_sekunden", c));
    body->addLayout(first);
    auto* second = new QHBoxLayout;
    second->addWidget(textField(QStringLiteral("Empfänger (8315)"), "gdt_empfaenger_id", c));
    second->addWidget(textField(QStringLiteral("Sender (8316)"), "gdt_sender_id", c));
    second->addWidget(textField(QStringLiteral("Kennfeld (8402)"), "gdt_kennfeld", c));
    second->addWidget(textField(QStringLiteral("Kategorie (6303)"), "gdt_kategorie", c));
    body->addLayout(second);
    return page;
}

// ---- page "Spracherkennung (Whisper)" ----

WhisperConfig SettingsTab::localWhisper() const {
    WhisperConfig config = WhisperConfig::fromSettings(copy_->map());
    const QString id = copy_->text("whisper_model_id");
    bool known = false;
    for (const WhisperModelInfo& model : WhisperModelService::models()) known = known || model.id == id;
    config.modelId = known ? id : QStringLiteral("large-v3");
    return config;
}

QCoro::Task<> SettingsTab::refreshWhisperModels() {
    QPointer<SettingsTab> self(this);
    const int generation = ++whisperGeneration_;
    std::map<QString, std::int64_t> found;
    QString failure;
    try {
        auto asking = options_.installedModels(localWhisper());
        found = co_await asking;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // Only the newest refresh counts.
    if (!self || generation != whisperGeneration_) co_return;
    if (failure.isEmpty()) {
        installed_ = std::move(found);
        whisperError_.reset();
    } else {
        whisperError_ = QStringLiteral("Whisper-Modellordner nicht lesbar: ") + failure;
    }
    updateWhisperControls();
}

QCoro::Task<> SettingsTab::changeWhisperModel(WhisperConfig config, WhisperChange change, QString failurePrefix,
                                              QString doneNotice) {
    QPointer<SettingsTab> self(this);
    whisperError_.reset();
    QString failure;
    try {
        if (change == WhisperChange::download) {
            auto downloading = whisper_->download(config);
            co_await downloading;
        } else {
            auto deleting = whisper_->deleteModel(config);
            co_await deleting;
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    if (!failure.isEmpty()) {
        whisperError_ = withPrefixOnce(failurePrefix, failure);
        updateWhisperControls();
        co_return;
    }
    auto refreshing = refreshWhisperModels();
    co_await refreshing;
    if (!self) co_return;
    showNotice(config.modelId + doneNotice);
}

QCoro::Task<> SettingsTab::downloadWhisperModel() {
    // A field's edit lands in the working copy before the model is read from it.
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    auto changing = changeWhisperModel(localWhisper(), WhisperChange::download, QStringLiteral("Whisper-Download: "),
                                       QStringLiteral(" wurde heruntergeladen."));
    co_await changing;
}

QCoro::Task<> SettingsTab::deleteWhisperModel() {
    QPointer<SettingsTab> self(this);
    const WhisperConfig config = localWhisper();
    const QString file = QDir(config.modelFolder).filePath(QStringLiteral("ggml-") + config.modelId + QStringLiteral(".bin"));
    auto asking = options_.confirm(
        this, QStringLiteral("Whisper ") + config.modelId + QStringLiteral(" löschen?"),
        QStringLiteral("Nur diese Modelldatei wird gelöscht:\n") + file +
            QStringLiteral("\n\nFalls das Modell verwendet wird, werden der Sonvale-Server und der Voice-Bot beendet. "
                           "Danach ein anderes Modell auswählen, Einstellungen speichern und den Server selbst neu "
                           "starten. Bleibt dieses Modell ausgewählt, lädt der nächste Serverstart es erneut."),
        QStringLiteral("Modell löschen"), AnswerStyle::Primary);
    const bool yes = co_await asking;
    if (!self || !yes) co_return;
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    auto changing = changeWhisperModel(config, WhisperChange::remove,
                                       QStringLiteral("Whisper-Modell konnte nicht gelöscht werden: "),
                                       QStringLiteral(" wurde gelöscht."));
    co_await changing;
}

QWidget* SettingsTab::buildWhisperPage() {
    QVBoxLayout* body = nullptr;
    QWidget* page = singleCardPage(&body);
    QWidget* c = body->parentWidget();
    body->addWidget(heading(QStringLiteral("Spracherkennung (Whisper)"), c, 1));
    body->addWidget(greyText(
        QStringLiteral("Gilt einheitlich für Audio-Pipelines, Sonvale-Server und Voice-Bot. Nach einer Änderung den "
                       "Sonvale-Server neu starten. Modelle können hier vorab heruntergeladen werden; fehlende Modelle "
                       "lädt der Server weiterhin auch beim Start."),
        c));

    // Every control stays for the page's life: answers and progress notices
    // change what they show, never which widgets exist.
    WhisperControls& w = whisperControls_;
    w.choice = new QComboBox(c);
    w.choice->setObjectName(QStringLiteral("whisperModelChoice"));
    for (const WhisperModelInfo& model : WhisperModelService::models()) w.choice->addItem(model.label, model.id);
    connect(w.choice, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || !whisperControls_.choice) return;
        copy_->setValue("whisper_model_id", whisperControls_.choice->itemData(index).toString().toStdString());
        updateWhisperControls();
    });
    body->addWidget(labelled(QStringLiteral("Whisper-Modell"), w.choice, c));

    w.status = new QLabel(c);
    w.status->setObjectName(QStringLiteral("whisperStatus"));
    body->addWidget(w.status);

    auto* buttons = new QHBoxLayout;
    w.download = new QPushButton(style()->standardIcon(QStyle::SP_ArrowDown), QStringLiteral("Modell herunterladen"), c);
    w.download->setObjectName(QStringLiteral("whisperDownload"));
    connect(w.download, &QPushButton::clicked, this, [this] { spawn(downloadWhisperModel()); });
    w.remove = new QPushButton(style()->standardIcon(QStyle::SP_TrashIcon), QStringLiteral("Modell löschen"), c);
    w.remove->setObjectName(QStringLiteral("whisperDelete"));
    connect(w.remove, &QPushButton::clicked, this, [this] { spawn(deleteWhisperModel()); });
    w.refresh = new QPushButton(appIcon(AppIcon::Refresh), QStringLiteral("Status aktualisieren"), c);
    w.refresh->setObjectName(QStringLiteral("whisperRefresh"));
    connect(w.refresh, &QPushButton::clicked, this, [this] { spawn(refreshWhisperModels()); });
    buttons->addWidget(w.download);
    buttons->addWidget(w.remove);
    buttons->addWidget(w.refresh);
    buttons->addStretch();
    body->addLayout(buttons);

    w.bar = new QProgressBar(c);
    w.bar->setObjectName(QStringLiteral("whisperProgress"));
    w.bar->setTextVisible(false);
    body->addWidget(w.bar);
    w.progressLine = new QLabel(c);
    w.progressLine->setObjectName(QStringLiteral("whisperProgressLine"));
    body->addWidget(w.progressLine);
    w.cancel = new QPushButton(QStringLiteral("Download abbrechen"), c);
    w.cancel->setObjectName(QStringLiteral("whisperCancel"));
    w.cancel->setFlat(true);
    connect(w.cancel, &QPushButton::clicked, this, [this] { whisper_->cancelDownload(); });
    body->addWidget(w.cancel, 0, Qt::AlignLeft);
    w.error = new QLabel(c);
    w.error->setObjectName(QStringLiteral("whisperError"));
    w.error->setWordWrap(true);
    w.error->setStyleSheet(QStringLiteral("color: #c62828;"));
    body->addWidget(w.error);

    body->addWidget(textField(QStringLiteral("Sprache (z. B. de)"), "whisper_language", c));
    body->addWidget(pathField(QStringLiteral("Whisper-Programmordner (leer = mitgeliefert)"), "whisper_bin_dir",
                              PathKind::Folder, c));
    QWidget* modelDir = pathField(QStringLiteral("Whisper-Modellordner (leer = Standard)"), "whisper_model_dir",
                                  PathKind::Folder, c);
    w.modelDir = modelDir->findChild<QLineEdit*>(QStringLiteral("whisper_model_dir"));
    w.modelDirPick = modelDir->findChild<QPushButton*>(QStringLiteral("whisper_model_dir_pick"));
    body->addWidget(modelDir);
    updateWhisperControls();
    return page;
}

void SettingsTab::updateWhisperControls() {
    WhisperControls& w = whisperControls_;
    if (!w.choice || !w.status || !w.download || !w.remove || !w.refresh || !w.bar || !w.progressLine || !w.cancel ||
        !w.error) {
        return;
    }
    const bool busy = whisper_->isDownloading() || whisper_->isDeleting();
    const QString selected = localWhisper().modelId;
    std::int64_t expected = 0;
    int selectedAt = -1;
    const std::vector<WhisperModelInfo>& models = WhisperModelService::models();
    for (int i = 0; i < static_cast<int>(models.size()) && i < w.choice->count(); ++i) {
        const WhisperModelInfo& model = models[static_cast<std::size_t>(i)];
        const bool installed = installed_.count(model.id) != 0;
        const QString label = (installed ? QStringLiteral("✓ ") : QString()) + model.label;
        if (w.choice->itemText(i) != label) w.choice->setItemText(i, label);
        if (model.id == selected) {
            selectedAt = i;
            expected = model.expectedSize;
        }
    }
    if (w.choice->currentIndex() != selectedAt) {
        const QSignalBlocker quiet(w.choice);
        w.choice->setCurrentIndex(selectedAt);
    }
    w.choice->setEnabled(!busy);

    const auto installedAt = installed_.find(selected);
    const bool installed = installedAt != installed_.end();
    w.status->setText(installed ? QStringLiteral("Installiert (") + gigabytes(installedAt->second) + QStringLiteral(").")
                                : QStringLiteral("Nicht heruntergeladen (ca. ") + gigabytes(expected) +
                                      QStringLiteral(")."));
    w.download->setEnabled(!busy && !installed);
    w.remove->setEnabled(!busy && installed);
    w.refresh->setEnabled(!busy);

    const bool downloading = whisper_->isDownloading();
    w.bar->setVisible(busy);
    w.progressLine->setVisible(downloading);
    w.cancel->setVisible(downloading);
    if (downloading) {
        const std::optional<std::int64_t>& total = whisper_->totalBytes();
        const std::int64_t received = whisper_->bytesReceived();
        if (total && *total >= 1) {
            // Per mille, so that sizes beyond int fit.
            w.bar->setRange(0, 1000);
            w.bar->setValue(static_cast<int>(std::min<std::int64_t>(1000, received * 1000 / *total)));
        } else {
            w.bar->setRange(0, 0);
        }
        const QString line = whisper_->downloadingModelId().value_or(selected) + QStringLiteral(": ") +
                             progressSizes(received, total);
        w.progressLine->setText(line);
    } else if (busy) {
        w.bar->setRange(0, 0);
    }
    w.error->setVisible(whisperError_.has_value());
    w.error->setText(whisperError_.value_or(QString()));
    // No input while a file in the folder is written or removed.
    if (w.modelDir) w.modelDir->setReadOnly(busy);
    if (w.modelDirPick) w.modelDirPick->setEnabled(!busy);
}

// ---- page "Netzwerk & Sync" ----

QCoro::Task<> SettingsTab::pickFolderRoot() {
    if (choosing_) co_return;
    choosing_ = true;
    QPointer<SettingsTab> self(this);
    QPointer<SettingsField> base = &copy_->globalField("dexmora_network_base");
    auto resolving = chooserStartFolder(base->text(), copy_->map());
    const QString start = co_await resolving;
    if (!self) co_return;
    choosing_ = false;
    if (!base || !isVisible()) co_return;
    const std::optional<MethodResult> answer = HostChannels::instance().invoke(
        QString::fromLatin1(kFoldersChannel), QStringLiteral("chooseDirectory"), start);
    if (!self || !base) co_return;
    if (!answer) {
        showNotice(QStringLiteral("Ordnerauswahl konnte nicht geöffnet werden: Keine Ordnerauswahl verfügbar."), true);
        co_return;
    }
    if (!answer->isSuccess()) {
        const QString why = answer->errorMessage.isEmpty() ? answer->errorCode : answer->errorMessage;
        showNotice(QStringLiteral("Ordnerauswahl konnte nicht geöffnet werden: ") + why, true);
        co_return;
    }
    const QString path = answer->value.toString();
    if (!answer->value.isValid() || path.isEmpty()) co_return;
    base->setText(path);
}

QCoro::Task<> SettingsTab::applyFolderRoot() {
    QPointer<SettingsTab> self(this);
    const QString base = copy_->globalField("dexmora_network_base").text().trimmed();
    const QString failurePrefix = QStringLiteral("Ordnerstruktur konnte nicht übernommen werden: ");
    if (base.isEmpty() || !platform::isAbsolutePath(base)) {
        showNotice(failurePrefix + QStringLiteral("Bitte einen absoluten lokalen oder Netzwerkpfad eingeben."), true);
        co_return;
    }
    auto asking = options_.confirm(
        this, QStringLiteral("Basisordner übernehmen?"),
        QStringLiteral("Die elf Ordnerpfade sowie Callisk- und Dokuorganizer-Pfade werden ersetzt und die Unterordner "
                       "direkt im Basisordner angelegt (ohne zusätzlichen Ordner „Ordnerstruktur“). Bestehende Dateien "
                       "werden nicht verschoben. Im Unterordner „Datenbanken“ werden fünf SQLite-Dateien angelegt und "
                       "die Datenbankpfade ersetzt. Vorhandene Datenbanken bleiben unverändert. Die vier Dexmora-Dateien "
                       "sind zunächst ohne Tabellen. Anschließend Einstellungen speichern."),
        QStringLiteral("Übernehmen"), AnswerStyle::Primary);
    const bool yes = co_await asking;
    if (!self || !yes) co_return;
    QString failure;
    try {
        auto creating = practiceFolders().call([base] {
            for (const auto& [key, name] : SettingsManager::folderTable()) {
                const QString folder = QDir(base).filePath(name);
                if (!QDir().mkpath(folder)) return QStringLiteral("Ordner kann nicht angelegt werden: ") + folder;
            }
            return QString();
        });
        const std::optional<QString> failed = co_await creating;
        if (!failed) throw std::runtime_error("Ordnerstruktur nicht erreichbar: " + base.toStdString());
        if (!failed->isEmpty()) throw std::runtime_error(failed->toStdString());
        auto databases = createDatabaseFiles(base);
        co_await databases;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    if (!failure.isEmpty()) {
        showNotice(failurePrefix + failure, true);
        co_return;
    }
    try {
        Json& map = copy_->map();
        SettingsManager::useFolderRoot(map, base);
        copy_->setValue("dexmora_network_base", map["dexmora_network_base"]);
        copy_->markPipelinesChanged();
        for (const auto& [key, name] : SettingsManager::folderTable()) copy_->setValue(key, map[key]);
        for (const auto& [key, name] : SettingsManager::databaseTable()) copy_->setValue(key, map[key]);
        for (const auto* table : {&SettingsManager::folderTable(), &SettingsManager::databaseTable()}) {
            for (const auto& [key, name] : *table) {
                if (SettingsField* field = copy_->existingGlobalField(key)) field->setText(copy_->text(key));
            }
        }
        const int count = static_cast<int>(copy_->pipelines().size());
        for (int i = 0; i < count; ++i) {
            for (const char* key : {"pfad", "ziel_pfad"}) {
                if (SettingsField* field = copy_->existingPipelineField(i, key)) {
                    field->setText(SettingsWorkingCopy::textOf(copy_->pipelines()[static_cast<std::size_t>(i)], key));
                }
            }
        }
    } catch (const std::exception& e) {
        showNotice(failurePrefix + QString::fromUtf8(e.what()), true);
    }
}

QWidget* SettingsTab::buildNetworkPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(heading(QStringLiteral("Dexmora Ordnerstruktur & Synchronisation"), page, 2));
    layout->addWidget(greyText(QStringLiteral("Verwalten Sie hier zentral alle Ordnerpfade, die Dexmora für den Betrieb "
                                              "benötigt. Diese Pfade können an die Arbeitsplätze per Knopfdruck "
                                              "übertragen werden."),
                               page));

    QVBoxLayout* baseBody = nullptr;
    layout->addWidget(card(page, &baseBody));
    QWidget* bc = baseBody->parentWidget();
    baseBody->addWidget(heading(QStringLiteral("Basisordner & Ordnerstruktur"), bc, 1));
    QLineEdit* baseEdit = boundEdit(copy_->globalField("dexmora_network_base"), bc);
    baseEdit->setObjectName(QStringLiteral("dexmora_network_base"));
    // Linux has no volume folder; shares are mounted below /mnt.
    baseEdit->setPlaceholderText(QStringLiteral("/mnt/Freigabe/Orvane"));
    auto* pick = new QPushButton(QStringLiteral("…"), bc);
    pick->setObjectName(QStringLiteral("pickFolderRoot"));
    pick->setAccessibleName(QStringLiteral("Basisordner auswählen"));
    pick->setFlat(true);
    pick->setFixedWidth(36);
    connect(pick, &QPushButton::clicked, this, [this] { spawn(pickFolderRoot()); });
    baseBody->addWidget(labelled(QStringLiteral("Basisordner (lokal oder Netzwerkfreigabe)"), baseEdit, bc, pick));
    auto* explanation = greyText(QStringLiteral("Unterordner werden direkt hier angelegt. Netzwerk: Windows UNC, "
                                                "macOS eingebundene Freigabe."),
                                 bc);
    explanation->setMaximumHeight(explanation->fontMetrics().lineSpacing() * 3 + 4);
    baseBody->addWidget(explanation);
    auto* apply = new QPushButton(QStringLiteral("Unterordner anlegen und Pfade übernehmen"), bc);
    apply->setObjectName(QStringLiteral("applyFolderRoot"));
    apply->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
    apply->setFlat(true);
    connect(apply, &QPushButton::clicked, this, [this] { spawn(applyFolderRoot()); });
    baseBody->addWidget(apply, 0, Qt::AlignLeft);

    QVBoxLayout* folders = nullptr;
    layout->addWidget(card(page, &folders));
    QWidget* fc = folders->parentWidget();
    auto groupFields = [&](const std::string& inputKey, const std::string& outputKey, const QString& inLabel,
                           const QString& outLabel) {
        const int first = copy_->firstPipelineOfGroup(inputKey);
        if (first < 0) {
            folders->addWidget(pathField(inLabel, inputKey, PathKind::Folder, fc));
            folders->addWidget(pathField(outLabel, outputKey, PathKind::Folder, fc));
        } else {
            folders->addWidget(configPathField(inLabel, first, "pfad", fc));
            folders->addWidget(configPathField(outLabel, first, "ziel_pfad", fc));
        }
    };
    folders->addWidget(heading(QStringLiteral("GDT / PVS Anbindung"), fc, 0));
    folders->addWidget(pathField(QStringLiteral("GDT-Import (Von Dexmora ans PVS)"), "gdt_ziel_pfad", PathKind::Folder, fc));
    folders->addWidget(pathField(QStringLiteral("GDT-Export (Vom PVS an Dexmora)"), "dexmora_gdt_export", PathKind::Folder, fc));
    folders->addWidget(heading(QStringLiteral("Callisk (Audio & Transkripte)"), fc, 0));
    groupFields("dexmora_callisk_in", "dexmora_callisk_out", QStringLiteral("Audio Eingang"),
                QStringLiteral("Transkripte Ausgang"));
    folders->addWidget(heading(QStringLiteral("Dokuorganizer (PDF Berichte & Scans)"), fc, 0));
    folders->addWidget(pathField(QStringLiteral("Ordner: Arzt"), "dexmora_doku_arzt", PathKind::Folder, fc));
    groupFields("dexmora_doku_personal", "dexmora_doku_pvs", QStringLiteral("Ordner: Personal (Eingang Scans/Faxe)"),
                QStringLiteral("Ordner: PVS-Ablage (Verarbeitet)"));
    folders->addWidget(heading(QStringLiteral("E-Mail Download"), fc, 0));
    folders->addWidget(pathField(QStringLiteral("E-Mail Eingang"), "dexmora_email_in", PathKind::Folder, fc));
    folders->addWidget(pathField(QStringLiteral("E-Mail Archiv"), "dexmora_email_archiv", PathKind::Folder, fc));
    folders->addWidget(heading(QStringLiteral("Papyra (Formulare)"), fc, 0));
    folders->addWidget(pathField(QStringLiteral("PDF-Templates"), "dexmora_papyra_templates", PathKind::Folder, fc));
    folders->addWidget(pathField(QStringLiteral("Tablet-Transfer (Optional)"), "dexmora_papyra_transfer", PathKind::Folder, fc));

    QVBoxLayout* sync = nullptr;
    layout->addWidget(card(page, &sync));
    QWidget* sc = sync->parentWidget();
    sync->addWidget(heading(QStringLiteral("Pfade an Dexmora übertragen"), sc, 1));
    auto* exportButton = new QPushButton(QStringLiteral("Ordnerstruktur als .json exportieren"), sc);
    exportButton->setObjectName(QStringLiteral("exportFolders"));
    exportButton->setMinimumHeight(36);
    connect(exportButton, &QPushButton::clicked, this, [this] {
        spawn([](SettingsTab* tab) -> QCoro::Task<> {
            QPointer<SettingsTab> self(tab);
            auto saving = tab->saveSettings();
            co_await saving;
            if (!self) co_return;
            try {
                auto exporting = tab->options_.exportFolders(tab);
                co_await exporting;
            } catch (const std::exception& e) {
                if (self) {
                    tab->showNotice(QStringLiteral("Ordnerstruktur konnte nicht exportiert werden: ") +
                                        QString::fromUtf8(e.what()),
                                    true);
                }
            }
        }(this));
    });
    sync->addWidget(exportButton);
    auto* box = new QFrame(sc);
    box->setObjectName(QStringLiteral("folderApiBox"));
    box->setStyleSheet(QStringLiteral("QFrame#folderApiBox { border: 1px solid #d5d8dd; border-radius: 6px; }"));
    auto* boxLayout = new QVBoxLayout(box);
    auto* alt = new QLabel(QStringLiteral("Alternative: Automatische REST-API Synchronisation"), box);
    QFont bold = alt->font();
    bold.setBold(true);
    alt->setFont(bold);
    boxLayout->addWidget(alt);
    boxLayout->addWidget(greyText(QStringLiteral("Klicken Sie in den Dexmora-Einstellungen auf 'Abrufen' und geben Sie "
                                                 "eine der folgenden IP-Adressen ein:"),
                                  box));
    folderApiLines_ = new QWidget(box);
    folderApiLines_->setObjectName(QStringLiteral("folderApiLines"));
    auto* linesLayout = new QVBoxLayout(folderApiLines_);
    linesLayout->setContentsMargins(0, 0, 0, 0);
    boxLayout->addWidget(folderApiLines_);
    updateFolderApiLines();
    sync->addWidget(box);
    layout->addStretch();
    return page;
}

QCoro::Task<> SettingsTab::fetchLocalIps() {
    QPointer<SettingsTab> self(this);
    auto listing = options_.machineAddresses();
    QStringList found = co_await listing;
    if (!self) co_return;
    addresses_ = std::move(found);
    updateFolderApiLines();
}

void SettingsTab::updateFolderApiLines() {
    if (!folderApiLines_) return;
    QLayout* layout = folderApiLines_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const QString& line : folderApiLines(addresses_)) {
        auto* address = new QLabel(line, folderApiLines_);
        address->setObjectName(QStringLiteral("folderApiLine"));
        address->setTextInteractionFlags(Qt::TextSelectableByMouse);
        address->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        layout->addWidget(address);
    }
}

}  // namespace orvane::app::ui

#include "settings_tab.moc"
