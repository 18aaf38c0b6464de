#include "speech_server/chat_body.h"

#include "speech_server/clamp.h"
#include "orvane/common/json_limits.h"
#include "orvane/common/json_text.h"

#include <stdexcept>

namespace orvane::speech_server {
namespace {

// Notes the kind of the document and the values of its top-level "model" and
// "stream" members; everything else is only parsed.
class ChatBodySax final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit ChatBodySax(ChatBody& body) : body_(body) {}

    bool null() override { return scalar([] { return Json(nullptr); }); }
    bool boolean(bool v) override { return scalar([v] { return Json(v); }); }
    bool number_integer(number_integer_t v) override { return scalar([v] { return Json(v); }); }
    bool number_unsigned(number_unsigned_t v) override { return scalar([v] { return Json(v); }); }
    bool number_float(number_float_t v, const string_t&) override { return scalar([v] { return Json(v); }); }
    bool string(string_t& v) override { return scalar([&v] { return Json(std::move(v)); }); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Json::value_t::object); }
    bool start_array(std::size_t) override { return open(Json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1 && body_.kind == Json::value_t::object) {
            noting_ = name == "model" ? Noting::model : name == "stream" ? Noting::stream : Noting::nothing;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Noting { nothing, model, stream };

    // Anything inside a noted array or object makes it non-empty.
    void content() {
        if (depth_ == 2 && noting_ != Noting::nothing) {
            Json& target = noting_ == Noting::model ? body_.model : stream_value_;
            if (target.empty()) {
                if (target.is_array()) target.push_back(nullptr);
                else target[""] = nullptr;
            }
        }
    }
    // A value is built only where it is kept: the strings of a long
    // conversation are parsed, never copied.
    template <class Make>
    bool scalar(const Make& make) {
        if (depth_ == 0) {
            body_.kind = make().type();
        } else if (depth_ == 1) {
            if (noting_ != Noting::nothing) note(make());
        } else {
            content();
        }
        return true;
    }
    bool open(Json::value_t kind) {
        if (depth_ == 0) {
            body_.kind = kind;
        } else if (depth_ == 1) {
            note(kind == Json::value_t::array ? Json::array() : Json::object());
        } else {
            content();
        }
        // Deeper than the shared limit: not passed on, as any outside JSON.
        return ++depth_ <= orvane::common::kJsonMaxDepth;
    }
    bool close() {
        if (--depth_ == 1) noting_ = Noting::nothing;
        return true;
    }
    void note(Json value) {
        const bool structured = value.is_structured();
        if (noting_ == Noting::model) body_.model = std::move(value);
        if (noting_ == Noting::stream) stream_value_ = std::move(value);
        if (!structured) noting_ = Noting::nothing;
    }

    ChatBody& body_;
    std::size_t depth_ = 0;
    Noting noting_ = Noting::nothing;

public:
    Json stream_value_;
};

}  // namespace

ChatBody read_chat_body(std::string_view text) {
    ChatBody body;
    ChatBodySax sax(body);
    if (!nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/true)) return ChatBody{};
    body.is_json = true;
    body.stream = json_truthy(sax.stream_value_);
    return body;
}

std::string forwarded_chat_body(std::string_view text, const ChatBody& body, const std::string& model) {
    if (!body.is_json) {
        Json only_model = Json::object();
        only_model["model"] = model;
        return orvane::common::py_json_dumps(only_model);
    }
    bool model_written = false;
    const auto write_model = [&](orvane::common::PyJsonStreamWriter& out) {
        out.key("model");
        out.string(model);
        model_written = true;
    };
    const orvane::common::JsonTopLevelEdit edit{
        [&](std::string_view name, orvane::common::PyJsonStreamWriter& out) {
            if (name != "model") return false;
            if (!model_written) write_model(out);
            return true;
        },
        [&](orvane::common::PyJsonStreamWriter& out) {
            if (!model_written) write_model(out);
        }};
    // Escaping non-ASCII text at most triples it ("ä", two bytes, becomes
    // six; DEL, which Python would escape sixfold, stays as it is). Reserved
    // at once, the output is never copied while it grows, and pages reserved
    // but not written cost no memory.
    std::string out;
    out.reserve(3 * text.size() + 6 * model.size() + 16);
    if (!orvane::common::py_json_rewrite(text, out, {.escape_delete = false}, edit)) {
        throw std::logic_error("a chat body read once could not be read again");
    }
    return out;
}

}  // namespace orvane::speech_server
