// Where a notice stands: above the window's bottom, and never over a field it
// names by the field's caption.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QWidget>

#include "core/shell/transient_notice.h"

namespace orvane::app {
namespace {

QRect inWindow(const QWidget* window, const QWidget* w) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

TEST(TransientNotice, NeverCoversTheFieldItNames) {
    enum Place { Default, AboveField, BelowField };
    const QSize notice(600, 60);
    const QString naming = QStringLiteral("Bitte das Feld 'E-Mail & Postfach' ausfüllen.");
    const struct {
        const char* what;
        int fieldTop;
        int fieldHeight;
        QString text;
        Place expected;
    } cases[] = {
        {"named, where the notice would stand", 500, 30, naming, AboveField},
        {"named, no room above it", 40, 500, naming, BelowField},
        {"named, clear of the notice anyway", 100, 30, naming, Default},
        {"not named", 500, 30, QStringLiteral("Sync abgeschlossen."), Default},
        {"only a part of the caption", 500, 30, QStringLiteral("E-Mail fehlt."), Default},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.resize(800, 600);
        // A caption with "&", which a label with a buddy would take for a shortcut.
        auto* caption = new QLabel(QStringLiteral("E-Mail & Postfach"), &window);
        caption->setGeometry(20, c.fieldTop - 20, 300, 18);
        auto* field = new QWidget(&window);
        field->setGeometry(20, c.fieldTop, 760, c.fieldHeight);
        nameFieldForNotices(caption, field);
        window.show();
        QApplication::processEvents();

        const QRect plain(noticePosition(&window, notice), notice);
        const QRect placed(noticePosition(&window, notice, c.text), notice);
        const QRect kept = inWindow(&window, caption).united(inWindow(&window, field));
        EXPECT_EQ(plain.bottom(), window.height() - 16 - 1);
        switch (c.expected) {
            case Default:
                EXPECT_EQ(placed, plain);
                break;
            case AboveField:
                EXPECT_EQ(placed.x(), plain.x());
                EXPECT_LT(placed.bottom(), kept.top());
                break;
            case BelowField:
                EXPECT_GT(placed.top(), kept.bottom());
                EXPECT_LE(placed.bottom(), window.height());
                break;
        }
    }
}

}  // namespace
}  // namespace orvane::app
