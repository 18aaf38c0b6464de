/*
 * Builds the calendar page of the voice bot tab, with one card for weekly booking hours and one
 * for online calendar sync, plus the dialog that enters a time window for several days.
 * VoiceBotTabState holds the data: user actions call into it, its changed signal runs redraw(),
 * and redraw() copies the state back into the widgets. The interval dialog checks its input in
 * accept() and passes days, text and the replace choice to applyIntervals() only after that check.
 * The hour rows are rebuilt from scratch, but only when the windows or the busy state differ from
 * what was last drawn.
 */
#include "ui/voice_bot_calendar_page.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/app_icons.h"
#include "ui/database_browser_model.h"
#include "ui/database_manager_screen.h"
#include "ui/opening_hours_input.h"
#include "ui/voice_bot_shared_ui.h"
#include "ui/voice_bot_tab_state.h"

namespace orvane::app::ui {
namespace {

using F = VoiceBotField;

// Day keys as weekdays() uses them; they serve both as the dialog's preselection and as the "Mo –
// Fr" button's choice.
const QStringList kWorkdays{QStringLiteral("mo"), QStringLiteral("di"), QStringLiteral("mi"), QStringLiteral("do"),
                            QStringLiteral("fr")};

// The first part is the id kept as combo box data and compared with the state's calendarProvider
// in redraw(); the second is the visible label. An id changed here must change in redraw() too.
const std::pair<const char*, const char*> kProviders[] = {
    {"caldav", "CalDAV (z. B. Ionos, Apple iCloud, Nextcloud)"},
    {"google", "Google Kalender (CalDAV via App-Passwort)"},
    {"outlook", "Microsoft Outlook / Office 365 (Graph API)"},
};

// The pattern also accepts an empty field, and it sets no upper or lower bound. The input hint
// only affects on-screen keyboards, so the validator is what keeps other characters out.
void digitsOnly(QLineEdit* field) {
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), field));
    field->setInputMethodHints(Qt::ImhDigitsOnly);
}

// A text field under its label; `caption` receives the label when asked for.
QWidget* labelled(const QString& label, QLineEdit* field, QLabel** caption = nullptr) {
    QWidget* holder = shared_ui::inputDeco(label, field);
    // The page keeps this pointer for captions that redraw() rewords. The label belongs to the
    // holder and must not be deleted separately.
    if (caption) *caption = holder->findChild<QLabel*>();
    return holder;
}

// The button shows no text, so the tooltip doubles as its accessible name. It starts without a
// parent; the layout it is added to gives it one.
QToolButton* iconButton(const QIcon& icon, const QString& tip, const QString& name) {
    auto* b = new QToolButton();
    b->setIcon(icon);
    b->setToolTip(tip);
    b->setAccessibleName(tip);
    b->setObjectName(name);
    b->setAutoRaise(true);
    return b;
}

}  // namespace

// ---- interval dialog -------------------------------------------------------

