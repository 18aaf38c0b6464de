#include "core/account/preference_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/shell/platform.h"

namespace orvane::app {
namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The file holds the account's salt and hash: it is created readable by its
// owner only, before QSettings writes anything into it.
bool ensureOwnerOnlyFile(const QString& path) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) return false;
    if (!info.exists()) {
        const QByteArray native = QFile::encodeName(path);
        const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0) return false;
        ::close(fd);
    }
    return QFile::setPermissions(path, kOwnerOnly);
}

}  // namespace

FilePreferenceStore::FilePreferenceStore(QString filePath) : path_(std::move(filePath)) {}

void FilePreferenceStore::reload() {
    QSettings settings(path_, QSettings::IniFormat);
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        throw PreferenceStoreError("preference file cannot be read");
    }
}

std::optional<QString> FilePreferenceStore::text(const QString& key) const {
    QSettings settings(path_, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) throw PreferenceStoreError("preference file cannot be read");
    const QVariant value = settings.value(key);
    if (!value.isValid()) return std::nullopt;
    if (value.typeId() != QMetaType::QString) throw PreferenceStoreError("stored value is not a text");
    return value.toString();
}

bool FilePreferenceStore::contains(const QString& key) const {
    QSettings settings(path_, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) throw PreferenceStoreError("preference file cannot be read");
    return settings.contains(key);
}

bool FilePreferenceStore::setText(const QString& key, const QString& value) {
    if (!ensureOwnerOnlyFile(path_)) return false;
    {
        QSettings settings(path_, QSettings::IniFormat);
        settings.setValue(key, value);
        settings.sync();
        if (settings.status() != QSettings::NoError) return false;
    }
    // QSettings replaces the file through a temporary copy; keep it owner-only.
    return QFile::setPermissions(path_, kOwnerOnly);
}

std::shared_ptr<PreferenceStore> defaultPreferenceStore() {
    return std::make_shared<FilePreferenceStore>(platform::preferenceStoreFile());
}

}  // namespace orvane::app
