#pragma once
// What the settings tab edits: a deep copy of the live settings map and one
// text model per field key, shared by every widget that shows the key. The
// practice software's folder keys and the folder pipelines of their group
// are kept in step in both directions; a text is only set when it differs,
// which ends the back-and-forth between a global field and pipeline fields.
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace orvane::app::ui {

// One field's text; `changed` fires only when the text really changes.
class SettingsField : public QObject {
    Q_OBJECT
public:
    explicit SettingsField(QString text, QObject* parent = nullptr) : QObject(parent), text_(std::move(text)) {}
    const QString& text() const { return text_; }
    void setText(const QString& text);

signals:
    void changed(const QString& text);

private:
    QString text_;
};

class SettingsWorkingCopy {
public:
    using Json = nlohmann::ordered_json;

    explicit SettingsWorkingCopy(const Json& live);

    Json& map() { return map_; }
    const Json& map() const { return map_; }
    Json& pipelines() { return map_["konfigurationen"]; }

    // The working copy's key as text (numbers and truth values as JSON text);
    // empty when absent or null.
    QString text(const std::string& key) const;
    static QString textOf(const Json& object, const std::string& key);

    // The field of a settings key, made with `initial` on first use.
    SettingsField& globalField(const std::string& key, const QString& initial);
    // With the working copy's text as the initial text.
    SettingsField& globalField(const std::string& key);
    SettingsField* existingGlobalField(const std::string& key) const;
    // The field of a pipeline's key ("name", "pfad", ...) at `position`.
    SettingsField& pipelineField(int position, const std::string& key);
    SettingsField* existingPipelineField(int position, const std::string& key) const;

    // Sets a top-level key from outside a field (choices, switches).
    void setValue(const std::string& key, Json value);
    void markPipelinesChanged() { changedKeys_.insert("konfigurationen"); }

    void syncGlobalToPipeline(const std::string& key, const QString& text);
    void syncPipelineToGlobal(int position, const std::string& key, const QString& text);

    // The four group keys become the folders of their group's first
    // pipeline, where one exists: what "Netzwerk & Sync" shows for the group
    // is what the export and the folder API serve.
    void alignGroupFolders();

    // Appends "Neue Pipeline <n>"; answers its position.
    int addPipeline();
    // Removes the record and the fields of it and of every record behind it;
    // the group keys then follow the group's (new) first pipeline.
    void deletePipeline(int position);

    // The group keys (input, output) of a mode, when it has a group.
    static std::optional<std::pair<std::string, std::string>> groupKeys(const QString& mode);
    static QString modeOf(const Json& pipeline);
    // First pipeline of the group of `inputKey` ("dexmora_callisk_in" or
    // "dexmora_doku_personal"), or -1.
    int firstPipelineOfGroup(const std::string& inputKey) const;

    // What a save writes: the working copy, except that keys the tab has not
    // changed since it opened keep the live map's value (another screen may
    // have changed them meanwhile).
    Json mergedForSave(const Json& live) const;

    // Called after a global field's key changed.
    std::function<void(const std::string& key)> onGlobalChanged;
    // Called after a pipeline's name changed.
    std::function<void(int position, const QString& name)> onPipelineRenamed;

private:
    static std::string configKey(int position, const std::string& key);

    Json map_;
    std::map<std::string, std::unique_ptr<SettingsField>> fields_;
    std::set<std::string> changedKeys_;
    // Set while alignGroupFolders sets a global field's text.
    bool aligning_ = false;
};

}  // namespace orvane::app::ui
