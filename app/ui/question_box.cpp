#include "ui/question_box.h"

#include <QMessageBox>
#include <QPushButton>

#include "ui/app_icons.h"

namespace orvane::app::ui {

QPushButton* addAnswers(QMessageBox* box, const QString& yes, AnswerStyle style) {
    QPushButton* cancel = box->addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole);
    if (style == AnswerStyle::Primary) {
        QPushButton* accept = box->addButton(yes, QMessageBox::AcceptRole);
        accept->setStyleSheet(filledButtonStyle());
        box->setDefaultButton(accept);
        return accept;
    }
    QPushButton* destroy = box->addButton(yes, QMessageBox::DestructiveRole);
    destroy->setStyleSheet(QStringLiteral("QPushButton { color: white; background: #c62828; padding: 4px 12px; }"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    return destroy;
}

}  // namespace orvane::app::ui
