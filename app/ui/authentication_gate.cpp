#include "ui/authentication_gate.h"

#include <QAccessible>
#include <QAction>
#include <QFocusEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "core/account/authentication_controller.h"
#include "core/account/local_account.h"
#include "ui/app_icons.h"

namespace orvane::app::ui {
namespace {

constexpr int kCardMaxWidth = 440;
const char* const kErrorStyle = "color: #b3261e;";

QLabel* fieldError(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setStyleSheet(QString::fromLatin1(kErrorStyle));
    label->setWordWrap(true);
    label->hide();
    return label;
}

void showFieldError(QLabel* label, const QString& text) {
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

QLineEdit* input(QWidget* parent, const char* objectName, const QString& placeholder, AppIcon icon) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(objectName));
    edit->setPlaceholderText(placeholder);
    edit->setAccessibleName(placeholder);
    edit->addAction(appIcon(icon), QLineEdit::LeadingPosition);
    edit->setMinimumHeight(36);
    return edit;
}

void makeSecret(QLineEdit* edit) {
    edit->setEchoMode(QLineEdit::Password);
    // No suggestions, no learning of what is typed.
    edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                              Qt::ImhHiddenText);
}

}  // namespace

QString AuthenticationGate::msgPasswordMissing() { return QStringLiteral("Bitte ein Passwort eingeben."); }
QString AuthenticationGate::msgPasswordMismatch() { return QStringLiteral("Die Passwoerter stimmen nicht ueberein."); }
QString AuthenticationGate::warningText() {
    return QStringLiteral(
        "Bewahren Sie Ihr Passwort sicher auf. Ohne das Passwort ist kein Zugriff mehr möglich. Eine "
        "Wiederherstellung ist nicht vorgesehen.");
}

