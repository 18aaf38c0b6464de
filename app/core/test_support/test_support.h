#pragma once
// Small helpers shared by the app core's tests.
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/shell/log_console.h"

namespace orvane::app::test {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline QString q(const fs::path& path) { return QString::fromStdString(path.string()); }
inline std::string s(const QString& text) { return text.toStdString(); }

// Whether any log line contains `fragment`.
inline bool logContains(const QString& fragment) {
    for (const QString& line : LogConsole::instance().lines()) {
        if (line.contains(fragment)) return true;
    }
    return false;
}

inline int logCount(const QString& fragment) {
    int n = 0;
    for (const QString& line : LogConsole::instance().lines()) n += line.contains(fragment) ? 1 : 0;
    return n;
}

}  // namespace orvane::app::test
