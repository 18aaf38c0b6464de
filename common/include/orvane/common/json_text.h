#pragma once
// The two JSON text flavours the system's files and bodies use.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::common {

// Python's json.dumps. Defaults are Python's: no indent, separators
// (", ", ": "), ensure_ascii true (\uXXXX escapes, surrogate pairs above the
// BMP), keys in their stored order. With an indent, Python's default item
// separator becomes "," as json.dumps does. Floats are written as Python's
// repr() writes them (1.0, 1e-05, 1e+16, NaN, Infinity, -Infinity).
// indent = 0 (or negative) puts every item on its own line without spaces.
//
// Both writers: strings that are not valid UTF-8 are written with each
// invalid sequence replaced by U+FFFD (as Python's errors="replace" splits
// them), so the output is always valid JSON in valid UTF-8. Binary values and
// documents nested deeper than 1000 levels throw std::invalid_argument.
struct PyJsonOptions {
    std::optional<int> indent;
    std::optional<std::string> item_separator;  // default ", " (or "," with indent)
    std::string key_separator = ": ";
    bool ensure_ascii = true;
    // With ensure_ascii, DEL (0x7F) too is written as \u007f, as Python
    // does; false writes it as it is, which JSON allows, so that no character
    // grows more than threefold.
    bool escape_delete = true;
    bool sort_keys = false;
};
std::string py_json_dumps(const nlohmann::ordered_json& value, const PyJsonOptions& options = {});
std::string py_json_dumps(const nlohmann::json& value, const PyJsonOptions& options = {});

// py_json_dumps written item by item as a reader reports them (a SAX parse
// of a text), so that a document is written again without ever being built
// in memory: a value of a few bytes in the text costs no more than its
// output. The writer puts the separators; the caller reports a well-formed
// sequence (a key before each member's value). indent and sort_keys need
// the whole document and are refused (std::invalid_argument).
class PyJsonStreamWriter {
public:
    explicit PyJsonStreamWriter(std::string& out, const PyJsonOptions& options = {});

    void null_value();
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void floating(double value);
    void string(std::string_view value);
    void key(std::string_view name);
    void begin_array();
    void end_array();
    void begin_object();
    void end_object();

private:
    void before_value();

    std::string& out_;
    std::string item_separator_;
    std::string key_separator_;
    bool ensure_ascii_;
    bool escape_delete_;
    std::vector<bool> has_items_;  // per open array or object
    bool after_key_ = false;
};

// Changes to the members of a document's top-level object, for
// py_json_rewrite. `member` is asked before each member is written: true
// when it wrote what stands in its place (a key and a value, or nothing to
// drop it), and the member's own value is then skipped. `end` may add
// members before the object closes.
struct JsonTopLevelEdit {
    std::function<bool(std::string_view name, PyJsonStreamWriter& out)> member;
    std::function<void(PyJsonStreamWriter& out)> end;
};

// The JSON document in `text` as py_json_dumps would write it, read and
// written in one pass (the library's SAX parser, which does not recurse)
// without building it, appended to `out`. False when `text` is not JSON;
// `out` then holds a part of the output. Nesting is not limited here: the
// caller refuses what it cannot pass on (a first pass that counts the depth).
bool py_json_rewrite(std::string_view text, std::string& out, const PyJsonOptions& options = {},
                     const JsonTopLevelEdit& edit = {});

// The app's own files (settings.json, voice_bot_config.json, exports): raw
// UTF-8, two-space indentation, "key": value, keys in stored order, floats as
// the app's toolkit writes them (1.0 stays 1.0; exponent form below 1e-6 and
// from 1e21: 1e-7, 1e+21). Like the toolkit's encoder it refuses NaN and
// infinities (std::invalid_argument).
std::string app_json_text(const nlohmann::ordered_json& value);

// The app's request bodies, as its toolkit's encoder writes them: no spaces,
// non-ASCII as plain UTF-8.
std::string app_json_compact(const nlohmann::ordered_json& value);

}  // namespace orvane::common