IntervalDialog::IntervalDialog(const std::optional<QString>& dayKey, const std::optional<QString>& interval,
                               QWidget* parent)
    : QDialog(parent) {
    // The two optional arguments choose the starting state. With neither, Monday to Friday are
    // checked and the times are 08:00 to 12:00; with a day alone, just that day is checked; with
    // an interval as well, its times are filled in and replacing is switched on.
    setObjectName(QStringLiteral("voicebot-interval-dialog"));
    setWindowTitle(QStringLiteral("Sprechzeiten einstellen"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Wählen Sie die Wochentage aus, für die dieses Zeitfenster gelten soll:")));
    auto* chips = new QHBoxLayout();
    for (const auto& [key, name] : weekdays()) {
        auto* chip = new QPushButton(name);
        chip->setObjectName(QStringLiteral("voicebot-interval-day-") + key);
        chip->setCheckable(true);
        chip->setChecked(dayKey ? key == *dayKey : kWorkdays.contains(key));
        chip->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid #cbd5e1; border-radius: 12px; padding: 4px 10px; }"
                                           "QPushButton:checked { background: #ccfbf1; border-color: #0f766e; color: #0f766e; }"));
        // The chips are stored in the order of weekdays(), so days_[i] belongs to weekdays()[i].
        // The quick buttons and selectedDays() rely on this.
        days_.push_back(chip);
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    layout->addLayout(chips);
    auto* quick = new QHBoxLayout();
    const auto selectButton = [&](const QString& label, const char* name, const std::function<bool(const QString&)>& on) {
        auto* b = new QPushButton(label);
        b->setObjectName(QString::fromLatin1(name));
        // The predicate is captured by value because the click comes long after the constructor's
        // locals are gone.
        connect(b, &QPushButton::clicked, this, [this, on] {
            for (size_t i = 0; i < days_.size(); ++i) days_[i]->setChecked(on(weekdays()[i].first));
        });
        quick->addWidget(b);
    };
    selectButton(QStringLiteral("Mo – Fr"), "voicebot-interval-workdays", [](const QString& k) { return kWorkdays.contains(k); });
    selectButton(QStringLiteral("Alle Tage"), "voicebot-interval-all", [](const QString&) { return true; });
    selectButton(QStringLiteral("Keine"), "voicebot-interval-none", [](const QString&) { return false; });
    quick->addStretch(1);
    layout->addLayout(quick);

    layout->addWidget(new QLabel(QStringLiteral("Zeitfenster (Doppelpunkte werden automatisch ergänzt):")));
    QString start = QStringLiteral("08:00");
    QString end = QStringLiteral("12:00");
    // "08:00-12:00" splits into exactly two parts, which replace the defaults. Text with no dash
    // or with more than one keeps 08:00 and 12:00.
    if (interval) {
        const QStringList parts = interval->split(QLatin1Char('-'));
        if (parts.size() == 2) {
            start = parts[0];
            end = parts[1];
        }
    }
    const auto timeField = [](const char* name, const QString& hint, const QString& value) {
        auto* f = new QLineEdit(value);
        f->setObjectName(QString::fromLatin1(name));
        f->setPlaceholderText(hint);
        f->setInputMethodHints(Qt::ImhPreferNumbers);
        TimeInputFormatter::attach(f);
        return f;
    };
    from_ = timeField("voicebot-interval-from", QStringLiteral("08:00"), start);
    to_ = timeField("voicebot-interval-to", QStringLiteral("12:00"), end);
    layout->addWidget(shared_ui::row({labelled(QStringLiteral("Von (Start)"), from_), labelled(QStringLiteral("Bis (Ende)"), to_)}));

    free_ = new QLineEdit();
    free_->setObjectName(QStringLiteral("voicebot-interval-text"));
    free_->setPlaceholderText(QStringLiteral("z.B. '08:00 - 12:00' oder '0800-1200'"));
    QAction* paste = free_->addAction(appIcon(AppIcon::Paste), QLineEdit::TrailingPosition);
    paste->setObjectName(QStringLiteral("voicebot-interval-paste"));
    paste->setToolTip(QStringLiteral("Aus Zwischenablage einfügen"));
    connect(paste, &QAction::triggered, this, [this] {
        const QString clip = QGuiApplication::clipboard()->text();
        // An empty clipboard, or one without text, leaves what was typed. Otherwise setText()
        // emits textChanged, so a pasted window also reaches the two time fields through
        // takeWindowFrom().
        if (!clip.isEmpty()) free_->setText(clip);
    });
    layout->addWidget(labelled(QStringLiteral("Oder per Copy/Paste einfügen"), free_));
    // Connected after both time fields exist, since the handler writes to both. The start field is
    // watched as well, so a whole window pasted there is spread over start and end.
    connect(from_, &QLineEdit::textChanged, this, &IntervalDialog::takeWindowFrom);
    connect(free_, &QLineEdit::textChanged, this, &IntervalDialog::takeWindowFrom);

    replace_ = new QCheckBox(QStringLiteral("Bestehende Zeiten an den gewählten Tagen ersetzen"));
    replace_->setObjectName(QStringLiteral("voicebot-interval-replace"));
    // Editing an existing window starts with replacing on, while adding a window starts with it
    // off, so that existing times are kept unless the user ticks the box.
    replace_->setChecked(interval.has_value());
    layout->addWidget(replace_);

    error_ = new QLabel();
    error_->setObjectName(QStringLiteral("voicebot-interval-error"));
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #b91c1c; font-weight: bold;"));
    // Its line is there from the start, empty, so that a refusal does not
    // push the buttons down under the pointer either.
    QFont bold = error_->font();
    // The stylesheet sets the bold weight, so the height is measured with a bold copy of the
    // label's font to match the text that will appear.
    bold.setBold(true);
    error_->setMinimumHeight(QFontMetrics(bold).lineSpacing());
    layout->addWidget(error_);
    // A changed entry makes the old complaint stale. Its line keeps its
    // room, so that nothing moves under the pointer while the user types
    // (a click aimed at the checkbox would land elsewhere).
    const auto clearError = [this] {
        // With no message shown there is nothing to clear, and the reserved height stays as it is.
        if (error_->text().isEmpty()) return;
        // Pins the present height before clearing: a message that wrapped onto two lines keeps
        // room for two lines afterwards.
        error_->setMinimumHeight(error_->height());
        error_->clear();
    };
    for (QLineEdit* f : {from_, to_, free_}) connect(f, &QLineEdit::textChanged, this, clearError);
    // toggled fires only on a real change, so a quick button that alters no chip leaves the
    // message standing.
    for (QPushButton* chip : days_) connect(chip, &QPushButton::toggled, this, clearError);

    auto* buttons = new QDialogButtonBox();
    QPushButton* cancel = buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("voicebot-interval-cancel"));
    QPushButton* apply = buttons->addButton(QStringLiteral("Übernehmen"), QDialogButtonBox::AcceptRole);
    apply->setObjectName(QStringLiteral("voicebot-interval-apply"));
    apply->setStyleSheet(filledButtonStyle());
    // accept() is virtual, so this connection through the base class still runs
    // IntervalDialog::accept() with its checks.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    from_->setFocus();
}

