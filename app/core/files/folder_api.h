#pragma once
// The folder API: the practice's workstations fetch the folder-structure
// document (the sync document of DexmoraExportService) over HTTP.
//
//   GET /api/folders  -> 200, application/json, the document as compact JSON,
//                        built anew for every request
//   anything else     -> 404 "Not Found"
//
// Every answer carries "Access-Control-Allow-Origin: *" and closes its
// connection. The responder runs on the app's event loop; it listens on all
// IPv4 interfaces, since the workstations are other machines of the practice,
// and asks for no credentials.
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/runtime/task_scope.h"

class QTcpServer;
class QTcpSocket;

namespace orvane::app {

class DexmoraApiService final : public QObject {
    Q_OBJECT
public:
    static constexpr std::uint16_t kDefaultPort = 8182;
    // A request head larger than this, or slower than the deadline, is dropped.
    static constexpr int kMaxHeadBytes = 16 * 1024;
    static constexpr std::chrono::milliseconds kHeadDeadline{10000};

    explicit DexmoraApiService(std::uint16_t port = kDefaultPort, QObject* parent = nullptr);
    ~DexmoraApiService() override;

    // The app's one service, made on first use.
    static DexmoraApiService& instance();

    // Starts listening unless it already does; a failed bind is logged and
    // leaves the service stopped.
    QCoro::Task<> start();
    // Closes the server and every open connection at once. Never fails.
    void stop();

    bool isRunning() const;
    // The configured port (tests pass 0 and read the bound one here once running).
    std::uint16_t port() const;
    // Takes effect at the next start (tests pass 0 for a free port).
    void setPort(std::uint16_t port) { port_ = port; }
    // Listen on loopback only: for tests, which reach no other address.
    void setLoopbackOnlyForTesting(bool loopbackOnly) { loopbackOnly_ = loopbackOnly; }

private:
    void acceptPending();
    QCoro::Task<> answerFolders(QPointer<QTcpSocket> socket);

    std::uint16_t port_;
    bool loopbackOnly_ = false;
    QTcpServer* server_ = nullptr;
    TaskScope tasks_;
};

}  // namespace orvane::app
