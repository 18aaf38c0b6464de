/*
 * Builds one card with the six text fields of the SIP account and keeps them in step with the tab
 * state. Each field is bound to the state as it is created, so the page carries no values of its
 * own and only collects the edits in fields_. The state's changed signal runs redraw, which locks
 * or unlocks them together.
 */
#include "ui/voice_bot_sip_page.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/voice_bot_shared_ui.h"
#include "ui/voice_bot_tab_state.h"

namespace orvane::app::ui {

VoiceBotSipPage::VoiceBotSipPage(VoiceBotTabState& state, QWidget* parent) : QWidget(parent), state_(state) {
    using F = VoiceBotField;
    // Appends the new edit to fields_ before returning its box, so fields_.back() is the edit of
    // the latest call. The extra settings for port and password rely on this and must follow their
    // own call directly.
    const auto field = [this](F f, const char* name, const QString& label) {
        QLineEdit* edit = shared_ui::boundField(state_, f, QString::fromLatin1(name));
        fields_.append(edit);
        return shared_ui::inputDeco(label, edit);
    };
    QWidget* host = field(F::SipHost, "voicebot-sip-host", QStringLiteral("Host / IP"));
    QWidget* port = field(F::SipPort, "voicebot-sip-port", QStringLiteral("Port (5060)"));
    // Guides on-screen keyboards only; letters from a physical keyboard still get in.
    fields_.back()->setInputMethodHints(Qt::ImhDigitsOnly);
    QWidget* transport = field(F::SipTransport, "voicebot-sip-transport", QStringLiteral("Protokoll"));
    QWidget* user = field(F::SipUser, "voicebot-sip-user", QStringLiteral("SIP Nebenstelle / User"));
    QWidget* password = field(F::SipPassword, "voicebot-sip-password", QStringLiteral("SIP Passwort"));
    // Never shown in clear; no automatic replacement of dashes or quotes.
    fields_.back()->setEchoMode(QLineEdit::Password);
    fields_.back()->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                        Qt::ImhSensitiveData);
    QWidget* context = field(F::SipContext, "voicebot-sip-context", QStringLiteral("Asterisk Context"));

    QWidget* card = shared_ui::card(
        QStringLiteral("SIP / Asterisk Anbindung"),
        {shared_ui::row({host, port, transport}), shared_ui::row({user, password, context})},
        QStringLiteral("Meldet den Voice-Bot als SIP-Nebenstelle an einer bestehenden Telefonanlage an "
                       "(z. B. FritzBox, Asterisk, OpenScape)."));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(shared_ui::page({card}));
    // The signal reports later changes only, so the first lock state needs the direct call below.
    connect(&state_, &VoiceBotTabState::changed, this, &VoiceBotSipPage::redraw);
    redraw();
}

void VoiceBotSipPage::redraw() {
    const bool editable = !state_.isBusy();
    for (QLineEdit* f : fields_) f->setEnabled(editable);
}

}  // namespace orvane::app::ui
