#include "core/shell/host_channels.h"

#include <utility>

namespace orvane::app {

MethodResult MethodResult::success(QVariant value) {
    MethodResult r;
    r.status = Status::Success;
    r.value = std::move(value);
    return r;
}

MethodResult MethodResult::error(QString code, QString message) {
    MethodResult r;
    r.status = Status::Error;
    r.errorCode = std::move(code);
    r.errorMessage = std::move(message);
    return r;
}

MethodResult MethodResult::notImplemented() { return MethodResult{}; }

HostChannels& HostChannels::instance() {
    static HostChannels* channels = new HostChannels();  // lives as long as the process
    return *channels;
}

void HostChannels::setHandler(const QString& channel, Handler handler) {
    if (handler) {
        handlers_.insert(channel, std::move(handler));
    } else {
        handlers_.remove(channel);
    }
}

bool HostChannels::hasHandler(const QString& channel) const { return handlers_.contains(channel); }

std::optional<MethodResult> HostChannels::invoke(const QString& channel, const QString& method,
                                                 const QVariant& arguments) const {
    const auto it = handlers_.constFind(channel);
    if (it == handlers_.constEnd()) return std::nullopt;
    // A copy: the handler may replace itself while it runs.
    const Handler handler = it.value();
    return handler(method, arguments);
}

}  // namespace orvane::app
