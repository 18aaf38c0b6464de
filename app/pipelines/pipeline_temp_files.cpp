#include "pipelines/pipeline_temp_files.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>

namespace orvane::app {

QString pipelineTempPath(const QString& inputPath, const QString& suffix) {
    const auto stamp = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const QString name = QString::number(stamp) + QLatin1Char('_') + QFileInfo(inputPath).completeBaseName() + suffix;
    return QDir(QDir::tempPath()).filePath(name);
}

}  // namespace orvane::app