AuthenticationGate::AuthenticationGate(AuthenticationController& controller, ContentFactory content, QWidget* parent)
    : QWidget(parent), controller_(controller), factory_(std::move(content)) {
    setObjectName(QStringLiteral("authenticationGate"));
    pages_ = new QStackedLayout(this);
    buildCard();
    contentPage_ = new QWidget(this);
    auto* contentLayout = new QVBoxLayout(contentPage_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    pages_->addWidget(cardPage_);
    pages_->addWidget(contentPage_);

    spinner_ = new QTimer(this);
    spinner_->setInterval(80);
    connect(spinner_, &QTimer::timeout, this, [this] {
        spinnerAngle_ = (spinnerAngle_ + 30) % 360;
        submitButton_->setIcon(spinnerIcon(spinnerAngle_));
    });

    connect(&controller_, &AuthenticationController::changed, this, &AuthenticationGate::refresh);
    refresh();
}

AuthenticationGate::~AuthenticationGate() {
    // The content goes with the gate, at once; its tasks hold only what outlives it.
    if (content_) {
        if (auto* gateContent = dynamic_cast<GateContent*>(content_.data())) gateContent->removedFromGate();
        delete content_.data();
    }
}

void AuthenticationGate::buildCard() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("authenticationScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    cardPage_ = scroll;

    // Centred both ways; no alignment flags on the card itself, so that the
    // layout gives it the height its wrapped texts need at its width.
    auto* canvas = new QWidget(scroll);
    auto* column = new QVBoxLayout(canvas);
    auto* row = new QHBoxLayout();
    column->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);

    auto* card = new QFrame(canvas);
    card->setObjectName(QStringLiteral("authenticationCard"));
    card->setMaximumWidth(kCardMaxWidth);
    card->setMinimumWidth(320);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    card->setFrameShape(QFrame::StyledPanel);
    card->setStyleSheet(QStringLiteral(
        "QFrame#authenticationCard { background: #fdfcff; border: 1px solid #c4c6d0; border-radius: 12px; }"));
    row->addStretch(1);
    row->addWidget(card, 100);
    row->addStretch(1);
    scroll->setWidget(canvas);

    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(28, 24, 28, 24);
    cardLayout->setSpacing(12);

    auto* head = new QHBoxLayout();
    auto* logo = new QLabel(card);
    logo->setPixmap(appLogo(44));
    auto* product = new QLabel(QStringLiteral("Orvane"), card);
    QFont productFont = product->font();
    productFont.setBold(true);
    productFont.setPointSizeF(productFont.pointSizeF() * 1.6);
    product->setFont(productFont);
    head->addWidget(logo);
    head->addWidget(product);
    head->addStretch();
    cardLayout->addLayout(head);

    // One of three pages at a time. Hidden pages take no room, and unlike a
    // stacked widget this keeps the wrapped warning's height-for-width, so
    // the card grows with its texts instead of clipping them.
    cardBody_ = new QWidget(card);
    auto* bodyLayout = new QVBoxLayout(cardBody_);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->addWidget(cardBody_);

    // Looking for the stored account.
    loadingPage_ = new QWidget(cardBody_);
    {
        auto* l = new QVBoxLayout(loadingPage_);
        auto* progress = new QProgressBar(loadingPage_);
        progress->setObjectName(QStringLiteral("authenticationProgress"));
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        l->addWidget(progress);
        l->addStretch();
    }
    cardBody_->layout()->addWidget(loadingPage_);

    // The stored account cannot be read.
    storageErrorPage_ = new QWidget(cardBody_);
    {
        auto* l = new QVBoxLayout(storageErrorPage_);
        storageErrorLabel_ = new QLabel(storageErrorPage_);
        storageErrorLabel_->setObjectName(QStringLiteral("authenticationStorageError"));
        storageErrorLabel_->setStyleSheet(QString::fromLatin1(kErrorStyle));
        storageErrorLabel_->setWordWrap(true);
        retryButton_ = new QPushButton(appIcon(AppIcon::Refresh), QStringLiteral("Erneut versuchen"), storageErrorPage_);
        retryButton_->setObjectName(QStringLiteral("authenticationRetry"));
        connect(retryButton_, &QPushButton::clicked, this, [this] { tasks_.spawn(controller_.init()); });
        l->addWidget(storageErrorLabel_);
        l->addWidget(retryButton_, 0, Qt::AlignLeft);
        l->addStretch();
    }
    cardBody_->layout()->addWidget(storageErrorPage_);

    // Creation or sign-in.
    formPage_ = new QWidget(cardBody_);
    auto* form = new QVBoxLayout(formPage_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(6);
    heading_ = new QLabel(formPage_);
    heading_->setObjectName(QStringLiteral("authenticationHeading"));
    QFont headingFont = heading_->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.3);
    headingFont.setBold(true);
    heading_->setFont(headingFont);
    form->addWidget(heading_);

    auto* warningRow = new QHBoxLayout();
    auto* warningIcon = new QLabel(formPage_);
    warningIcon->setPixmap(appIcon(AppIcon::Warning).pixmap(22, 22));
    warningIcon->setAlignment(Qt::AlignTop);
    auto* warning = new QLabel(warningText(), formPage_);
    warning->setObjectName(QStringLiteral("authenticationWarning"));
    warning->setWordWrap(true);
    warningRow->addWidget(warningIcon);
    warningRow->addWidget(warning, 1);
    form->addLayout(warningRow);
    form->addSpacing(6);

    username_ = input(formPage_, "authenticationUsername", QStringLiteral("Benutzername"), AppIcon::Person);
    usernameError_ = fieldError(formPage_);
    password_ = input(formPage_, "authenticationPassword", QStringLiteral("Passwort"), AppIcon::Lock);
    makeSecret(password_);
    visibilityAction_ = password_->addAction(appIcon(AppIcon::Eye), QLineEdit::TrailingPosition);
    visibilityAction_->setObjectName(QStringLiteral("authenticationPasswordVisibility"));
    connect(visibilityAction_, &QAction::triggered, this, &AuthenticationGate::togglePasswordVisible);
    passwordError_ = fieldError(formPage_);
    confirmation_ =
        input(formPage_, "authenticationConfirmation", QStringLiteral("Passwort wiederholen"), AppIcon::Lock);
    makeSecret(confirmation_);
    confirmationError_ = fieldError(formPage_);
    for (QWidget* w : std::initializer_list<QWidget*>{username_, usernameError_, password_, passwordError_,
                                                      confirmation_, confirmationError_}) {
        form->addWidget(w);
    }

    username_->installEventFilter(this);
    connect(username_, &QLineEdit::textEdited, this, [this] { usernameChosen_ = true; });
    connect(username_, &QLineEdit::returnPressed, this, [this] { password_->setFocus(); });
    connect(password_, &QLineEdit::returnPressed, this, [this] {
        if (creationMode()) {
            confirmation_->setFocus();
        } else {
            submit();
        }
    });
    connect(confirmation_, &QLineEdit::returnPressed, this, &AuthenticationGate::submit);

    controllerError_ = new QLabel(formPage_);
    controllerError_->setObjectName(QStringLiteral("authenticationError"));
    controllerError_->setStyleSheet(QString::fromLatin1(kErrorStyle));
    controllerError_->setWordWrap(true);
    controllerError_->hide();
    form->addWidget(controllerError_);

    form->addSpacing(6);
    submitButton_ = new QPushButton(formPage_);
    submitButton_->setObjectName(QStringLiteral("authenticationSubmit"));
    submitButton_->setMinimumHeight(38);
    submitButton_->setDefault(true);
    connect(submitButton_, &QPushButton::clicked, this, &AuthenticationGate::submit);
    form->addWidget(submitButton_);
    cardBody_->layout()->addWidget(formPage_);

    applyPasswordVisibility();
}

