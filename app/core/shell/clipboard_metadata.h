#pragma once
// Whether text can be pasted is asked of the window shell, which looks only at
// the clipboard's offered formats; the clipboard's content is never read for
// that question. Reading it means a transfer from the owning program (which
// can stall the UI) and, on some desktops, a privacy notice.
//
// ClipboardMetadataMessenger answers the "can paste?" question;
// ClipboardMetadataBinding puts it into the app's text inputs: it builds their
// context menus (Qt's entries and texts) with the paste entry enabled by that
// answer, where Qt's own menus would read the clipboard's text.
#include <QObject>

#include "core/shell/host_channels.h"

class QMenu;
class QWidget;

namespace orvane::app {

class ClipboardMetadataMessenger {
public:
    // With interception off the question goes to Qt's own clipboard (its
    // formats), as a plain Qt application would ask it.
    explicit ClipboardMetadataMessenger(const HostChannels& channels, bool intercept = true);

    // "hasStrings" on the host's clipboard channel; no answer, an error or a
    // non-boolean answer count as false.
    bool hasStrings() const;
    bool intercepts() const { return intercept_; }

private:
    const HostChannels& channels_;
    bool intercept_;
};

class ClipboardMetadataBinding : public QObject {
    Q_OBJECT
public:
    explicit ClipboardMetadataBinding(ClipboardMetadataMessenger messenger, QObject* parent = nullptr);

    // Installs one binding as an application-wide event filter, before any
    // window exists. Later calls return the same binding.
    static ClipboardMetadataBinding& install(const HostChannels& channels);

    const ClipboardMetadataMessenger& messenger() const { return messenger_; }

    // The context menu of a text input (line edit, text edit, plain text
    // edit), as the binding shows it; the widget owns it. Null for other widgets.
    QMenu* contextMenuFor(QWidget* widget) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ClipboardMetadataMessenger messenger_;
};

}  // namespace orvane::app
