#pragma once
// The sign-in gate: until the local user is signed in it shows one card that
// offers account creation (no account yet) or sign-in; once signed in it
// shows a fresh content widget (the main screen) and nothing else. Signing
// out removes that content again.
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

#include "core/runtime/task_scope.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;
class QAction;
class QTimer;

namespace orvane::app {
class AuthenticationController;
}

namespace orvane::app::ui {

// Content that must stop its work the moment the gate takes it away, before
// the widget itself is deleted. The gate deletes it once tasksEnded() is
// through: the tasks the content started end before the content goes.
class GateContent {
public:
    virtual ~GateContent() = default;
    virtual void removedFromGate() = 0;
    virtual QCoro::Task<> tasksEnded() = 0;
};

class AuthenticationGate : public QWidget {
    Q_OBJECT
public:
    using ContentFactory = std::function<QWidget*(AuthenticationController&)>;

    AuthenticationGate(AuthenticationController& controller, ContentFactory content, QWidget* parent = nullptr);
    ~AuthenticationGate() override;

    // The signed-in content, or null while signed out.
    QWidget* content() const { return content_; }
    bool passwordVisible() const { return passwordVisible_; }

    static QString msgPasswordMissing();   // "Bitte ein Passwort eingeben."
    static QString msgPasswordMismatch();  // "Die Passwoerter stimmen nicht ueberein."
    static QString warningText();

public slots:
    void submit();

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private slots:
    void refresh();
    void togglePasswordVisible();

private:
    QCoro::Task<> submitForm();
    bool creationMode() const;
    bool validate();
    void applyPasswordVisibility();
    void removeContent();
    void buildCard();
    void showCardPage(QWidget* page);
    // Puts the keyboard on the preferred input when the form is shown and
    // nothing in it holds the focus yet: a window manager activates the window
    // after the form asked for the focus, and typed keys must still reach the form.
    void focusFormIfUnfocused();
    // "Benutzername" while it is blank, else "Passwort".
    QLineEdit* preferredInput() const;
    bool eventFilter(QObject* watched, QEvent* event) override;

    AuthenticationController& controller_;
    ContentFactory factory_;
    QPointer<QWidget> content_;
    TaskScope tasks_;
    bool passwordVisible_ = false;
    bool formShownOnce_ = false;
    // The user put the keyboard on "Benutzername" (click, Tab, typing).
    bool usernameChosen_ = false;
    int spinnerAngle_ = 0;
    QString lastAnnouncedError_;

    QStackedLayout* pages_ = nullptr;
    QWidget* cardPage_ = nullptr;
    QWidget* contentPage_ = nullptr;
    QWidget* cardBody_ = nullptr;
    QWidget* loadingPage_ = nullptr;
    QWidget* storageErrorPage_ = nullptr;
    QWidget* formPage_ = nullptr;
    QLabel* storageErrorLabel_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QLabel* heading_ = nullptr;
    QLineEdit* username_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* confirmation_ = nullptr;
    QAction* visibilityAction_ = nullptr;
    QLabel* usernameError_ = nullptr;
    QLabel* passwordError_ = nullptr;
    QLabel* confirmationError_ = nullptr;
    QLabel* controllerError_ = nullptr;
    QPushButton* submitButton_ = nullptr;
    QTimer* spinner_ = nullptr;
};

}  // namespace orvane::app::ui
