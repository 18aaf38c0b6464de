#pragma once
// Runs a task to its end on a local event loop and hands back its result or
// rethrows its exception. QCoro::waitFor of qcoro 0.8 never returns when the
// task throws, so the tests use this instead.
#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>

namespace orvane::app::testsupport {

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
