#pragma once
// The small line icons and the logo of the sign-in card and the main screen,
// drawn in code so that the app needs no icon theme on the desktop.
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace orvane::app::ui {

enum class AppIcon {
    Person,
    PersonAdd,
    Lock,
    Eye,
    EyeOff,
    SignIn,
    SignOut,
    Refresh,
    Warning,
    Play,
    Stop,
    Copy,
    Monitor,
    Settings,
    Voice,  // a microphone
    Phone,
    Update,
    Download,
    Paste,
    Hourglass,
    Delete,
};

QIcon appIcon(AppIcon icon, const QColor& colour = QColor(0x44, 0x47, 0x4e));

// The app's logo: a rounded blue tile with a white ring.
QPixmap appLogo(int size);

// The style sheet of a filled (primary) push button in the dialogs.
QString filledButtonStyle();

// One frame of a small spinning progress indicator (angle in degrees).
QIcon spinnerIcon(int angle, const QColor& colour = QColor(0x1f, 0x5f, 0xbf));

}  // namespace orvane::app::ui