// Spreads a window typed or pasted as one text over the two time fields. Only the first window
// found is shown there; when the text came from the free field, that field keeps all of it, and
// textToRead() reads it from there.
void IntervalDialog::takeWindowFrom(const QString& text) {
    const QString t = text.trimmed();
    // A single time such as "08:00" has no separator and ends here, so normal typing in the start
    // field is left alone. It also ends the nested call that from_->setText() below sets off,
    // because parts[0] can hold no dash.
    if (!t.contains(QLatin1Char('-')) && !t.contains(QStringLiteral("bis")) && !t.contains(QStringLiteral("to"))) return;
    const QStringList windows = parseIntervalsFromText(t);
    // Half-typed text such as "08:00-" may not yield a window yet; the fields then stay unchanged
    // until it does.
    if (windows.isEmpty()) return;
    const QStringList parts = windows.front().split(QLatin1Char('-'));
    // Indexing both parts relies on the parser returning windows joined by a dash, as in
    // "08:00-12:00".
    from_->setText(parts[0]);
    to_->setText(parts[1]);
}

// Returns the keys in weekday order, whatever order the chips were clicked in.
QStringList IntervalDialog::selectedDays() const {
    QStringList out;
    for (size_t i = 0; i < days_.size(); ++i) {
        if (days_[i]->isChecked()) out << weekdays()[i].first;
    }
    return out;
}

// The free text wins whenever it holds more than blanks. Otherwise the two fields are joined, so
// 08:00 and 12:00 become "08:00-12:00". accept() checks this same string that is later applied, so
// both must keep using this method.
QString IntervalDialog::textToRead() const {
    const QString free = free_->text().trimmed();
    return !free.isEmpty() ? free : from_->text() + QLatin1Char('-') + to_->text();
}

bool IntervalDialog::replaceExisting() const { return replace_->isChecked(); }

// Empty as long as nothing has been refused, and again after an edit has cleared the message.
QString IntervalDialog::problem() const { return error_->text(); }

// Closes the dialog only when a day is chosen and the text has no problem. On a refusal the base
// accept() is not called, so the dialog stays open and no accepted signal goes out. The days are
// checked first, so with both wrong the user sees the message about the days.
void IntervalDialog::accept() {
    if (selectedDays().isEmpty()) {
        refuse(QStringLiteral("Bitte mindestens einen Wochentag auswählen."), nullptr);
        return;
    }
    if (const std::optional<QString> problem = intervalTextProblem(textToRead())) {
        // Points at the field to correct: the free text if it was the one read, else the end field
        // when the start can be normalized, else the start field. With a start of 08:00 and an
        // empty end, the focus goes to the end field.
        QLineEdit* where = !free_->text().trimmed().isEmpty() ? free_ : normalizeTimeString(from_->text()) ? to_ : from_;
        refuse(*problem, where);
        return;
    }
    QDialog::accept();
}

