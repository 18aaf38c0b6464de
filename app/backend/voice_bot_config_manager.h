#pragma once
// The app's one voice-bot configuration and its file,
// Documents/Orvane/VoiceBot/voice_bot_config.json (mode 0600 in a folder of
// mode 0700). The three secrets live in the keychain; one the keychain cannot
// take stays in the file until it can, and the screen says so.
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <map>
#include <memory>
#include <optional>

#include "backend/secret_store.h"
#include "backend/voice_bot_config.h"
#include "core/runtime/async_mutex.h"
#include "core/shell/app_services.h"

namespace orvane::app::backend {

class VoiceBotConfigManager final : public QObject, public VoiceBotConfigStore {
    Q_OBJECT
public:
    // The keychain service under which the three secrets are stored.
    static const QString kKeychainService;

    explicit VoiceBotConfigManager(std::shared_ptr<SecretStore> secrets, QObject* parent = nullptr);

    // The app's one manager, with the desktop keychain; made on first use.
    static std::shared_ptr<VoiceBotConfigManager> shared();

    // Reads the file (writing it when missing or when it still holds a
    // legacy key or a plain-text secret) and takes the secrets from the keychain.
    QCoro::Task<> init() override;
    // Stores the secrets in the keychain and writes the file without them.
    // Throws when the file cannot be written. A secret the keychain refuses
    // is written into the file instead (see secretsKeptInFile) and logged.
    QCoro::Task<> save();
    // The secret keys that the file holds because the keychain has not taken them.
    QStringList secretsKeptInFile() const;

    // Empty until init() has run.
    const QString& file() const { return file_; }

    VoiceBotConfig config;

private:
    QCoro::Task<> saveLocked();

    std::shared_ptr<SecretStore> secrets_;
    QString file_;
    Mutex saving_;
    // Secrets the file holds, because the keychain has not taken them yet.
    std::map<QString, QString> fileSecrets_;
    // What the keychain is known to hold per key (read or written by this app run).
    std::map<QString, QString> keychainHolds_;
};

}  // namespace orvane::app::backend
