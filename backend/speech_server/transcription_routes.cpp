/*
 * Takes an uploaded recording from the HTTP request to the JSON reply. The handler registered for
 * both paths reads the spooled form into an Upload, logs a differing model name, then has the
 * recording converted to a WAV file that the Transcriber sends on. The recording itself stays in
 * the spooled body's file and is passed along as an offset and a length. Failures become HttpError
 * on the way: form errors in read_form, conversion and recognition errors in transcribe_upload,
 * which replaces temporary paths in the text of a 500 reply.
 */
#include "speech_server/transcription_routes.h"

#include "speech_server/app.h"
#include "speech_server/logging.h"
#include "speech_server/multipart_form.h"

#include "orvane/common/unicode_text.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace orvane::speech_server {
namespace {

// The validation reply of a form whose "file" is missing or is no file.
HttpError file_field_error(bool missing) {
    Json item = Json::object();
    item["type"] = missing ? "missing" : "value_error";
    item["loc"] = Json::array({"body", "file"});
    item["msg"] = missing ? "Field required" : "Value error, Expected UploadFile, received: <class 'str'>";
    item["input"] = nullptr;
    return HttpError(422, Json::array({item}));
}

// A text field as the form gives it: absent, or sent empty, is null.
std::optional<std::string> text_field(const MultipartForm& form, const char* name) {
    const FormPart* part = form.last(name);
    // A part that carries a file name is an upload, not text, and counts as absent too.
    if (!part || part->filename || part->value.empty()) return std::nullopt;
    return orvane::common::utf8_replace_invalid(part->value);
}

// The form reduced to what transcribe_upload needs. `file` gives the recording by offset and
// length, so `body` is kept beside it: the bytes are read from that body's path later, during
// conversion.
struct Upload {
    std::shared_ptr<const SpooledBody> body;
    FormPart file;
    std::optional<std::string> model_name;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
};

Upload read_form(const Request& req) {
    const auto boundary = multipart_boundary(req.header("Content-Type").value_or(""));
    if (!boundary || !req.body_file) throw file_field_error(true);
    MultipartForm form;
    try {
        form = parse_multipart_file(req.body_file->path(), *boundary);
    } catch (const MultipartTooManyParts&) {
        throw HttpError(400, "Too many parts. Maximum number of parts is " + std::to_string(kMaxFormParts) + ".");
    } catch (const MultipartError& e) {
        // The parser's reason goes to the debug log; the client gets a fixed text.
        logger()->debug("Malformed upload form: {}", e.what());
        throw HttpError(400, "There was an error parsing the body");
    }
    const FormPart* file = form.last("file");
    if (!file) throw file_field_error(true);
    if (!file->filename) throw file_field_error(false);
    return Upload{req.body_file, *file, text_field(form, "model"), text_field(form, "language"), text_field(form, "prompt")};
}

void note_model_override(const ServerConfig& config, const std::optional<std::string>& model_name) {
    if (!model_name) return;
    // Trimmed for the comparison only: a blank name or the configured model passes silently, while
    // the log shows the name as it was sent.
    const std::string trimmed = orvane::common::py_strip(*model_name);
    if (trimmed.empty() || trimmed == config.MODEL_NAME) return;
    // The logger has no record fields: the requested name follows the message.
    logger()->info("Ignoring request model override [requested_model={}]", escape_log_text(*model_name));
}

Json transcribe_upload(const Transcriber& transcriber, const UploadConverter& converter, const Upload& upload) {
    try {
        // An empty file part is answered with an empty transcript before ffmpeg or the engine is
        // involved.
        if (upload.file.length == 0) return Json{{"text", ""}};
        const std::string suffix = upload_suffix(upload.file.filename);
        // `wav` owns the converted file and deletes it on leaving the scope, so it has to live
        // until transcribe_wav_file has returned.
        const auto wav = converter.convert_range_to_wav_file(upload.body->path(), upload.file.offset, upload.file.length, suffix);
        const auto language = normalize_language(transcriber.config(), upload.language);
        std::string text = transcriber.transcribe_wav_file(wav->path(), language, upload.prompt,
                                                           transcriber.config().DEFAULT_ENGINE_VAD_CONFIG);
        return Json{{"text", std::move(text)}};
    } catch (const UploadRefused& e) {
        // UploadRefused is a std::runtime_error, so its handler has to stand before the general
        // one; otherwise a refusal would be answered with 500 instead of 400.
        logger()->info("Upload refused: {}", e.what());
        throw HttpError(400, e.what());
    } catch (const std::exception& e) {
        // The error may carry the client's file ending: escaped, it stays one line.
        logger()->error("Upload transcription failed\n{}: {}", error_kind_name(e), escape_log_text(e.what()));
        std::error_code ec;
        // Both folders can turn up in error texts: the one holding the spooled body, and the
        // temporary folder, whose file names stand in convert's command text. The log line above
        // keeps the full paths.
        std::vector<std::string> folders{upload.body->path().parent_path().string()};
        if (const auto temp = std::filesystem::temp_directory_path(ec); !ec) folders.push_back(temp.string());
        throw HttpError(500, "Transcription failed: " + without_temporary_paths(e.what(), folders));
    }
}

}  // namespace

