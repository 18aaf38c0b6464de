#include "backend/sonvale_server_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

#include <QCoro/QCoroAbstractSocket>
#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>

#include <orvane/common/atomic_file.h>
#include <orvane/common/json_text.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include <sys/types.h>
#include <unistd.h>

#include "core/files/filesystem_helpers.h"
#include "core/runtime/executors.h"
#include "core/runtime/network_failure.h"
#include "core/shell/machine_addresses.h"
#include "core/settings/json_values.h"
#include "core/settings/settings_manager.h"
#include "core/settings/whisper_config.h"
#include "core/shell/backend_runtime.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"
#include "orvane/common/json_limits.h"

namespace orvane::app::backend {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const QString kProgramMissing = QStringLiteral(
    "Backend-Programm fehlt. Bitte das Backend installieren oder das Programm basion konfigurieren.");
const QString kServerProgramMissing = QStringLiteral("Server Programm fehlt (basion)!");
const QString kWhisperProgramHint = QStringLiteral(
    " -> whisper-server nicht gefunden. Bitte das Programm whisper-server (aus whisper.cpp) ausführbar in diesen "
    "Ordner legen oder unter Einstellungen → Spracherkennung (Whisper) den Whisper-Programmordner wählen, in dem es "
    "liegt.");
const QString kAdoptedStop =
    QStringLiteral("Das Backend wurde nicht von dieser App gestartet. Bitte extern beenden.");

Json defaultConfig() {
    return Json{{"host", "0.0.0.0"}, {"port", 8181}, {"internalPort", 8188}, {"pythonPath", ""}};
}

// A number without a fraction written as 8181.0 (an editor or another tool
// may store it so) is that integer; any other value stays as it is.
Json wholeNumberAsInteger(const Json& v) {
    if (!v.is_number_float()) return v;
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 2147483647.0) return v;
    return Json(static_cast<std::int64_t>(d));
}

// Python's int() of a JSON value as the config holds it: integers (also
// those written with ".0") as they are, texts of digits parsed, anything else
// the fallback.
int intOf(const Json& config, const char* key, int fallback) {
    if (!config.is_object() || !config.contains(key)) return fallback;
    const Json v = wholeNumberAsInteger(config.at(key));
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_string()) {
        bool ok = false;
        const int parsed = QString::fromStdString(v.get<std::string>()).trimmed().toInt(&ok);
        if (ok) return parsed;
    }
    return fallback;
}

QString localTime() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

struct HttpAnswer {
    int status = 0;  // 0: no HTTP answer
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QByteArray body;
    bool timedOut = false;
};

