#include "backend/secret_store.h"

#include <QPointer>

#include <QCoro/QCoroSignal>

#include <qt6keychain/keychain.h>

namespace orvane::app::backend {
namespace {

class KeychainSecretStore final : public SecretStore {
public:
    KeychainSecretStore(QString service, std::chrono::milliseconds limit) : service_(std::move(service)), limit_(limit) {}

    QCoro::Task<std::optional<QString>> read(QString key) override {
        auto* job = new QKeychain::ReadPasswordJob(service_);
        prepare(job, key);
        co_await finish(job);
        const QKeychain::Error error = job->error();
        const QString value = job->textData();
        const QString message = job->errorString();
        job->deleteLater();
        if (error == QKeychain::EntryNotFound) co_return std::nullopt;
        if (error != QKeychain::NoError) throw SecretStoreError(message.toStdString());
        co_return value;
    }

    QCoro::Task<> write(QString key, QString value) override {
        QKeychain::Job* job = nullptr;
        if (value.isEmpty()) {
            job = new QKeychain::DeletePasswordJob(service_);
        } else {
            auto* writing = new QKeychain::WritePasswordJob(service_);
            writing->setTextData(value);
            job = writing;
        }
        prepare(job, key);
        co_await finish(job);
        const QKeychain::Error error = job->error();
        const QString message = job->errorString();
        job->deleteLater();
        if (error == QKeychain::EntryNotFound && value.isEmpty()) co_return;
        if (error != QKeychain::NoError) throw SecretStoreError(message.toStdString());
    }

private:
    static void prepare(QKeychain::Job* job, const QString& key) {
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        job->setKey(key);
    }
    // Ends when the job has finished, or throws once the limit has passed
    // (the job then deletes itself whenever it ends).
    QCoro::Task<> finish(QKeychain::Job* job) {
        QPointer<QKeychain::Job> guard(job);
        auto finished = qCoro(job, &QKeychain::Job::finished, limit_);
        job->start();
        const auto done = co_await finished;
        if (!done) {
            if (guard) QObject::connect(job, &QKeychain::Job::finished, job, &QObject::deleteLater);
            throw SecretStoreError("Der Schlüsselbund antwortet nicht.");
        }
    }

    QString service_;
    std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<SecretStore> makeKeychainSecretStore(QString service, std::chrono::milliseconds limit) {
    return std::make_shared<KeychainSecretStore>(std::move(service), limit);
}

}  // namespace orvane::app::backend
