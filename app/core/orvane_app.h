#pragma once
// The app root: the content of the main window once the start-up is through.
// It holds the app's first screen: the sign-in gate with the main screen
// behind it. createFirstScreen() is the one spot that decides what the user
// sees first.
#include <QWidget>

namespace orvane::app {

class OrvaneApp : public QWidget {
    Q_OBJECT
public:
    explicit OrvaneApp(QWidget* parent = nullptr);

    QWidget* firstScreen() const { return firstScreen_; }

    // The app's look: title, a palette from one blue seed colour, and US
    // English for the texts that Qt itself supplies.
    static void applyAppearance(QWidget& window);

private:
    QWidget* createFirstScreen();

    QWidget* firstScreen_;
};

}  // namespace orvane::app