QCoro::Task<HttpAnswer> httpGet(QNetworkAccessManager* network, QUrl url, std::chrono::milliseconds limit) {
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(limit.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = network->get(request);
    co_await reply;
    HttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.error = reply->error();
    answer.timedOut = answer.error == QNetworkReply::OperationCanceledError;
    answer.errorText = answer.timedOut ? QStringLiteral("Zeitüberschreitung nach %1 ms").arg(limit.count())
                                       : networkFailureText(reply->error(), reply->errorString());
    answer.body = reply->readAll();
    reply->deleteLater();
    co_return answer;
}

QUrl loopbackUrl(int port, const QString& path) {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
}

Json parseObject(const QByteArray& body) {
    Json parsed = orvane::common::parse_json_or_discarded<Json>(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    return parsed.is_object() ? parsed : Json();
}

// An error of the HTTP client that is no answer at all: the peer is not there.
bool isConnectionError(const HttpAnswer& a) {
    return a.status == 0 && !a.timedOut && a.error != QNetworkReply::NoError;
}

struct LoadedConfig {
    std::optional<Json> object;
    QString error;
    QString keptAs;  // where a malformed file was set aside
};

LoadedConfig readConfigFile(const QString& path) {
    LoadedConfig out;
    if (!QFileInfo::exists(path)) return out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        out.error = file.errorString();
        return out;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    Json parsed = orvane::common::parse_json_or_discarded<Json>(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (parsed.is_object()) {
        out.object = std::move(parsed);
        return out;
    }
    out.error = parsed.is_discarded() ? QStringLiteral("Die Datei enthält kein gültiges JSON.")
                                      : QStringLiteral("Die Datei enthält kein JSON-Objekt.");
    // The user's values may still be in there: kept aside, never overwritten.
    out.keptAs = renameToFreeName(
        path, path + QStringLiteral(".unlesbar-") +
                  QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    return out;
}

}  // namespace

QString normalizedLlmBaseUrl(const QString& host) {
    QString url = host.trimmed();
    if (url.isEmpty()) return url;
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    if (!scheme.match(url).hasMatch()) url = QStringLiteral("http://") + url;
    if (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

QString errorLineOf(const QString& chunk) {
    // Backend log records read "LEVEL:logger:message".
    static const QRegularExpression record(QStringLiteral("^(DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL):"));
    const QStringList lines = chunk.split(QLatin1Char('\n'));
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = it->trimmed();
        if (line.isEmpty()) continue;
        const auto m = record.match(line);
        if (!m.hasMatch() || m.captured(1) == QLatin1String("ERROR") || m.captured(1) == QLatin1String("CRITICAL")) {
            return line;
        }
    }
    return {};
}

QString statusText(ServerStatus status) {
    switch (status) {
        case ServerStatus::Online:
            return QStringLiteral("Online");
        case ServerStatus::Starting:
            return QStringLiteral("Startet...");
        case ServerStatus::Error:
            return QStringLiteral("Fehler");
        case ServerStatus::Stopped:
            break;
    }
    return QStringLiteral("Gestoppt");
}

// One started backend: its process and whether it has ended, so that waits
// never touch a process object the exit watch already let go.
struct SonvaleServerService::Child {
    QProcess* process = nullptr;
    qint64 pid = 0;  // known once the program has started
    bool startSettled = false;  // the start has succeeded or failed
    bool exited = false;
};

SonvaleServerService::SonvaleServerService(SonvaleServerOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)), network_(new QNetworkAccessManager(this)), config_(defaultConfig()) {
    // Every request goes to 127.0.0.1: no proxy of the environment applies.
    network_->setProxy(QNetworkProxy::NoProxy);
    healthTimer_.setInterval(static_cast<int>(options_.healthInterval.count()));
    connect(&healthTimer_, &QTimer::timeout, this, &SonvaleServerService::healthTick);
}

SonvaleServerService::~SonvaleServerService() {
    healthTimer_.stop();
    if (process_ && !process_->exited && process_->pid > 0) {
        // The last resort when the owner did not stop it: the backend and its
        // whisper child go with the app.
        ::kill(-static_cast<pid_t>(process_->pid), SIGKILL);
        ::kill(static_cast<pid_t>(process_->pid), SIGKILL);
    }
}

std::shared_ptr<SonvaleServerService> SonvaleServerService::shared() {
    // The application object deletes the service before the event loop's
    // machinery goes (killing a backend still running); the statics that hold
    // this pointer outlive it and must not delete it again.
    static SonvaleServerService* const service = [] {
        auto* s = new SonvaleServerService();
        if (QCoreApplication::instance()) s->setParent(QCoreApplication::instance());
        return s;
    }();
    return std::shared_ptr<SonvaleServerService>(std::shared_ptr<void>(), service);
}

namespace {
std::shared_ptr<SpeechBackendControl> makeSharedService() { return SonvaleServerService::shared(); }
// The main screen's start-up and clean-up reach the real service through the registry.
[[maybe_unused]] const bool registered = provideSpeechBackend(&makeSharedService);
}  // namespace

QString SonvaleServerService::locateBackend() const {
    return options_.backendLocator ? options_.backendLocator() : bundledBackendDirectory();
}

qint64 SonvaleServerService::processId() const { return process_ ? process_->pid : 0; }

ServerStatus SonvaleServerService::status() const {
    if (isReady_) return ServerStatus::Online;
    if (isRunning_ && backendGaveUp_) return ServerStatus::Error;
    if (isStarting_ || isRunning_) return ServerStatus::Starting;
    if (!lastError_.isEmpty()) return ServerStatus::Error;
    return ServerStatus::Stopped;
}

int SonvaleServerService::port() const { return intOf(config_, "port", kDefaultPort); }
int SonvaleServerService::internalPort() const { return intOf(config_, "internalPort", kDefaultInternalPort); }

// ---- settings file -------------------------------------------------------

QCoro::Task<> SonvaleServerService::init() {
    const QString folder = platform::appFolder();
    const QString file = json_values::joinPath(folder, QStringLiteral("server-config.json"));
    auto reading = appFiles().call([folder, file] {
        QDir().mkpath(folder);
        return readConfigFile(file);
    });
    const std::optional<LoadedConfig> loaded = co_await reading;
    configFile_ = file;
    if (!loaded) {
        addLog(QStringLiteral("Fehler beim Laden der Config: Der App-Ordner antwortet nicht."));
    } else if (loaded->object) {
        for (auto it = loaded->object->begin(); it != loaded->object->end(); ++it) config_[it.key()] = it.value();
    } else if (!loaded->error.isEmpty()) {
        addLog(QStringLiteral("Fehler beim Laden der Config: ") + loaded->error);
        if (!loaded->keptAs.isEmpty()) {
            addLog(QStringLiteral("Die unlesbare Server-Config wurde aufbewahrt als ") + loaded->keptAs);
        }
    }
    backendDirectory_ = locateBackend();

    SettingsManager& settings = SettingsManager::instance();
    const bool migrated = WhisperConfig::migrateLegacySettings(settings.settings(), config_);
    const bool hadLlmKeys = config_.contains("llmUrl") || config_.contains("llmModel");
    config_.erase("llmUrl");
    config_.erase("llmModel");
    if (migrated) {
        QCoro::Task<bool> saving = settings.saveSettings();
        co_await saving;
    }
    if (hadLlmKeys) {
        QCoro::Task<> saving = saveConfig(Json::object());
        co_await saving;
    }
    restartHealthTimer();
    notify();
}

QCoro::Task<> SonvaleServerService::saveConfig(nlohmann::ordered_json values) {
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it) config_[it.key()] = it.value();
    }
    if (!configFile_.isEmpty()) {
        QCoro::Task<> writing = writeConfig();
        co_await writing;
    }
    notify();
}

QCoro::Task<> SonvaleServerService::writeConfig() {
    const std::string path = configFile_.toStdString();
    const std::string text = common::app_json_text(config_);
    QString failure;
    try {
        auto writing = appFiles().perform([path, text] { common::write_file_atomic(path, text); });
        const bool done = co_await writing;
        if (!done) failure = QStringLiteral("Der App-Ordner antwortet nicht.");
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!failure.isEmpty()) addLog(QStringLiteral("Fehler beim Speichern der Config: ") + failure);
}

// ---- health --------------------------------------------------------------

void SonvaleServerService::restartHealthTimer() { healthTimer_.start(); }

void SonvaleServerService::healthTick() {
    if (!isRunning_ && !isStarting_) {
        isReady_ = false;
        return;
    }
    tasks_.spawn(checkHealth());
}

QCoro::Task<> SonvaleServerService::checkHealth() {
    QPointer<SonvaleServerService> self(this);
    auto asking = httpGet(network_, loopbackUrl(port(), QStringLiteral("/health")), options_.healthTimeout);
    const HttpAnswer answer = co_await asking;
    if (!self) co_return;
    // A reply that arrives after a stop must not bring the state back.
    if (!isRunning_ && !isStarting_) co_return;
    const Json body = answer.status == 200 ? parseObject(answer.body) : Json();
    if (!body.is_object()) {
        isReady_ = false;
    } else {
        isReady_ = body.value("ready", Json()) == Json(true);
        const bool loading = body.value("loading", Json()) == Json(true);
        const QString error = json_values::text(body, "error");
        if (!error.isEmpty()) lastError_ = error;
        // Not ready, no longer loading and an error: the backend has stopped
        // trying and waits for a stop, so "Startet..." would wait for ever.
        backendGaveUp_ = !isReady_ && !loading && !error.isEmpty();
        isStarting_ = (loading || !isReady_) && !backendGaveUp_;
    }
    notify();
}

// ---- start ---------------------------------------------------------------

QCoro::Task<> SonvaleServerService::startServer() {
    return startFlight_.join([this] { return startOperation(); }, [this](QCoro::Task<> t) { tasks_.spawn(std::move(t)); });
}

QCoro::Task<> SonvaleServerService::startOperation() {
    QCoro::Task<> stopping = stopFlight_.settle();
    co_await stopping;
    stopRequested_ = false;
    QCoro::Task<> starting = startProper();
    co_await starting;
}

void SonvaleServerService::failStart(const QString& message) {
    lastError_ = message;
    addLog(message);
    isRunning_ = false;
    isStarting_ = false;
    notify();
}

QCoro::Task<std::pair<SonvaleServerService::Probe, QString>> SonvaleServerService::probeExistingBackend(int port) {
    auto asking = httpGet(network_, loopbackUrl(port, QStringLiteral("/health")), options_.healthTimeout);
    const HttpAnswer health = co_await asking;
    if (stopRequested_) co_return std::pair{Probe::Refused, QString()};
    const Json body = health.status == 200 ? parseObject(health.body) : Json();
    if (!body.is_object() || body.value("ok", Json()) != Json(true)) co_return std::pair{Probe::NoBackend, QString()};

    // Adoption hands the backend every secret later on: only a process of
    // this very user may be taken over.
    const auto owners = appFiles().call([port] { return platform::listeningSocketOwners(static_cast<std::uint16_t>(port)); });
    const std::optional<std::vector<std::uint32_t>> uids = co_await owners;
    const std::uint32_t self = ::getuid();
    bool foreign = !uids || uids->empty();
    if (uids) {
        for (std::uint32_t uid : *uids) foreign = foreign || uid != self;
    }
    if (foreign) {
        co_return std::pair{Probe::Refused,
                            QStringLiteral("Das Backend auf Port %1 gehört nicht diesem Benutzer und wird nicht "
                                           "übernommen. Bitte dieses beenden oder einen anderen Port wählen.")
                                .arg(port)};
    }

    auto askingModels =
        httpGet(network_, loopbackUrl(port, QStringLiteral("/api/voicebot/tts/models")), options_.healthTimeout);
    const HttpAnswer models = co_await askingModels;
    if (models.status == 200) co_return std::pair{Probe::Adopted, QString()};
    if (models.status != 0) {
        co_return std::pair{Probe::Refused,
                            QStringLiteral("Das externe Backend auf Port %1 ist veraltet (%2). Bitte dieses manuell "
                                           "beenden und aktualisieren.")
                                .arg(port)
                                .arg(models.status)};
    }
    co_return std::pair{Probe::Refused, QStringLiteral("Externes Backend auf Port %1 nicht einsatzbereit: %2")
                                            .arg(port)
                                            .arg(models.errorText)};
}

QCoro::Task<> SonvaleServerService::startProper() {
    if (process_) co_return;
    if (backendDirectory_.isEmpty()) backendDirectory_ = locateBackend();
    isRunning_ = true;
    isStarting_ = true;
    isReady_ = false;
    backendGaveUp_ = false;
    lastError_.clear();
    restartHealthTimer();
    notify();

    QPointer<SonvaleServerService> self(this);
    const int port = this->port();
    auto probing = probeExistingBackend(port);
    const std::pair<Probe, QString> probe = co_await probing;
    if (!self || stopRequested_) co_return;
    if (probe.first == Probe::Adopted) {
        isRunning_ = true;
        isStarting_ = false;
        isReady_ = true;
        addLog(QStringLiteral("Bereits laufendes Sonvale-Backend wird verwendet."));
        notify();
        co_return;
    }
    if (probe.first == Probe::Refused) {
        failStart(probe.second);
        co_return;
    }

    isRunning_ = true;
    isStarting_ = true;
    isReady_ = false;
    lastError_.clear();
    restartHealthTimer();
    notify();

    const QString directory = backendDirectory_;
    const QString program = backendPythonExecutable(directory, json_values::text(config_, "pythonPath"));
    auto checking = appFiles().call([program, directory] {
        const QFileInfo info(program);
        return std::pair{info.isFile() && info.isExecutable(), hasBackendServerModule(directory)};
    });
    const std::optional<std::pair<bool, bool>> found = co_await checking;
    if (!self) co_return;
    if (!found || !found->first) {
        failStart(kProgramMissing);
        co_return;
    }
    if (!found->second) {
        failStart(kServerProgramMissing);
        co_return;
    }
    addLog(QStringLiteral("=== SERVER START ==="));
    addLog(QStringLiteral("Nutze Backend-Programm: ") + program);

    QString failure;
    try {
        QCoro::Task<> launching = launch(program);
        co_await launching;
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (!self || failure.isEmpty()) co_return;
    isRunning_ = false;
    isStarting_ = false;
    lastError_ = failure;
    if (process_ && !process_->exited && process_->process) process_->process->kill();
    process_.reset();
    addLog(QStringLiteral("Start fehlgeschlagen: ") + failure);
    notify();
}

QCoro::Task<> SonvaleServerService::launch(QString program) {
    SettingsManager& settings = SettingsManager::instance();
    const WhisperConfig whisper = settings.whisper();
    addLog(QStringLiteral("Spracherkennung: Whisper %1 (%2)").arg(whisper.modelId, whisper.language));

    // The ports reach the backend as integers, however the file wrote them.
    Json envConfig = config_;
    for (const char* key : {"port", "internalPort"}) {
        if (envConfig.contains(key)) envConfig[key] = wholeNumberAsInteger(envConfig.at(key));
    }
    const QStringList arguments{QStringLiteral("hubrin:app"),  QStringLiteral("--host"),
                                json_values::text(envConfig, "host"), QStringLiteral("--port"),
                                json_values::text(envConfig, "port"), QStringLiteral("--app-dir"),
                                backendDirectory_};
    if (stopRequested_) co_return;

    envConfig["model"] = whisper.modelId.toStdString();
    envConfig["language"] = whisper.language.toStdString();
    envConfig["llmUrl"] = normalizedLlmBaseUrl(settings.ollamaHost()).toStdString();
    envConfig["llmModel"] = settings.kiModel().toStdString();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const EnvironmentEntries added =
        sonvaleProcessEnvironment(whisper.programFolder, json_values::joinPath(backendDirectory_, QStringLiteral("bin")),
                                  envConfig, environment.value(QStringLiteral("PATH")), whisper.modelFolder);
    for (const auto& [name, value] : added) environment.insert(name, value);
    environment.insert(QStringLiteral("KESTO_DESKTOP_PROCESS_ID"), QString::number(QCoreApplication::applicationPid()));

    auto child = std::make_shared<Child>();
    auto* process = new QProcess(this);
    child->process = process;
    process->setProgram(program);
    process->setArguments(arguments);
    process->setWorkingDirectory(backendDirectory_);
    process->setProcessEnvironment(environment);
    connect(process, &QProcess::readyReadStandardOutput, this,
            [this, process] { addLog(QString::fromUtf8(process->readAllStandardOutput())); });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        const QString chunk = QString::fromUtf8(process->readAllStandardError());
        addLog(chunk);
        const QString line = errorLineOf(chunk);
        if (!line.isEmpty()) {
            lastError_ = line;
            notify();
        }
    });
    connect(process, &QProcess::finished, this, [this, child](int exitCode, QProcess::ExitStatus exitStatus) {
        // A process ended by a signal reports the signal's number as its code.
        onExit(child, exitStatus == QProcess::CrashExit ? -exitCode : exitCode);
    });
    process_ = child;
    process->start();
    if (options_.processStarting) options_.processStarting();
    QPointer<SonvaleServerService> self(this);
    // Waiting for "started" alone would not see a program that cannot be
    // executed until the time limit; the state tells both outcomes. A
    // program that ran and already ended is let go by the exit watch.
    QPointer<QProcess> watched(process);
    const auto startDeadline = std::chrono::steady_clock::now() + 10s;
    while (watched && watched->state() == QProcess::Starting && std::chrono::steady_clock::now() < startDeadline) {
        auto pausing = QCoro::sleepFor(10ms);
        co_await pausing;
        if (!self) co_return;
    }
    const bool started = !watched || watched->state() == QProcess::Running ||
                         (watched->state() == QProcess::NotRunning && watched->error() != QProcess::FailedToStart);
    child->startSettled = true;
    if (!started) {
        // A program that never ran sends no "finished": it has ended here.
        const QString reason = watched->state() == QProcess::Starting
                                   ? QStringLiteral("Das Backend-Programm hat nicht rechtzeitig gestartet.")
                                   : watched->errorString();
        child->exited = true;
        child->process = nullptr;
        watched->disconnect(this);
        watched->kill();
        watched->deleteLater();
        throw std::runtime_error(reason.toStdString());
    }
    if (watched) child->pid = watched->processId();
    // A stop that came meanwhile waits for this pid; another one is started
    // only when none runs.
    if (stopRequested_ && !stopFlight_.running()) {
        QCoro::Task<> stopping = stopProper();
        co_await stopping;
    }
}

