#pragma once
// Checks on a log view that the console's and the screens' tests share.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QString>
#include <QTextBlock>
#include <QTextLayout>

namespace orvane::app::test {

// Whether the view's last line ends with `ending` and is broken into at
// least `lines` lines, none wider than the view, with nothing to scroll sideways.
inline ::testing::AssertionResult lastLineWraps(const QPlainTextEdit* view, const QString& ending, int lines) {
    const QTextBlock block = view->document()->lastBlock();
    if (!block.text().endsWith(ending)) return ::testing::AssertionFailure() << "last line: " << block.text().toStdString();
    if (view->horizontalScrollBar()->maximum() != 0) return ::testing::AssertionFailure() << "scrolls sideways";
    const QTextLayout* layout = block.layout();
    if (layout->lineCount() < lines) return ::testing::AssertionFailure() << layout->lineCount() << " line(s)";
    for (int i = 0; i < layout->lineCount(); ++i) {
        if (layout->lineAt(i).naturalTextWidth() > view->viewport()->width()) {
            return ::testing::AssertionFailure() << "line " << i << " is wider than the view";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace orvane::app::test
