#pragma once
// The app's one client of the Ollama-compatible language-model server: one
// non-streaming chat exchange (a system and a user message in, the answer
// text out) and the list of the server's models. It never throws to its
// callers: every failure becomes a log line and an empty result. The server's
// address is read from the settings on every call.
#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <optional>

namespace orvane::app {

class OllamaService {
public:
    // The context window of every chat whose caller names none.
    static constexpr int kDefaultContextSize = 4096;
    // How long a whole exchange may take, up to the last byte of the answer.
    static constexpr std::chrono::milliseconds kChatTimeLimit{600'000};
    static constexpr std::chrono::milliseconds kModelListTimeLimit{3'000};

    static OllamaService& instance();

    // POSTs one chat to <host>/api/chat; the answer's message.content as
    // text, or nothing (a failure is logged with "[KI FEHLER] ...").
    QCoro::Task<std::optional<QString>> chat(QString model, QString systemPrompt, QString userPrompt,
                                             int contextSize = kDefaultContextSize);

    // The names of <host>/api/tags in the server's order; the fallback list
    // when the server cannot be reached or answers another status than 200.
    QCoro::Task<QStringList> listModels();

    // "gemma4:31b-mlx", "llama3".
    static QStringList fallbackModels();
    // `host` with exactly one trailing "/" removed.
    static QString baseUrl(const QString& host);
    // The chat body, byte for byte as the server gets it: model, messages
    // (system, then user), options (temperature 0.1, num_ctx), stream false.
    static QByteArray chatRequestBody(const QString& model, const QString& systemPrompt, const QString& userPrompt,
                                      int contextSize);

    // Tests shorten the limits; the defaults are the ones above.
    void setTimeLimits(std::chrono::milliseconds chat, std::chrono::milliseconds modelList);

private:
    OllamaService() = default;

    std::atomic<std::chrono::milliseconds> chatLimit_{kChatTimeLimit};
    std::atomic<std::chrono::milliseconds> modelListLimit_{kModelListTimeLimit};
};

}  // namespace orvane::app
