#include "core/account/authentication_controller.h"

#include <QPointer>

#include <QCoro/QCoroFuture>

#include "core/runtime/executors.h"

namespace orvane::app {
namespace {

const QString kAccountKey = QString::fromLatin1(kLocalAccountKey);

// The stored account text, read off the UI thread on the executor of the
// app's own files (never behind a practice share). Throws
// PreferenceStoreError when it cannot be read or does not answer.
QCoro::Task<std::optional<QString>> readAccountText(std::shared_ptr<PreferenceStore> store) {
    auto reading = appFiles().call([store] {
        store->reload();
        return store->text(kAccountKey);
    });
    const std::optional<std::optional<QString>> text = co_await reading;
    if (!text) throw PreferenceStoreError("preference file does not answer");
    co_return *text;
}

QCoro::Task<bool> writeAccountText(std::shared_ptr<PreferenceStore> store, QString text) {
    auto writing = appFiles().call([store, text] { return store->setText(kAccountKey, text); });
    const std::optional<bool> written = co_await writing;
    co_return written.value_or(false);
}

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
    QPointer<AuthenticationController> self(this);
    bool unreadable = false;
    try {
        auto reading = readAccountText(store_);
        const std::optional<QString> text = co_await reading;
        if (!self) co_return;
        if (!text) {
            account_.reset();
        } else {
            account_ = LocalAccount::fromStoredText(*text);
        }
    } catch (const std::exception&) {
        unreadable = true;
    }
    if (!self) co_return;
    if (unreadable) {
        // The stored text is left untouched; a later init() may succeed.
        storageError_ = true;
        errorMessage_ = msgStorageUnreadable();
    }
    initialized_ = true;
    busy_ = false;
    notify();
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
        auto reading = readAccountText(store_);
        const std::optional<QString> existing = co_await reading;
        if (!self) co_return false;
        if (existing) {
            // Another running instance made the account meanwhile.
            account_ = LocalAccount::fromStoredText(*existing);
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
        auto writing = writeAccountText(store_, account.toStoredText());
        const bool written = co_await writing;
        if (!self) co_return false;
        if (!written) throw std::runtime_error("Account persistence failed");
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