void SonvaleServerService::onExit(const std::shared_ptr<Child>& child, int code) {
    child->exited = true;
    if (child->process) {
        // Whatever the pipes still hold belongs in the log.
        addLog(QString::fromUtf8(child->process->readAllStandardOutput()));
        addLog(QString::fromUtf8(child->process->readAllStandardError()));
        child->process->deleteLater();
        child->process = nullptr;
    }
    if (process_ != child) return;
    isRunning_ = false;
    isStarting_ = false;
    isReady_ = false;
    process_.reset();
    if (code != 0 && !stopRequested_ && lastError_.isEmpty()) {
        lastError_ = QStringLiteral("Server gestoppt (Code %1)").arg(code);
    }
    addLog(QStringLiteral("=== SERVER BEENDET (Code %1) ===").arg(code));
    notify();
}

// ---- stop ----------------------------------------------------------------

QCoro::Task<> SonvaleServerService::stopServerForUpdate() {
    stopRequested_ = true;
    return stopFlight_.join([this] { return stopProper(); }, [this](QCoro::Task<> t) { tasks_.spawn(std::move(t)); });
}

void SonvaleServerService::stopServer() { tasks_.spawn(stopAndReport()); }

QCoro::Task<> SonvaleServerService::stopAndReport() {
    QString failure;
    try {
        QCoro::Task<> stopping = stopServerForUpdate();
        co_await stopping;
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    if (failure.isEmpty()) co_return;
    lastError_ = QStringLiteral("Server konnte nicht gestoppt werden: ") + failure;
    addLog(lastError_);
    notify();
}

QCoro::Task<bool> SonvaleServerService::waitForExit(std::shared_ptr<Child> child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!child->exited && std::chrono::steady_clock::now() < deadline) {
        auto pausing = QCoro::sleepFor(20ms);
        co_await pausing;
    }
    co_return child->exited;
}