void IntervalDialog::refuse(const QString& why, QLineEdit* where) {
    // Set before the focus moves; moving the focus changes no text, so the message is not cleared
    // by it.
    error_->setText(why);
    // The focus goes where the text is corrected; the text stays as typed.
    if (where) where->setFocus(Qt::OtherFocusReason);
}

// Returns at once, as open() does not wait; the result reaches the state through the accepted
// signal. Nothing is applied on cancel.
void showAddIntervalDialog(QWidget* parent, VoiceBotTabState& state, std::optional<QString> initialDayKey,
                           std::optional<QString> initialInterval) {
    auto* dialog = new IntervalDialog(initialDayKey, initialInterval, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<VoiceBotTabState> target(&state);
    std::optional<std::pair<QString, QString>> origin;
    // The origin names the window being edited and needs both day and interval. With a day alone
    // it stays empty, and applyIntervals() is told of no earlier window.
    if (initialDayKey && initialInterval) origin = std::make_pair(*initialDayKey, *initialInterval);
    // Using the state as context drops the connection if the state dies before the dialog. Reading
    // the dialog here works because accepted is emitted before its deferred deletion.
    QObject::connect(dialog, &QDialog::accepted, &state, [dialog, target, origin] {
        if (target) target->applyIntervals(dialog->selectedDays(), dialog->textToRead(), dialog->replaceExisting(), origin);
    });
    dialog->open();
}

// ---- page ------------------------------------------------------------------

VoiceBotCalendarPage::VoiceBotCalendarPage(VoiceBotTabState& state, QWidget* parent) : QWidget(parent), state_(state) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Both cards must be built before redraw() runs, since it uses their widgets without null
    // checks.
    layout->addWidget(shared_ui::page({buildHoursCard(), buildSyncCard()}));
    connect(&state_, &VoiceBotTabState::changed, this, &VoiceBotCalendarPage::redraw);
    redraw();
}

