#pragma once
// What the bot's SIP worker needs of the world beyond the manager: the phone
// it registers with the PBX, and the start-up steps that talk to other
// services. Each seam left empty takes the real step; tests put stand-ins in.
#include "telephony/datagram_socket.h"
#include "telephony/sip_call.h"
#include "telephony/sip_phone.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvane::voicebot {

class VoiceBotManager;

// The bot's own SIP port (the PBX's port is the configuration's sipPort).
inline constexpr int kBotSipPort = 5070;
// The members of the SIP client whose sockets the raw trace wraps, in order.
inline constexpr std::string_view kTracedSocketMembers[] = {"s", "out", "sock"};

// The phone of one run, as the worker drives it.
class BotPhone {
public:
    virtual ~BotPhone() = default;
    // Registers with the PBX; throws when the PBX refuses or does not answer.
    virtual void start() = 0;
    // Deregisters and ends the phone's calls; safe to call twice.
    virtual void stop() = 0;
    // The socket the SIP client keeps under `member` ("s", "out", "sock"),
    // null when it keeps none there; `set_socket` puts a wrapper in its place.
    virtual std::shared_ptr<telephony::DatagramSocket> socket(std::string_view member) const = 0;
    virtual void set_socket(std::string_view member, std::shared_ptr<telephony::DatagramSocket> socket) = 0;
};

// Builds the phone for `account`; `on_incoming` is the call callback and
// `detail_log` takes the phone's own lines and those of its authenticated
// BYE (a digest retry after the PBX's 401).
using BotPhoneFactory = std::function<std::shared_ptr<BotPhone>(
    const telephony::SipAccount& account, telephony::SipPhone::IncomingCall on_incoming, telephony::SipPhone::OnLog detail_log)>;

// The user agent of this build: one UDP socket, kept under "sock".
std::shared_ptr<BotPhone> make_sip_bot_phone(const telephony::SipAccount& account,
                                                telephony::SipPhone::IncomingCall on_incoming,
                                                telephony::SipPhone::OnLog detail_log);

struct SipWorkerPorts {
    BotPhoneFactory make_phone;  // empty: make_sip_bot_phone
    // The bot's own SIP port; tests pick a free one (0: any).
    int local_sip_port = kBotSipPort;
    // Waits for the configured model's voice previews: true when ready,
    // false when the run was stopped meanwhile. Empty: the voice library.
    std::function<bool()> wait_previews;
    // Creates the appointment database when missing. Empty: the calendar's.
    std::function<void(const std::string& db_path)> ensure_db;
    // Checks the language-model server and model; the run's stop ends it
    // (the token is requested then). Empty: check_llm.
    std::function<void(std::stop_token stop)> check_llm;
    // Puts G.722 first among the offered codecs. Empty: the telephony layer's.
    std::function<void()> enable_wideband;
    // Takes an incoming call (prepares its audio, answers it and hands it to
    // a call thread). Empty: the manager's handle_incoming.
    std::function<void(VoiceBotManager& manager, const std::shared_ptr<telephony::SipCall>& call)> incoming_call;
};

}  // namespace orvane::voicebot
