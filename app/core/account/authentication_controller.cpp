#include "core/account/authentication_controller.h"

#include <QPointer>

#include <QCoro/QCoroFuture>

#include "core/runtime/executors.h"

namespace orvane::app {
namespace {

const QString kAccountKey = QString::fromLatin1(kLocalAccountKey);

// The worker's body: no exception may leave a pool thread.
std::optional<QByteArray> runHasher(AuthenticationController::PasswordHasher hasher, QString password,
                                    QByteArray salt) {
    try {
        QByteArray hash = hasher(std::move(password), std::move(salt));
        if (hash.size() != LocalAccount::kHashBytes) return std::nullopt;
        return hash;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

QString AuthenticationController::msgStorageUnreadable() {
    return QStringLiteral("Die gespeicherten Zugangsdaten konnten nicht geladen werden.");
}
QString AuthenticationController::msgAccountExists() { return QStringLiteral("Es ist bereits ein Benutzer angelegt."); }
QString AuthenticationController::msgUsernameLength() {
    return QStringLiteral("Der Benutzername muss 1 bis 64 Zeichen enthalten.");
}
QString AuthenticationController::msgPasswordTooShort() {
    return QStringLiteral("Das Passwort muss mindestens 12 Zeichen enthalten.");
}
QString AuthenticationController::msgNotSaved() { return QStringLiteral("Der Benutzer konnte nicht gespeichert werden."); }
QString AuthenticationController::msgWrongCredentials() {
    return QStringLiteral("Benutzername oder Passwort ist falsch.");
}
QString AuthenticationController::msgSignInFailed() {
    return QStringLiteral("Die Anmeldung konnte nicht abgeschlossen werden.");
}

AuthenticationController::PasswordHasher AuthenticationController::defaultHasher() {
    return [](QString password, QByteArray salt) { return pbkdf2Sha256(password, salt, LocalAccount::kIterations); };
}

AuthenticationController::AuthenticationController(std::shared_ptr<PreferenceStore> store, PasswordHasher hasher,
                                                   QObject* parent)
    : QObject(parent), store_(std::move(store)), hasher_(std::move(hasher)) {}

void AuthenticationController::notify() {
    if (!disposed_) emit changed();
}

void AuthenticationController::dispose() {
    disposed_ = true;
    disconnect(this, &AuthenticationController::changed, nullptr, nullptr);
}

QCoro::Task<std::optional<QByteArray>> AuthenticationController::hashInBackground(QString password, QByteArray salt) {
    // Copies travel to the worker; nothing of the controller is shared with it.
    // On the processor pool of its own: file-system calls stuck on a share cannot hold the sign-in.
    QFuture<std::optional<QByteArray>> future =
        cpuExecutor().run([hasher = hasher_, password = std::move(password), salt = std::move(salt)]() mutable {
            return runHasher(hasher, std::move(password), std::move(salt));
        });
    std::optional<QByteArray> hash = co_await future;
    co_return hash;
}

QCoro::Task<> AuthenticationController::init() {
    if (busy_) co_return;
    busy_ = true;
    initialized_ = false;
    storageError_ = false;
    authenticated_ = false;
    errorMessage_.clear();
    notify();
    try {
        store_->reload();
        const std::optional<QString> text = store_->text(kAccountKey);
        if (!text) {
            account_.reset();
        } else {
            account_ = LocalAccount::fromStoredText(*text);
        }
    } catch (const std::exception&) {
        // The stored text is left untouched; a later init() may succeed.
        storageError_ = true;
        errorMessage_ = msgStorageUnreadable();
    }
    initialized_ = true;
    busy_ = false;
    notify();
    co_return;
}

QCoro::Task<bool> AuthenticationController::createAccount(QString username, QString password) {
    if (!initialized_ || storageError_ || busy_) co_return false;
    if (account_) {
        errorMessage_ = msgAccountExists();
        notify();
        co_return false;
    }
    const QString name = trimAccountText(username);
    if (name.isEmpty() || name.size() > LocalAccount::kMaxUsernameLength) {
        errorMessage_ = msgUsernameLength();
        notify();
        co_return false;
    }
    if (password.size() < LocalAccount::kMinPasswordLength || trimAccountText(password).isEmpty()) {
        errorMessage_ = msgPasswordTooShort();
        notify();
        co_return false;
    }
    busy_ = true;
    errorMessage_.clear();
    notify();

    QPointer<AuthenticationController> self(this);
    std::optional<LocalAccount> created;
    try {
        store_->reload();
        if (store_->contains(kAccountKey)) {
            // Another running instance made the account meanwhile.
            const std::optional<QString> text = store_->text(kAccountKey);
            if (!text) throw AccountFormatError("Invalid account data");
            account_ = LocalAccount::fromStoredText(*text);
            errorMessage_ = msgAccountExists();
            busy_ = false;
            notify();
            co_return false;
        }
        LocalAccount account;
        account.username = name;
        account.salt = secureRandomBytes(LocalAccount::kSaltBytes);
        QCoro::Task<std::optional<QByteArray>> hashing = hashInBackground(password, account.salt);
        const std::optional<QByteArray> hash = co_await hashing;
        if (!self) co_return false;
        if (!hash) throw std::runtime_error("hashing failed");
        account.passwordHash = *hash;
        if (!store_->setText(kAccountKey, account.toStoredText())) throw std::runtime_error("Account persistence failed");
        created = std::move(account);
    } catch (const std::exception&) {
        if (!self) co_return false;
        errorMessage_ = msgNotSaved();
        busy_ = false;
        notify();
        co_return false;
    }
    account_ = std::move(created);
    busy_ = false;
    notify();
    co_return true;
}

QCoro::Task<bool> AuthenticationController::signIn(QString username, QString password) {
    if (!initialized_ || storageError_ || busy_ || !account_) co_return false;
    busy_ = true;
    authenticated_ = false;
    errorMessage_.clear();
    notify();

    QPointer<AuthenticationController> self(this);
    const LocalAccount stored = *account_;
    // The hash is computed whether or not the user name matches, so that the
    // answer's timing does not tell which of the two was wrong.
    QCoro::Task<std::optional<QByteArray>> hashing = hashInBackground(password, stored.salt);
    const std::optional<QByteArray> hash = co_await hashing;
    if (!self) co_return false;
    busy_ = false;
    if (!hash) {
        errorMessage_ = msgSignInFailed();
        notify();
        co_return false;
    }
    const bool hashMatches = constantTimeEquals(stored.passwordHash, *hash);
    const bool nameMatches = trimAccountText(username) == stored.username;
    if (hashMatches && nameMatches) {
        authenticated_ = true;
        notify();
        co_return true;
    }
    errorMessage_ = msgWrongCredentials();
    notify();
    co_return false;
}

void AuthenticationController::signOut() {
    authenticated_ = false;
    errorMessage_.clear();
    notify();
}

}  // namespace orvane::app
