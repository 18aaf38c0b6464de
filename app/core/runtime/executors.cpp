#include "core/runtime/executors.h"

#include <QThread>

#include <algorithm>

namespace orvane::app {

BoundedExecutor::BoundedExecutor(QString name, int threads) : name_(std::move(name)) {
    pool_.setObjectName(name_);
    pool_.setMaxThreadCount(std::max(threads, 1));
}

BoundedExecutor::~BoundedExecutor() { pool_.waitForDone(); }

BoundedExecutor& cpuExecutor() {
    // Never destroyed: jobs may still run while the process ends.
    static auto* executor = new BoundedExecutor(QStringLiteral("cpu"), std::max(QThread::idealThreadCount(), 2));
    return *executor;
}

BoundedExecutor& hashingExecutor() {
    // Never destroyed: a read may hang on a share while the process ends.
    static auto* executor = new BoundedExecutor(QStringLiteral("file-hashing"), 4);
    return *executor;
}

FileSystemExecutor::FileSystemExecutor(QString name, int threads, std::chrono::milliseconds callLimit)
    : pool_(std::move(name), threads), callLimit_(callLimit) {}

void FileSystemExecutor::setLayer(Layer layer) {
    std::lock_guard lock(layerMutex_);
    layer_ = layer ? std::make_shared<const Layer>(std::move(layer)) : nullptr;
}

std::shared_ptr<const FileSystemExecutor::Layer> FileSystemExecutor::currentLayer() const {
    std::lock_guard lock(layerMutex_);
    return layer_;
}

FileSystemExecutor& practiceFolders() {
    // Never destroyed: a call may hang on a share while the process ends.
    static auto* executor = new FileSystemExecutor(QStringLiteral("practice-folders"), 8, std::chrono::seconds(10));
    return *executor;
}

FileSystemExecutor& appFiles() {
    static auto* executor = new FileSystemExecutor(QStringLiteral("app-files"), 2, std::chrono::seconds(10));
    return *executor;
}

}  // namespace orvane::app
