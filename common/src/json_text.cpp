#include "orvane/common/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "utf8_decode.h"

namespace orvane::common {
namespace {

using detail::append_utf8;
using detail::decode_utf8;

// Deeper documents are refused rather than risking the stack; neither Python
// (recursion limit) nor anything the system stores comes near this.
constexpr int kMaxDepth = 1000;

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
}

// Escapes as json.encoder does; both Python and Dart write the same short
// escapes and lower-case \u00XX for the other control characters. Invalid
// UTF-8 becomes U+FFFD so that the output is always valid JSON text.
// DEL (0x7F) is ASCII, but Python's ensure_ascii escapes it too.
void append_json_string(std::string& out, std::string_view s, bool ensure_ascii, bool escape_delete = true) {
    out += '"';
    out.reserve(out.size() + s.size() + 1);
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Printable ASCII other than the quote and the backslash goes out as
        // one run: log and text bodies are mostly that.
        std::size_t run = pos;
        while (run < s.size()) {
            const unsigned char r = static_cast<unsigned char>(s[run]);
            if (r < 0x20 || r >= 0x7F || r == '"' || r == '\\') break;
            ++run;
        }
        if (run > pos) {
            out.append(s.data() + pos, run - pos);
            pos = run;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            ++pos;
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || (ensure_ascii && escape_delete && c == 0x7F)) {
                        append_u_escape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            continue;
        }
        const auto d = decode_utf8(s, pos);
        if (ensure_ascii) {
            if (d.cp >= 0x10000) {
                const char32_t v = d.cp - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u_escape(out, d.cp);
            }
        } else if (d.valid) {
            out.append(s.substr(pos, d.size));
        } else {
            append_utf8(out, detail::kReplacement);
        }
        pos += d.size;
    }
    out += '"';
}

// Shortest digits that read back as `x` (x finite, non-zero handled too),
// with the decimal exponent of the first digit: x = d.ddd × 10^exp10.
struct ShortestDigits {
    bool negative;
    std::string digits;
    int exp10;
};

ShortestDigits shortest_digits(double x) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    ShortestDigits out{false, {}, 0};
    if (!text.empty() && text.front() == '-') {
        out.negative = true;
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    for (char ch : text.substr(0, e)) {
        if (ch != '.') out.digits += ch;
    }
    std::string_view exp = text.substr(e + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), out.exp10);
    return out;
}

