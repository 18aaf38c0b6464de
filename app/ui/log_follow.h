#pragma once
// A log view that follows new lines while it shows its end: a reader who has
// scrolled up more than 32 pixels keeps the place; scrolling back to the end
// resumes the following. The position lives in the owner of the log (the
// tab), so it survives a page switch.
#include <QString>

class QPlainTextEdit;

namespace orvane::app::ui {

class LogFollower {
public:
    static constexpr int kEndDistancePixels = 32;

    // Replaces the view's text with `text` and keeps or follows the position.
    void show(QPlainTextEdit* view, const QString& text);

private:
    bool positioned_ = false;
};

}  // namespace orvane::app::ui
