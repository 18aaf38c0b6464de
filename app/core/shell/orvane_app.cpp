#include "core/shell/orvane_app.h"

#include <QApplication>
#include <QColor>
#include <QLocale>
#include <QPalette>
#include <QVBoxLayout>

#include <stdexcept>

namespace orvane::app {

namespace {
const QColor kSeedColour(0x21, 0x96, 0xF3);  // the app's blue
}

OrvaneApp::OrvaneApp(const FirstScreenFactory& createFirstScreen, QWidget* parent)
    : QWidget(parent), firstScreen_(nullptr) {
    setObjectName(QStringLiteral("orvaneApp"));
    if (!createFirstScreen) throw std::logic_error("Kein erster Bildschirm festgelegt");
    firstScreen_ = createFirstScreen(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(firstScreen_);
}

void OrvaneApp::applyAppearance(QWidget& window) {
    window.setWindowTitle(QStringLiteral("Orvane"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Highlight, kSeedColour);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, kSeedColour.darker(130));
    palette.setColor(QPalette::Window, QColor(0xF5, 0xF8, 0xFD));
    palette.setColor(QPalette::Button, QColor(0xE3, 0xEE, 0xFB));
    QApplication::setPalette(palette);
}

}  // namespace orvane::app
