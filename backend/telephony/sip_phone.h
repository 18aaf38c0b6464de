#pragma once
// The user agent over UDP: registers one account with the PBX (digest, and
// refreshed before it expires), answers incoming calls (100, 180, 200 with
// the SDP answer repeated until the ACK), handles ACK, CANCEL, OPTIONS,
// re-INVITE and BYE, and sends the BYE of a call it hangs up (retried once
// with digest when the PBX answers 401).
//
// Requests inside a dialog count only from the PBX the dialog runs with and
// with the dialog's tags; a 401 counts only from the address the challenged
// request went to. Malformed messages get 400 when an answer can be
// addressed and are dropped otherwise.
#include "telephony/datagram_socket.h"
#include "telephony/host_resolver.h"
#include "telephony/sdp_offer.h"
#include "telephony/sip_call.h"
#include "telephony/sip_message.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::telephony {

struct SipAccount {
    std::string server;        // PBX host name or address
    int port = 5060;
    std::string user;
    std::string password;
    std::string local_ip;      // address towards the PBX; empty: found from the route
    int local_port = 5070;     // 0 picks a free port
    int expires = 300;         // registration lifetime asked for, seconds
    double register_timeout = 5.0;  // seconds without a final answer to a REGISTER
    std::string user_agent = "Orvane";
    // Out-of-dialog INVITEs count only from the registrar's addresses and
    // from these (addresses or host names, resolved at start); the
    // environment variable ORVANE_SIP_INVITE_SOURCES adds more, separated by
    // commas or blanks, for a PBX whose trunk sends from another address.
    std::vector<std::string> invite_sources;
    // Calls ringing or answered at most; a further INVITE gets 486. 0 takes
    // ORVANE_SIP_MAX_CALLS from the environment, else 8.
    int max_calls = 0;
    // How long an SDP host name may take to resolve, seconds; then 488.
    double media_resolve_timeout = 3.0;
};

// The bound on calls in progress: ORVANE_SIP_MAX_CALLS when it holds a
// positive number, else 8.
int max_calls_from_environment();

enum class RegistrationState { UNREGISTERED, REGISTERING, REGISTERED, FAILED };

// A registration the PBX refused or never answered; the text is German.
class SipRegistrationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The codecs the phone accepts for calls, in its order; G.722 joins at the
// front through `enable_wideband_sip`.
std::vector<PayloadType> rtp_compatible_codecs();
// Puts G.722 first among the compatible codecs after checking that its
// encoder and decoder can be built (their error goes to the caller and the
// list stays). A second call changes nothing.
void enable_wideband_sip();

class SipPhone : public std::enable_shared_from_this<SipPhone> {
public:
    using IncomingCall = std::function<void(const std::shared_ptr<SipCall>&)>;
    using OnLog = std::function<void(const std::string&)>;
    using RegistrationFailed = std::function<void(const std::string&)>;

    // `on_incoming` runs on the phone's SIP thread for each new call; it may
    // prepare, answer or hang up the call there, and should hand longer work
    // to a thread of its own.
    static std::shared_ptr<SipPhone> create(SipAccount account, IncomingCall on_incoming, OnLog on_log = {});
    ~SipPhone();
    SipPhone(const SipPhone&) = delete;
    SipPhone& operator=(const SipPhone&) = delete;

    // Binds the SIP port, starts the SIP thread and registers. Returns once
    // the PBX accepted the registration; throws SipRegistrationError when it
    // refused it or did not answer, std::system_error when the port is taken
    // (the phone is then stopped again).
    void start();
    // Ends every call with a BYE, deregisters (Expires 0, with digest when
    // challenged; waits at most a second for the PBX) and stops the SIP
    // thread. Safe to call twice; not from the SIP thread.
    void stop();

    RegistrationState registration_state() const;
    // The last registration failure ("" when none).
    std::string registration_error() const;
    // Told, on the SIP thread, when a refresh of the registration fails.
    void set_on_registration_failed(RegistrationFailed callback);
    // Where the lines of the authenticated BYE go (see enable_authenticated_bye).
    void set_bye_log(OnLog on_log);
    // Replaces the system resolver for host names in SDP offers; before start.
    void set_media_resolver(HostResolver resolver);

    // The signalling socket; `set_socket` puts a wrapper in its place (the
    // SIP thread and every sender use the new one from then on).
    std::shared_ptr<DatagramSocket> socket() const;
    void set_socket(std::shared_ptr<DatagramSocket> socket);

    const SipAccount& account() const { return account_; }
    // The PBX's resolved address (after start).
    UdpAddress server_address() const;
    // The addresses out-of-dialog INVITEs are taken from (after start).
    std::vector<std::string> invite_sources() const;
    UdpAddress local_address() const;
    std::vector<std::shared_ptr<SipCall>> calls() const;
    // BYEs still waiting for their final answer.
    std::size_t pending_byes() const;
    // At most this many unanswered BYEs are remembered; the oldest goes first.
    static constexpr std::size_t kMaxPendingByes = 64;

