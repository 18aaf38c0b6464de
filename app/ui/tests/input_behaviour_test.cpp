// How the wheel and the keyboard focus behave across the app: inputs take
// the wheel only with the focus (else the page scrolls), a closed dialog
// gives the focus back, and a button disabled while it works keeps the page
// where it is.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include "ui/dialog_focus_return.h"
#include "ui/page_scroll_area.h"
#include "ui/wheel_needs_focus.h"

namespace orvane::app::ui {
namespace {

// One wheel step down over `target`, as the window system delivers it.
void wheelDown(QWidget* target) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    // notify() keeps the event spontaneous (sendEvent would not), so that it
    // goes on to the parents as a real turn of the wheel does.
    qApp->notify(target, &wheel);
}

// A page taller than its scroll area, with a drop-down, a number box and a
// slider in the middle.
struct Page {
    Page() {
        scroll.resize(500, 300);
        auto* content = new QWidget;
        auto* layout = new QVBoxLayout(content);
        layout->addSpacing(250);
        combo = new QComboBox(content);
        combo->addItems({QStringLiteral("caldav"), QStringLiteral("google"), QStringLiteral("outlook")});
        spin = new QSpinBox(content);
        slider = new QSlider(Qt::Horizontal, content);
        slider->setRange(0, 10);
        for (QWidget* w : std::initializer_list<QWidget*>{combo, spin, slider}) layout->addWidget(w);
        layout->addSpacing(900);
        scroll.setWidget(content);
        scroll.setWidgetResizable(true);
        scroll.show();
        scroll.verticalScrollBar()->setValue(200);
        QApplication::processEvents();
    }
    int value(QWidget* w) const {
        if (w == combo) return combo->currentIndex();
        if (w == spin) return spin->value();
        return slider->value();
    }
    PageScrollArea scroll;
    QComboBox* combo = nullptr;
    QSpinBox* spin = nullptr;
    QSlider* slider = nullptr;
};

TEST(InputBehaviour, TheWheelChangesAValueOnlyWithTheFocusElseItScrollsThePage) {
    QObject owner;
    WheelNeedsFocus::install(&owner);
    Page page;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page.scroll));
    page.scroll.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page.scroll));
    for (QWidget* input : std::initializer_list<QWidget*>{page.combo, page.spin, page.slider}) {
        SCOPED_TRACE(input->metaObject()->className());
        // Turned over it without the focus: the value stays, the page scrolls,
        // and the input has not taken the focus either.
        page.scroll.setFocus();
        const int before = page.value(input);
        const int scrolled = page.scroll.verticalScrollBar()->value();
        wheelDown(input);
        EXPECT_EQ(page.value(input), before);
        EXPECT_GT(page.scroll.verticalScrollBar()->value(), scrolled);
        EXPECT_FALSE(input->hasFocus());
        // With the focus (a click or Tab gave it), the wheel changes the value.
        input->setFocus();
        ASSERT_TRUE(input->hasFocus());
        const int atPage = page.scroll.verticalScrollBar()->value();
        if (input == page.spin || input == page.slider) {
            page.spin->setValue(5);
            page.slider->setValue(5);
        }
        const int focusedBefore = page.value(input);
        wheelDown(input);
        EXPECT_NE(page.value(input), focusedBefore);
        EXPECT_EQ(page.scroll.verticalScrollBar()->value(), atPage);
    }
}

TEST(InputBehaviour, AClosedDialogGivesTheFocusBackToWhereItWas) {
    QObject owner;
    DialogFocusReturn::install(&owner);
    const struct {
        const char* what;
        bool rebuilt;  // the page replaced the focused control while the dialog was open
    } cases[] = {{"the control is still there", false}, {"the page was built anew meanwhile", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* appBar = new QPushButton(QStringLiteral("Updates"), &window);  // first in the window's Tab order
        auto* page = new QWidget(&window);
        auto* pageLayout = new QVBoxLayout(page);
        auto* field = new QLineEdit(page);
        auto* next = new QLineEdit(page);
        pageLayout->addWidget(field);
        pageLayout->addWidget(next);
        layout->addWidget(appBar);
        layout->addWidget(page);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        field->setFocus();

        QDialog dialog(&window);
        auto* inside = new QLineEdit(&dialog);
        (new QVBoxLayout(&dialog))->addWidget(inside);
        dialog.open();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        inside->setFocus();
        if (c.rebuilt) delete field;
        QTest::keyClick(inside, Qt::Key_Escape);
        // The window system hands the activation back to the window.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        QWidget* expected = c.rebuilt ? next : field;
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == expected; }, 2000))
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
    }
}

TEST(InputBehaviour, AButtonDisabledWhileItWorksKeepsThePageStillAndGetsTheFocusBack) {
    PageScrollArea scroll;
    scroll.resize(500, 300);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    auto* top = new QLineEdit(content);
    layout->addWidget(top);
    layout->addSpacing(600);
    auto* busy = new QPushButton(QStringLiteral("Jetzt Sync"), content);
    layout->addWidget(busy);
    layout->addSpacing(600);
    scroll.setWidget(content);
    scroll.setWidgetResizable(true);
    scroll.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&scroll));
    scroll.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scroll));
    scroll.ensureWidgetVisible(busy);
    busy->setFocus();
    const int position = scroll.verticalScrollBar()->value();
    ASSERT_GT(position, 0);

    busy->setEnabled(false);
    EXPECT_EQ(scroll.verticalScrollBar()->value(), position);
    EXPECT_FALSE(top->hasFocus());
    busy->setEnabled(true);
    EXPECT_TRUE(busy->hasFocus());
    EXPECT_EQ(scroll.verticalScrollBar()->value(), position);

    // The user's own Tab still moves on.
    QTest::keyClick(busy, Qt::Key_Tab);
    EXPECT_FALSE(busy->hasFocus());
}

}  // namespace
}  // namespace orvane::app::ui
