#pragma once
// Helpers of the registry and file-helper tests.
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QString>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <optional>
#include <type_traits>

namespace orvane::app::testsupport {

inline QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// Writes a file, creating its folder.
inline void writeFile(const std::filesystem::path& p, const std::string& content) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
struct TaskBox {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<> captureTask(QCoro::Task<T> task, TaskBox<T>* box) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
        } else {
            box->value = co_await task;
        }
    } catch (...) {
        box->error = std::current_exception();
    }
    box->done = true;
    if (box->loop) box->loop->quit();
}

// Runs a task to its end on a local event loop and hands back its result or
// rethrows its exception. QCoro::waitFor of qcoro 0.8 never returns when the
// task throws, so the tests use this instead.
template <typename T>
T runTask(QCoro::Task<T> task) {
    TaskBox<T> box;
    QEventLoop loop;
    auto wrapper = captureTask(std::move(task), &box);
    if (!box.done) {
        box.loop = &loop;
        loop.exec();
    }
    if (box.error) std::rethrow_exception(box.error);
    if constexpr (!std::is_void_v<T>) return std::move(*box.value);
}

}  // namespace orvane::app::testsupport