void AuthenticationGate::showCardPage(QWidget* page) {
    for (QWidget* p : {loadingPage_, storageErrorPage_, formPage_}) p->setVisible(p == page);
}

bool AuthenticationGate::creationMode() const { return !controller_.hasAccount(); }

void AuthenticationGate::refresh() {
    if (controller_.isAuthenticated()) {
        if (!content_) {
            content_ = factory_(controller_);
            contentPage_->layout()->addWidget(content_);
        }
        pages_->setCurrentWidget(contentPage_);
        return;
    }
    removeContent();
    pages_->setCurrentWidget(cardPage_);

    const bool busy = controller_.isBusy();
    if (!controller_.isInitialized()) {
        showCardPage(loadingPage_);
        return;
    }
    if (controller_.hasStorageError()) {
        storageErrorLabel_->setText(controller_.errorMessage());
        retryButton_->setEnabled(!busy);
        showCardPage(storageErrorPage_);
        return;
    }

    const bool creating = creationMode();
    heading_->setText(creating ? QStringLiteral("Benutzer anlegen") : QStringLiteral("Anmelden"));
    confirmation_->setVisible(creating);
    if (!creating) showFieldError(confirmationError_, QString());
    submitButton_->setText(creating ? QStringLiteral("Benutzer anlegen") : QStringLiteral("Anmelden"));
    for (QLineEdit* edit : {username_, password_, confirmation_}) edit->setEnabled(!busy);
    visibilityAction_->setEnabled(!busy);
    submitButton_->setEnabled(!busy);
    if (busy) {
        if (!spinner_->isActive()) {
            submitButton_->setIcon(spinnerIcon(spinnerAngle_));
            spinner_->start();
        }
    } else {
        spinner_->stop();
        submitButton_->setIcon(appIcon(creating ? AppIcon::PersonAdd : AppIcon::SignIn));
    }

    const QString& error = controller_.errorMessage();
    controllerError_->setText(error);
    controllerError_->setVisible(!error.isEmpty());
    if (error != lastAnnouncedError_) {
        lastAnnouncedError_ = error;
        if (!error.isEmpty()) {
            controllerError_->setAccessibleName(error);
            QAccessibleEvent alert(controllerError_, QAccessible::Alert);
            QAccessible::updateAccessibility(&alert);
        }
    }

    showCardPage(formPage_);
    if (!formShownOnce_) {
        formShownOnce_ = true;
        preferredInput()->setFocus();
    }
    focusFormIfUnfocused();
}

QLineEdit* AuthenticationGate::preferredInput() const {
    // A name that is already there (kept after signing out) needs no retyping.
    return trimAccountText(username_->text()).isEmpty() ? username_ : password_;
}

