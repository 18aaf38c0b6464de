#pragma once
// The app root: the content of the main window once the start-up is through.
// It holds the app's first screen, which the screens layer supplies (the
// sign-in gate with the main screen behind it): the core decides when the
// root appears, never what it shows.
#include <QWidget>

#include <functional>

namespace orvane::app {

// Builds the first screen as a child of the given root.
using FirstScreenFactory = std::function<QWidget*(QWidget* parent)>;

class OrvaneApp : public QWidget {
    Q_OBJECT
public:
    explicit OrvaneApp(const FirstScreenFactory& createFirstScreen, QWidget* parent = nullptr);

    QWidget* firstScreen() const { return firstScreen_; }

    // The app's look: title, a palette from one blue seed colour, and the US
    // English locale (Qt's own texts come in German, installToolkitTranslations).
    static void applyAppearance(QWidget& window);

private:
    QWidget* firstScreen_;
};

}  // namespace orvane::app