QCoro::Task<> SonvaleServerService::stopProper() {
    addLog(QStringLiteral("Sende Stopp-Signal..."));
    if (!process_ && isRunning_ && !startFlight_.running()) throw std::runtime_error(kAdoptedStop.toStdString());
    QPointer<SonvaleServerService> self(this);
    if (process_) {
        std::shared_ptr<Child> child = process_;
        // A stop during the start waits until the program runs (and has a
        // pid) or has failed to start: a signal to pid 0 or -0 would reach
        // this app's own process group.
        while (!child->startSettled && !child->exited) {
            auto pausing = QCoro::sleepFor(20ms);
            co_await pausing;
            if (!self) co_return;
        }
        const auto pid = static_cast<pid_t>(child->pid);
        if (pid > 0 && !child->exited) ::kill(pid, SIGTERM);
        auto waiting = waitForExit(child, options_.termGrace);
        bool ended = co_await waiting;
        if (!self) co_return;
        if (!ended && pid > 0) {
            addLog(QStringLiteral("Backend reagiert nicht auf Stopp; beende nur die eigene Prozessgruppe."));
            // The backend leads its own group: this reaches its whisper child too.
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            auto waitingAgain = waitForExit(child, options_.killGrace);
            ended = co_await waitingAgain;
            if (!self) co_return;
            if (!ended) {
                throw std::runtime_error(
                    QStringLiteral("Zeitüberschreitung: Das Backend (PID %1) hat sich nicht beendet.").arg(pid).toStdString());
            }
        }
        if (process_ == child) process_.reset();
    }
    isRunning_ = false;
    isStarting_ = false;
    isReady_ = false;
    healthTimer_.stop();
    notify();
}