// With folder "/tmp", "open /tmp/tmpA1.wav: No space" becomes "open <temporary file>: No space":
// the match runs from the folder to the first character of kEnds, here the colon. The search
// resumes one character further, inside the marker, which holds no slash and so cannot match
// again.
std::string without_temporary_paths(std::string text, const std::vector<std::string>& folders) {
    static constexpr std::string_view kEnds = " \t\r\n'\",;:)]}";
    static constexpr std::string_view kName =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-/";
    for (std::string folder : folders) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // A folder "/" would match the start of every absolute path, so it is skipped, as are
        // empty and relative ones.
        if (folder.size() < 2 || folder.front() != '/') continue;
        for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at + 1)) {
            // Only where a path starts, and only the folder or what lies in it.
            if (at > 0 && kName.find(text[at - 1]) != std::string_view::npos) continue;
            const std::size_t after = at + folder.size();
            // With "/tmp", the check above skips "/var/tmp/x" because 'r' precedes the match, and
            // this one skips "/tmpfiles" because 'f' neither continues the path nor ends it.
            if (after < text.size() && text[after] != '/' && kEnds.find(text[after]) == std::string_view::npos) continue;
            std::size_t end = after;
            while (end < text.size() && kEnds.find(text[end]) == std::string_view::npos) ++end;
            text.replace(at, end - at, "<temporary file>");
        }
    }
    return text;
}

std::string upload_suffix(const std::optional<std::string>& filename) {
    const std::string name = filename && !filename->empty() ? *filename : "audio.webm";
    std::string_view last = name;
    while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
    if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
    const auto dot = last.rfind('.');
    // "talk.MP3" gives ".MP3", while "talk", ".hidden" and "talk." have no usable extension and
    // give ".webm".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= last.size()) return ".webm";
    return std::string(last.substr(dot));
}

void add_transcription_routes(Router& router, std::shared_ptr<const Transcriber> transcriber, UploadConverter converter,
                              std::uint64_t upload_body_limit) {
    // One converter serves both routes; each handler holds a share of it and of the transcriber,
    // so they outlive this call.
    auto shared_converter = std::make_shared<const UploadConverter>(std::move(converter));
    // Conversion and recognition block for as long as they take, so the
    // handler runs on the worker pool; the body is on disk before it starts.
    for (const char* path : {"/audio/transcriptions", "/v1/audio/transcriptions"}) {
        router.add(RouteSpec{"POST", path, upload_body_limit, BodyStorage::spool, RouteClass::upload, Runs::worker_pool},
                   [transcriber, shared_converter](const Request& req) {
                       const Upload upload = read_form(req);
                       note_model_override(transcriber->config(), upload.model_name);
                       return json_response(transcribe_upload(*transcriber, *shared_converter, upload));
                   });
    }
}

}  // namespace orvane::speech_server
