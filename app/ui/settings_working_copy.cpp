/*
 * Holds an editable copy of the settings JSON and hands out one text field per key, made on first
 * request. An edit travels through the field's `changed` signal: the slot writes the map, records
 * the top-level key in `changedKeys_`, then mirrors a group folder between the global key and the
 * pipelines. Both kinds of field live in `fields_`, told apart by the name prefix that `configKey`
 * builds. `mergedForSave` later uses `changedKeys_` to decide which values of the copy win over
 * the live map.
 */
#include "ui/settings_working_copy.h"
#include "orvane/common/json_limits.h"

#include <vector>

namespace orvane::app::ui {

// The new text is stored before the signal goes out, so a slot that comes back here with the same
// text finds it equal and the chain stops.
void SettingsField::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    emit changed(text_);
}

// "konfigurationen" is an array from here on; `pipelines()` and the const lookup in
// `firstPipelineOfGroup` rely on that. The repair is not recorded as a change, so a save still
// writes the live value of that key until a pipeline is edited.
SettingsWorkingCopy::SettingsWorkingCopy(const Json& live) : map_(orvane::common::parse_json<Json>(live.dump())) {
    if (!map_.is_object()) map_ = Json::object();
    if (!map_.contains("konfigurationen") || !map_["konfigurationen"].is_array()) {
        map_["konfigurationen"] = Json::array();
    }
}

// Strings are taken as they are because `dump` would put quotes around them: "abc" stays abc,
// while 8181 becomes "8181" and true becomes "true".
QString SettingsWorkingCopy::textOf(const Json& object, const std::string& key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

QString SettingsWorkingCopy::text(const std::string& key) const { return textOf(map_, key); }

// The position stands between two underscores so that `deletePipeline` can read it back: position
// 2 with "ziel_pfad" gives "config_2_ziel_pfad".
std::string SettingsWorkingCopy::configKey(int position, const std::string& key) {
    return "config_" + std::to_string(position) + "_" + key;
}

SettingsField& SettingsWorkingCopy::globalField(const std::string& key) { return globalField(key, text(key)); }

// `initial` counts only when the field is made; later calls return the existing field with its
// current text. It is not written to the map either, so showing a field marks nothing as changed.
SettingsField& SettingsWorkingCopy::globalField(const std::string& key, const QString& initial) {
    auto& slot = fields_[key];
    if (slot) return *slot;
    slot = std::make_unique<SettingsField>(initial);
    QObject::connect(slot.get(), &SettingsField::changed, [this, key](const QString& value) {
        // Numbers stay text, as the user typed them.
        map_[key] = value.toStdString();
        changedKeys_.insert(key);
        // During `alignGroupFolders` the map and the change mark are still updated, but neither
        // the pipelines nor `onGlobalChanged` hear of it.
        if (aligning_) return;
        syncGlobalToPipeline(key, value);
        if (onGlobalChanged) onGlobalChanged(key);
    });
    return *slot;
}

SettingsField* SettingsWorkingCopy::existingGlobalField(const std::string& key) const {
    const auto it = fields_.find(key);
    return it == fields_.end() ? nullptr : it->second.get();
}

// The record must exist when its field is made, since `at` throws otherwise. The slot keeps the
// position it was made with, which is why a deletion has to drop the fields of all records that
// move.
SettingsField& SettingsWorkingCopy::pipelineField(int position, const std::string& key) {
    auto& slot = fields_[configKey(position, key)];
    if (slot) return *slot;
    slot = std::make_unique<SettingsField>(textOf(pipelines().at(static_cast<std::size_t>(position)), key));
    QObject::connect(slot.get(), &SettingsField::changed, [this, position, key](const QString& value) {
        Json& list = pipelines();
        // `pipelines()` is open to callers, so the list may have become shorter since the field
        // was made.
        if (position >= static_cast<int>(list.size())) return;
        list[static_cast<std::size_t>(position)][key] = value.toStdString();
        changedKeys_.insert("konfigurationen");
        syncPipelineToGlobal(position, key, value);
        if (key == "name" && onPipelineRenamed) onPipelineRenamed(position, value);
    });
    return *slot;
}

SettingsField* SettingsWorkingCopy::existingPipelineField(int position, const std::string& key) const {
    const auto it = fields_.find(configKey(position, key));
    return it == fields_.end() ? nullptr : it->second.get();
}

// Writes past the fields: an existing field of the key keeps its old text, and no pipeline is
// synchronised.
void SettingsWorkingCopy::setValue(const std::string& key, Json value) {
    map_[key] = std::move(value);
    changedKeys_.insert(key);
}

// A record without a mode counts as "Dokuorganizer" and so belongs to that mode's folder group.
QString SettingsWorkingCopy::modeOf(const Json& pipeline) {
    const QString mode = textOf(pipeline, "modus");
    return mode.isEmpty() ? QStringLiteral("Dokuorganizer") : mode;
}

// Two modes share each group and therefore its folders. A mode without a group takes no part in
// the synchronisation.
std::optional<std::pair<std::string, std::string>> SettingsWorkingCopy::groupKeys(const QString& mode) {
    if (mode == QLatin1String("Callisk") || mode == QLatin1String("audio_transkription")) {
        return std::pair<std::string, std::string>{"dexmora_callisk_in", "dexmora_callisk_out"};
    }
    if (mode == QLatin1String("Dokuorganizer") || mode == QLatin1String("ki_pdf_inhalt")) {
        return std::pair<std::string, std::string>{"dexmora_doku_personal", "dexmora_doku_pvs"};
    }
    return std::nullopt;
}

int SettingsWorkingCopy::firstPipelineOfGroup(const std::string& inputKey) const {
    const Json& list = map_["konfigurationen"];
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto keys = groupKeys(modeOf(list[i]));
        if (keys && keys->first == inputKey) return static_cast<int>(i);
    }
    return -1;
}