// ---- whisper model release -----------------------------------------------

QCoro::Task<> SonvaleServerService::stopForWhisperModel(QString modelPath) {
    QCoro::Task<> releasing = stopForModelProper(modelPath);
    co_await releasing;
}

QCoro::Task<> SonvaleServerService::stopForModelProper(QString modelPath) {
    QPointer<SonvaleServerService> self(this);
    auto asking = httpGet(network_, loopbackUrl(port(), QStringLiteral("/health")), options_.modelHealthTimeout);
    const HttpAnswer health = co_await asking;
    if (!self) co_return;
    if (isConnectionError(health)) {
        if (isRunning_ || isStarting_) throw std::runtime_error(health.errorText.toStdString());
        // Nothing answers: no backend holds the model, only the port may still be taken.
        QCoro::Task<> waiting = waitForFreeInternalPort();
        co_await waiting;
        co_return;
    }
    if (health.timedOut) throw std::runtime_error(health.errorText.toStdString());
    if (health.status != 200) {
        throw std::runtime_error(
            httpErrorText(QStringLiteral("Backend-Status konnte nicht geprüft werden (HTTP %1)").arg(health.status),
                          health.status, health.body)
                .toStdString());
    }
    const Json body = parseObject(health.body);
    if (!body.is_object()) throw std::runtime_error("Die Antwort des Backends ist kein JSON-Objekt.");

    bool inUse = false;
    if (body.contains("modelPath") && body.at("modelPath").is_string()) {
        const QString used = QDir::cleanPath(QString::fromStdString(body.at("modelPath").get<std::string>()));
        auto resolving = appFiles().call([modelPath] {
            const QFileInfo info(modelPath);
            const QString real = info.canonicalFilePath();
            return real.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : real;
        });
        const std::optional<QString> real = co_await resolving;
        if (!self) co_return;
        inUse = real && *real == used;
    } else {
        inUse = json_values::text(body, "modelFile") == QFileInfo(modelPath).fileName();
    }
    if (!inUse) co_return;
    if (!process_) {
        throw std::runtime_error(
            "Das verwendete Modell gehört zu einem extern gestarteten Backend. Dieses zuerst beenden.");
    }
    QCoro::Task<> stopping = stopServerForUpdate();
    co_await stopping;
    if (!self) co_return;
    QCoro::Task<> waiting = waitForFreeInternalPort();
    co_await waiting;
}