QWidget* VoiceBotCalendarPage::buildHoursCard() {
    auto* open = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogDetailedView), QStringLiteral("Terminkalender öffnen"));
    open->setObjectName(QStringLiteral("voicebot-open-calendar"));
    connect(open, &QPushButton::clicked, this, [this] { DatabaseManagerScreen::open(this, kAppointmentsName); });
    slotLength_ = shared_ui::boundField(state_, F::SlotLength, QStringLiteral("voicebot-slot-length"));
    digitsOnly(slotLength_);
    auto* slotBlock = new QWidget();
    auto* slotLayout = new QVBoxLayout(slotBlock);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    slotLayout->addWidget(labelled(QStringLiteral("Dauer/Termin (Min)"), slotLength_));
    slotLayout->addWidget(shared_ui::note(QStringLiteral("z.B. 15 Minuten")));
    slotBlock->setMaximumWidth(260);

    auto* heading = new QLabel(QStringLiteral("Buchungs- und Öffnungszeiten pro Wochentag"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    severalDays_ = new QPushButton(QStringLiteral("Zeiten für mehrere Tage festlegen"));
    severalDays_->setObjectName(QStringLiteral("voicebot-hours-several"));
    // Passing no day opens the dialog with Monday to Friday checked and the default times.
    connect(severalDays_, &QPushButton::clicked, this, [this] { showAddIntervalDialog(window(), state_); });
    auto* severalRow = new QWidget();
    auto* severalLayout = new QHBoxLayout(severalRow);
    severalLayout->setContentsMargins(0, 0, 0, 0);
    severalLayout->addStretch(1);
    severalLayout->addWidget(severalDays_);
    auto* table = new QWidget();
    table->setObjectName(QStringLiteral("voicebot-hours-table"));
    hoursGrid_ = new QGridLayout(table);
    hoursGrid_->setContentsMargins(0, 0, 0, 0);
    // The chip column takes the spare width, so the buttons to its right stay lined up over all
    // days.
    hoursGrid_->setColumnStretch(1, 1);
    return shared_ui::card(
        QStringLiteral("Termine & Buchungszeiten"),
        {slotBlock, heading,
         shared_ui::note(QStringLiteral("Definieren Sie hier, an welchen Wochentagen und in welchen Zeitfenstern die KI "
                                        "Termine buchen darf. Doppelpunkte werden automatisch ergänzt. Mehrfachauswahl "
                                        "und Copy/Paste werden unterstützt.")),
         severalRow, table},
        {}, open);
}

QWidget* VoiceBotCalendarPage::buildSyncCard() {
    syncSwitch_ = new QCheckBox(QStringLiteral("Kalender Synchronisation"));
    syncSwitch_->setObjectName(QStringLiteral("voicebot-caldav-enabled"));
    // clicked is emitted for user actions only. With toggled, the setChecked() in redraw() would
    // write back into the state it was just read from.
    connect(syncSwitch_, &QCheckBox::clicked, this,
            [this](bool on) { state_.updateState([on](VoiceBotTabState& s) { s.enableCaldav = on; }); });
    syncBody_ = new QWidget();
    auto* body = new QVBoxLayout(syncBody_);
    body->setContentsMargins(0, 6, 0, 0);
    provider_ = new QComboBox();
    provider_->setObjectName(QStringLiteral("voicebot-calendar-provider"));
    provider_->setAccessibleName(QStringLiteral("Kalender-Anbieter"));
    for (const auto& [id, label] : kProviders) provider_->addItem(QString::fromUtf8(label), QString::fromLatin1(id));
    // activated likewise fires only on a user's choice, so setCurrentIndex() in redraw() does not
    // call setCalendarProvider() again.
    connect(provider_, &QComboBox::activated, this,
            [this](int index) { state_.setCalendarProvider(provider_->itemData(index).toString()); });
    auto* providerBlock = new QWidget();
    auto* providerLayout = new QVBoxLayout(providerBlock);
    providerLayout->setContentsMargins(0, 0, 0, 0);
    providerLayout->setSpacing(2);
    providerLayout->addWidget(shared_ui::note(QStringLiteral("Kalender-Anbieter")));
    providerLayout->addWidget(provider_);
    body->addWidget(providerBlock);

    url_ = shared_ui::boundField(state_, F::CaldavUrl, QStringLiteral("voicebot-caldav-url"));
    user_ = shared_ui::boundField(state_, F::CaldavUser, QStringLiteral("voicebot-caldav-user"));
    password_ = shared_ui::boundField(state_, F::CaldavPassword, QStringLiteral("voicebot-caldav-password"));
    password_->setEchoMode(QLineEdit::Password);
    caldavBlock_ = new QWidget();
    auto* caldav = new QVBoxLayout(caldavBlock_);
    caldav->setContentsMargins(0, 0, 0, 0);
    caldav->addWidget(labelled(QStringLiteral("CalDAV Server-URL"), url_));
    // The two captions are kept because redraw() rewords them when Google is the provider.
    caldav->addWidget(shared_ui::row({labelled(QStringLiteral("Benutzer"), user_, &userCaption_),
                                      labelled(QStringLiteral("Passwort"), password_, &passwordCaption_)}));
    body->addWidget(caldavBlock_);

    clientId_ = shared_ui::boundField(state_, F::OutlookClientId, QStringLiteral("voicebot-outlook-client-id"));
    tenantId_ = shared_ui::boundField(state_, F::OutlookTenantId, QStringLiteral("voicebot-outlook-tenant-id"));
    // Bound to the same state field as user_, so the CalDAV user and the Outlook mailbox are one
    // value. redraw() shows only one of the two blocks at a time.
    mailbox_ = shared_ui::boundField(state_, F::CaldavUser, QStringLiteral("voicebot-outlook-mailbox"));
    secret_ = shared_ui::boundField(state_, F::OutlookClientSecret, QStringLiteral("voicebot-outlook-secret"));
    secret_->setEchoMode(QLineEdit::Password);
    outlookBlock_ = new QWidget();
    auto* outlook = new QVBoxLayout(outlookBlock_);
    outlook->setContentsMargins(0, 0, 0, 0);
    outlook->addWidget(shared_ui::note(QStringLiteral(
        "Hinweis: Für Office 365 wird die Microsoft Graph API genutzt. Sie müssen in Azure AD / Entra eine App "
        "Registrierung (Client Credentials Flow) mit der Berechtigung 'Calendars.ReadWrite' anlegen.")));
    outlook->addWidget(shared_ui::row({labelled(QStringLiteral("Client ID (Azure App)"), clientId_),
                                       labelled(QStringLiteral("Tenant ID"), tenantId_)}));
    outlook->addWidget(shared_ui::row({labelled(QStringLiteral("E-Mail des Kalender-Postfachs"), mailbox_),
                                       labelled(QStringLiteral("Client Secret (Azure App)"), secret_)}));
    body->addWidget(outlookBlock_);

    calendarName_ = shared_ui::boundField(state_, F::CaldavCalendarName, QStringLiteral("voicebot-caldav-calendar"));
    // The holder is kept as well as the field, so that redraw() can hide the caption together with
    // the input.
    calendarNameBlock_ = labelled(QStringLiteral("Kalendername (Optional, z.B. 'Praxis')"), calendarName_);
    interval_ = shared_ui::boundField(state_, F::SyncInterval, QStringLiteral("voicebot-caldav-interval"));
    digitsOnly(interval_);
    body->addWidget(shared_ui::row({calendarNameBlock_, labelled(QStringLiteral("Intervall (Min)"), interval_)}));

    backup_ = shared_ui::boundField(state_, F::BackupFolder, QStringLiteral("voicebot-backup-folder"));
    backupPick_ = new QPushButton(QStringLiteral("..."));
    backupPick_->setObjectName(QStringLiteral("voicebot-backup-pick"));
    // The click handler cannot wait for the folder choice, so it hands the task to the state's
    // spawn(). The test and sync buttons work the same way.
    connect(backupPick_, &QPushButton::clicked, this, [this] { state_.spawn(state_.pickBackupFolder()); });
    auto* backupRow = new QWidget();
    auto* backupLayout = new QHBoxLayout(backupRow);
    backupLayout->setContentsMargins(0, 0, 0, 0);
    backupLayout->addWidget(labelled(QStringLiteral("Backup-Ordner (Lokaler Pfad vor Sync)"), backup_), 1);
    // Aligned to the bottom, the button sits beside the input and not beside the caption above it.
    backupLayout->addWidget(backupPick_, 0, Qt::AlignBottom);
    body->addWidget(backupRow);

    test_ = new QPushButton(QStringLiteral("Testen"));
    test_->setObjectName(QStringLiteral("voicebot-caldav-test"));
    connect(test_, &QPushButton::clicked, this, [this] { state_.spawn(state_.handleTestCaldav()); });
    sync_ = new QPushButton(QStringLiteral("Jetzt Sync"));
    sync_->setObjectName(QStringLiteral("voicebot-caldav-sync"));
    connect(sync_, &QPushButton::clicked, this, [this] { state_.spawn(state_.handleSyncCaldav()); });
    auto* actions = new QHBoxLayout();
    actions->addWidget(test_);
    actions->addWidget(sync_);
    actions->addStretch(1);
    body->addLayout(actions);

    return shared_ui::card(QStringLiteral("Kalender Synchronisation (Online Anbieter)"),
                           {syncSwitch_, shared_ui::note(QStringLiteral("Gleicht Termine mit einem externen Kalenderserver ab")),
                            syncBody_});
}

// Compares the present windows and busy state with those last drawn and, if either differs,
// replaces the rows of all days. The early return matters because redraw() runs on each change of
// the state, including ones that do not touch the hours.
void VoiceBotCalendarPage::redrawHours() {
    const bool busy = state_.isBusy();
    std::vector<QStringList> lists;
    // One list per day in the order of weekdays(), so that lists[d] and weekdays()[d] describe the
    // same day below.
    for (const auto& day : weekdays()) lists.push_back(state_.hoursOf(day.first));
    // The rows are built anew only when a day's windows or the busy state change.
    if (drawnBusy_ == busy && drawnHours_ == lists) return;
    // Remembered before the rebuild; the next call compares against these copies.
    drawnBusy_ = busy;
    drawnHours_ = lists;
    // A chip's own button may be what asked for this redraw: the old rows go
    // once the event loop is back.
    for (QWidget* w : hoursRows_) {
        // Removing a widget from the layout does not hide or delete it. It is hidden at once so
        // that it does not show behind the new cells, and detached so that the table holds no two
        // children with the same object name while deletion is pending.
        hoursGrid_->removeWidget(w);
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
    }
    hoursRows_.clear();
    int rowIndex = 0;
    for (size_t d = 0; d < weekdays().size(); ++d) {
        const auto& [key, name] = weekdays()[d];
        auto* dayLabel = new QLabel(name);
        dayLabel->setObjectName(QStringLiteral("voicebot-hours-day-") + key);
        dayLabel->setMinimumWidth(100);
        auto* chips = new QWidget();
        auto* chipRow = new QHBoxLayout(chips);
        chipRow->setContentsMargins(0, 0, 0, 0);
        chipRow->setSpacing(6);
        // A day without windows gets a "Geschlossen" label in place of chips; its copy, paste and
        // add buttons remain.
        if (lists[d].isEmpty()) {
            auto* closed = new QLabel(QStringLiteral("Geschlossen"));
            closed->setObjectName(QStringLiteral("voicebot-hours-closed-") + key);
            closed->setStyleSheet(QStringLiteral("background: #f1f5f9; color: #64748b; border-radius: 10px; padding: 3px 10px;"));
            chipRow->addWidget(closed);
        }
        for (int i = 0; i < lists[d].size(); ++i) {
            const QString window = lists[d][i];
            const QString chipName = QStringLiteral("voicebot-hours-chip-%1-%2").arg(key).arg(i);
            auto* chip = new QFrame();
            chip->setObjectName(chipName);
            // The selector names this one frame, for example "voicebot-hours-chip-mo-0", so the
            // background and rounding are not inherited by the two buttons inside it.
            chip->setStyleSheet(QStringLiteral("QFrame#%1 { background: #ccfbf1; border-radius: 10px; }").arg(chipName));
            auto* chipLayout = new QHBoxLayout(chip);
            chipLayout->setContentsMargins(8, 0, 2, 0);
            chipLayout->setSpacing(0);
            auto* text = new QToolButton();
            text->setObjectName(chipName + QStringLiteral("-edit"));
            text->setText(window);
            text->setAutoRaise(true);
            text->setEnabled(!busy);
            // Passing both day and window opens the dialog for editing: the times are filled in,
            // replacing is on, and the clicked window is handed on as the origin.
            connect(text, &QToolButton::clicked, this, [this, key, window] { showAddIntervalDialog(this->window(), state_, key, window); });
            auto* remove = new QToolButton();
            remove->setObjectName(chipName + QStringLiteral("-delete"));
            remove->setText(QStringLiteral("✕"));
            remove->setToolTip(QStringLiteral("Entfernen"));
            remove->setAutoRaise(true);
            remove->setEnabled(!busy);
            // Removes by position in the list as drawn. This depends on the rows being rebuilt
            // after each change of a day's windows; otherwise the index could point at a
            // neighbour.
            connect(remove, &QToolButton::clicked, this, [this, key, i] { state_.removeInterval(key, i); });
            chipLayout->addWidget(text);
            chipLayout->addWidget(remove);
            chipRow->addWidget(chip);
        }
        chipRow->addStretch(1);
        QToolButton* copy = iconButton(appIcon(AppIcon::Copy), QStringLiteral("Zeiten kopieren"), QStringLiteral("voicebot-hours-copy-") + key);
        QToolButton* paste = iconButton(appIcon(AppIcon::Paste), QStringLiteral("Aus Zwischenablage einfügen"),
                                        QStringLiteral("voicebot-hours-paste-") + key);
        auto* add = new QPushButton(QStringLiteral("+ Zeitfenster"));
        add->setObjectName(QStringLiteral("voicebot-hours-add-") + key);
        const QString dayKey = key;
        const QString dayName = name;
        connect(copy, &QToolButton::clicked, this, [this, dayKey, dayName] { state_.copyTimesForDay(dayKey, dayName); });
        connect(paste, &QToolButton::clicked, this, [this, dayKey, dayName] { state_.pasteTimesForDay(dayKey, dayName); });
        // The day alone is passed, so the dialog starts with this day checked, the default times,
        // and existing windows kept.
        connect(add, &QPushButton::clicked, this, [this, dayKey] { showAddIntervalDialog(window(), state_, dayKey); });
        for (QWidget* w : std::initializer_list<QWidget*>{copy, paste, add}) w->setEnabled(!busy);
        hoursGrid_->addWidget(dayLabel, rowIndex, 0);
        hoursGrid_->addWidget(chips, rowIndex, 1);
        hoursGrid_->addWidget(copy, rowIndex, 2);
        hoursGrid_->addWidget(paste, rowIndex, 3);
        hoursGrid_->addWidget(add, rowIndex, 4);
        for (QWidget* w : std::initializer_list<QWidget*>{dayLabel, chips, copy, paste, add}) {
            // The table may already be on screen, and a child added to a visible parent is not
            // shown by being added; show() makes the new cell appear at once.
            w->show();
            // Lists each grid cell so that the next rebuild can take all of them away. A widget
            // added to the grid but left out here would remain behind the new rows.
            hoursRows_.push_back(w);
        }
        ++rowIndex;
    }
}

// Brings visibility, enabled state, captions and icons in line with the state. It leaves the
// contents of the text fields alone, as those were bound to the state by boundField(). It is safe
// to repeat, since it sets values and emits no user-action signals.
void VoiceBotCalendarPage::redraw() {
    const bool busy = state_.isBusy();
    slotLength_->setEnabled(!busy);
    severalDays_->setEnabled(!busy);
    redrawHours();

    if (syncSwitch_->isChecked() != state_.enableCaldav) syncSwitch_->setChecked(state_.enableCaldav);
    syncSwitch_->setEnabled(!busy);
    syncBody_->setVisible(state_.enableCaldav);
    const QString provider = state_.calendarProvider;
    // An id not in the list gives -1, which clears the combo box selection.
    const int index = provider_->findData(provider);
    if (provider_->currentIndex() != index) provider_->setCurrentIndex(index);
    provider_->setEnabled(!busy);
    // Sync must be on and no work running before any of the sync inputs accepts changes; the
    // provider choice depends on the busy state alone.
    const bool editable = state_.enableCaldav && !busy;
    const bool outlook = provider == QLatin1String("outlook");
    const bool google = provider == QLatin1String("google");
    // Google uses the CalDAV block too: its user, password and calendar name can be edited, but
    // the URL cannot. An unknown provider would show that block with all of these fields disabled.
    const bool davLike = provider == QLatin1String("caldav") || google;
    caldavBlock_->setVisible(!outlook);
    outlookBlock_->setVisible(outlook);
    calendarNameBlock_->setVisible(!outlook);
    userCaption_->setText(google ? QStringLiteral("Benutzer (Google Mail Adresse)") : QStringLiteral("Benutzer"));
    passwordCaption_->setText(google ? QStringLiteral("App-Passwort (Kein normales Passwort)") : QStringLiteral("Passwort"));
    // For Google the address is filled in and fixed.
    url_->setEnabled(editable && provider == QLatin1String("caldav"));
    for (QLineEdit* f : {user_, password_, calendarName_}) f->setEnabled(editable && davLike);
    for (QLineEdit* f : {clientId_, tenantId_, mailbox_, secret_}) f->setEnabled(editable && outlook);
    interval_->setEnabled(editable);
    backup_->setEnabled(editable);
    backupPick_->setEnabled(editable);
    // Each button is also blocked by its own running task. A running test alone does not disable
    // syncing, unless the state reports busy as well.
    test_->setEnabled(editable && !state_.caldavTesting);
    sync_->setEnabled(editable && !state_.caldavSyncing);
    test_->setIcon(state_.caldavTesting ? spinnerIcon(0) : style()->standardIcon(QStyle::SP_DialogApplyButton));
    sync_->setIcon(state_.caldavSyncing ? spinnerIcon(0) : appIcon(AppIcon::Refresh));
}

}  // namespace orvane::app::ui