    // The 200 OK answering `request` with an SDP answer for `rtp_port` and
    // `payloads` (in order) and `direction`.
    // With the offer's media lines, one answer line per offered line (see sdp_answer).
    std::string gen_answer(const SipMessage& request, const SipCall& call, int rtp_port, const PayloadMap& payloads,
                           const std::string& direction, const std::vector<SdpMedia>& offered = {},
                           std::optional<std::size_t> chosen = {});

private:
    friend class SipCall;
    friend std::shared_ptr<SipAudio> prepare_call_audio(SipCall& call, SipAudio::Received received,
                                                        SipAudio::OnLog on_log);
    struct PendingBye {
        std::string call_id;
        std::weak_ptr<SipCall> call;
        SipMessage invite;
        std::string local_tag;
        UdpAddress to;
        long cseq = 0;
        bool retried = false;
        std::string text;
        double next_at = 0, interval = 0, deadline = 0;
    };
    // A new call whose SDP host name is being resolved.
    struct PendingInvite {
        SipMessage invite;
        UdpAddress from;
        PayloadMap usable;
        SdpOffer offer;
        int media_port = 0;
        double deadline = 0;
        std::uint64_t id = 0;
        std::string host;
        bool resolved = false;
        std::optional<std::string> media_ip;
    };
    // At most one line a second of a refusal that may come in floods.
    struct LogLimit {
        double last = -1;
        std::uint64_t suppressed = 0;
        // The count of refusals not logged since the last line, or none when this one is not logged.
        std::optional<std::uint64_t> take(double now);
    };
    struct Registration {
        std::string call_id, from_tag;
        long cseq = 0;
        int expires = 0;          // asked in the transaction in flight
        bool authenticated = false;
        bool in_flight = false;
        bool initial = false;
        std::string text;
        double next_at = 0, interval = 0, deadline = 0;
        double refresh_at = 0;
        int granted = 0;
    };

    SipPhone(SipAccount account, IncomingCall on_incoming, OnLog on_log);

    void run();
    void handle_datagram(const Bytes& data, const UdpAddress& from);
    void handle_request(const SipMessage& m, const UdpAddress& from);
    void handle_response(const SipMessage& m, const UdpAddress& from);
    void handle_invite(const SipMessage& m, const UdpAddress& from);
    void handle_new_invite(const SipMessage& m, const UdpAddress& from);
    bool invite_source_allowed(const UdpAddress& from) const;
    // Binds the media, rings and hands the call on; `media_ip` is numeric.
    void setup_call(const SipMessage& m, const UdpAddress& from, const PayloadMap& usable, const SdpOffer& offer,
                    const std::string& media_ip, int media_port);
    void finish_pending_invites(double now);
    bool cancel_pending_locked(const SipMessage& cancel, const UdpAddress& from);
    void handle_reinvite(const std::shared_ptr<SipCall>& call, const SipMessage& m, const UdpAddress& from);
    void handle_bye(const SipMessage& m, const UdpAddress& from);
    void handle_register_response(const SipMessage& m, const UdpAddress& from);
    void handle_bye_response(const SipMessage& m, const UdpAddress& from);
    std::string bye_response_locked(const SipMessage& m, const UdpAddress& from);
    void on_timers(double now);

    // Callers hold lock_ where noted.
    void send(const std::string& text, const UdpAddress& to);
    std::string response(const SipMessage& request, int status, const std::string& reason,
                         const std::string& to_tag = {}, const std::string& extra = {},
                         const std::string& body = {}, const std::string& content_type = {}) const;
    void reply(const SipMessage& request, const UdpAddress& to, int status, const std::string& reason,
               const std::string& to_tag = {});
    std::string register_uri() const;
    std::string register_text(Registration& r, const std::string& authorization);
    void send_register_locked(int expires, const std::string& authorization);
    void registration_failed_locked(const std::string& message, std::vector<std::function<void()>>& after);
    std::string bye_text(const PendingBye& b, const std::string& authorization) const;
    void answer_call(SipCall& call);
    void hangup_call(SipCall& call);
    void reject_call(SipCall& call, int status, const std::string& reason);
    void end_call_locked(SipCall& call);
    void remember_bye_locked(PendingBye bye);
    // Stops a finished call's RTP client on the stopper thread.
    void retire(const std::shared_ptr<RtpClient>& client);
    void run_stopper();
    void log(const std::string& line) const;
    void bye_log(const std::string& line) const;
    std::string contact() const;
    std::string via() const;

    const SipAccount account_;
    IncomingCall on_incoming_;
    OnLog on_log_;

    mutable std::mutex lock_;
    std::condition_variable registered_cv_;
    mutable std::mutex socket_lock_;  // guards socket_ only; taken after lock_, never before
    std::shared_ptr<DatagramSocket> socket_;
    UdpAddress server_;
    UdpAddress local_;
    std::string contact_host_;
    RegistrationState reg_state_ = RegistrationState::UNREGISTERED;
    std::string reg_error_;
    Registration reg_;
    RegistrationFailed on_registration_failed_;
    OnLog bye_log_;
    std::map<std::string, std::shared_ptr<SipCall>> calls_;
    std::map<std::string, PendingInvite> pending_invites_;
    std::uint64_t next_pending_id_ = 0;
    std::vector<std::string> invite_sources_;
    int max_calls_ = 8;
    LogLimit foreign_invite_log_;
    LogLimit busy_log_;
    HostResolver media_resolver_;
    std::unique_ptr<HostResolverPool> resolver_;
    std::deque<PendingBye> pending_byes_;
    std::vector<std::shared_ptr<RtpClient>> rtp_to_stop_;
    bool running_ = false;
    std::thread thread_;  // the SIP thread: receive, handle, timers

    std::mutex stopper_lock_;
    std::condition_variable stopper_cv_;
    std::deque<std::shared_ptr<RtpClient>> stop_queue_;
    bool stopper_running_ = false;
    std::thread stopper_;  // stops the RTP clients of ended calls
};

// Routes the phone's authenticated-BYE lines to `on_log`: "SIP-BYE erhielt
// 401; authentifizierter BYE wurde erneut gesendet." and "Authentifizierter
// SIP-BYE fehlgeschlagen: " with the reason.
void enable_authenticated_bye(SipPhone& phone, SipPhone::OnLog on_log = {});

}  // namespace orvane::telephony