// Writes shortest digits in positional or exponential notation. Positional
// notation always shows a fraction ("1.0"); the exponent form is d[.ddd]e±N
// with at least `min_exp_digits` exponent digits.
std::string format_double(double x, int low_exp, int high_exp, int min_exp_digits) {
    const ShortestDigits sd = shortest_digits(x);
    std::string out = sd.negative ? "-" : "";
    const int n = static_cast<int>(sd.digits.size());
    if (sd.exp10 < low_exp || sd.exp10 >= high_exp) {
        out += sd.digits[0];
        if (n > 1) {
            out += '.';
            out.append(sd.digits, 1);
        }
        out += 'e';
        out += sd.exp10 < 0 ? '-' : '+';
        std::string e = std::to_string(sd.exp10 < 0 ? -sd.exp10 : sd.exp10);
        if (static_cast<int>(e.size()) < min_exp_digits) e.insert(0, static_cast<std::size_t>(min_exp_digits) - e.size(), '0');
        out += e;
        return out;
    }
    const int point = sd.exp10 + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += sd.digits;
    } else if (point >= n) {
        out += sd.digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else {
        out.append(sd.digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(sd.digits, static_cast<std::size_t>(point));
    }
    return out;
}

// float.__repr__: exponent form when the exponent is below -4 or at least 16.
std::string python_float_repr(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    return format_double(x, -4, 16, 2);
}

// double.toString of the Dart VM: exponent form below 1e-6 and from 1e21 on.
std::string dart_double_text(double x) {
    if (!std::isfinite(x)) {
        // JsonEncoder refuses non-finite numbers as well.
        throw std::invalid_argument("JSON text cannot hold NaN or Infinity");
    }
    return format_double(x, -6, 21, 1);
}

template <class Json>
[[noreturn]] void unsupported(const Json& value) {
    throw std::invalid_argument(std::string("JSON text cannot hold a value of type ") + value.type_name());
}

// One layout for both flavours: the app's is Python's with indent 2, ",",
// ": ", raw text and the toolkit's own float format.
struct Writer {
    std::string out;
    std::string (*format_float)(double) = python_float_repr;
    std::string indent;  // per level; meaningful only when has_indent
    bool has_indent = false;
    std::string item_sep;
    std::string key_sep;
    bool ensure_ascii = true;
    bool escape_delete = true;
    bool sort_keys = false;

    void newline(int level) {
        out += '\n';
        for (int i = 0; i < level; ++i) out += indent;
    }

    template <class Json>
    void write(const Json& v, int level) {
        if (level > kMaxDepth) throw std::invalid_argument("JSON value nested too deeply");
        switch (v.type()) {
            case nlohmann::json::value_t::null: out += "null"; return;
            case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
            case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
            case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
            case nlohmann::json::value_t::number_float: out += format_float(v.template get<double>()); return;
            case nlohmann::json::value_t::string:
                append_json_string(out, v.template get_ref<const std::string&>(), ensure_ascii, escape_delete);
                return;
            case nlohmann::json::value_t::array: {
                if (v.empty()) {
                    out += "[]";
                    return;
                }
                out += '[';
                bool first = true;
                for (const auto& item : v) {
                    if (!first) out += item_sep;
                    if (has_indent) newline(level + 1);
                    first = false;
                    write(item, level + 1);
                }
                if (has_indent) newline(level);
                out += ']';
                return;
            }
            case nlohmann::json::value_t::object: {
                if (v.empty()) {
                    out += "{}";
                    return;
                }
                std::vector<std::pair<const std::string*, const Json*>> items;
                items.reserve(v.size());
                for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
                if (sort_keys) {
                    // UTF-8 byte order is code-point order, which is how Python sorts str.
                    std::stable_sort(items.begin(), items.end(),
                                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
                }
                out += '{';
                bool first = true;
                for (const auto& [key, value] : items) {
                    if (!first) out += item_sep;
                    if (has_indent) newline(level + 1);
                    first = false;
                    append_json_string(out, *key, ensure_ascii, escape_delete);
                    out += key_sep;
                    write(*value, level + 1);
                }
                if (has_indent) newline(level);
                out += '}';
                return;
            }
            default: unsupported(v);
        }
    }
};

template <class Json>
std::string py_dumps(const Json& value, const PyJsonOptions& options) {
    Writer w;
    if (options.indent) {
        w.has_indent = true;
        // ' ' * indent: zero or a negative count gives newlines without spaces.
        w.indent.assign(static_cast<std::size_t>(*options.indent > 0 ? *options.indent : 0), ' ');
    }
    w.item_sep = options.item_separator ? *options.item_separator : (w.has_indent ? "," : ", ");
    w.key_sep = options.key_separator;
    w.ensure_ascii = options.ensure_ascii;
    w.escape_delete = options.escape_delete;
    w.sort_keys = options.sort_keys;
    w.write(value, 0);
    return std::move(w.out);
}

}  // namespace

std::string py_json_dumps(const nlohmann::ordered_json& value, const PyJsonOptions& options) {
    return py_dumps(value, options);
}

std::string py_json_dumps(const nlohmann::json& value, const PyJsonOptions& options) {
    return py_dumps(value, options);
}

PyJsonStreamWriter::PyJsonStreamWriter(std::string& out, const PyJsonOptions& options)
    : out_(out), item_separator_(options.item_separator.value_or(", ")), key_separator_(options.key_separator),
      ensure_ascii_(options.ensure_ascii), escape_delete_(options.escape_delete) {
    if (options.indent || options.sort_keys) {
        throw std::invalid_argument("a JSON text written item by item has no indent and keeps its key order");
    }
}

void PyJsonStreamWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_ += item_separator_;
    has_items_.back() = true;
}

void PyJsonStreamWriter::null_value() {
    before_value();
    out_ += "null";
}

void PyJsonStreamWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

