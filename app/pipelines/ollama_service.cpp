#include "pipelines/ollama_service.h"

#include <QStringDecoder>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/runtime/network_failure.h"
#include "core/settings/settings_manager.h"
#include "core/shell/log_console.h"
#include "orvane/common/json_limits.h"
#include "orvane/common/json_text.h"
#include "pipelines/http_exchange.h"

namespace orvane::app {
namespace {

using Json = nlohmann::ordered_json;

std::string compactJson(const Json& value) { return common::app_json_compact(value); }

QString jsonValueText(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(compactJson(value));
}

QUrl serviceUrl(const QString& path) {
    return QUrl(OllamaService::baseUrl(SettingsManager::instance().ollamaHost()) + path);
}

// The answer text of a chat: message.content, or nothing when either is missing.
std::optional<QString> answerText(const QByteArray& body) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(body);
    if (utf8.hasError()) throw std::runtime_error("Antwort ist kein gültiges UTF-8");
    const Json answer = orvane::common::parse_json<Json>(text.toStdString());
    if (!answer.is_object()) return std::nullopt;
    const auto message = answer.find("message");
    if (message == answer.end() || !message->is_object()) return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end() || content->is_null()) return std::nullopt;
    return jsonValueText(*content);
}

QStringList modelNames(const QString& text) {
    const Json answer = orvane::common::parse_json<Json>(text.toStdString());
    if (!answer.is_object()) throw std::runtime_error("Antwort ist kein JSON-Objekt");
    QStringList names;
    const auto models = answer.find("models");
    if (models == answer.end() || models->is_null()) return names;
    if (!models->is_array()) throw std::runtime_error("\"models\" ist keine Liste");
    for (const Json& entry : *models) {
        if (!entry.is_object()) continue;
        const auto name = entry.find("name");
        if (name != entry.end() && !name->is_null()) names << jsonValueText(*name);
    }
    return names;
}

}  // namespace

OllamaService& OllamaService::instance() {
    static OllamaService service;
    return service;
}

QStringList OllamaService::fallbackModels() { return {QStringLiteral("gemma4:31b-mlx"), QStringLiteral("llama3")}; }

QString OllamaService::baseUrl(const QString& host) {
    return host.endsWith(QLatin1Char('/')) ? host.chopped(1) : host;
}

QByteArray OllamaService::chatRequestBody(const QString& model, const QString& systemPrompt, const QString& userPrompt,
                                          int contextSize) {
    const Json body = {
        {"model", model.toStdString()},
        {"messages", Json::array({Json{{"role", "system"}, {"content", systemPrompt.toStdString()}},
                                  Json{{"role", "user"}, {"content", userPrompt.toStdString()}}})},
        {"options", Json{{"temperature", 0.1}, {"num_ctx", contextSize}}},
        {"stream", false},
    };
    return QByteArray::fromStdString(compactJson(body));
}

void OllamaService::setTimeLimits(std::chrono::milliseconds chat, std::chrono::milliseconds modelList) {
    chatLimit_.store(chat);
    modelListLimit_.store(modelList);
}

QCoro::Task<std::optional<QString>> OllamaService::chat(QString model, QString systemPrompt, QString userPrompt,
                                                        int contextSize) {
    QString failure;
    try {
        HttpRequest request;
        request.url = serviceUrl(QStringLiteral("/api/chat"));
        request.method = "POST";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = chatRequestBody(model, systemPrompt, userPrompt, contextSize);
        auto exchanging = exchangeHttp(request, chatLimit_.load());
        const HttpExchange exchange = co_await exchanging;
        if (!exchange.status) {
            failure = exchange.error;
        } else if (*exchange.status != 200) {
            customPrint(QStringLiteral("[KI FEHLER] HTTP Status: ") + QString::number(*exchange.status) +
                        QStringLiteral(" - ") +
                        httpStatusExplained(*exchange.status, decodeWithCharset(exchange.body, exchange.contentType)));
            co_return std::nullopt;
        } else {
            co_return answerText(exchange.body);
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // Named by what failed: the language-model server at the address the settings give.
    customPrint(QStringLiteral("[KI FEHLER] Chat fehlgeschlagen: Sprachmodell-Server (Ollama) unter ") +
                maskedUrl(baseUrl(SettingsManager::instance().ollamaHost())) + QStringLiteral(": ") + failure);
    co_return std::nullopt;
}

QCoro::Task<QStringList> OllamaService::listModels() {
    QString failure;
    try {
        HttpRequest request;
        request.url = serviceUrl(QStringLiteral("/api/tags"));
        auto exchanging = exchangeHttp(request, modelListLimit_.load());
        const HttpExchange exchange = co_await exchanging;
        if (!exchange.status) {
            failure = exchange.error;
        } else if (*exchange.status != 200) {
            co_return fallbackModels();
        } else {
            co_return modelNames(decodeWithCharset(exchange.body, exchange.contentType));
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    customPrint(QStringLiteral("[WARNUNG] Konnte Ollama-Modelle nicht abrufen: ") + failure);
    co_return fallbackModels();
}

}  // namespace orvane::app
