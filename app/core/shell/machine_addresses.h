#pragma once
// The addresses under which other devices of the practice reach this
// machine: every address of every network interface, in the order the
// system gives them, loopback and link-local ones left out, both address
// families. The speech-server tab and the folder-API box both show them.
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

namespace orvane::app {

// Asks the system now (a blocking netlink call). An error ends the listing
// and keeps what was found before it.
QStringList listMachineAddresses();
// The same on the app-files executor, for the UI thread to await; the empty
// list when the system does not answer in time.
QCoro::Task<QStringList> machineAddresses();
// The address as the host part of a URL: an IPv6 address in brackets.
QString addressInUrl(const QString& address);

}  // namespace orvane::app