QCoro::Task<bool> SonvaleServerService::internalPortTaken(int port) {
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    auto connecting = qCoro(socket).waitForConnected(static_cast<int>(options_.portProbe.count()));
    const bool connected = co_await connecting;
    socket.abort();
    co_return connected;
}

QCoro::Task<> SonvaleServerService::waitForFreeInternalPort() {
    const int port = internalPort();
    for (int attempt = 0; attempt < options_.portAttempts; ++attempt) {
        auto probing = internalPortTaken(port);
        const bool taken = co_await probing;
        if (!taken) co_return;
        auto pausing = QCoro::sleepFor(options_.portPause);
        co_await pausing;
    }
    throw std::runtime_error(
        "Der interne Whisper-Port ist noch belegt. Bestehenden Whisper-Server zuerst beenden.");
}

// ---- log, addresses, diagnosis ---------------------------------------------

void SonvaleServerService::addLog(const QString& text) {
    const QString time = localTime();
    bool added = false;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty()) continue;
        logs_.append(QLatin1Char('[') + time + QStringLiteral("] ") + line);
        const QByteArray console = (QLatin1Char('[') + time + QStringLiteral("] [Server] ") + line + QLatin1Char('\n')).toUtf8();
        std::fwrite(console.constData(), 1, static_cast<std::size_t>(console.size()), stdout);
        added = true;
    }
    if (!added) return;
    if (logs_.size() > kLogLimit) logs_.erase(logs_.begin(), logs_.begin() + (logs_.size() - kLogLimit));
    emit logsChanged();
}

