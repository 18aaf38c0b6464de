#include "backend/voice_bot_config_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <orvane/common/atomic_file.h>
#include <orvane/common/json_text.h>

#include "core/runtime/executors.h"
#include "core/settings/json_values.h"
#include "core/shell/guarded_zone.h"
#include "core/shell/log_console.h"
#include "core/shell/platform.h"
#include "orvane/common/json_limits.h"

namespace orvane::app::backend {
namespace {

struct FileRead {
    bool exists = false;
    QByteArray bytes;
};

}  // namespace

const QString VoiceBotConfigManager::kKeychainService = QStringLiteral("Orvane Voice-Bot");

VoiceBotConfigManager::VoiceBotConfigManager(std::shared_ptr<SecretStore> secrets, QObject* parent)
    : QObject(parent), secrets_(std::move(secrets)) {}

std::shared_ptr<VoiceBotConfigManager> VoiceBotConfigManager::shared() {
    // Owned by the application object; the registry's pointer does not delete it.
    static VoiceBotConfigManager* const manager = [] {
        auto* m = new VoiceBotConfigManager(makeKeychainSecretStore(kKeychainService));
        if (QCoreApplication::instance()) m->setParent(QCoreApplication::instance());
        return m;
    }();
    return std::shared_ptr<VoiceBotConfigManager>(std::shared_ptr<void>(), manager);
}

QCoro::Task<> VoiceBotConfigManager::init() {
    const QString folder = json_values::joinPath(platform::appFolder(), QStringLiteral("VoiceBot"));
    const QString file = json_values::joinPath(folder, QStringLiteral("voice_bot_config.json"));
    std::optional<FileRead> read;
    try {
        auto reading = appFiles().call([folder, file] {
            QDir().mkpath(folder);
            // The file may hold a secret: only its owner reaches it. The app
            // folder above keeps its own mode.
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            FileRead out;
            QFile f(file);
            out.exists = f.exists();
            if (out.exists) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            if (out.exists && f.open(QIODevice::ReadOnly)) out.bytes = f.readAll();
            return out;
        });
        read = co_await reading;
    } catch (...) {
        read.reset();
    }
    file_ = file;

    bool rewrite = false;
    if (read && !read->exists) {
        rewrite = true;
    } else if (read) {
        const Json stored = orvane::common::parse_json_or_discarded<Json>(std::string_view(read->bytes.constData(), static_cast<std::size_t>(read->bytes.size())));
        if (stored.is_object()) {
            try {
                config.fromJson(stored);
            } catch (const std::exception&) {
                // A wrongly typed key keeps its value; everything else was read.
            }
            rewrite = stored.contains("llmUrl") || stored.contains("useStandaloneSip");
            // A secret key in the file is a value the keychain did not take,
            // also an empty one: a secret cleared while the keychain refused
            // the removal, which must not come back from the keychain.
            for (const QString& key : VoiceBotConfig::secretKeys()) {
                const auto it = stored.find(key.toStdString());
                if (it != stored.end() && it->is_string()) fileSecrets_[key] = json_values::text(*it);
            }
        }
    }

    // The keychain is read before anything is saved, so a rewrite never
    // replaces a stored secret with the empty value of a file that has none.
    // A secret the file holds is the newer one: it went there because the
    // keychain could not take it.
    for (const QString& key : VoiceBotConfig::secretKeys()) {
        try {
            QCoro::Task<std::optional<QString>> reading = secrets_->read(key);
            const std::optional<QString> value = co_await reading;
            keychainHolds_[key] = value.value_or(QString());
            if (value && fileSecrets_.count(key) == 0) config.setSecret(key, *value);
        } catch (...) {
            // Unreachable: the file's value (if any) stays in use.
        }
    }
    if (rewrite || !fileSecrets_.empty()) {
        try {
            QCoro::Task<> saving = save();
            co_await saving;
        } catch (const std::exception& e) {
            customPrint(QStringLiteral("Fehler beim Speichern der Voice-Bot-Konfiguration: ") + QString::fromUtf8(e.what()));
        }
    }
}

QCoro::Task<> VoiceBotConfigManager::save() {
    QCoro::Task<> locking = saving_.acquire();
    co_await locking;
    Mutex::Guard guard(saving_);
    QCoro::Task<> saving = saveLocked();
    co_await saving;
}

QCoro::Task<> VoiceBotConfigManager::saveLocked() {
    if (file_.isEmpty()) co_return;
    QString keychainFailure;
    for (const QString& key : VoiceBotConfig::secretKeys()) {
        const QString value = config.secret(key);
        const auto known = keychainHolds_.find(key);
        const bool alreadyStored = known != keychainHolds_.end() && known->second == value;
        // A removal is sent only where the keychain's content is known, so an
        // unread item is never deleted, or where the user cleared the secret
        // and the file still says so.
        const auto held = fileSecrets_.find(key);
        const bool clearedInFile = value.isEmpty() && held != fileSecrets_.end() && held->second.isEmpty();
        const bool nothingToStore = value.isEmpty() && known == keychainHolds_.end() && !clearedInFile;
        if (!alreadyStored && !nothingToStore) {
            try {
                QCoro::Task<> writing = secrets_->write(key, value);
                co_await writing;
                keychainHolds_[key] = value;
            } catch (...) {
                if (keychainFailure.isEmpty()) keychainFailure = errorText(std::current_exception());
                // Not lost: the owner-only file keeps it until the keychain takes it.
                // An emptied secret is kept as the empty value, so that the
                // keychain's older one is not read back at the next start.
                fileSecrets_[key] = value;
                continue;
            }
        }
        fileSecrets_.erase(key);
    }
    if (!keychainFailure.isEmpty() && !fileSecrets_.empty()) {
        QStringList kept;
        for (const auto& [key, value] : fileSecrets_) kept << key;
        customPrint(QStringLiteral("Schlüsselbund nicht erreichbar (%1): %2 %3 in der Datei %4 (nur für diesen "
                                   "Benutzer lesbar).")
                        .arg(keychainFailure, kept.join(QStringLiteral(", ")),
                             kept.size() > 1 ? QStringLiteral("bleiben") : QStringLiteral("bleibt"), file_));
    }

    Json stored = Json::object();
    const Json all = config.toJson();
    for (auto it = all.begin(); it != all.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        if (key == QLatin1String("llmUrl")) continue;
        if (VoiceBotConfig::secretKeys().contains(key)) {
            const auto held = fileSecrets_.find(key);
            if (held != fileSecrets_.end()) stored[it.key()] = held->second.toStdString();
            continue;
        }
        stored[it.key()] = it.value();
    }
    const std::string text = common::app_json_text(stored);
    const std::string path = file_.toStdString();
    auto writing = appFiles().perform([path, text] { common::write_private_file_atomic(path, text); });
    const bool done = co_await writing;
    if (!done) throw std::runtime_error("Der App-Ordner antwortet nicht.");
}

QStringList VoiceBotConfigManager::secretsKeptInFile() const {
    QStringList keys;
    for (const QString& key : VoiceBotConfig::secretKeys()) {
        if (fileSecrets_.count(key) != 0) keys << key;
    }
    return keys;
}

}  // namespace orvane::app::backend