namespace {

// An integer's decimal digits appended without a string of its own: a body
// may hold millions of them.
template <class Int>
void append_integer(std::string& out, Int value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

void PyJsonStreamWriter::integer(std::int64_t value) {
    before_value();
    append_integer(out_, value);
}

void PyJsonStreamWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    append_integer(out_, value);
}

void PyJsonStreamWriter::floating(double value) {
    before_value();
    out_ += python_float_repr(value);
}

void PyJsonStreamWriter::string(std::string_view value) {
    before_value();
    append_json_string(out_, value, ensure_ascii_, escape_delete_);
}

void PyJsonStreamWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name, ensure_ascii_, escape_delete_);
    out_ += key_separator_;
    after_key_ = true;
}

void PyJsonStreamWriter::begin_array() {
    before_value();
    out_ += '[';
    has_items_.push_back(false);
}

void PyJsonStreamWriter::end_array() {
    has_items_.pop_back();
    out_ += ']';
}

void PyJsonStreamWriter::begin_object() {
    before_value();
    out_ += '{';
    has_items_.push_back(false);
}

void PyJsonStreamWriter::end_object() {
    has_items_.pop_back();
    out_ += '}';
}

namespace {

// Hands what the parser reports to the writer, skipping the values of the
// top-level members the edit took over.
class RewritingSax final : public nlohmann::json_sax<nlohmann::json> {
public:
    RewritingSax(PyJsonStreamWriter& out, const JsonTopLevelEdit& edit) : out_(out), edit_(edit) {}

    bool null() override { return scalar([&] { out_.null_value(); }); }
    bool boolean(bool v) override { return scalar([&] { out_.boolean(v); }); }
    bool number_integer(number_integer_t v) override { return scalar([&] { out_.integer(v); }); }
    bool number_unsigned(number_unsigned_t v) override { return scalar([&] { out_.unsigned_integer(v); }); }
    bool number_float(number_float_t v, const string_t&) override { return scalar([&] { out_.floating(v); }); }
    bool string(string_t& v) override { return scalar([&] { out_.string(v); }); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        if (!open(true)) out_.begin_object();
        return true;
    }
    bool key(string_t& name) override {
        if (skipping_ > 0) return true;
        if (depth_ == 1 && top_is_object_ && edit_.member && edit_.member(name, out_)) {
            skip_next_ = true;
            return true;
        }
        out_.key(name);
        return true;
    }
    bool end_object() override {
        if (close()) return true;
        if (depth_ == 0 && top_is_object_ && edit_.end) edit_.end(out_);
        out_.end_object();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!open(false)) out_.begin_array();
        return true;
    }
    bool end_array() override {
        if (!close()) out_.end_array();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // A scalar is written unless it is (part of) a skipped value.
    template <class Write>
    bool scalar(Write write) {
        if (skip_next_) {
            skip_next_ = false;
        } else if (skipping_ == 0) {
            write();
        }
        return true;
    }
    // True when the opened array or object is skipped.
    bool open(bool object) {
        if (depth_++ == 0) top_is_object_ = object;
        if (skip_next_) {
            skip_next_ = false;
            skipping_ = 1;
            return true;
        }
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        return false;
    }
    // True when the closed array or object was skipped.
    bool close() {
        --depth_;
        if (skipping_ == 0) return false;
        --skipping_;
        return true;
    }

    PyJsonStreamWriter& out_;
    const JsonTopLevelEdit& edit_;
    std::size_t depth_ = 0;
    bool top_is_object_ = false;
    bool skip_next_ = false;    // the next value belongs to a member the edit took over
    std::size_t skipping_ = 0;  // open arrays and objects inside a skipped value
};

}  // namespace

bool py_json_rewrite(std::string_view text, std::string& out, const PyJsonOptions& options, const JsonTopLevelEdit& edit) {
    PyJsonStreamWriter writer(out, options);
    RewritingSax sax(writer, edit);
    return nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/true);
}

std::string app_json_text(const nlohmann::ordered_json& value) {
    Writer w;
    w.format_float = dart_double_text;
    w.has_indent = true;
    w.indent = "  ";
    w.item_sep = ",";
    w.key_sep = ": ";
    w.ensure_ascii = false;
    w.write(value, 0);
    return std::move(w.out);
}

std::string app_json_compact(const nlohmann::ordered_json& value) {
    PyJsonOptions options;
    options.item_separator = ",";
    options.key_separator = ":";
    options.ensure_ascii = false;
    return py_json_dumps(value, options);
}

}  // namespace orvane::common
