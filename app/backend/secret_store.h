#pragma once
// The user's keychain as the voice-bot configuration uses it: one item per
// secret, looked up by key. Tests put a fake in its place.
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvane::app::backend {

// The keychain could not be reached or refused the request.
class SecretStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored value; nullopt when the keychain holds none for `key`.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Stores `value`; an empty value removes the item.
    virtual QCoro::Task<> write(QString key, QString value) = 0;
};

// The desktop's Secret Service through qtkeychain, never with a plain-text
// fallback. Each request is bounded by `limit`: a keychain that waits for an
// unlock prompt nobody answers counts as unreachable.
std::shared_ptr<SecretStore> makeKeychainSecretStore(QString service,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace orvane::app::backend
