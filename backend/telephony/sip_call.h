#pragma once
// One incoming call of the phone: the INVITE that opened it, its dialog,
// its RTP client and, once prepared, its media session.
#include "telephony/payload_type.h"
#include "telephony/rtp_client.h"
#include "telephony/sdp_offer.h"
#include "telephony/sip_audio.h"
#include "telephony/sip_message.h"
#include "telephony/udp_socket.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::telephony {

class SipPhone;

enum class CallState { RINGING, ANSWERED, ENDED };
std::string_view call_state_name(CallState state);

class SipCall : public std::enable_shared_from_this<SipCall> {
public:
    // The INVITE that opened the call; its headers (From, Contact, Call-ID,
    // ...) through `request().header(name)`.
    const SipMessage& request() const { return invite_; }
    const std::string& call_id() const { return invite_.call_id; }
    CallState state() const;
    // The call's one RTP client (bound, not started before `answer`).
    const std::shared_ptr<RtpClient>& rtp_client() const { return rtp_; }
    // The media session once `prepare_call_audio` built it, else null.
    std::shared_ptr<SipAudio> audio() const;
    // The direction this side announces: "sendrecv".
    const std::string& sendmode() const { return sendmode_; }
    long session_id() const { return session_id_; }
    // The PBX the dialog runs with (where the INVITE came from).
    const UdpAddress& peer() const { return peer_; }

    // Sends the 200 OK with the SDP answer (repeated until the ACK) and
    // starts the RTP client. Builds a media session without callbacks when
    // none was prepared. Throws std::logic_error when the call no longer rings.
    void answer();
    // Ends the call: a BYE when answered (retried once with digest on a 401
    // of the PBX), a 603 Decline while ringing; nothing once ended.
    void hangup();
    // Turns a call that still rings away with a final response (`status`
    // 300..699) and ends it; nothing once it was answered or has ended.
    void reject(int status, const std::string& reason);

private:
    friend class SipPhone;
    friend std::shared_ptr<SipAudio> prepare_call_audio(SipCall& call, SipAudio::Received received,
                                                        SipAudio::OnLog on_log);
    SipCall(std::weak_ptr<SipPhone> phone, SipMessage invite, UdpAddress peer, std::shared_ptr<RtpClient> rtp,
            PayloadMap offered, long session_id, std::vector<SdpMedia> offer_media, std::optional<std::size_t> offer_audio);

    std::weak_ptr<SipPhone> phone_;
    const SipMessage invite_;
    const UdpAddress peer_;
    const std::shared_ptr<RtpClient> rtp_;
    const PayloadMap offered_;
    const std::vector<SdpMedia> offer_media_;      // the INVITE's media lines, answered line by line
    const std::optional<std::size_t> offer_audio_;  // the one taken among them
    const long session_id_;
    const std::string sendmode_ = "sendrecv";

    // Guarded by the phone's lock.
    CallState state_ = CallState::RINGING;
    std::shared_ptr<SipAudio> audio_;
    std::string local_tag_;
    long local_cseq_ = 1;
    long sdp_version_ = 1;
    std::string last_response_;     // last final (or provisional) response to the INVITE
    long answered_cseq_ = -1;       // CSeq of the INVITE whose 200 awaits its ACK
    std::string pending_ok_;        // that 200, repeated until the ACK
    double next_ok_at_ = 0, ok_interval_ = 0, ok_deadline_ = 0;
    bool rtp_stop_due_ = false;
};

// Builds the call's media session before it is answered (see SipAudio::create)
// and keeps it on the call. Throws std::invalid_argument when the call has
// no usable codec; the call is then unchanged.
std::shared_ptr<SipAudio> prepare_call_audio(SipCall& call, SipAudio::Received received, SipAudio::OnLog on_log = {});

}  // namespace orvane::telephony
