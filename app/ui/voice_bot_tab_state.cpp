#include "ui/voice_bot_tab_state.h"

#include "backend/voice_bot_config_manager.h"
#include "backend/voice_bot_prompt.h"
#include "backend/voice_bot_service.h"
#include "core/settings/json_values.h"
#include "core/settings/settings_manager.h"
#include "core/shell/guarded_zone.h"
#include "orvane/common/python_int.h"

#include <cmath>
#include <limits>

namespace orvane::app::ui {
namespace {

using backend::Json;
using backend::VoiceBotConfig;
using F = VoiceBotField;

// A whole number as the user typed it (blanks around it allowed), or nothing.
std::optional<int> intOf(const QString& text) {
    const common::ParsedInt parsed = common::parse_int_text(text.trimmed().toStdString());
    if (parsed.status != common::IntParse::ok || parsed.value < std::numeric_limits<int>::min() ||
        parsed.value > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(parsed.value);
}

int intOr(const QString& text, int fallback) { return intOf(text).value_or(fallback); }

int checkedInt(const QString& text, int low, int high, const char* message) {
    const std::optional<int> value = intOf(text);
    if (!value || *value < low || *value > high) throw VoiceBotFormatError(message);
    return *value;
}

QString fieldText(const Json& paths, const QString& model) {
    const auto it = paths.find(model.toStdString());
    return it != paths.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

VoiceBotTabState::VoiceBotTabState(std::shared_ptr<backend::VoiceBotConfigManager> configs,
                                   std::shared_ptr<backend::VoiceBotService> bot, TaskScope& tasks, QObject* parent)
    : QObject(parent), configs_(std::move(configs)), bot_(std::move(bot)), tasks_(tasks) {}

VoiceBotTabState::~VoiceBotTabState() = default;

QStringList VoiceBotTabState::knownTtsModels() {
    return {VoiceBotConfig::kDefaultTtsModel, QStringLiteral("Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice"),
            VoiceBotConfig::kOrpheusModel};
}

void VoiceBotTabState::start() {
    connect(bot_.get(), &backend::VoiceBotService::changed, this, &VoiceBotTabState::changed);
    connect(bot_.get(), &backend::VoiceBotService::logsChanged, this, &VoiceBotTabState::logsChanged);
    spawn(initialise());
}

QCoro::Task<> VoiceBotTabState::initialise() {
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotConfigManager> configs = configs_;
    QCoro::Task<> loadingFile = configs->init();
    co_await loadingFile;
    if (!self) co_return;
    loadValues();
    // The model list loads on its own; the tab does not wait for it.
    spawn(refreshOllamaModels());
    loading = false;
    emit changed();
}

void VoiceBotTabState::setText(VoiceBotField field, const QString& text) {
    QString& slot = fields_[static_cast<size_t>(field)];
    if (slot == text) return;
    slot = text;
    emit fieldChanged(field);
}

bool VoiceBotTabState::isBusy() const {
    const VoiceBotStatus s = bot_->status();
    return s == VoiceBotStatus::Starting || s == VoiceBotStatus::Running;
}

void VoiceBotTabState::updateState(const std::function<void(VoiceBotTabState&)>& change) {
    change(*this);
    emit changed();
}

void VoiceBotTabState::loadValues() {
    const VoiceBotConfig& c = configs_->config;
    setText(F::SipHost, c.sipHost);
    setText(F::SipPort, QString::number(c.sipPort));
    setText(F::SipTransport, c.sipTransport);
    setText(F::SipUser, c.sipUser);
    setText(F::SipPassword, c.sipPassword);
    setText(F::SipContext, c.sipContext);
    llmModel = c.llmModel;
    ttsModel = c.ttsModel;
    modelPaths = c.ttsModelPaths.is_object() ? c.ttsModelPaths : Json::object();
    setText(F::ModelFolder, fieldText(modelPaths, ttsModel));
    modelList = knownTtsModels();
    if (!modelList.contains(ttsModel)) modelList.append(ttsModel);
    speakers = VoiceBotConfig::speakersFor(ttsModel);
    setText(F::Speaker, speakers.size() == 1 ? speakers.front().first : VoiceBotConfig::canonicalSpeaker(c.ttsSpeaker));
    setText(F::PreviewText, c.ttsPreviewText);
    ttsSpeed = c.ttsSpeed;
    streamReplies = c.streamReplies;
    setText(F::SpeechThreshold, QString::number(c.speechThreshold));
    setText(F::EndOfSpeech, QString::number(c.endOfSpeechSeconds, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(',')));
    allowBargeIn = c.allowBargeIn;
    setText(F::BargeInThreshold, QString::number(c.bargeInThreshold));
    setText(F::BargeInMinMs, QString::number(c.bargeInMinMs));
    setText(F::SystemPrompt, c.systemPrompt);
    setText(F::Greeting, c.greetingText);
    setText(F::WaitText, c.waitText);
    setText(F::ThinkText, c.thinkText);
    setText(F::SuccessText, c.successText);
    enableCaldav = c.enableCaldav;
    calendarProvider = c.calendarProvider;
    setText(F::CaldavUrl, c.caldavUrl);
    setText(F::CaldavUser, c.caldavUser);
    setText(F::CaldavPassword, c.caldavPassword);
    setText(F::CaldavCalendarName, c.caldavCalendarName);
    setText(F::SyncInterval, QString::number(c.caldavSyncIntervalMinutes));
    setText(F::BackupFolder, c.appointmentBackupPath);
    setText(F::SlotLength, QString::number(c.slotDurationMinutes));
    setText(F::OutlookClientId, c.outlookClientId);
    setText(F::OutlookTenantId, c.outlookTenantId);
    setText(F::OutlookClientSecret, c.outlookClientSecret);
    openingHours = c.openingHoursMap();
    advancedDebugging = c.advancedDebugging;
    emit changed();
}

void VoiceBotTabState::validateTtsSettings() const {
    // Characters are code points, as the backend counts them.
    const qsizetype length = text(F::PreviewText).trimmed().toUcs4().size();
    if (length < 1 || length > 1000) throw VoiceBotFormatError("Bitte einen Beispieltext mit 1 bis 1000 Zeichen eingeben.");
}

void VoiceBotTabState::validate() {
    speechThreshold_ = checkedInt(text(F::SpeechThreshold), 1, 32767, "Bitte eine Sprachschwelle von 1 bis 32767 eingeben.");
    QString pause = text(F::EndOfSpeech).trimmed();
    pause.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double seconds = pause.toDouble(&ok);
    // NaN fails both comparisons and so is refused as well.
    if (!ok || !(seconds >= 0.3 && seconds <= 5.0)) {
        throw VoiceBotFormatError("Bitte eine Pause bis Sprachende von 0,3 bis 5,0 Sekunden eingeben.");
    }
    endOfSpeech_ = seconds;
    // Checked even while barge-in is off and its fields are disabled.
    bargeInThreshold_ =
        checkedInt(text(F::BargeInThreshold), 1, 32767, "Bitte eine Unterbrechungs-Schwelle von 1 bis 32767 eingeben.");
    bargeInMinMs_ =
        checkedInt(text(F::BargeInMinMs), 80, 2000, "Bitte eine Mindestdauer für Unterbrechung von 80 bis 2000 ms eingeben.");
    try {
        validateTtsSettings();
    } catch (const VoiceBotFormatError& e) {
        llmError = QString::fromUtf8(e.what());
        emit changed();
        throw;
    }
}

backend::VoiceBotConfig VoiceBotTabState::ttsConfig() const {
    VoiceBotConfig config;
    config.ttsModel = ttsModel;
    Json paths = modelPaths.is_object() ? modelPaths : Json::object();
    paths[ttsModel.toStdString()] = text(F::ModelFolder).trimmed().toStdString();
    Json kept = Json::object();
    for (const auto& [model, folder] : paths.items()) {
        if (folder.is_string() && !folder.get<std::string>().empty()) kept[model] = folder;
    }
    config.ttsModelPaths = kept;
    config.ttsSpeaker = text(F::Speaker);
    config.ttsSpeed = ttsSpeed;
    config.ttsPreviewText = text(F::PreviewText).trimmed();
    return config;
}

void VoiceBotTabState::writeInto(VoiceBotConfig& c) {
    c.sipHost = text(F::SipHost).trimmed();
    c.sipPort = intOr(text(F::SipPort), 5060);
    c.sipTransport = text(F::SipTransport).trimmed();
    c.sipUser = text(F::SipUser).trimmed();
    c.sipPassword = text(F::SipPassword).trimmed();
    c.sipContext = text(F::SipContext).trimmed();
    c.llmModel = llmModel;
    // The TTS values pass the same normalisation as a loaded file.
    Json merged = c.toJson();
    const Json tts = ttsConfig().ttsSettingsJson();
    for (const auto& [key, value] : tts.items()) merged[key] = value;
    c.fromJson(merged);
    c.ttsSpeaker = text(F::Speaker).trimmed();
    c.ttsSpeed = ttsSpeed;
    c.streamReplies = streamReplies;
    c.speechThreshold = speechThreshold_;
    c.endOfSpeechSeconds = endOfSpeech_;
    c.bargeInThreshold = bargeInThreshold_;
    c.bargeInMinMs = bargeInMinMs_;
    c.allowBargeIn = allowBargeIn;
    c.systemPrompt = text(F::SystemPrompt).trimmed();
    if (c.systemPrompt.isEmpty()) {
        c.systemPrompt = backend::defaultSystemPrompt();
        setText(F::SystemPrompt, c.systemPrompt);
    }
    c.greetingText = text(F::Greeting).trimmed();
    c.waitText = text(F::WaitText).trimmed();
    c.thinkText = text(F::ThinkText).trimmed();
    c.successText = text(F::SuccessText).trimmed();
    c.enableCaldav = enableCaldav;
    c.calendarProvider = calendarProvider;
    c.caldavUrl = text(F::CaldavUrl).trimmed();
    c.caldavUser = text(F::CaldavUser).trimmed();
    c.caldavPassword = text(F::CaldavPassword).trimmed();
    c.caldavCalendarName = text(F::CaldavCalendarName).trimmed();
    c.caldavSyncIntervalMinutes = intOr(text(F::SyncInterval), 15);
    c.appointmentBackupPath = text(F::BackupFolder).trimmed();
    c.outlookClientId = text(F::OutlookClientId).trimmed();
    c.outlookTenantId = text(F::OutlookTenantId).trimmed();
    c.outlookClientSecret = text(F::OutlookClientSecret).trimmed();
    const auto& settings = SettingsManager::instance().settings();
    c.appointmentDbPath = settings.is_object() && settings.contains("dexmora_appointment_db")
                              ? json_values::text(settings.at("dexmora_appointment_db"))
                              : QString();
    c.slotDurationMinutes = intOr(text(F::SlotLength), 15);
    c.setOpeningHoursMap(openingHours);
    c.advancedDebugging = advancedDebugging;
}

QCoro::Task<bool> VoiceBotTabState::saveValues() {
    try {
        validate();
    } catch (const VoiceBotFormatError& e) {
        emit notice(QString::fromUtf8(e.what()));
        co_return false;
    }
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotConfigManager> configs = configs_;
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    std::exception_ptr failure;
    try {
        writeInto(configs->config);
        QCoro::Task<> saving = configs->save();
        co_await saving;
        QCoro::Task<> handing = bot->configureTtsLibrary(configs->config);
        co_await handing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return false;
    if (failure) {
        emit notice(QStringLiteral("Konfiguration konnte nicht gespeichert werden: ") + errorText(failure));
        co_return false;
    }
    emit notice(QStringLiteral("Voice-Bot Konfiguration gespeichert."));
    co_return true;
}

QCoro::Task<> VoiceBotTabState::startBot() {
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    QCoro::Task<bool> saving = saveValues();
    const bool saved = co_await saving;
    if (!saved || !self) co_return;
    QCoro::Task<> starting = bot->startBot();
    co_await starting;
}

QCoro::Task<> VoiceBotTabState::stopBot() {
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    QCoro::Task<> stopping = bot->stopBot();
    co_await stopping;
}

void VoiceBotTabState::setAdvancedDebugging(bool on) {
    updateState([on](VoiceBotTabState& s) { s.advancedDebugging = on; });
    spawn([](QCoro::Task<bool> saving) -> QCoro::Task<> { co_await saving; }(saveValues()));
}

QCoro::Task<> VoiceBotTabState::refreshOllamaModels() {
    const int generation = ++ollamaGeneration;
    ollamaLoading = true;
    llmError.clear();
    emit changed();
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    const QString host = configs_->config.llmUrl();
    QStringList names;
    std::exception_ptr failure;
    try {
        QCoro::Task<QStringList> fetching = bot->fetchOllamaModels(host);
        names = co_await fetching;
    } catch (...) {
        failure = std::current_exception();
    }
    // A later refresh supersedes this one.
    if (!self || ollamaGeneration != generation) co_return;
    ollamaLoading = false;
    if (failure) {
        ollamaModels.clear();
        llmError = QStringLiteral("Ollama nicht erreichbar: ") + errorText(failure);
    } else {
        ollamaModels = names;
        if (!names.isEmpty() && !names.contains(llmModel)) llmModel = names.front();
        if (names.isEmpty()) llmError = QStringLiteral("Auf diesem Ollama-Server sind keine Modelle installiert.");
    }
    emit changed();
}

QCoro::Task<> VoiceBotTabState::playText(QString playId, QString text) {
    if (!playingId.isEmpty()) co_return;
    playingId = playId;
    emit changed();
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    const VoiceBotConfig config = ttsConfig();
    std::exception_ptr failure;
    try {
        QCoro::Task<> playing = bot->synthesizeAndPlay(text, config);
        co_await playing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) emit notice(QStringLiteral("Fehler bei der Audio-Ausgabe: ") + errorText(failure));
    playingId.clear();
    emit changed();
}

}  // namespace orvane::app::ui