bool AuthenticationGate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == username_ && event->type() == QEvent::FocusIn) {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        if (reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
            reason == Qt::ShortcutFocusReason) {
            usernameChosen_ = true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void AuthenticationGate::focusFormIfUnfocused() {
    if (content_ || pages_->currentWidget() != cardPage_ || !formPage_->isVisible() || !isActiveWindow()) return;
    // An input the user chose keeps the keyboard; whatever Qt picked on its
    // own when the window came up (the first widget of the tab chain) does not.
    QWidget* current = window()->focusWidget();
    const bool chosen = current == password_ || current == confirmation_ || (current == username_ && usernameChosen_);
    QLineEdit* preferred = preferredInput();
    if ((chosen && current->hasFocus()) || preferred->hasFocus()) return;
    preferred->setFocus(Qt::ActiveWindowFocusReason);
}

void AuthenticationGate::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // After the window system has mapped the window.
    QTimer::singleShot(0, this, &AuthenticationGate::focusFormIfUnfocused);
}

bool AuthenticationGate::event(QEvent* event) {
    // The window passes its activation on to its children (the change of
    // activation itself reaches the window only). Deferred: Qt hands the
    // focus to a widget of its choice after this event.
    if (event->type() == QEvent::WindowActivate) QTimer::singleShot(0, this, &AuthenticationGate::focusFormIfUnfocused);
    return QWidget::event(event);
}

void AuthenticationGate::removeContent() {
    if (!content_) return;
    QWidget* leaving = content_;
    content_ = nullptr;
    // The content stops its services now; the widget itself may be in the
    // middle of handling the click that signed out, so it is deleted later.
    auto* gateContent = dynamic_cast<GateContent*>(leaving);
    if (gateContent) gateContent->removedFromGate();
    leaving->hide();
    contentPage_->layout()->removeWidget(leaving);
    // The form comes back with the name kept: the keyboard goes to the password.
    usernameChosen_ = false;
    if (!gateContent) {
        leaving->deleteLater();
        return;
    }
    auto deleting = [](QPointer<QWidget> widget, GateContent* content) -> QCoro::Task<> {
        auto ending = content->tasksEnded();
        co_await ending;
        if (widget) widget->deleteLater();
    };
    tasks_.spawn(deleting(QPointer<QWidget>(leaving), gateContent));
}

void AuthenticationGate::togglePasswordVisible() {
    if (controller_.isBusy()) return;
    passwordVisible_ = !passwordVisible_;
    applyPasswordVisibility();
}

void AuthenticationGate::applyPasswordVisibility() {
    const auto mode = passwordVisible_ ? QLineEdit::Normal : QLineEdit::Password;
    password_->setEchoMode(mode);
    confirmation_->setEchoMode(mode);
    visibilityAction_->setIcon(appIcon(passwordVisible_ ? AppIcon::EyeOff : AppIcon::Eye));
    visibilityAction_->setToolTip(passwordVisible_ ? QStringLiteral("Passwort verbergen")
                                                   : QStringLiteral("Passwort anzeigen"));
}

bool AuthenticationGate::validate() {
    const bool creating = creationMode();
    const QString name = trimAccountText(username_->text());
    const QString pass = password_->text();

    QString nameError;
    if (name.isEmpty() || name.size() > LocalAccount::kMaxUsernameLength) {
        nameError = AuthenticationController::msgUsernameLength();
    }
    QString passError;
    if (trimAccountText(pass).isEmpty()) {
        passError = msgPasswordMissing();
    } else if (creating && pass.size() < LocalAccount::kMinPasswordLength) {
        passError = AuthenticationController::msgPasswordTooShort();
    }
    QString confirmError;
    if (creating && confirmation_->text() != pass) confirmError = msgPasswordMismatch();

    showFieldError(usernameError_, nameError);
    showFieldError(passwordError_, passError);
    showFieldError(confirmationError_, confirmError);
    return nameError.isEmpty() && passError.isEmpty() && confirmError.isEmpty();
}

void AuthenticationGate::submit() {
    // Completes on its own; the controller reports every failure in its state.
    tasks_.spawn(submitForm());
}

QCoro::Task<> AuthenticationGate::submitForm() {
    if (controller_.isBusy() || !controller_.isInitialized() || controller_.hasStorageError()) co_return;
    if (!validate()) co_return;
    QPointer<AuthenticationGate> self(this);
    AuthenticationController& controller = controller_;
    if (creationMode()) {
        QCoro::Task<bool> creating = controller.createAccount(username_->text(), password_->text());
        const bool created = co_await creating;
        if (!created || !self) co_return;
        password_->clear();
        confirmation_->clear();
        // The repetition input is gone now; typing goes on in the password.
        password_->setFocus();
    } else {
        QCoro::Task<bool> signingIn = controller.signIn(username_->text(), password_->text());
        const bool signedIn = co_await signingIn;
        if (!self) co_return;
        if (!signedIn) {
            // A retype starts from an empty password; the name stays as typed.
            if (controller.errorMessage() == AuthenticationController::msgWrongCredentials()) password_->clear();
            password_->setFocus();
            co_return;
        }
        password_->clear();
    }
    passwordVisible_ = false;
    applyPasswordVisibility();
}

}  // namespace orvane::app::ui
