#pragma once
// The scroll area of a screen's page. A button that is disabled while its
// work runs ("Jetzt Sync", "Testen") hands the keyboard focus on; in a plain
// scroll area the focus jumps to the next control and the page scrolls to
// show it, so that the page moves under the pointer. Here the focus waits on
// the page itself, the page stays where it is, and the focus goes back to the
// button once it is enabled again.
#include <QPointer>
#include <QScrollArea>

namespace orvane::app::ui {

class PageScrollArea final : public QScrollArea {
    Q_OBJECT
public:
    explicit PageScrollArea(QWidget* parent = nullptr);

protected:
    bool focusNextPrevChild(bool next) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The control whose disabling took the focus away, while it waits.
    QPointer<QWidget> parked_;
};

}  // namespace orvane::app::ui
