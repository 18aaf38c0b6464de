#pragma once
// The log console as a view: every line of logNotifier(), oldest first, in a
// read-only monospaced text that follows new lines, and "Kopieren", which puts
// all lines on the clipboard.
#include <QStringList>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace orvane::app {

// Makes a log view break its lines at its right edge (inside a long word or
// path where a line has no space), so that no line is cut off.
void wrapLogLines(QPlainTextEdit* view);

class LogConsoleView : public QWidget {
    Q_OBJECT
public:
    explicit LogConsoleView(QWidget* parent = nullptr);

    // The text shown, one entry per line (an entry may hold line breaks).
    QString shownText() const;
    QPushButton* copyButton() const { return copyButton_; }
    QLabel* notice() const { return notice_; }
    QPlainTextEdit* textView() const { return text_; }

    static constexpr int kNoticeMilliseconds = 4000;

public slots:
    void copyAll();

private:
    void scheduleRefresh();
    void refresh();

    QPlainTextEdit* text_;
    QPushButton* copyButton_;
    QLabel* notice_;
    QTimer* noticeTimer_;
    bool refreshPending_ = false;
};

}  // namespace orvane::app