QCoro::Task<QStringList> SonvaleServerService::getLanIps() {
    auto listing = machineAddresses();
    QStringList addresses = co_await listing;
    co_return addresses;
}

QCoro::Task<QString> SonvaleServerService::runDiagnosticTest() {
    QPointer<SonvaleServerService> self(this);
    SettingsManager& settings = SettingsManager::instance();
    const WhisperConfig whisper = settings.whisper();
    const QString directory = backendDirectory_.isEmpty() ? locateBackend() : backendDirectory_;
    const QString program = backendPythonExecutable(directory, json_values::text(config_, "pythonPath"));
    struct Facts {
        bool folder = false;
        QString serverProgram;
        bool program = false;
        bool whisperBinary = false;
        bool modelFolder = false;
    };
    auto looking = appFiles().call([directory, program, whisper] {
        Facts f;
        f.folder = QFileInfo(directory).isDir();
        f.serverProgram = backendServerModulePath(directory).value_or(QString());
        f.program = QFileInfo(program).isFile();
        f.whisperBinary = QFileInfo(whisper.programFolder).isDir() &&
                          QFileInfo::exists(json_values::joinPath(whisper.programFolder, QStringLiteral("whisper-server")));
        f.modelFolder = QFileInfo(whisper.modelFolder).isDir();
        return f;
    });
    const std::optional<Facts> looked = co_await looking;
    const Facts facts = looked.value_or(Facts{});
    const auto mark = [](bool ok) { return ok ? QStringLiteral("[OK]") : QStringLiteral("[FEHLT]"); };

    QString report = QStringLiteral("=== System-Diagnose ===\n\n");
    report += QStringLiteral("Backend Ordner: ") + directory + QLatin1Char(' ') + mark(facts.folder) + QLatin1Char('\n');
    if (!facts.folder) report += QStringLiteral(" -> Hast du die install.sh ausgeführt und den Ordner richtig platziert?\n");
    report += QStringLiteral("Server Programm: ") +
              (facts.serverProgram.isEmpty() ? QStringLiteral("basion") : QFileInfo(facts.serverProgram).fileName()) +
              QLatin1Char(' ') + mark(!facts.serverProgram.isEmpty()) + QLatin1Char('\n');
    report += QStringLiteral("Backend-Programm (basion): ") + program + QLatin1Char(' ') + mark(facts.program) + QLatin1Char('\n');
    if (!facts.program) {
        report += QStringLiteral(
            " -> basion nicht gefunden. Bitte das Backend installieren oder das Programm basion konfigurieren.\n");
    }
    report += QStringLiteral("Spracherkennung: %1 (%2) – zentral unter Einstellungen → Spracherkennung\n")
                  .arg(whisper.modelId, whisper.language);
    report += QStringLiteral("Whisper Binary Ordner: ") + whisper.programFolder + QLatin1Char(' ') +
              mark(facts.whisperBinary) + QLatin1Char('\n');
    if (!facts.whisperBinary) report += kWhisperProgramHint + QLatin1Char('\n');
    report += QStringLiteral("Modell Ordner: ") + whisper.modelFolder + QLatin1Char(' ') + mark(facts.modelFolder) +
              QLatin1Char('\n');

    QString host = settings.ollamaHost();
    if (host.endsWith(QLatin1Char('/'))) host.chop(1);
    QString result = QStringLiteral("[FEHLGESCHLAGEN]");
    const QUrl tags(normalizedLlmBaseUrl(host) + QStringLiteral("/api/tags"));
    if (tags.isValid() && !tags.host().isEmpty()) {
        auto asking = httpGet(network_, tags, options_.diagnosticTimeout);
        const HttpAnswer answer = co_await asking;
        if (answer.status == 200) result = QStringLiteral("[OK]");
        else if (answer.status != 0) result = QStringLiteral("[FEHLER: HTTP %1]").arg(answer.status);
    }
    report += QStringLiteral("Ollama Verbindung (") + host + QStringLiteral("): ") + result + QLatin1Char('\n');
    co_return report;
}

QCoro::Task<> SonvaleServerService::shutdown() {
    healthTimer_.stop();
    QCoro::Task<> joining = tasks_.join();
    co_await joining;
}

}  // namespace orvane::app::backend
