#pragma once
// Channels between the window shell (`orvane`) and the app: a channel name
// maps to one handler that the shell registers; the app calls a method by
// name and gets a success value, an error or the not-implemented answer.
// A channel without a handler gives no answer at all. Handlers run on the
// application's thread, where they are called.
#include <QHash>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

namespace orvane::app {

inline constexpr auto kClipboardChannel = "orvane/clipboard";
inline constexpr auto kFoldersChannel = "orvane/folders";

struct MethodResult {
    enum class Status { Success, Error, NotImplemented };

    Status status = Status::NotImplemented;
    QVariant value;  // Success: the answer; an invalid QVariant means "no value"
    QString errorCode;
    QString errorMessage;

    static MethodResult success(QVariant value = {});
    static MethodResult error(QString code, QString message);
    static MethodResult notImplemented();

    bool isSuccess() const { return status == Status::Success; }
};

class HostChannels {
public:
    using Handler = std::function<MethodResult(const QString& method, const QVariant& arguments)>;

    static HostChannels& instance();

    // Replaces the channel's handler; an empty handler removes it.
    void setHandler(const QString& channel, Handler handler);
    bool hasHandler(const QString& channel) const;

    // std::nullopt when nobody handles the channel.
    std::optional<MethodResult> invoke(const QString& channel, const QString& method,
                                       const QVariant& arguments = {}) const;

private:
    QHash<QString, Handler> handlers_;
};

}  // namespace orvane::app
