#pragma once
// The user's key-value preference store: small texts under fixed keys that
// survive restarts. The local account lives here. Behind an interface so that
// tests can make reads and writes fail on purpose.
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace orvane::app {

class PreferenceStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;

    // Re-reads the backing storage, so that a value another running instance
    // wrote is seen. Throws PreferenceStoreError when it cannot be read.
    virtual void reload() = 0;

    // The text under `key`, or nothing. Throws PreferenceStoreError when the
    // stored value is not a text.
    virtual std::optional<QString> text(const QString& key) const = 0;
    virtual bool contains(const QString& key) const = 0;

    // Writes and flushes; false when the storage refused the write.
    virtual bool setText(const QString& key, const QString& value) = 0;
};

// The real store: a QSettings INI file that only its owner may read (0600),
// in the user's configuration folder.
class FilePreferenceStore final : public PreferenceStore {
public:
    explicit FilePreferenceStore(QString filePath);

    void reload() override;
    std::optional<QString> text(const QString& key) const override;
    bool contains(const QString& key) const override;
    bool setText(const QString& key, const QString& value) override;

    const QString& filePath() const { return path_; }

private:
    QString path_;
};

// The store at the platform's preference file.
std::shared_ptr<PreferenceStore> defaultPreferenceStore();

}  // namespace orvane::app
