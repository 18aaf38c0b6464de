#include "core/shell/machine_addresses.h"

#include <QHostAddress>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

#include <optional>

#include "core/runtime/executors.h"

namespace orvane::app {

QStringList listMachineAddresses() {
    QStringList found;
    try {
        for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
            if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
            for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
                QHostAddress ip = entry.ip();
                if (ip.isNull() || ip.isLoopback() || ip.isLinkLocal()) continue;
                // A zone only means something on this machine; others cannot use it.
                ip.setScopeId(QString());
                found.push_back(ip.toString());
            }
        }
    } catch (...) {
        // What was found before the error is kept.
    }
    return found;
}

QCoro::Task<QStringList> machineAddresses() {
    auto listing = appFiles().call([] { return listMachineAddresses(); });
    std::optional<QStringList> found;
    try {
        found = co_await listing;
    } catch (...) {
        // listMachineAddresses keeps its own partial result; nothing else can fail here.
    }
    QStringList addresses = found.value_or(QStringList{});
    co_return addresses;
}

QString addressInUrl(const QString& address) {
    return address.contains(QLatin1Char(':')) ? QLatin1Char('[') + address + QLatin1Char(']') : address;
}

}  // namespace orvane::app
