#include "core/shell/log_console_view.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "core/shell/log_console.h"

namespace orvane::app {

void wrapLogLines(QPlainTextEdit* view) {
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

LogConsoleView::LogConsoleView(QWidget* parent)
    : QWidget(parent),
      text_(new QPlainTextEdit(this)),
      copyButton_(new QPushButton(QStringLiteral("Kopieren"), this)),
      notice_(new QLabel(QStringLiteral("Protokoll in die Zwischenablage kopiert."), this)),
      noticeTimer_(new QTimer(this)) {
    auto* heading = new QLabel(QStringLiteral("Verarbeitungs-Protokoll:"), this);
    QFont headingFont = heading->font();
    headingFont.setBold(true);
    heading->setFont(headingFont);

    copyButton_->setObjectName(QStringLiteral("logCopyButton"));
    copyButton_->setIcon(QIcon::fromTheme(QStringLiteral("edit-copy"), style()->standardIcon(QStyle::SP_FileIcon)));
    connect(copyButton_, &QPushButton::clicked, this, &LogConsoleView::copyAll);

    text_->setObjectName(QStringLiteral("logView"));
    text_->setReadOnly(true);
    wrapLogLines(text_);
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    notice_->setObjectName(QStringLiteral("logNotice"));
    notice_->setVisible(false);
    noticeTimer_->setSingleShot(true);
    noticeTimer_->setInterval(kNoticeMilliseconds);
    connect(noticeTimer_, &QTimer::timeout, notice_, &QLabel::hide);

    auto* header = new QHBoxLayout();
    header->addWidget(heading);
    header->addStretch(1);
    header->addWidget(copyButton_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(text_, 1);
    layout->addWidget(notice_);

    connect(&logNotifier(), &LogConsole::changed, this, &LogConsoleView::scheduleRefresh);
    refresh();
}

QString LogConsoleView::shownText() const { return text_->toPlainText(); }

void LogConsoleView::copyAll() {
    QGuiApplication::clipboard()->setText(logNotifier().lines().join(QLatin1Char('\n')));
    notice_->show();
    noticeTimer_->start();
}

void LogConsoleView::scheduleRefresh() {
    // Bursts of lines are drawn once per turn of the event loop.
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, &LogConsoleView::refresh);
}

void LogConsoleView::refresh() {
    refreshPending_ = false;
    text_->setPlainText(logNotifier().lines().join(QLatin1Char('\n')));
    QScrollBar* bar = text_->verticalScrollBar();
    bar->setValue(bar->maximum());
}

}  // namespace orvane::app