// The record is written directly because its field may not exist yet. Example: with group members
// at 0 and 2, a new "dexmora_doku_pvs" text lands in "ziel_pfad" of both. Setting a field calls
// `syncPipelineToGlobal` in turn, which finds the global text already equal for record 0 and
// returns early for record 2.
void SettingsWorkingCopy::syncGlobalToPipeline(const std::string& key, const QString& text) {
    Json& list = pipelines();
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto keys = groupKeys(modeOf(list[i]));
        if (!keys) continue;
        std::string bound;
        if (keys->first == key) bound = "pfad";
        if (keys->second == key) bound = "ziel_pfad";
        if (bound.empty()) continue;
        changedKeys_.insert("konfigurationen");
        list[i][bound] = text.toStdString();
        if (SettingsField* field = existingPipelineField(static_cast<int>(i), bound)) field->setText(text);
    }
}

void SettingsWorkingCopy::syncPipelineToGlobal(int position, const std::string& key, const QString& text) {
    if (key != "pfad" && key != "ziel_pfad") return;
    const auto keys = groupKeys(modeOf(pipelines().at(static_cast<std::size_t>(position))));
    if (!keys) return;
    // The group's folder is the one "Netzwerk & Sync" shows: its first
    // pipeline's. Another pipeline of the group keeps its own folder to itself,
    // so that what the workstations are served is what the page shows.
    if (position != firstPipelineOfGroup(keys->first)) return;
    const std::string& global = key == "pfad" ? keys->first : keys->second;
    map_[global] = text.toStdString();
    changedKeys_.insert(global);
    // Its change rule then carries the text to the rest of the group.
    if (SettingsField* field = existingGlobalField(global)) field->setText(text);
}

