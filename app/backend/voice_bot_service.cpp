/*
 * Drives the voice bot through the backend's HTTP routes and mirrors its state for the app. A
 * start posts the whole configuration and leaves it to the poll to turn Starting into Running or
 * Error; the same ticks refresh log, audio diagnostics, downloads, library progress and voice
 * previews. The start's retry, the model catalogue and the library setup first go through
 * ensureTtsBackend(), which probes the backend and starts or replaces it where needed. Several
 * coroutines share the members, so a poll tick checks the stop counter after each reply before it
 * writes.
 */
#include "backend/voice_bot_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>

#include <QCoro/QCoroTimer>

#include <algorithm>

#include "backend/sonvale_server_service.h"
#include "backend/speaker_playback.h"
#include "backend/voice_bot_config_manager.h"
#include "core/runtime/network_failure.h"
#include "core/settings/json_values.h"
#include "core/settings/settings_manager.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"

namespace orvane::app::backend {

using namespace std::chrono_literals;

// The base class is initialised before the members, so the message is built while `fixed` and
// `detail` still hold their text; only then are they moved.
HttpStatusError::HttpStatusError(QString fixed, int status, QString detail)
    : std::runtime_error(httpErrorText(fixed, httpStatusSentence(status), detail).toStdString()),
      fixed_(std::move(fixed)),
      status_(status),
      detail_(std::move(detail)) {}

namespace {

// Each limit bounds one whole request. The shortest, 2 s, serve the poll and the wait for a
// starting backend, which both ask again anyway; the longest, 300 s, serves the two routes that
// answer with audio.
constexpr auto kControlLimit = 4s;
constexpr auto kPollLimit = 2s;
constexpr auto kProbeLimit = 4s;
constexpr auto kWaitProbeLimit = 2s;
constexpr auto kHealthLimit = 4s;
constexpr auto kOllamaLimit = 3s;
constexpr auto kCatalogueLimit = 10s;
constexpr auto kLibraryLimit = 15s;
constexpr auto kPreviewStatusLimit = 10s;
constexpr auto kAudioLimit = 300s;
constexpr auto kDownloadLimit = 4s;
constexpr auto kSyncLimit = 60s;
constexpr auto kCaldavTestLimit = 30s;

[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// An error reply: `fixed` is the opening words up to its status ("Server meldete HTTP 422").
[[noreturn]] void failWith(const QString& fixed, const HttpAnswer& answer) {
    throw HttpStatusError(fixed, answer.status, httpBodyMessage(answer.body));
}

QString textOf(const Json& object, const char* key) { return json_values::text(object, key); }

// Returns a reference into `object` or to `empty`, so both have to outlive the loop that walks the
// result; the callers pass a named reply and a static array. A missing key, a value of another
// type and a non-object all read as an empty list.
const Json& listOr(const Json& object, const char* key, const Json& empty) {
    if (!object.is_object()) return empty;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

// Needs at least 44 bytes and the RIFF mark at the start; nothing behind the mark is examined. A
// JSON or HTML body sent with status 200 is stopped here before it reaches the player.
bool isWav(const QByteArray& body) { return body.size() > 43 && body.startsWith("RIFF"); }

Json failureObject(const QString& message) { return Json{{"success", false}, {"message", message.toStdString()}}; }

// One entry whose speaker or state is no text makes fromJson() throw, so the whole list is given
// up rather than shortened.
std::vector<TtsPreviewState> previewsOf(const Json& reply) {
    static const Json empty = Json::array();
    std::vector<TtsPreviewState> out;
    for (const Json& entry : listOr(reply, "previews", empty)) out.push_back(TtsPreviewState::fromJson(entry));
    return out;
}

}  // namespace

// The timer only gets its interval here; it runs from the first startPolling(). `backend` may be
// null: port() then gives the default port and requests still go out.
VoiceBotService::VoiceBotService(SonvaleServerService* backend, std::shared_ptr<VoiceBotConfigManager> configs,
                                 VoiceBotServiceOptions options, QObject* parent)
    : QObject(parent),
      backend_(backend),
      configs_(std::move(configs)),
      options_(std::move(options)) {
    pollTimer_.setInterval(options_.pollInterval);
    connect(&pollTimer_, &QTimer::timeout, this, &VoiceBotService::onPollTimer);
}

VoiceBotService::~VoiceBotService() { pollTimer_.stop(); }

std::shared_ptr<VoiceBotService> VoiceBotService::shared() {
    // Owned by the application object, like the backend service it uses.
    static VoiceBotService* const service = [] {
        auto* s = new VoiceBotService(SonvaleServerService::shared().get(), VoiceBotConfigManager::shared());
        // Without an application object the service has no parent and lives until the process
        // ends.
        if (QCoreApplication::instance()) s->setParent(QCoreApplication::instance());
        return s;
    }();
    // The empty owner gives a pointer without a reference count, so dropping the last copy deletes
    // nothing; deletion is left to the parent.
    return std::shared_ptr<VoiceBotService>(std::shared_ptr<void>(), service);
}

namespace {
// Plain functions, so that the registration below can pass their addresses during static
// initialisation, before main() has made the application object that is to be the parent.
std::shared_ptr<VoiceBotConfigStore> makeSharedConfig() { return VoiceBotConfigManager::shared(); }
std::shared_ptr<VoiceBotControl> makeSharedBot() { return VoiceBotService::shared(); }
// The main screen's auto-start reaches the real bot through the registry.
[[maybe_unused]] const bool registered = provideVoiceBot(&makeSharedConfig, &makeSharedBot);
}  // namespace

// The timer stops first, so that it spawns no new tick while the running tasks are joined. Those
// are the poll ticks it started and a backend connection still under way.
QCoro::Task<> VoiceBotService::shutdown() {
    pollTimer_.stop();
    QCoro::Task<> joining = tasks_.join();
    co_await joining;
}

// Read anew for each request, so a changed port counts from the next one on. The setting may be a
// number or text: 8080 and " 8080 " both give 8080, while "abc" or a missing key gives the default
// port.
int VoiceBotService::port() const {
    if (!backend_) return kDefaultPort;
    const Json& config = backend_->config();
    const auto it = config.is_object() ? config.find("port") : config.end();
    if (it == config.end()) return kDefaultPort;
    if (it->is_number_integer()) return it->get<int>();
    bool ok = false;
    const int parsed = json_values::trimmed(json_values::text(*it)).toInt(&ok);
    return ok ? parsed : kDefaultPort;
}

QString VoiceBotService::backendAddress() const { return QStringLiteral("http://127.0.0.1:%1").arg(port()); }

QString VoiceBotService::baseAddress() const { return backendAddress() + QStringLiteral("/api/voicebot"); }

// Judges by the configuration path alone and does not ask whether the server runs. startBot()
// repeats a failed start, and connectBackend() replaces an outdated backend, only when this holds.
bool VoiceBotService::backendInitialised() const { return backend_ && !backend_->configFilePath().isEmpty(); }

// The parameters come by value because the coroutine outlives the expression that calls it: a
// temporary such as the route string is gone before the caller awaits the task.
QCoro::Task<HttpAnswer> VoiceBotService::request(QByteArray method, QString route, std::optional<Json> body,
                                                 std::chrono::milliseconds limit) {
    QCoro::Task<HttpAnswer> exchange = httpExchange(method, QUrl(baseAddress() + route), std::move(body), limit);
    co_return co_await exchange;
}

// Drops the oldest lines once there are more than kLogLimit. A poll that reads the backend's log
// replaces the whole list, so a line added here stays until then.
void VoiceBotService::addLog(const QString& text) {
    QStringList next = logs_;
    next << QStringLiteral("[%1] [App] %2")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), text);
    while (next.size() > kLogLimit) next.removeFirst();
    logs_ = next;
    emit logsChanged();
}

// ---- start and stop ------------------------------------------------------

QCoro::Task<> VoiceBotService::startBot() {
    // Starting is set before the first co_await, so a second call made while the first one waits
    // ends here and only one start goes out. After Error or Stopped a new start is allowed.
    if (status_ == VoiceBotStatus::Starting || status_ == VoiceBotStatus::Running) co_return;
    status_ = VoiceBotStatus::Starting;
    errorMessage_.clear();
    notify();

    VoiceBotConfig& config = configs_->config;
    // Taken over before save() and toJson(), so that the file and the request carry the same
    // database path.
    config.appointmentDbPath =
        json_values::trimmedText(SettingsManager::instance().settings(), "dexmora_appointment_db");
    addLog(QStringLiteral("Sende Start-Befehl an Backend (%1/start)...").arg(baseAddress()));
    std::exception_ptr failure;
    try {
        QCoro::Task<> saving = configs_->save();
        co_await saving;
        // Fixed once for both attempts: a setting changed while the backend is being brought up
        // does not reach this start.
        const Json body = config.toJson();
        std::optional<HttpAnswer> answer;
        // The retry has to await ensureTtsBackend(), and C++ allows no co_await in a catch
        // handler, so the handler only sets this flag.
        bool retry = false;
        try {
            QCoro::Task<HttpAnswer> sending = request("POST", QStringLiteral("/start"), body, kControlLimit);
            answer = co_await sending;
        } catch (const HttpFailure&) {
            if (!backendInitialised()) throw;
            retry = true;
        }
        // A 404 comes from a server that answers but does not know the route, which
        // ensureTtsBackend() may replace. Another status, such as 422, is not retried and fails
        // below.
        if (answer && answer->status == 404 && backendInitialised()) retry = true;
        if (retry) {
            QCoro::Task<> checking = ensureTtsBackend();
            co_await checking;
            QCoro::Task<HttpAnswer> again = request("POST", QStringLiteral("/start"), body, kControlLimit);
            answer = co_await again;
        }
        // `answer` holds a value here: a first attempt without one has either thrown or set
        // `retry`, and the second attempt assigns or throws.
        if (answer->status != 200) failWith(QStringLiteral("Server meldete HTTP %1").arg(answer->status), *answer);
        addLog(QStringLiteral("Start akzeptiert. Warte auf Modell- und SIP-Bereitschaft..."));
        startPolling();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        errorMessage_ = QStringLiteral("Verbindung zum Server fehlgeschlagen: ") + errorText(failure);
        addLog(errorMessage_);
        status_ = VoiceBotStatus::Error;
        notify();
    }
}

QCoro::Task<> VoiceBotService::stopBot() {
    addLog(QStringLiteral("Sende Stopp-Befehl an Server..."));
    try {
        QCoro::Task<HttpAnswer> sending = request("POST", QStringLiteral("/stop"), std::nullopt, kControlLimit);
        co_await sending;
    } catch (...) {
        // The bot is shown as stopped whatever the backend answers.
    }
    status_ = VoiceBotStatus::Stopped;
    liveAudioConnected_ = false;
    pollTimer_.stop();
    // Makes a tick still under way drop what it reads. Nothing suspends between setting the status
    // and this line, so a tick sees either all of the stop or none of it.
    ++stops_;
    notify();
}

// ---- poll ----------------------------------------------------------------

void VoiceBotService::startPolling() {
    // A timer that already runs begins its interval anew, so the next tick comes a full interval
    // after the latest call.
    pollTimer_.stop();
    pollTimer_.start();
}

void VoiceBotService::onPollTimer() {
    if (pollInProgress_) return;  // a slow backend is asked at most once per finished tick
    // Set before the tick is spawned and cleared at the end of pollTick(); pollOnce() does the
    // same, so timer and direct calls never run two ticks side by side.
    pollInProgress_ = true;
    tasks_.spawn(pollTick());
}

// When a tick is already under way this returns at once without waiting for it, so the caller
// cannot count on fresh values afterwards.
QCoro::Task<> VoiceBotService::pollOnce() {
    if (pollInProgress_) co_return;
    pollInProgress_ = true;
    QCoro::Task<> ticking = pollTick();
    co_await ticking;
}

QCoro::Task<> VoiceBotService::pollTick() {
    static const Json emptyList = Json::array();
    // A tick still on its way when the bot is stopped must not bring back
    // the state it read before the stop.
    const int round = stops_;
    // Called after each reply and before any member is written. If the tick began with stops_ at 2
    // and stopBot() has raised it to 3, this throws, and the comparison behind the handler then
    // drops the exception without a log line.
    const auto stopped = [&] {
        if (stops_ != round) throw std::runtime_error("stopped meanwhile");
    };
    std::exception_ptr failure;
    try {
        QCoro::Task<HttpAnswer> asking = request("GET", QStringLiteral("/status"), std::nullopt, kPollLimit);
        const HttpAnswer statusAnswer = co_await asking;
        stopped();
        if (statusAnswer.status != 200) failWith(QStringLiteral("Voice-Bot-Status: HTTP %1").arg(statusAnswer.status), statusAnswer);
        const Json reply = statusAnswer.object();
        const QString statusText = textOf(reply, "status");
        // A missing key passes null on, which resets the diagnostics to their defaults instead of
        // leaving the last tick's values on show.
        const auto debug = reply.find("audio_debug");
        audioDebug_ = VoiceBotAudioDebug::fromJson(debug != reply.end() ? *debug : Json());
        liveAudioConnected_ = true;
        const auto downloading = reply.find("is_downloading_tts");
        // get<bool>() throws on another type, which would make the tick count as a lost
        // connection; is_boolean() turns such a value into false.
        isDownloadingTts_ = downloading != reply.end() && downloading->is_boolean() && downloading->get<bool>();
        downloadProgress_ = textOf(reply, "download_progress");
        downloadError_ = textOf(reply, "download_error");

        const auto libraryIt = reply.find("tts_library");
        const Json library = libraryIt != reply.end() && libraryIt->is_object() ? *libraryIt : Json::object();
        // Counted across all models: two models with three previews each, four of them ready, give
        // 6 and 4. An entry that is no object counts in the total but never as ready.
        int all = 0;
        int ready = 0;
        for (const Json& model : listOr(library, "models", emptyList)) {
            for (const Json& preview : listOr(model, "previews", emptyList)) {
                ++all;
                if (preview.is_object() && textOf(preview, "state") == QLatin1String("ready")) ++ready;
            }
        }
        previewCount_ = all;
        readyPreviewCount_ = ready;
        QStringList errors;
        for (const Json& entry : listOr(library, "errors", emptyList)) {
            errors << textOf(entry, "model") + QStringLiteral(": ") + textOf(entry, "error");
        }
        libraryErrors_ = errors;

        // The copied pointer keeps the configuration alive during the request and also identifies
        // the selection: selectTtsPreviews() makes a new object on each call, so a different
        // address means that a newer selection has come in.
        if (const std::shared_ptr<const VoiceBotConfig> asked = previewConfig_) {
            QCoro::Task<HttpAnswer> previewing =
                request("POST", QStringLiteral("/tts/previews/status"), asked->toJson(), kPollLimit);
            const HttpAnswer previewAnswer = co_await previewing;
            stopped();
            // A selection made meanwhile owns the previews now.
            if (previewAnswer.status == 200 && previewConfig_ == asked) previews_ = previewsOf(previewAnswer.object());
        }

        if (statusText == QLatin1String("running")) {
            status_ = VoiceBotStatus::Running;
        } else if (statusText == QLatin1String("starting")) {
            status_ = VoiceBotStatus::Starting;
        } else if (statusText == QLatin1String("error")) {
            status_ = VoiceBotStatus::Error;
            // A missing or null message gets the fixed text, so that Error is not shown with the
            // message of an earlier failure.
            const auto message = reply.find("error_message");
            errorMessage_ = message != reply.end() && !message->is_null() ? json_values::text(*message)
                                                                          : QStringLiteral("Fehler im Modul.");
        } else {
            // Any other word counts as stopped, also the empty text of a missing key. The timer
            // goes on, so a later change is still noticed.
            status_ = VoiceBotStatus::Stopped;
        }
        // Published before the log is asked for, so that waiting up to 2 s for it does not hold
        // back the new status.
        notify();

        QCoro::Task<HttpAnswer> reading = request("GET", QStringLiteral("/logs"), std::nullopt, kPollLimit);
        const HttpAnswer logAnswer = co_await reading;
        stopped();
        // Another status leaves the lines shown so far in place and does not fail the tick.
        if (logAnswer.status == 200) {
            const Json logReply = logAnswer.object();
            QStringList lines;
            for (const Json& line : listOr(logReply, "logs", emptyList)) lines << json_values::text(line);
            logs_ = lines;
            emit logsChanged();
        }
        notify();
    } catch (...) {
        failure = std::current_exception();
    }
    // The stop count is compared once more, because a request that fails after a stop must neither
    // turn Stopped into Error nor report a broken connection.
    if (failure && stops_ == round) {
        // The flag falls right after this line, so a row of failed ticks is logged once and not at
        // every interval.
        if (liveAudioConnected_) addLog(QStringLiteral("Live-Audioanzeige unterbrochen: ") + errorText(failure));
        liveAudioConnected_ = false;
        // During a start one failed tick is final: the status becomes Error and polling ends. A
        // running bot keeps its status and the timer goes on, so the next good tick restores the
        // display.
        if (status_ == VoiceBotStatus::Starting) {
            status_ = VoiceBotStatus::Error;
            errorMessage_ = QStringLiteral("Server antwortet nicht mehr.");
            pollTimer_.stop();
        }
        notify();
    }
    // Reached after a failure too, since the handler above catches everything; a flag left set
    // would block every later tick.
    pollInProgress_ = false;
}

// ---- backend check -------------------------------------------------------

QCoro::Task<> VoiceBotService::ensureTtsBackend() {
    // The second function puts the connection attempt into tasks_, so it does not depend on the
    // calling coroutine and shutdown() joins it as well.
    QCoro::Task<> joined =
        backendConnection_.join([this] { return connectBackend(); }, [this](QCoro::Task<> t) { tasks_.spawn(std::move(t)); });
    co_await joined;
}

// Runs after a 404 on a voice-bot route and tells modules that failed to load from a backend that
// is merely outdated. Only an explicit false in "voicebot_available" or an unreadable 200 reply
// throws BackendStateError; a missing key or another status returns, and the caller goes on with
// its own handling.
QCoro::Task<> VoiceBotService::importCheck() {
    QCoro::Task<HttpAnswer> asking =
        httpExchange("GET", QUrl(backendAddress() + QStringLiteral("/health")), std::nullopt, kHealthLimit);
    const HttpAnswer answer = co_await asking;
    if (answer.status != 200) co_return;
    Json health;
    try {
        health = answer.object();
    } catch (const std::exception& e) {
        // Needs this type to get through connectBackend(), whose general handler would otherwise
        // take the unreadable reply for a backend that gives no answer.
        throw BackendStateError(e.what());
    }
    const auto available = health.find("voicebot_available");
    if (available != health.end() && available->is_boolean() && !available->get<bool>()) {
        const auto error = health.find("voicebot_error");
        const QString reason = error != health.end() && !error->is_null() ? json_values::text(*error)
                                                                          : QStringLiteral("Backend-Module fehlen");
        throw BackendStateError(QStringLiteral("Voice-Bot-Erweiterung konnte nicht geladen werden: %1. "
                                               "Backend-Installation/Python-Abhängigkeiten prüfen; ein Neustart "
                                               "allein behebt fehlende Dateien nicht.")
                                    .arg(reason)
                                    .toStdString());
    }
}

QCoro::Task<> VoiceBotService::connectBackend() {
    // The probe: a current backend answers at once; an outdated one is
    // replaced only when this app started it.
    bool outdated = false;
    try {
        QCoro::Task<HttpAnswer> probing = request("GET", QStringLiteral("/tts/models"), std::nullopt, kProbeLimit);
        const HttpAnswer probe = co_await probing;
        if (probe.status == 200) co_return;
        // Another status, such as 500, leaves `outdated` false and leads to the start below, just
        // like a missing answer.
        if (probe.status == 404) {
            // Comes before the flag is set: modules that failed to load are reported by an
            // exception, so no restart is tried for them.
            QCoro::Task<> checking = importCheck();
            co_await checking;
            outdated = true;
        }
    } catch (const BackendStateError&) {
        throw;
    } catch (...) {
        // No answer: the backend is started below.
    }
    if (outdated) {
        if (!backendInitialised()) {
            throw BackendStateError(QStringLiteral("Sonvale-Backend unter %1 ist veraltet (TTS-Stimmenroute fehlt). "
                                                   "Bitte das laufende Backend im Tab Sonvale stoppen und neu starten.")
                                        .arg(baseAddress())
                                        .toStdString());
        }
        addLog(QStringLiteral("Laufendes Backend hat veraltete Routen (404). Erzwinge Neustart..."));
        std::exception_ptr stopFailure;
        try {
            QCoro::Task<> stopping = backend_->stopServerForUpdate();
            co_await stopping;
        } catch (...) {
            stopFailure = std::current_exception();
        }
        if (stopFailure) throw BackendStateError(errorText(stopFailure).toStdString());
    }
    if (!backend_) fail(QStringLiteral("Sonvale-Backend nicht erreichbar. Server-Port und Python-Umgebung in Sonvale prüfen."));

    QCoro::Task<> initialising = backend_->init();
    co_await initialising;
    QCoro::Task<> starting = backend_->startServer();
    co_await starting;

    // A returned startServer() is not taken as proof that the routes answer, so they are probed
    // here. With 10 attempts and a pause of 1 s, for example, this takes at most about 30 s, plus
    // up to 4 s for each health check.
    for (int attempt = 0; attempt < options_.connectAttempts; ++attempt) {
        std::optional<HttpAnswer> answer;
        try {
            QCoro::Task<HttpAnswer> probing = request("GET", QStringLiteral("/tts/models"), std::nullopt, kWaitProbeLimit);
            answer = co_await probing;
        } catch (const HttpFailure&) {
            // Not up yet.
        }
        if (answer && answer->status == 200) co_return;
        // Here a 404 leads only to the check for failed modules and not to another restart; when
        // that check passes, the loop goes on asking.
        if (answer && answer->status == 404) {
            QCoro::Task<> checking = importCheck();
            co_await checking;
        }
        if (!backend_) break;
        // Gives up early only when the server neither runs nor starts and has left an error text.
        // One that is still starting, or has stopped without a message, is probed until the
        // attempts run out.
        if (!backend_->isRunning() && !backend_->isStarting() && !backend_->lastError().isEmpty()) {
            throw BackendStateError(QStringLiteral("Sonvale konnte nicht starten: %1").arg(backend_->lastError()).toStdString());
        }
        // Awaiting the timer suspends only this coroutine; the event loop goes on, and with it the
        // window and the poll.
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(options_.attemptPause);
        co_await pause;
    }
    fail(QStringLiteral("Sonvale-Backend nicht erreichbar. Server-Port und Python-Umgebung in Sonvale prüfen."));
}

// ---- language-model server -----------------------------------------------

QCoro::Task<QStringList> VoiceBotService::fetchOllamaModels(QString host) {
    std::exception_ptr failure;
    QStringList names;
    try {
        // Stands inside the try block, so that an error raised while normalising is logged and
        // passed on like a failed request.
        const QString address = VoiceBotConfig::normalizeOllamaUrl(host);
        QCoro::Task<HttpAnswer> asking =
            httpExchange("GET", QUrl(address + QStringLiteral("/api/tags")), std::nullopt, kOllamaLimit);
        const HttpAnswer answer = co_await asking;
        if (answer.status != 200) failWith(QStringLiteral("Ollama unter %1 meldet HTTP %2").arg(address).arg(answer.status), answer);
        static const Json empty = Json::array();
        const Json reply = answer.object();
        for (const Json& model : listOr(reply, "models", empty)) names << textOf(model, "name");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        addLog(QStringLiteral("Ollama-Modellabfrage fehlgeschlagen: ") + errorText(failure));
        // Keeps the original exception type, so the caller can still tell an HttpStatusError from
        // a missing answer.
        std::rethrow_exception(failure);
    }
    co_return names;
}

// ---- speech output -------------------------------------------------------

QCoro::Task<TtsModelInventory> VoiceBotService::fetchTtsModels(VoiceBotConfig config) {
    QCoro::Task<> checking = ensureTtsBackend();
    co_await checking;
    QCoro::Task<HttpAnswer> asking = request("POST", QStringLiteral("/tts/models"), config.ttsSettingsJson(), kCatalogueLimit);
    const HttpAnswer answer = co_await asking;
    if (answer.status != 200) failWith(QStringLiteral("TTS-Katalog: HTTP %1").arg(answer.status), answer);
    static const Json empty = Json::array();
    const Json reply = answer.object();
    QStringList notes;
    TtsModelInventory installed;
    for (const Json& entry : listOr(reply, "models", empty)) {
        const QString id = textOf(entry, "id");
        const auto error = entry.is_object() ? entry.find("error") : entry.end();
        // Only an error of the configured model makes the call fail, after the loop; errors of
        // other models are passed over and those models stay in the list.
        if (id == config.ttsModel && entry.is_object() && error != entry.end() && !error->is_null()) {
            notes << id + QStringLiteral(": ") + json_values::text(*error);
        }
        const auto flag = entry.is_object() ? entry.find("installed") : entry.end();
        const bool present = entry.is_object() && flag != entry.end() && flag->is_boolean() && flag->get<bool>();
        // A repeated id keeps its first place and takes the last flag: a, b, a gives a, b with the
        // flag of the second a.
        const auto known = std::find_if(installed.begin(), installed.end(), [&](const auto& e) { return e.first == id; });
        if (known == installed.end()) installed.emplace_back(id, present);
        else known->second = present;
    }
    if (!notes.isEmpty()) fail(notes.join(QLatin1Char('\n')));
    co_return installed;
}

QCoro::Task<> VoiceBotService::configureTtsLibrary(VoiceBotConfig config) {
    QCoro::Task<> checking = ensureTtsBackend();
    co_await checking;
    QCoro::Task<HttpAnswer> sending = request("POST", QStringLiteral("/tts/library"), config.toJson(), kLibraryLimit);
    const HttpAnswer answer = co_await sending;
    // A backend can pass the probe of /tts/models and still lack this route, so the 404 gets
    // advice of its own instead of the general message.
    if (answer.status == 404) fail(QStringLiteral("Backend aktualisieren und neu starten: TTS-Bibliothek fehlt."));
    if (answer.status != 200) failWith(QStringLiteral("TTS-Bibliothek: HTTP %1").arg(answer.status), answer);
    // The backend prepares the library in the background; the poll shows its progress.
    startPolling();
}

// Returns the speakers for which the backend lists a preview, whatever their state. The list is
// empty as well when a selection with other TTS settings came in during the wait; that later call
// then sets the previews.
QCoro::Task<QStringList> VoiceBotService::selectTtsPreviews(VoiceBotConfig config) {
    // The poll goes on asking for this configuration after the coroutine has ended, so it gets a
    // shared copy. Setting it before the request makes ticks drop an answer that still belongs to
    // the previous selection.
    auto copy = std::make_shared<VoiceBotConfig>();
    copy->fromJson(config.toJson());
    previewConfig_ = copy;
    QCoro::Task<HttpAnswer> asking =
        request("POST", QStringLiteral("/tts/previews/status"), config.toJson(), kPreviewStatusLimit);
    const HttpAnswer answer = co_await asking;
    if (answer.status != 200) fail(QStringLiteral("Hörprobenstatus: HTTP %1. Backend ggf. neu starten.").arg(answer.status));
    // A later selection has replaced this one meanwhile: its state stays.
    if (!previewConfig_ || previewConfig_->ttsSettingsJson().dump() != config.ttsSettingsJson().dump()) co_return QStringList();
    previews_ = previewsOf(answer.object());
    Json selected = config.ttsSettingsJson();
    // Left out so that choosing another voice does not make the loaded previews count as outdated
    // in previewsMatch().
    selected.erase("ttsSpeaker");
    selectedTtsSettings_ = selected;
    startPolling();
    notify();
    QStringList speakers;
    for (const TtsPreviewState& p : previews_) speakers << p.speaker;
    co_return speakers;
}

// Compares only the keys stored at the last selection, as JSON text. Another ttsModel gives false,
// while another ttsSpeaker or ttsSpeed still gives true, as neither is among those keys. Before
// the first finished selection the answer is false.
bool VoiceBotService::previewsMatch(const VoiceBotConfig& config) const {
    if (selectedTtsSettings_.empty()) return false;
    const Json all = config.toJson();
    for (auto it = selectedTtsSettings_.begin(); it != selectedTtsSettings_.end(); ++it) {
        const auto value = all.find(it.key());
        const std::string mine = value == all.end() ? Json().dump() : value->dump();
        if (mine != it.value().dump()) return false;
    }
    return true;
}

QCoro::Task<> VoiceBotService::previewVoice(QString modelId, QString voiceId, VoiceBotConfig config) {
    // Refuses a second preview instead of queueing it. The check throws before the flag is
    // touched, so a refused call does not clear the flag of the running one; that happens at the
    // end, on failure too.
    if (previewBusy_) fail(QStringLiteral("Eine Stimmvorschau läuft bereits."));
    previewBusy_ = true;
    notify();
    std::exception_ptr failure;
    try {
        // The recognition language of the configuration: a fixed "de" would
        // never find the previews prepared for any other language.
        const Json body{{"modelId", modelId.toStdString()},
                        {"speaker", voiceId.toStdString()},
                        {"language", config.sttLanguage().toStdString()},
                        {"config", config.toJson()}};
        QCoro::Task<HttpAnswer> asking = request("POST", QStringLiteral("/tts/preview"), body, kAudioLimit);
        const HttpAnswer answer = co_await asking;
        // Has to come before the general test: 202 is no error reply but says that the audio does
        // not exist yet.
        if (answer.status == 202) {
            fail(QStringLiteral("Diese Vorschau wird noch vorbereitet. Bitte Modellprofil speichern und "
                                "Bibliotheksstatus prüfen."));
        }
        if (answer.status != 200) failWith(QStringLiteral("Stimmvorschau: HTTP %1").arg(answer.status), answer);
        if (!isWav(answer.body)) fail(QStringLiteral("Das Backend lieferte keine WAV-Stimmvorschau."));
        PlaybackRequest playback{answer.body, QStringLiteral("halvo_preview_"), QStringLiteral("preview.wav"),
                                 QStringLiteral("Stimmvorschau"), true};
        QCoro::Task<> playing = playWav(std::move(playback), options_.players);
        co_await playing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) addLog(QStringLiteral("Stimmvorschau fehlgeschlagen: ") + errorText(failure));
    previewBusy_ = false;
    notify();
    if (failure) std::rethrow_exception(failure);
}

// Unlike previewVoice() this sets no busy flag and writes no log line, so a failure reaches only
// the caller. Text of nothing but white space ends without a request and without an error.
QCoro::Task<> VoiceBotService::synthesizeAndPlay(QString text, VoiceBotConfig config) {
    if (json_values::trimmed(text).isEmpty()) co_return;
    const Json body{{"text", text.toStdString()}, {"config", config.toJson()}};
    QCoro::Task<HttpAnswer> asking = request("POST", QStringLiteral("/tts/synthesize"), body, kAudioLimit);
    const HttpAnswer answer = co_await asking;
    if (answer.status != 200) failWith(QStringLiteral("HTTP %1").arg(answer.status), answer);
    if (!isWav(answer.body)) fail(QStringLiteral("Das Backend lieferte keine gültige WAV-Datei."));
    PlaybackRequest playback{answer.body, QStringLiteral("halvo_synth_"), QStringLiteral("synth.wav"), QString(), false};
    QCoro::Task<> playing = playWav(std::move(playback), options_.players);
    co_await playing;
}

QCoro::Task<> VoiceBotService::triggerTtsDownload(QString modelId, VoiceBotConfig config) {
    addLog(QStringLiteral("Starte Download für TTS-Modell: %1...").arg(modelId));
    std::exception_ptr failure;
    try {
        // The model to fetch is given apart from the settings, since it may be another one than
        // their ttsModel.
        Json body = config.ttsSettingsJson();
        body["modelId"] = modelId.toStdString();
        QCoro::Task<HttpAnswer> sending = request("POST", QStringLiteral("/download_tts"), body, kDownloadLimit);
        const HttpAnswer answer = co_await sending;
        if (answer.status != 200) failWith(QStringLiteral("Server meldete HTTP %1").arg(answer.status), answer);
        // Shown at once on the backend's acceptance, without waiting for the first tick; the next
        // good poll overwrites all three download values. The 4 s limit covers only this
        // acceptance, not the download.
        isDownloadingTts_ = true;
        downloadProgress_ = QStringLiteral("Download gestartet...");
        downloadError_.clear();
        notify();
        startPolling();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        addLog(QStringLiteral("Konnte Download nicht starten: ") + errorText(failure));
        std::rethrow_exception(failure);
    }
}

// ---- calendar ------------------------------------------------------------

namespace {

// Turns every outcome into an object, so the caller needs no handler. Status 200 gives the
// backend's own reply; another status, a missing answer or a 200 without a JSON object gives
// "success": false with a message.
QCoro::Task<Json> calendarRequest(QCoro::Task<HttpAnswer> sending) {
    std::exception_ptr failure;
    Json out;
    try {
        const HttpAnswer answer = co_await sending;
        if (answer.status == 200) out = answer.object();
        else out = failureObject(httpErrorText(QStringLiteral("HTTP %1").arg(answer.status), answer.status, answer.body));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) out = failureObject(QStringLiteral("Fehler: ") + errorText(failure));
    co_return out;
}

}  // namespace

QCoro::Task<Json> VoiceBotService::triggerCaldavSync(VoiceBotConfig config) {
    addLog(QStringLiteral("Fordere manuelle CalDAV-Synchronisation an..."));
    QCoro::Task<Json> syncing =
        calendarRequest(request("POST", QStringLiteral("/caldav/sync"), config.toJson(), kSyncLimit));
    co_return co_await syncing;
}

QCoro::Task<Json> VoiceBotService::testCaldavConnection(VoiceBotConfig shown) {
    if (shown.calendarProvider == QLatin1String("outlook")) {
        addLog(QStringLiteral("Prüfe Outlook-Verbindung für %1...").arg(shown.caldavUser));
    } else {
        // User information in the address may carry a password: it never reaches the log.
        addLog(QStringLiteral("Prüfe CalDAV-Verbindung zu %1...").arg(maskedUrl(shown.caldavUrl)));
    }
    // Names the calendar keys one by one instead of sending toJson(), so unrelated settings such
    // as the SIP password stay out of the request. The values come from the argument and not from
    // the stored configuration, so entries can be tested before they are saved.
    const Json body{{"calendarProvider", shown.calendarProvider.toStdString()},
                    {"caldavUrl", shown.caldavUrl.toStdString()},
                    {"caldavUser", shown.caldavUser.toStdString()},
                    {"caldavPassword", shown.caldavPassword.toStdString()},
                    {"caldavCalendarName", shown.caldavCalendarName.toStdString()},
                    {"outlookClientId", shown.outlookClientId.toStdString()},
                    {"outlookTenantId", shown.outlookTenantId.toStdString()},
                    {"outlookClientSecret", shown.outlookClientSecret.toStdString()}};
    QCoro::Task<Json> testing = calendarRequest(request("POST", QStringLiteral("/caldav/test"), body, kCaldavTestLimit));
    co_return co_await testing;
}

}  // namespace orvane::app::backend
