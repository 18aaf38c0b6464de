// The machine's addresses as other devices see them, checked against the
// kernel's own list read through getifaddrs.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QSet>

#include <QCoro/QCoroTask>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "core/shell/machine_addresses.h"

namespace orvane::app {
namespace {

// Every address of an interface that is no loopback, loopback and
// link-local addresses left out.
QSet<QString> kernelAddresses() {
    QSet<QString> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        QHostAddress ip(a->ifa_addr);
        if (ip.isLoopback() || ip.isLinkLocal()) continue;
        ip.setScopeId(QString());
        out.insert(ip.toString());
    }
    ::freeifaddrs(list);
    return out;
}

TEST(MachineAddresses, AreTheKernelsAddressesWithoutLoopbackAndLinkLocal) {
    const QStringList listed = listMachineAddresses();
    const QSet<QString> seen(listed.begin(), listed.end());
    EXPECT_EQ(seen, kernelAddresses()) << listed.join(QLatin1Char(' ')).toStdString();
    for (const QString& text : listed) {
        const QHostAddress ip(text);
        EXPECT_FALSE(ip.isNull()) << text.toStdString();
        EXPECT_FALSE(ip.isLoopback()) << text.toStdString();
        EXPECT_FALSE(ip.isLinkLocal()) << text.toStdString();
        EXPECT_FALSE(text.contains(QLatin1Char('%'))) << "a zone is of no use to another device: " << text.toStdString();
    }
    // The awaited form answers the same list from its executor.
    EXPECT_EQ(QCoro::waitFor(machineAddresses()), listed);
}

TEST(MachineAddresses, IPv6GoesIntoAUrlInBrackets) {
    EXPECT_EQ(addressInUrl(QStringLiteral("192.168.1.5")), QStringLiteral("192.168.1.5"));
    EXPECT_EQ(addressInUrl(QStringLiteral("fd00::5")), QStringLiteral("[fd00::5]"));
}

}  // namespace
}  // namespace orvane::app