// The number is the old length plus one: with three records the new one is "Neue Pipeline 4" at
// position 3. The group keys are not touched here, even if the record is the first of its group.
int SettingsWorkingCopy::addPipeline() {
    Json& list = pipelines();
    Json entry = Json::object();
    entry["name"] = "Neue Pipeline " + std::to_string(list.size() + 1);
    entry["modus"] = "Dokuorganizer";
    entry["pfad"] = "";
    entry["ziel_pfad"] = "";
    entry["gdt_ziel_pfad"] = "";
    entry["windows_ziel_pfad"] = "";
    entry["anweisung"] = "Analysiere das Dokument und...";
    entry["anweisung_detail"] = "";
    list.push_back(std::move(entry));
    changedKeys_.insert("konfigurationen");
    return static_cast<int>(list.size()) - 1;
}

// A group without a pipeline is skipped, so its keys keep their last text.
void SettingsWorkingCopy::alignGroupFolders() {
    for (const char* inputKey : {"dexmora_callisk_in", "dexmora_doku_personal"}) {
        const int first = firstPipelineOfGroup(inputKey);
        if (first < 0) continue;
        const Json& record = pipelines()[static_cast<std::size_t>(first)];
        const auto keys = groupKeys(modeOf(record));
        for (const auto& [global, bound] : {std::pair{keys->first, std::string("pfad")},
                                            std::pair{keys->second, std::string("ziel_pfad")}}) {
            const QString shown = textOf(record, bound);
            // A missing key reads as empty text and would pass for an empty folder; the `contains`
            // test makes sure it is written all the same.
            if (text(global) == shown && map_.contains(global)) continue;
            map_[global] = shown.toStdString();
            changedKeys_.insert(global);
            // A field of the key is hidden while the group has a pipeline; it
            // takes the text without handing it on to the other pipelines.
            if (SettingsField* field = existingGlobalField(global)) {
                aligning_ = true;
                field->setText(shown);
                aligning_ = false;
            }
        }
    }
}

// The record goes first, then the fields, then the alignment, which has to see the shortened list.
// Deleting position 1 of 3 destroys the fields of 1 and 2 and keeps those of 0, so references to
// destroyed fields must not be used afterwards.
void SettingsWorkingCopy::deletePipeline(int position) {
    Json& list = pipelines();
    if (position < 0 || position >= static_cast<int>(list.size())) return;
    list.erase(list.begin() + position);
    changedKeys_.insert("konfigurationen");
    // Records behind it moved forward: their fields are made anew when shown.
    const std::string prefix = "config_";
    std::vector<std::string> gone;
    for (const auto& [name, field] : fields_) {
        if (name.rfind(prefix, 0) != 0) continue;
        const auto end = name.find('_', prefix.size());
        // For "config_12_ziel_pfad" the digits between the prefix and the next underscore give 12.
        // Names are collected first because erasing inside the loop would invalidate its iterator.
        const int at = std::stoi(name.substr(prefix.size(), end - prefix.size()));
        if (at >= position) gone.push_back(name);
    }
    for (const std::string& name : gone) fields_.erase(name);
    // A deleted pipeline leaves nothing behind in the group's folders: they
    // follow the group's new first pipeline.
    alignGroupFolders();
}

// The choice is made per top-level key: one edited pipeline name marks "konfigurationen", and the
// whole pipeline list of the copy is written. An unchanged key that the live map no longer has
// stays with the copy's value.
SettingsWorkingCopy::Json SettingsWorkingCopy::mergedForSave(const Json& live) const {
    Json merged = orvane::common::parse_json<Json>(map_.dump());
    if (!live.is_object()) return merged;
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        if (changedKeys_.count(it.key()) != 0) continue;
        const auto current = live.find(it.key());
        if (current != live.end()) it.value() = *current;
    }
    // Keys another screen added since the tab opened stay as well.
    for (auto it = live.begin(); it != live.end(); ++it) {
        if (!merged.contains(it.key())) merged[it.key()] = it.value();
    }
    return merged;
}

}  // namespace orvane::app::ui
