/*
 * Fills an area with a bold title and a fixed German notice that the section is not available yet.
 */
#include "ui/unavailable_panel.h"

#include <QLabel>
#include <QVBoxLayout>

namespace orvane::app::ui {

QString UnavailablePanel::notice() { return QStringLiteral("Dieser Bereich ist noch nicht verfügbar."); }

UnavailablePanel::UnavailablePanel(const QString& title, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    // This stretch and the one at the end share the spare height, which keeps both labels in the
    // vertical middle.
    layout->addStretch();
    auto* heading = new QLabel(title, this);
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    heading->setFont(font);
    heading->setAlignment(Qt::AlignCenter);
    auto* text = new QLabel(notice(), this);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    layout->addWidget(heading);
    layout->addWidget(text);
    layout->addStretch();
}

}  // namespace orvane::app::ui
