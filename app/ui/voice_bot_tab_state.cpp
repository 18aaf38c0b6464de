/*
 * Keeps the voice bot's settings as they stand on the screen, checks them, writes them into the
 * shared configuration and runs the backend calls as coroutines. start() loads the stored
 * configuration and then the model lists; edits change the text slots and typed fields and are
 * announced through signals. Saving runs validate() first, which parses the texts into members
 * that writeInto() copies out, and starting the bot or syncing the calendar goes through that same
 * save. Coroutines copy the shared pointers they need and watch this object through a QPointer,
 * since it may be destroyed during an await. Generation counters let a late answer of a superseded
 * refresh be dropped.
 */
#include "ui/voice_bot_tab_state.h"

#include <map>

#include "backend/voice_bot_config_manager.h"
#include "backend/voice_bot_prompt.h"
#include "backend/voice_bot_service.h"
#include "core/files/chooser_start_folder.h"
#include "core/runtime/network_failure.h"
#include "core/settings/json_values.h"
#include "core/settings/settings_manager.h"
#include "core/shell/guarded_zone.h"

#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/opening_hours_input.h"

namespace orvane::app::ui {
namespace {

using backend::Json;
using backend::VoiceBotConfig;
using F = VoiceBotField;

// Turns an unreadable or out-of-range number into an exception that carries the field, so that
// saveValues() can name the reason and also point to the place to correct.
int checkedInt(const QString& text, int low, int high, VoiceBotField field, const char* message) {
    const std::optional<int> value = json_values::wholeNumber(text, low, high);
    if (!value) throw VoiceBotFormatError(message, field);
    return *value;
}

// A model without an entry, or with an entry that is not a string, reads as an empty folder; the
// type is tested first because get<std::string>() throws on other types.
QString fieldText(const Json& paths, const QString& model) {
    const auto it = paths.find(model.toStdString());
    return it != paths.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

// Needs no download: ttsModelMissing(), startHint() and refreshTts() exempt this id from their
// checks for an installed model.
const QString VoiceBotTabState::kNativeTtsModel = QStringLiteral("macos_native");
// Google's CalDAV endpoint; the calendar is chosen by the user's address.
const QString VoiceBotTabState::kGoogleCaldavUrl = QStringLiteral("https://apidata.googleusercontent.com/caldav/v2");

// Loads and connects nothing yet; that is left to start(). The task scope is held by reference and
// has to outlive this object.
VoiceBotTabState::VoiceBotTabState(std::shared_ptr<backend::VoiceBotConfigManager> configs,
                                   std::shared_ptr<backend::VoiceBotService> bot, TaskScope& tasks, QObject* parent)
    : QObject(parent), configs_(std::move(configs)), bot_(std::move(bot)), tasks_(tasks) {}

VoiceBotTabState::~VoiceBotTabState() = default;

// The base of the model list before the backend has answered; refreshTts() appends further ids
// that the backend reports, and loadValues() a stored model that is not among these.
QStringList VoiceBotTabState::knownTtsModels() {
    return {VoiceBotConfig::kDefaultTtsModel, QStringLiteral("Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice"),
            VoiceBotConfig::kOrpheusModel};
}

// Call it once: a second call would connect the signals again and pass each one on twice.
void VoiceBotTabState::start() {
    connect(bot_.get(), &backend::VoiceBotService::changed, this, &VoiceBotTabState::changed);
    connect(bot_.get(), &backend::VoiceBotService::logsChanged, this, &VoiceBotTabState::logsChanged);
    spawn(initialise());
}

// The file has to be read before loadValues(), and loadValues() has to run before the two
// refreshes, because they work with the stored server address, the chosen models and the preview
// text.
QCoro::Task<> VoiceBotTabState::initialise() {
    QPointer<VoiceBotTabState> self(this);
    // The copy keeps the manager alive through the await even if this object is destroyed
    // meanwhile.
    std::shared_ptr<backend::VoiceBotConfigManager> configs = configs_;
    QCoro::Task<> loadingFile = configs->init();
    co_await loadingFile;
    // From here on members are used again, which is allowed only while the object still exists.
    if (!self) co_return;
    loadValues();
    // The model list and the speech output load on their own; the tab does not wait for them.
    spawn(refreshOllamaModels());
    // With true, the refresh first hands the loaded TTS settings to the backend before it asks for
    // the installed models.
    spawn(refreshTts(true));
    loading = false;
    emit changed();
}

// Equal text ends here without a signal, so an editor that writes back the text it was just given
// does not set off another round.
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

// Empty unless the bot's status is Error. A start blocked for want of a speech model gets the
// steps that help; another failure is cut down to one line of its message.
QString VoiceBotTabState::startHint() const {
    if (bot_->status() != VoiceBotStatus::Error) return {};
    const QString& message = bot_->errorMessage();
    // The case is recognised by the wording of the message, so this prefix must stay the same as
    // the one in the service's error text.
    if (message.startsWith(QStringLiteral("Voice-Bot-Start blockiert:")) && ttsModel != kNativeTtsModel) {
        // Before the first model list the backend's own words decide.
        const bool missing = installedModels.empty()
                                 ? message.contains(QStringLiteral("nicht heruntergeladen"))
                                 : !(installedModels.count(ttsModel) && installedModels.at(ttsModel));
        // With a known list, a model counts as missing both when it has no entry and when its
        // entry is false. The count() test comes first because at() throws for an unknown key.
        if (missing) {
            return QStringLiteral("Kein Sprachausgabe-Modell vorhanden: unter „Sprachausgabe (TTS)“ auf „Modell "
                                  "herunterladen“ klicken oder unter „Lokaler Modellordner (optional)“ den Ordner "
                                  "eines vorhandenen Modells wählen, danach „Bot Starten“.");
        }
    }
    // Any other failure: its reason, as far as one line tells it.
    for (const QString& line : message.split(QLatin1Char('\n'))) {
        // The first line that is not blank, trimmed: "\n  Port belegt\nDetails" gives "Port
        // belegt".
        if (!line.trimmed().isEmpty()) return line.trimmed();
    }
    return {};
}

// Bundles any number of changes under one changed signal. The function runs before this call
// returns, so it may capture the caller's locals by reference.
void VoiceBotTabState::updateState(const std::function<void(VoiceBotTabState&)>& change) {
    change(*this);
    emit changed();
}

// Replaces the screen's values with the stored ones, so unsaved edits to them are lost. Order
// matters within it: ttsModel and modelPaths are set before the folder field, and the speaker list
// before the speaker.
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
    // The field shows the folder of the chosen model; the folders of other models stay in
    // modelPaths until selectTtsModel() switches to them.
    setText(F::ModelFolder, fieldText(modelPaths, ttsModel));
    modelList = knownTtsModels();
    // A stored model outside the known ones is added, so that the list contains the current
    // choice.
    if (!modelList.contains(ttsModel)) modelList.append(ttsModel);
    speakers = VoiceBotConfig::speakersFor(ttsModel);
    // A model with a single speaker leaves no choice, so that speaker is taken whatever was
    // stored.
    setText(F::Speaker, speakers.size() == 1 ? speakers.front().first : VoiceBotConfig::canonicalSpeaker(c.ttsSpeaker));
    setText(F::PreviewText, c.ttsPreviewText);
    ttsSpeed = c.ttsSpeed;
    streamReplies = c.streamReplies;
    setText(F::SpeechThreshold, QString::number(c.speechThreshold));
    // Shown with a decimal comma: 1.2 becomes "1,2". validate() turns the comma back into a point.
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

// Throws instead of returning a result, so callers can use it ahead of a backend call inside their
// try block. Trimming makes a text of blanks count as 0 characters and be refused. Counting code
// points lets 1000 emoji outside the basic plane pass, although QString stores them as 2000 units.
void VoiceBotTabState::validateTtsSettings() const {
    // Characters are code points, as the backend counts them.
    const qsizetype length = text(F::PreviewText).trimmed().toUcs4().size();
    if (length < 1 || length > 1000) {
        throw VoiceBotFormatError("Bitte einen Beispieltext mit 1 bis 1000 Zeichen eingeben.", F::PreviewText);
    }
}

// Parses the texts into the members with a trailing underscore, which writeInto() then reads, so
// it has to succeed right before that call. It stops at the first refused field; members parsed up
// to then have already changed, but the configuration has not.
void VoiceBotTabState::validate() {
    sipPort_ = checkedInt(text(F::SipPort), 1, 65535, F::SipPort, "Bitte einen SIP-Port von 1 bis 65535 eingeben.");
    speechThreshold_ = checkedInt(text(F::SpeechThreshold), 1, 32767, F::SpeechThreshold,
                                  "Bitte eine Sprachschwelle von 1 bis 32767 eingeben.");
    QString pause = text(F::EndOfSpeech).trimmed();
    pause.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double seconds = pause.toDouble(&ok);
    // NaN fails both comparisons and so is refused as well.
    if (!ok || !(seconds >= 0.3 && seconds <= 5.0)) {
        throw VoiceBotFormatError("Bitte eine Pause bis Sprachende von 0,3 bis 5,0 Sekunden eingeben.", F::EndOfSpeech);
    }
    endOfSpeech_ = seconds;
    // Checked even while barge-in is off and its fields are disabled.
    bargeInThreshold_ = checkedInt(text(F::BargeInThreshold), 1, 32767, F::BargeInThreshold,
                                   "Bitte eine Unterbrechungs-Schwelle von 1 bis 32767 eingeben.");
    bargeInMinMs_ = checkedInt(text(F::BargeInMinMs), 80, 2000, F::BargeInMinMs,
                               "Bitte eine Mindestdauer für Unterbrechung von 80 bis 2000 ms eingeben.");
    // The calendar books slots of 5 to 120 minutes; the backend syncs at most every 5 minutes.
    slotLength_ = checkedInt(text(F::SlotLength), 5, 120, F::SlotLength,
                             "Bitte eine Dauer pro Termin von 5 bis 120 Minuten eingeben.");
    // The interval field is hidden while the sync is off; its stored value stays until the sync is used.
    const std::optional<int> interval = json_values::wholeNumber(text(F::SyncInterval), 5, 1440);
    if (!interval && enableCaldav) {
        throw VoiceBotFormatError("Bitte ein Sync-Intervall von 5 bis 1440 Minuten eingeben.", F::SyncInterval);
    }
    // Without a value this line is reached only while the sync is off. With "3" in the field and
    // 15 stored, 15 is kept, so a hidden field cannot block saving.
    syncInterval_ = interval.value_or(configs_->config.caldavSyncIntervalMinutes);
    try {
        validateTtsSettings();
    } catch (const VoiceBotFormatError& e) {
        llmError = QString::fromUtf8(e.what());
        emit changed();
        // Passed on so that saveValues() still refuses to save and names the field.
        throw;
    }
}

// Builds a configuration from the screen's TTS values alone; what is not set here keeps its
// default. Nothing is checked, so callers that need a valid preview text run validateTtsSettings()
// first.
backend::VoiceBotConfig VoiceBotTabState::ttsConfig() const {
    VoiceBotConfig config;
    config.ttsModel = ttsModel;
    Json paths = modelPaths.is_object() ? modelPaths : Json::object();
    // modelPaths learns of the folder field only when the model changes, so the current text is
    // entered here for the chosen model.
    paths[ttsModel.toStdString()] = text(F::ModelFolder).trimmed().toStdString();
    // Entries that are empty or not strings are left out: {"A": "/m/a", "B": ""} becomes {"A":
    // "/m/a"}. Clearing the folder field thus removes the entry for the chosen model.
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

// Expects a successful validate() just before, since port, thresholds, pause, slot length and
// interval come from the parsed members. It changes the given configuration in place, and it is
// not const because an empty system prompt is also filled in on the screen.
void VoiceBotTabState::writeInto(VoiceBotConfig& c) {
    c.sipHost = text(F::SipHost).trimmed();
    c.sipPort = sipPort_;
    c.sipTransport = text(F::SipTransport).trimmed();
    c.sipUser = text(F::SipUser).trimmed();
    // A password is kept as typed: blanks at its ends are part of it.
    c.sipPassword = text(F::SipPassword);
    c.sipContext = text(F::SipContext).trimmed();
    c.llmModel = llmModel;
    // The TTS values pass the same normalisation as a loaded file.
    Json merged = c.toJson();
    // Keys from the screen's TTS settings replace the same keys in the merged object; the other
    // keys pass through as toJson() gave them.
    const Json tts = ttsConfig().ttsSettingsJson();
    for (const auto& [key, value] : tts.items()) merged[key] = value;
    c.fromJson(merged);
    // Set after fromJson(), so that the speaker and speed on the screen win over whatever the
    // normalisation made of them.
    c.ttsSpeaker = text(F::Speaker).trimmed();
    c.ttsSpeed = ttsSpeed;
    c.streamReplies = streamReplies;
    c.speechThreshold = speechThreshold_;
    c.endOfSpeechSeconds = endOfSpeech_;
    c.bargeInThreshold = bargeInThreshold_;
    c.bargeInMinMs = bargeInMinMs_;
    c.allowBargeIn = allowBargeIn;
    c.systemPrompt = text(F::SystemPrompt).trimmed();
    // The bot is not left without instructions: a blank prompt becomes the default one, and the
    // field shows it so that screen and configuration agree.
    if (c.systemPrompt.isEmpty()) {
        c.systemPrompt = backend::defaultSystemPrompt();
        setText(F::SystemPrompt, c.systemPrompt);
    }
    c.greetingText = text(F::Greeting).trimmed();
    c.waitText = text(F::WaitText).trimmed();
    c.thinkText = text(F::ThinkText).trimmed();
    c.successText = text(F::SuccessText).trimmed();
    c.enableCaldav = enableCaldav;
    writeCalendarInto(c);
    c.caldavSyncIntervalMinutes = syncInterval_;
    c.appointmentBackupPath = text(F::BackupFolder).trimmed();
    // This path has no field on the screen; it is taken from the app's general settings. Without
    // the key, or if the settings are not an object, it becomes empty.
    const auto& settings = SettingsManager::instance().settings();
    c.appointmentDbPath = settings.is_object() && settings.contains("dexmora_appointment_db")
                              ? json_values::text(settings.at("dexmora_appointment_db"))
                              : QString();
    c.slotDurationMinutes = slotLength_;
    c.setOpeningHoursMap(openingHours);
    c.advancedDebugging = advancedDebugging;
}

// Names the secrets that ended up in the file, or returns an empty text when there are none, which
// saveValues() takes as a plain success. A key without a label appears as it is. Verb and list
// follow the number: one name takes "wird", several take "werden".
QString VoiceBotTabState::keptSecretsText(const QStringList& keys) {
    if (keys.isEmpty()) return {};
    static const std::map<QString, QString> labels{{QStringLiteral("sipPassword"), QStringLiteral("„SIP Passwort“")},
                                                   {QStringLiteral("caldavPassword"), QStringLiteral("„CalDAV-Passwort“")},
                                                   {QStringLiteral("outlookClientSecret"),
                                                    QStringLiteral("„Client Secret (Azure App)“")}};
    QStringList names;
    for (const QString& key : keys) {
        const auto it = labels.find(key);
        names << (it != labels.end() ? it->second : key);
    }
    QString list = names.join(QStringLiteral(", "));
    if (names.size() > 1) {
        // Only the last separator is replaced, and 2 is its length: "A, B, C" becomes "A, B und
        // C".
        const qsizetype last = list.lastIndexOf(QStringLiteral(", "));
        list.replace(last, 2, QStringLiteral(" und "));
    }
    return QStringLiteral("Schlüsselbund nicht erreichbar: %1 %2 in der Datei voice_bot_config.json gespeichert "
                          "(nur für diesen Benutzer lesbar).")
        .arg(list, names.size() > 1 ? QStringLiteral("werden") : QStringLiteral("wird"));
}

// Uses no member that validate() fills, so handleTestCaldav() can call it on unchecked input. The
// sync interval, which does need the check, is therefore written by writeInto(). Password and
// client secret are not trimmed, as blanks may belong to them.
void VoiceBotTabState::writeCalendarInto(VoiceBotConfig& c) const {
    c.calendarProvider = calendarProvider;
    c.caldavUrl = text(F::CaldavUrl).trimmed();
    c.caldavUser = text(F::CaldavUser).trimmed();
    c.caldavPassword = text(F::CaldavPassword);
    c.caldavCalendarName = text(F::CaldavCalendarName).trimmed();
    c.outlookClientId = text(F::OutlookClientId).trimmed();
    c.outlookTenantId = text(F::OutlookTenantId).trimmed();
    c.outlookClientSecret = text(F::OutlookClientSecret);
}

// The result tells startBot() and handleSyncCaldav() whether to go on. It is true as well when
// secrets had to stay in the file, because the values are saved and the notice is only a warning.
// A refused field, a failed step or the end of this object gives false.
QCoro::Task<bool> VoiceBotTabState::saveValues() {
    try {
        validate();
    } catch (const VoiceBotFormatError& e) {
        emit notice(QString::fromUtf8(e.what()));
        if (e.field()) emit refused(*e.field());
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
        // Runs after the file is written, so the speech backend is handed the same settings that
        // were just saved.
        QCoro::Task<> handing = bot->configureTtsLibrary(configs->config);
        co_await handing;
    } catch (...) {
        // Only stored here and reported further down, because emitting a signal first needs the
        // check that this object still exists.
        failure = std::current_exception();
    }
    if (!self) co_return false;
    if (failure) {
        emit notice(QStringLiteral("Konfiguration konnte nicht gespeichert werden: ") + errorText(failure));
        co_return false;
    }
    const QString kept = keptSecretsText(configs->secretsKeptInFile());
    if (!kept.isEmpty()) {
        emit notice(QStringLiteral("Voice-Bot Konfiguration gespeichert. ") + kept, NoticeTone::Failure);
        co_return true;
    }
    emit notice(QStringLiteral("Voice-Bot Konfiguration gespeichert."));
    co_return true;
}

// Saves first, so that what stands on the screen is stored before the bot starts. A refused or
// failed save cancels the start, and saveValues() has then already told the user why.
QCoro::Task<> VoiceBotTabState::startBot() {
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    QCoro::Task<bool> saving = saveValues();
    const bool saved = co_await saving;
    if (!saved || !self) co_return;
    QCoro::Task<> starting = bot->startBot();
    co_await starting;
}

// Uses no member after the await, so the copied service pointer is enough and no QPointer is
// needed.
QCoro::Task<> VoiceBotTabState::stopBot() {
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    QCoro::Task<> stopping = bot->stopBot();
    co_await stopping;
}

// Takes effect without the save button, but through the full save: other unsaved edits are stored
// along with it, and an invalid field elsewhere refuses it while the switch keeps its new position
// on the screen.
void VoiceBotTabState::setAdvancedDebugging(bool on) {
    updateState([on](VoiceBotTabState& s) { s.advancedDebugging = on; });
    // Wraps the Task<bool> into a task without a result. The inner task is passed as a parameter
    // and so lives in the coroutine's frame; a capture would belong to the temporary lambda, which
    // is gone after this statement.
    spawn([](QCoro::Task<bool> saving) -> QCoro::Task<> { co_await saving; }(saveValues()));
}

// Each call takes a new number and keeps its result only if that number is still the latest. If
// call 1 answers after call 2 has begun, it finds 2 in the counter and leaves without touching the
// list or the loading flag, which then belong to call 2.
QCoro::Task<> VoiceBotTabState::refreshOllamaModels() {
    const int generation = ++ollamaGeneration;
    ollamaLoading = true;
    llmError.clear();
    emit changed();
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    // Comes from the stored configuration and is copied before the await.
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
        // A chosen model that the server does not have is replaced by the first one it offers. An
        // empty list or a failed request leaves the choice as it was.
        if (!names.isEmpty() && !names.contains(llmModel)) llmModel = names.front();
        if (names.isEmpty()) llmError = QStringLiteral("Auf diesem Ollama-Server sind keine Modelle installiert.");
    }
    emit changed();
}

// An empty map means that no list has arrived yet, which is not reported as missing. Once {A:
// true} is known, choosing B is missing, and so is A if its entry is false.
bool VoiceBotTabState::ttsModelMissing() const {
    if (ttsModel == kNativeTtsModel || installedModels.empty()) return false;
    const auto it = installedModels.find(ttsModel);
    return it == installedModels.end() || !it->second;
}

QString VoiceBotTabState::playFailureText(std::exception_ptr failure) const {
    // The backend fetches a missing model on first use; when that fails its
    // status says little, the missing model and the two ways to get it say what to do.
    if (ttsModelMissing()) {
        // Rethrown to find out its type. For an HTTP status error the middle part of the message
        // is replaced by the advice while the fixed part and the detail are kept; other types fall
        // through to the general text below.
        try {
            std::rethrow_exception(failure);
        } catch (const backend::HttpStatusError& e) {
            return httpErrorText(e.fixed(),
                                 QStringLiteral("Das Sprachausgabe-Modell ist nicht installiert. Bitte unter "
                                                "„Sprachausgabe (TTS)“ auf „Modell herunterladen“ klicken oder unter "
                                                "„Lokaler Modellordner (optional)“ den Ordner mit dem Modell angeben."),
                                 e.detail());
        } catch (...) {
        }
    }
    return errorText(failure);
}

// One playback at a time: playingId marks the running one, and a further call returns without a
// notice. The id must not be empty, or it would not count as running. The strings are taken by
// value because the coroutine can outlast the caller's.
QCoro::Task<> VoiceBotTabState::playText(QString playId, QString text) {
    if (!playingId.isEmpty()) co_return;
    playingId = playId;
    emit changed();
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    // A snapshot of the settings; edits made during playback do not reach this request.
    const VoiceBotConfig config = ttsConfig();
    std::exception_ptr failure;
    try {
        QCoro::Task<> playing = bot->synthesizeAndPlay(text, config);
        co_await playing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) emit notice(QStringLiteral("Fehler bei der Audio-Ausgabe: ") + playFailureText(failure));
    // Cleared after a failure too, since a leftover id would block later playback.
    playingId.clear();
    emit changed();
}

// ---- speech output -------------------------------------------------------

namespace {

// A failure of the refresh as its error line reads.
QString ttsFailureText(std::exception_ptr failure) {
    // Rethrowing separates refused input from a backend that cannot be used, so the error line
    // tells the user whether to correct a setting or look at the service.
    try {
        std::rethrow_exception(failure);
    } catch (const VoiceBotFormatError& e) {
        return QStringLiteral("Ungültige TTS-Konfiguration: ") + QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Sonvale/TTS nicht verfügbar: ") + errorText(std::current_exception());
    }
}

}  // namespace

// Works in steps that depend on each other: check the input, make sure the backend is there, hand
// over the settings if asked, fetch the installed models, then have the voice previews selected.
// Results are taken over only while this is the latest refresh.
QCoro::Task<> VoiceBotTabState::refreshTts(bool initialize) {
    const int generation = ++ttsGeneration;
    ttsRefreshing = true;
    ttsError.clear();
    emit changed();
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    // The existence test comes first because ttsGeneration is a member. Capturing by reference is
    // fine here: the locals live in the coroutine's frame as long as the lambda does.
    const auto current = [&] { return self && ttsGeneration == generation; };
    std::exception_ptr failure;
    try {
        validateTtsSettings();
        QCoro::Task<> checking = bot->ensureTtsBackend();
        co_await checking;
        // ttsConfig() reads members, so the object is tested after the preceding await even though
        // the refresh goes on to its own check below.
        if (initialize && self) {
            QCoro::Task<> configuring = bot->configureTtsLibrary(ttsConfig());
            co_await configuring;
        }
        if (!self) co_return;
        QCoro::Task<backend::TtsModelInventory> asking = bot->fetchTtsModels(ttsConfig());
        const backend::TtsModelInventory installed = co_await asking;
        if (!current()) co_return;
        // Cleared only now, with the new list at hand, so the previous one stays usable while the
        // request runs or if it fails.
        installedModels.clear();
        QStringList models = knownTtsModels();
        for (const auto& [id, present] : installed) {
            installedModels[id] = present;
            if (!models.contains(id)) models.append(id);
        }
        modelList = models;
        // Checked a second time because the preview text can have been edited during the awaits,
        // and it is about to be sent with the preview request.
        validateTtsSettings();
        // Without the model no voices are prepared, so the refresh ends here with a hint. This
        // exit has to reset ttsRefreshing itself; otherwise selectedVoiceReady() would go on
        // returning false.
        if (ttsModel != kNativeTtsModel && !(installedModels.count(ttsModel) && installedModels.at(ttsModel))) {
            ttsError = QStringLiteral("Modell zuerst herunterladen. Danach werden alle Stimmen vorbereitet.");
            ttsRefreshing = false;
            emit changed();
            co_return;
        }
        QCoro::Task<QStringList> selecting = bot->selectTtsPreviews(ttsConfig());
        const QStringList ids = co_await selecting;
        if (!current()) co_return;
        const std::vector<std::pair<QString, QString>> names = VoiceBotConfig::speakersFor(ttsModel);
        // The backend's ids decide which voices are offered and in what order; the known names
        // only supply labels, and an id without a name is its own label.
        std::vector<std::pair<QString, QString>> offered;
        for (const QString& id : ids) {
            const auto named = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == id; });
            offered.emplace_back(id, named != names.end() ? named->second : id);
        }
        speakers = offered;
        // A speaker that is not offered gives way to the first one. An empty answer leaves the
        // field alone.
        if (!ids.isEmpty() && !ids.contains(text(F::Speaker))) setText(F::Speaker, ids.front());
        ttsRefreshing = false;
        emit changed();
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure of a superseded refresh is dropped, because error line and flag now belong to
    // the later one.
    if (!failure || !current()) co_return;
    ttsError = ttsFailureText(failure);
    ttsRefreshing = false;
    emit changed();
}

// Saves the TTS settings alone. It skips validate(), so a wrong port or threshold elsewhere on the
// screen does not stop it, and those unsaved values stay out of the file.
QCoro::Task<> VoiceBotTabState::saveTtsLibrary() {
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotConfigManager> configs = configs_;
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    std::exception_ptr failure;
    try {
        validateTtsSettings();
        // The stored model, folders, speaker, provider and preview text take
        // the screen's values; the stored speed stays.
        VoiceBotConfig& stored = configs->config;
        Json merged = stored.toJson();
        const Json tts = ttsConfig().ttsSettingsJson();
        for (const auto& [key, value] : tts.items()) merged[key] = value;
        stored.fromJson(merged);
        QCoro::Task<> saving = configs->save();
        co_await saving;
        QCoro::Task<> handing = bot->configureTtsLibrary(configs->config);
        co_await handing;
        // refreshTts() is a member and must not be called on a destroyed object; by now saving and
        // handing over are done either way.
        if (!self) co_return;
        QCoro::Task<> refreshing = refreshTts();
        co_await refreshing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self) co_return;
    // A refused setting already reads as a full sentence and is shown as it is; other failures get
    // a prefix saying that the settings were not taken over.
    try {
        std::rethrow_exception(failure);
    } catch (const VoiceBotFormatError& e) {
        ttsError = QString::fromUtf8(e.what());
    } catch (...) {
        ttsError = QStringLiteral("TTS-Einstellungen nicht übernommen: ") + errorText(std::current_exception());
    }
    emit changed();
}

QCoro::Task<> VoiceBotTabState::previewSelectedVoice() {
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    std::exception_ptr failure;
    try {
        QCoro::Task<> playing = bot->previewVoice(ttsModel, text(F::Speaker), ttsConfig());
        co_await playing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self) emit notice(errorText(failure));
}

// A chosen folder is applied at once: it is saved, handed to the backend and followed by a
// refresh. Since saveTtsLibrary() reports its own failures, the handler here mainly covers the
// choosing itself.
QCoro::Task<> VoiceBotTabState::pickTtsModelFolder() {
    QPointer<VoiceBotTabState> self(this);
    std::exception_ptr failure;
    try {
        auto choosing = chooseFolderFor(QStringLiteral("Modellordner auswählen"), text(F::ModelFolder));
        const QString folder = co_await choosing;
        // Empty means cancelled, no chooser set or another one still open; the field then keeps
        // its text.
        if (folder.isEmpty() || !self) co_return;
        setText(F::ModelFolder, folder);
        emit changed();
        QCoro::Task<> saving = saveTtsLibrary();
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self) co_return;
    ttsError = QStringLiteral("Modellordner nicht ausgewählt: ") + errorText(failure);
    emit changed();
}

void VoiceBotTabState::selectTtsModel(const QString& modelId) {
    if (modelId == ttsModel) return;
    if (!modelPaths.is_object()) modelPaths = Json::object();
    // Has to happen before ttsModel changes, or the old folder would be entered under the new
    // model. Going from A with "/m/a" to B without an entry empties the field, and going back to A
    // shows "/m/a" again.
    modelPaths[ttsModel.toStdString()] = text(F::ModelFolder).trimmed().toStdString();
    ttsModel = modelId;
    setText(F::ModelFolder, fieldText(modelPaths, ttsModel));
    speakers = VoiceBotConfig::speakersFor(ttsModel);
    const QString speaker = text(F::Speaker);
    const bool known = std::any_of(speakers.begin(), speakers.end(), [&](const auto& s) { return s.first == speaker; });
    // The speaker is kept if the new model has it too, otherwise the model's first one is taken.
    if (!known && !speakers.empty()) setText(F::Speaker, speakers.front().first);
    emit changed();
    // Its new generation number also makes a refresh still running for the previous model void.
    spawn(refreshTts());
}

// Asks the backend to start the download of the chosen model and reports a failure as a notice.
// The list of installed models is not touched here; refreshTts() fills it.
QCoro::Task<> VoiceBotTabState::downloadSelectedTtsModel() {
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    std::exception_ptr failure;
    try {
        QCoro::Task<> starting = bot->triggerTtsDownload(ttsModel, ttsConfig());
        co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self) emit notice(errorText(failure));
}

// Previews made for settings other than those on the screen are withheld, so an edited text or
// folder does not show voices as ready that belong to the earlier state.
std::vector<backend::TtsPreviewState> VoiceBotTabState::currentPreviews() const {
    if (!bot_->previewsMatch(ttsConfig())) return {};
    return bot_->previews();
}

// False during a refresh, because the previews may be about to change, and false for a speaker
// without a preview. The first entry for the speaker decides.
bool VoiceBotTabState::selectedVoiceReady() const {
    if (ttsRefreshing) return false;
    const QString speaker = text(F::Speaker);
    for (const backend::TtsPreviewState& p : currentPreviews()) {
        if (p.speaker == speaker) return p.state == QLatin1String("ready");
    }
    return false;
}

// ---- calendar ------------------------------------------------------------

QStringList VoiceBotTabState::hoursOf(const QString& dayKey) const {
    for (const auto& [key, windows] : openingHours) {
        if (key == dayKey) return windows;
    }
    // A day without an entry reads the same as a day with no windows. The result is a copy, so
    // changes have to go back through setHoursOf().
    return {};
}

// Replaces the day's list or adds the day. It emits nothing; callers announce the change once they
// are done.
void VoiceBotTabState::setHoursOf(const QString& dayKey, const QStringList& windows) {
    for (auto& [key, list] : openingHours) {
        if (key == dayKey) {
            list = windows;
            return;
        }
    }
    openingHours.emplace_back(dayKey, windows);
}

// Both refusals come before the first change, so bad input leaves the days untouched. With replace
// the days get exactly the new windows, otherwise these are added. origin names the day and window
// being edited, and that window is taken out of its own day first: [A, B] with origin A and new
// window C becomes [B, C], while other selected days just gain C.
bool VoiceBotTabState::applyIntervals(const QStringList& days, const QString& text, bool replace,
                                      const std::optional<std::pair<QString, QString>>& origin) {
    if (days.isEmpty()) {
        emit notice(QStringLiteral("Bitte mindestens einen Wochentag auswählen."));
        return false;
    }
    const QStringList windows = parseIntervalsFromText(text);
    if (windows.isEmpty()) {
        emit notice(QStringLiteral("Ungültiges Zeitformat. Bitte z.B. '08:00' bis '12:00' angeben."));
        return false;
    }
    for (const QString& day : days) {
        QStringList list = replace ? QStringList() : hoursOf(day);
        if (!replace && origin && origin->first == day) list.removeOne(origin->second);
        for (const QString& w : windows) {
            if (!list.contains(w)) list.append(w);
        }
        // Sorts as text, which is also the order of time as long as hours are padded alike, as in
        // 08:00 before 12:00.
        list.sort();
        setHoursOf(day, list);
    }
    emit changed();
    // Overlapping windows are kept as entered; the user is told so.
    const QString overlaps = overlapText(days);
    if (!overlaps.isEmpty()) emit notice(overlaps);
    return true;
}

// Walks through weekdays() rather than the given days, so the message follows the order of the
// week however the days were selected. An empty result means that nothing overlaps.
QString VoiceBotTabState::overlapText(const QStringList& days) const {
    QStringList found;
    for (const auto& [key, name] : weekdays()) {
        if (!days.contains(key)) continue;
        for (const auto& [a, b] : overlappingWindows(hoursOf(key))) {
            found << QStringLiteral("%1 %2 und %3").arg(name, a, b);
        }
    }
    if (found.isEmpty()) return {};
    return QStringLiteral("Zeitfenster überschneiden sich: %1. Sie bleiben so eingetragen; bitte prüfen.")
        .arg(found.join(QStringLiteral(", ")));
}

void VoiceBotTabState::removeInterval(const QString& dayKey, int index) {
    QStringList list = hoursOf(dayKey);
    // With three windows 0 to 2 are valid; another index changes nothing and emits no signal.
    if (index < 0 || index >= list.size()) return;
    list.removeAt(index);
    updateState([&](VoiceBotTabState& s) { s.setHoursOf(dayKey, list); });
}

void VoiceBotTabState::copyTimesForDay(const QString& dayKey, const QString& dayName) {
    const QStringList list = hoursOf(dayKey);
    // Returns before the clipboard is touched, so its content survives when there is nothing to
    // copy.
    if (list.isEmpty()) {
        emit notice(dayName + QStringLiteral(" hat keine hinterlegten Zeiten."));
        return;
    }
    const QString joined = list.join(QStringLiteral(", "));
    QGuiApplication::clipboard()->setText(joined);
    emit notice(QStringLiteral("Zeiten von ") + dayName + QStringLiteral(" kopiert: ") + joined);
}

// Adds to the day's windows instead of replacing them: [A, B] with B and C pasted becomes [A, B,
// C], while the notice names B and C. Text without a valid time changes nothing.
void VoiceBotTabState::pasteTimesForDay(const QString& dayKey, const QString& dayName) {
    const QString pasted = QGuiApplication::clipboard()->text().trimmed();
    if (pasted.isEmpty()) {
        emit notice(QStringLiteral("Die Zwischenablage ist leer."));
        return;
    }
    const QStringList windows = parseIntervalsFromText(pasted);
    if (windows.isEmpty()) {
        emit notice(QStringLiteral("In der Zwischenablage wurden keine gültigen Zeiten gefunden ('") + pasted +
                    QStringLiteral("')."));
        return;
    }
    QStringList list = hoursOf(dayKey);
    for (const QString& w : windows) {
        if (!list.contains(w)) list.append(w);
    }
    list.sort();
    updateState([&](VoiceBotTabState& s) { s.setHoursOf(dayKey, list); });
    QString said = QStringLiteral("Zeiten für ") + dayName + QStringLiteral(" eingefügt: ") + windows.join(QStringLiteral(", "));
    // Joined to the same notice, so the user gets one message and not two in a row.
    const QString overlaps = overlapText({dayKey});
    if (!overlaps.isEmpty()) said += QStringLiteral(". ") + overlaps;
    emit notice(said);
}

void VoiceBotTabState::setCalendarProvider(const QString& provider) {
    calendarProvider = provider;
    // Google has one fixed endpoint, so it replaces what the field held. Other providers leave the
    // address as it is.
    if (provider == QLatin1String("google")) setText(F::CaldavUrl, kGoogleCaldavUrl);
    emit changed();
}

QCoro::Task<> VoiceBotTabState::handleTestCaldav() {
    caldavTesting = true;
    emit changed();
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    // What stands on the screen, unsaved: the provider shown and its values.
    VoiceBotConfig shown;
    // Goes into a fresh configuration, so testing changes neither the shared one nor the file.
    writeCalendarInto(shown);
    QCoro::Task<Json> testing = bot->testCaldavConnection(std::move(shown));
    const Json result = co_await testing;
    if (!self) co_return;
    caldavTesting = false;
    emit changed();
    const auto success = result.find("success");
    // A missing or non-boolean value counts as a failure; the type is tested first because
    // get<bool>() throws on other types.
    const bool ok = success != result.end() && success->is_boolean() && success->get<bool>();
    const QString said = json_values::text(result, "message");
    emit message(ok ? QStringLiteral("Erfolg") : QStringLiteral("Verbindungsfehler"),
                 said.isEmpty() ? QStringLiteral("Keine Antwort.") : said);
}

QCoro::Task<> VoiceBotTabState::handleSyncCaldav() {
    QPointer<VoiceBotTabState> self(this);
    std::shared_ptr<backend::VoiceBotService> bot = bot_;
    std::shared_ptr<backend::VoiceBotConfigManager> configs = configs_;
    // The sync works from the shared configuration, so the screen's values have to be saved into
    // it first. If that is refused, caldavSyncing is not set at all.
    QCoro::Task<bool> saving = saveValues();
    const bool saved = co_await saving;
    if (!saved || !self) co_return;
    caldavSyncing = true;
    emit changed();
    QCoro::Task<Json> syncing = bot->triggerCaldavSync(configs->config);
    const Json result = co_await syncing;
    if (!self) co_return;
    caldavSyncing = false;
    emit changed();
    const auto success = result.find("success");
    const bool ok = success != result.end() && success->is_boolean() && success->get<bool>();
    const QString said = json_values::text(result, "message");
    emit notice(said.isEmpty() ? QStringLiteral("Sync abgeschlossen.") : said, ok ? NoticeTone::Success : NoticeTone::Failure);
}

// Only fills the field; unlike the model folder, the choice is stored with the next save.
QCoro::Task<> VoiceBotTabState::pickBackupFolder() {
    QPointer<VoiceBotTabState> self(this);
    auto choosing = chooseFolderFor(QStringLiteral("Backup-Ordner auswählen"), text(F::BackupFolder));
    const QString folder = co_await choosing;
    if (folder.isEmpty() || !self) co_return;
    setText(F::BackupFolder, folder);
    emit changed();
}

QCoro::Task<QString> VoiceBotTabState::chooseFolderFor(QString title, QString fieldText) {
    // One chooser at a time: the flag is set before the await that finds the start folder, so a
    // second click in that time gets an empty result instead of a second dialog.
    if (choosing_ || !chooseFolder) co_return QString();
    choosing_ = true;
    QPointer<VoiceBotTabState> self(this);
    auto resolving = chooserStartFolder(std::move(fieldText));
    const QString start = co_await resolving;
    if (!self) co_return QString();
    const QString folder = chooseFolder(title, start);
    // Tested again because a chooser that runs its own event loop lets this object be destroyed
    // while it is open.
    if (!self) co_return QString();
    // Reset after a cancelled choice as well, or no further folder could be chosen.
    choosing_ = false;
    co_return folder;
}

}  // namespace orvane::app::ui
