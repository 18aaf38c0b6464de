#pragma once
// The local ICD-10 catalogue: a SQLite file in the app's application-support
// folder, copied once from the catalogue the app carries. Which table and
// columns hold the codes and their texts is learnt from the file's own schema,
// so a practice can drop in a fuller catalogue of another layout.
//
// Every database call runs on the service's own serial worker: the workers of
// the pipelines share one handle, and overlapping first initialisations end
// with one open handle.
#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace orvane::app {

class SerialWorker;

class IcdService {
public:
    // The app's catalogue: "icd_catalog.db" in the application-support folder,
    // copied from the asset ":/assets/icd_catalog.db".
    static IcdService& instance();
    static QString defaultCatalogPath();
    static QString bundledAssetPath();

    // `catalogPath`: where the catalogue lives; `assetPath`: the copy written
    // there when the file is missing (a Qt resource or a plain file).
    IcdService(QString catalogPath, QString assetPath);
    ~IcdService();
    IcdService(const IcdService&) = delete;
    IcdService& operator=(const IcdService&) = delete;

    // Copies the catalogue out when missing and opens it, unless that already
    // succeeded; a failure is logged and tried again on the next call. Never throws.
    QCoro::Task<> init();
    // The code of the first catalogue row whose text contains one of the
    // search text's words (longer than three characters; else the whole
    // text). None when that row has no code; "N/A" when nothing is found or
    // the catalogue is not available. Never throws.
    QCoro::Task<std::optional<QString>> findIcdCode(QString searchText);
    // The code as the catalogue writes it (normalised, then looked up as it
    // stands or with a trailing "0"); empty when the catalogue does not
    // confirm it or is not available. Never throws.
    QCoro::Task<QString> validateAndNormalizeIcd(QString code);

    // The written code cleaned for the lookup: trimmed, upper case, without
    // blanks and the marks "!", "+", "*", "#", one trailing "-" dropped, and a
    // "." after the third character of a letter followed by three or more
    // digits. Empty for an empty code, "UNBEKANNT" and "N/A".
    static QString normalizedForm(const QString& code);

    QString catalogPath() const { return catalogPath_; }
    bool isInitialized() const;
    // The table and columns learnt from the schema; empty while none is known.
    struct Schema {
        QString table, codeColumn, textColumn;
    };
    QCoro::Task<Schema> schema();

private:
    struct State;
    QString catalogPath_;
    QString assetPath_;
    std::shared_ptr<State> state_;
    std::unique_ptr<SerialWorker> worker_;
};

}  // namespace orvane::app
