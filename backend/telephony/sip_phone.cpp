/*
 * Runs the phone's side of SIP over one UDP socket: it registers with the PBX, takes incoming
 * calls and ends them. The thread in run() reads datagrams and then drives the timers in
 * on_timers, which repeat stored texts until an answer or a deadline clears them. A second thread
 * stops RTP clients, and a pool resolves media host names. lock_ guards registration, calls,
 * pending INVITEs and BYEs, and methods named _locked need it held; socket_lock_ may be taken
 * inside it, not around it. start() sets up the state before the threads, and stop() takes it down
 * in the reverse direction of the traffic.
 */
#include "telephony/sip_phone.h"

#include "telephony/codecs.h"
#include "telephony/logging.h"
#include "telephony/sip_digest.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace orvane::telephony {

namespace {

// RFC 3261 timers: first repetition after T1, doubling up to T2, given up after 64·T1.
constexpr double kT1 = 0.5;
// With these values an unanswered text goes out at about 0, 0.5, 1.5, 3.5 and 7.5 s, then every 4
// s, and is given up at 32 s.
constexpr double kT2 = 4.0;
constexpr double kTransactionTimeout = 64 * kT1;
// A refused refresh is tried again after this long.
constexpr double kRefreshRetry = 10.0;
// How long stop() waits for the PBX to confirm the deregistration.
constexpr double kDeregisterWait = 1.0;

// The steady clock does not jump when the system time is set, so deadlines stored as these numbers
// keep their distance. The value has no meaning outside the running system.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Two characters per byte: random_token(4) gives 8. A failing random source throws, so no tag,
// Call-ID or branch is made from predictable bytes.
std::string random_token(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("Zufallsquelle nicht verfuegbar.");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The prefix is the RFC 3261 mark for a branch that is unique per transaction. A repetition
// resends the stored text and so keeps its branch, as the receiver needs to recognise it.
std::string branch() { return "z9hG4bK" + random_token(8); }

std::mutex codecs_lock;
// Shared by all phones of the process, hence its own lock and not the one of a phone.
std::vector<PayloadType> compatible_codecs{PayloadType::PCMU, PayloadType::PCMA, PayloadType::EVENT};

bool compatible(PayloadType t) {
    std::lock_guard guard(codecs_lock);
    return std::find(compatible_codecs.begin(), compatible_codecs.end(), t) != compatible_codecs.end();
}

// The address as a plain IPv4 text when it is an IPv4-mapped IPv6 one.
std::string plain_ip(const std::string& ip) {
    // The dot is required because only the dotted spelling leaves IPv4 text once the seven
    // characters of the prefix are cut; a mapped address written all in hex stays as it is.
    if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) return ip.substr(7);
    return ip;
}

bool unspecified_ip(const std::string& ip) { return ip == "0.0.0.0" || ip == "::"; }

// Whether a call may send its media to the numeric address: not the
// unspecified address, not a broadcast, not a multicast group.
bool sendable_media_ip(const std::string& numeric) {
    const std::string ip = plain_ip(numeric);
    in_addr v4{};
    if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
        const std::uint32_t a = ntohl(v4.s_addr);
        // Compared in host order: multicast groups have a first byte from 224 (0xE0) to 239
        // (0xEF), so the top four bits are 0xE; 240 gives 0xF and passes this test.
        return a != 0 && a != 0xFFFFFFFFu && (a >> 28) != 0xE;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return !IN6_IS_ADDR_UNSPECIFIED(&v6) && !IN6_IS_ADDR_MULTICAST(&v6);
    // Text that is no numeric address, such as a host name, ends here and is refused.
    return false;
}

// Entries of a list separated by commas, semicolons or blanks.
std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::string item;
    // The added comma flushes the last entry: "a, b;c" gives a, b and c. Empty entries between
    // separators are dropped.
    for (char c : text + ",") {
        if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) {
            if (!item.empty()) out.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return out;
}

constexpr int kDefaultMaxCalls = 8;

// The local address the system would use towards `to`.
std::string route_source(const UdpAddress& to) {
    const bool v6 = to.ip.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    // Whatever fails in this function, the loopback address of the same family is the result; no
    // error reaches the caller.
    if (fd < 0) return v6 ? "::1" : "127.0.0.1";
    std::string out = v6 ? "::1" : "127.0.0.1";
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(to.port);
    if (getaddrinfo(to.ip.c_str(), port.c_str(), &hints, &res) == 0 && res) {
        // Connecting a UDP socket sends nothing. It only makes the system choose the route and
        // with it the source address, which getsockname then reads.
        if (::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            std::array<char, NI_MAXHOST> buf{};
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
                getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, buf.data(), buf.size(), nullptr, 0, NI_NUMERICHOST) == 0) {
                out = buf.data();
            }
        }
        freeaddrinfo(res);
    }
    ::close(fd);
    return out;
}

// The encrypted audio profiles an offer names, for the log: "RTP/SAVP".
std::string secure_profiles(const SdpOffer& offer) {
    std::string out;
    for (const auto& m : offer.media) {
        // A profile already in the text is not added again, so several audio lines with the same
        // one show it once.
        if (m.type != "audio" || !is_secure_profile(m.proto) || out.find(m.proto) != std::string::npos) continue;
        out += (out.empty() ? "" : ", ") + m.proto;
    }
    return out;
}

// An IPv6 address needs brackets in a URI or Via, where a colon also separates the port.
std::string host_part(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip; }

// The address part of a name-addr ("<sip:...>" or a bare URI) with its tag removed.
std::string with_tag(const std::string& name_addr, const std::string& tag) {
    // A request inside a dialog already carries a tag in To; adding a second one would break the
    // dialog match on the other side. An empty `tag` leaves the text alone.
    if (tag.empty() || name_addr.find(";tag=") != std::string::npos) return name_addr;
    return name_addr + ";tag=" + tag;
}

}  // namespace

std::string_view call_state_name(CallState state) {
    switch (state) {
        case CallState::RINGING: return "RINGING";
        case CallState::ANSWERED: return "ANSWERED";
        case CallState::ENDED: break;
    }
    return "ENDED";
}

std::vector<PayloadType> rtp_compatible_codecs() {
    std::lock_guard guard(codecs_lock);
    // Returned as a copy, so the caller can walk through it without the lock.
    return compatible_codecs;
}

void enable_wideband_sip() {
    // Both directions must work before G.722 may be offered.
    { G722Decoder decoder; }
    { G722Encoder encoder; }
    // Reached only when both codecs could be constructed; if one throws, the list stays as it was.
    // G.722 goes to the front, and a second call adds nothing. Calls already set up keep the
    // payload map they were given.
    std::lock_guard guard(codecs_lock);
    if (std::find(compatible_codecs.begin(), compatible_codecs.end(), PayloadType::G722) == compatible_codecs.end()) {
        compatible_codecs.insert(compatible_codecs.begin(), PayloadType::G722);
    }
}

void enable_authenticated_bye(SipPhone& phone, SipPhone::OnLog on_log) { phone.set_bye_log(std::move(on_log)); }

int max_calls_from_environment() {
    const char* v = std::getenv("ORVANE_SIP_MAX_CALLS");
    if (v == nullptr || *v == '\0') return kDefaultMaxCalls;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // Accepts 1 to 10000 with nothing behind the number: "12x" stops at the x and falls back to 8
    // with a warning, while an unset or empty variable does so silently.
    if (*end != '\0' || n <= 0 || n > 10000) {
        logger()->warn("ORVANE_SIP_MAX_CALLS={} ist keine positive Zahl; es gelten {} Anrufe.", v, kDefaultMaxCalls);
        return kDefaultMaxCalls;
    }
    return static_cast<int>(n);
}

// Lets one line per second through and counts the rest. Calls at 10.0, 10.3, 10.6 and 11.2 s
// return 0, none, none and 2, so the fourth line can report the two left out. A negative `last`
// stands for no line so far. The callers hold lock_, since the counters have no lock of their own.
std::optional<std::uint64_t> SipPhone::LogLimit::take(double now) {
    if (last >= 0 && now - last < 1.0) {
        ++suppressed;
        return std::nullopt;
    }
    last = now;
    return std::exchange(suppressed, 0);
}

// ------------------------------------------------------------------ call

SipCall::SipCall(std::weak_ptr<SipPhone> phone, SipMessage invite, UdpAddress peer, std::shared_ptr<RtpClient> rtp,
                 PayloadMap offered, long session_id, std::vector<SdpMedia> offer_media,
                 std::optional<std::size_t> offer_audio)
    : phone_(std::move(phone)), invite_(std::move(invite)), peer_(std::move(peer)), rtp_(std::move(rtp)),
      offered_(std::move(offered)), offer_media_(std::move(offer_media)), offer_audio_(offer_audio),
      session_id_(session_id), local_tag_(random_token(6)) {}

CallState SipCall::state() const {
    auto phone = phone_.lock();
    // The call holds its phone only weakly, so an application that keeps a call does not keep the
    // phone alive; without the phone the call counts as ended.
    if (!phone) return CallState::ENDED;
    std::lock_guard guard(phone->lock_);
    return state_;
}

std::shared_ptr<SipAudio> SipCall::audio() const {
    auto phone = phone_.lock();
    // The lock went away with the phone, so the pointer is read without one.
    if (!phone) return audio_;
    std::lock_guard guard(phone->lock_);
    return audio_;
}

void SipCall::answer() {
    // The locked pointer keeps the phone alive until answer_call has returned, even if its owner
    // lets go meanwhile.
    auto phone = phone_.lock();
    if (!phone) throw std::logic_error("Das Telefon des Anrufs laeuft nicht mehr.");
    phone->answer_call(*this);
}

void SipCall::hangup() {
    if (auto phone = phone_.lock()) phone->hangup_call(*this);
}

void SipCall::reject(int status, const std::string& reason) {
    // Checked before the phone is looked up, so a wrong status throws even for a call that has
    // already ended.
    if (status < 300 || status > 699) throw std::invalid_argument("Keine abschliessende SIP-Ablehnung: " + std::to_string(status));
    if (auto phone = phone_.lock()) phone->reject_call(*this, status, reason);
}

// The session is created outside lock_, and the call is touched only after that succeeded, so a
// throw changes nothing. A second call replaces the session kept before.
std::shared_ptr<SipAudio> prepare_call_audio(SipCall& call, SipAudio::Received received, SipAudio::OnLog on_log) {
    if (!call.rtp_client()) throw std::invalid_argument("PCM16-SIP unterstuetzt genau einen Audio-RTP-Stream pro Anruf.");
    auto audio = SipAudio::create(call.rtp_client(), std::move(received), std::move(on_log));
    if (auto phone = call.phone_.lock()) {
        std::lock_guard guard(phone->lock_);
        call.audio_ = audio;
    } else {
        call.audio_ = audio;
    }
    return audio;
}

// ----------------------------------------------------------------- phone

std::shared_ptr<SipPhone> SipPhone::create(SipAccount account, IncomingCall on_incoming, OnLog on_log) {
    // The phone must live in a shared_ptr, because setup_call gives each call a weak_from_this(),
    // which is empty for an object not owned that way.
    return std::shared_ptr<SipPhone>(new SipPhone(std::move(account), std::move(on_incoming), std::move(on_log)));
}

SipPhone::SipPhone(SipAccount account, IncomingCall on_incoming, OnLog on_log)
    : account_(std::move(account)), on_incoming_(std::move(on_incoming)), on_log_(std::move(on_log)) {
    // Drawn once per phone: registration, refreshes and deregistration share this Call-ID and tag
    // and differ by their rising CSeq, so the PBX sees them as one sequence.
    reg_.call_id = random_token(12);
    reg_.from_tag = random_token(6);
}

SipPhone::~SipPhone() {
    // An exception leaving a destructor would end the process. stop() returns at once when the
    // phone is not running.
    try {
        stop();
    } catch (const std::exception& e) {
        logger()->error("SIP-Telefon beim Beenden: {}", e.what());
    }
}

// A throwing log callback must not disturb the signalling, so whatever it throws is swallowed.
void SipPhone::log(const std::string& line) const {
    if (!on_log_) return;
    try {
        on_log_(line);
    } catch (...) {
    }
}

void SipPhone::bye_log(const std::string& line) const {
    OnLog f;
    {
        std::lock_guard guard(lock_);
        // Copied under the lock and called after it: set_bye_log may replace the function at the
        // same moment, and the callback runs without holding up the phone.
        f = bye_log_;
    }
    if (!f) return;
    try {
        f(line);
    } catch (...) {
    }
}

void SipPhone::set_bye_log(OnLog on_log) {
    std::lock_guard guard(lock_);
    bye_log_ = std::move(on_log);
}

void SipPhone::set_media_resolver(HostResolver resolver) {
    std::lock_guard guard(lock_);
    // Read only when start() builds its resolver pool; setting it on a running phone takes effect
    // at the next start.
    media_resolver_ = std::move(resolver);
}

std::vector<std::string> SipPhone::invite_sources() const {
    std::lock_guard guard(lock_);
    return invite_sources_;
}

void SipPhone::set_on_registration_failed(RegistrationFailed callback) {
    std::lock_guard guard(lock_);
    on_registration_failed_ = std::move(callback);
}

RegistrationState SipPhone::registration_state() const {
    std::lock_guard guard(lock_);
    return reg_state_;
}

std::string SipPhone::registration_error() const {
    std::lock_guard guard(lock_);
    return reg_error_;
}

std::shared_ptr<DatagramSocket> SipPhone::socket() const {
    std::lock_guard guard(socket_lock_);
    // The returned pointer keeps the socket open for its user even if set_socket or stop()
    // replaces it meanwhile.
    return socket_;
}

void SipPhone::set_socket(std::shared_ptr<DatagramSocket> socket) {
    if (!socket) throw std::invalid_argument("SIP-Socket fehlt.");
    std::lock_guard guard(socket_lock_);
    // The SIP thread fetches the socket anew in each round, so it changes over after at most one
    // wait.
    socket_ = std::move(socket);
}

UdpAddress SipPhone::server_address() const {
    std::lock_guard guard(lock_);
    return server_;
}

UdpAddress SipPhone::local_address() const {
    std::lock_guard guard(lock_);
    return local_;
}

std::vector<std::shared_ptr<SipCall>> SipPhone::calls() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<SipCall>> out;
    // The copies keep the calls alive after the lock is gone, even when the phone drops them from
    // its map.
    for (const auto& [id, call] : calls_) out.push_back(call);
    return out;
}

std::size_t SipPhone::pending_byes() const {
    std::lock_guard guard(lock_);
    return pending_byes_.size();
}

// Reads the local address without locking; the callers hold lock_. The same holds for via().
std::string SipPhone::contact() const {
    return "<sip:" + account_.user + "@" + host_part(contact_host_) + ":" + std::to_string(local_.port) + ">";
}

std::string SipPhone::via() const {
    // Each call draws a new branch, so it must be used once per new request. The bare rport asks
    // the PBX to answer to the port the request came from.
    return "SIP/2.0/UDP " + host_part(contact_host_) + ":" + std::to_string(local_.port) + ";branch=" + branch() + ";rport";
}

// Takes only socket_lock_, so it may be called with or without lock_. A failure is logged and not
// reported: requests and 200 answers that matter are stored by their senders and repeated by
// on_timers. Without a socket, before start() or after stop(), the text is dropped.
void SipPhone::send(const std::string& text, const UdpAddress& to) {
    std::shared_ptr<DatagramSocket> s;
    {
        std::lock_guard guard(socket_lock_);
        s = socket_;
    }
    if (!s) return;
    try {
        s->sendto(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to);
    } catch (const std::exception& e) {
        logger()->warn("SIP-Senden an {} fehlgeschlagen: {}", printed_address(to), e.what());
    }
}

void SipPhone::start() {
    {
        std::lock_guard guard(lock_);
        if (running_) return;
    }
    // Name lookups can block for long, so they and the bind run before lock_ is taken for the
    // set-up. A throw up to there leaves the phone not running.
    std::vector<std::string> sources = resolve_host_all(account_.server);
    if (sources.empty()) {
        throw SipRegistrationError("SIP-Registrierung fehlgeschlagen: Server " + account_.server + " nicht gefunden.");
    }
    // Requests go to the first address only, but INVITEs are accepted from all addresses the
    // server's name has.
    UdpAddress server{sources.front(), account_.port};
    std::vector<std::string> extra = account_.invite_sources;
    if (const char* env = std::getenv("ORVANE_SIP_INVITE_SOURCES")) {
        for (auto& e : split_list(env)) extra.push_back(std::move(e));
    }
    for (const auto& host : extra) {
        const auto found = resolve_host_all(host);
        // An extra source that cannot be found is only reported; the server itself is the one name
        // that must resolve.
        if (found.empty()) log("Zugelassene SIP-Quelle " + host + " nicht gefunden; sie wird uebergangen.");
        sources.insert(sources.end(), found.begin(), found.end());
    }
    // invite_source_allowed compares text, so the list must hold the same plain form it gives the
    // sender's address.
    for (auto& ip : sources) ip = plain_ip(ip);
    std::string local_ip = account_.local_ip.empty() ? route_source(server) : account_.local_ip;
    auto sock = std::make_shared<UdpDatagramSocket>(UdpSocket::bind(local_ip, account_.local_port));
    {
        std::unique_lock guard(lock_);
        server_ = server;
        invite_sources_ = std::move(sources);
        max_calls_ = account_.max_calls > 0 ? account_.max_calls : max_calls_from_environment();
        resolver_ = std::make_unique<HostResolverPool>(media_resolver_ ? media_resolver_ : HostResolver(resolve_host), 2);
        {
            std::lock_guard sguard(socket_lock_);
            socket_ = sock;
        }
        // Must be set before the REGISTER is built, because its Via and Contact print this address
        // and port.
        local_ = sock->local_address();
        contact_host_ = local_.ip;
        running_ = true;
        reg_state_ = RegistrationState::REGISTERING;
        reg_error_.clear();
        // While this is set, a failure is reported by start() throwing and not through the
        // registration callback, and no retry is scheduled.
        reg_.initial = true;
        reg_.authenticated = false;
        send_register_locked(account_.expires, {});
    }
    {
        std::lock_guard guard(stopper_lock_);
        // Set before the SIP thread runs, so that the first call it ends is already handed to the
        // stopper.
        stopper_running_ = true;
    }
    stopper_ = std::thread([this] { run_stopper(); });
    thread_ = std::thread([this] { run(); });
    std::unique_lock guard(lock_);
    // Has no time limit of its own. It ends because the answer changes the state, on_timers fails
    // the registration at its deadline, or run() marks it failed when the thread ends.
    registered_cv_.wait(guard, [&] { return reg_state_ != RegistrationState::REGISTERING; });
    if (reg_state_ != RegistrationState::REGISTERED) {
        const std::string error = reg_error_;
        // stop() takes lock_ itself and joins the SIP thread, which needs the lock to finish, so
        // it has to be released first.
        guard.unlock();
        stop();
        throw SipRegistrationError(error);
    }
}

void SipPhone::stop() {
    std::vector<std::shared_ptr<SipCall>> calls;
    {
        std::lock_guard guard(lock_);
        if (!running_) return;
        for (const auto& [id, call] : calls_) calls.push_back(call);
    }
    // Done while the SIP thread still runs and without lock_, which hangup_call takes. The vector
    // keeps each call alive after its removal from the map.
    for (const auto& call : calls) hangup_call(*call);
    {
        std::unique_lock guard(lock_);
        if (reg_state_ == RegistrationState::REGISTERED) {
            // Deregister, answering a challenge; waited for briefly, never long.
            reg_.authenticated = false;
            // A lifetime of 0 asks the PBX to drop the registration. The SIP thread handles the
            // reply and clears in_flight; after one second the shutdown goes on without it.
            send_register_locked(0, {});
            registered_cv_.wait_for(guard, std::chrono::milliseconds(static_cast<int>(kDeregisterWait * 1000)),
                                    [&] { return !reg_.in_flight; });
        }
        running_ = false;
    }
    // Only after running_ is false does the thread leave its loop. It is joined first because it
    // feeds both the resolver pool and the stopper queue.
    if (thread_.joinable()) thread_.join();
    // No lookup is started after the SIP thread; those under way are awaited.
    if (resolver_) resolver_->stop();
    {
        std::lock_guard guard(stopper_lock_);
        stopper_running_ = false;  // the queue is drained before the thread ends
        stopper_cv_.notify_all();
    }
    if (stopper_.joinable()) stopper_.join();
    std::vector<std::shared_ptr<RtpClient>> rtp;
    {
        std::lock_guard guard(lock_);
        reg_state_ = RegistrationState::UNREGISTERED;
        rtp.swap(rtp_to_stop_);
        // Collects calls that were set up after the list above was taken; they get no BYE or
        // refusal, but their RTP clients are still stopped.
        for (const auto& [id, call] : calls_) rtp.push_back(call->rtp_client());
        calls_.clear();
        pending_invites_.clear();
        pending_byes_.clear();
    }
    {
        std::lock_guard guard(socket_lock_);
        // Released only when nothing is left that would send on it.
        socket_.reset();
    }
    for (const auto& client : rtp) client->stop();
}

void SipPhone::run() {
    try {
        while (true) {
            {
                std::lock_guard guard(lock_);
                if (!running_) break;
            }
            const std::shared_ptr<DatagramSocket> s = socket();
            try {
                // Waits at most 20 ms, so the timers run about fifty times a second without
                // traffic; once something arrives, the socket is read until it is empty.
                if (s->wait_readable(0.02)) {
                    while (auto got = s->recvfrom(65535)) handle_datagram(got->first, got->second);
                }
            } catch (const std::system_error& e) {
                logger()->warn("SIP-Empfang: {}", e.what());
                // Keeps a socket that fails at once, without waiting, from turning the loop into a
                // busy one. The timers below still run.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            on_timers(now_seconds());
        }
    } catch (const std::exception& e) {
        logger()->error("SIP-Thread beendet: {}", e.what());
    } catch (...) {
        logger()->error("SIP-Thread beendet: unbekannter Fehler");
    }
    // Wake a start() still waiting for the first answer.
    std::lock_guard guard(lock_);
    // Otherwise the wait in start() would have nobody left to end it. A message already stored is
    // kept, as it names the cause better.
    if (reg_state_ == RegistrationState::REGISTERING) {
        reg_state_ = RegistrationState::FAILED;
        if (reg_error_.empty()) reg_error_ = "SIP-Registrierung abgebrochen.";
    }
    registered_cv_.notify_all();
}

void SipPhone::handle_datagram(const Bytes& data, const UdpAddress& from) {
    try {
        const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        // Blank datagrams are used by peers to keep the path through a NAT open and need no
        // answer.
        if (text.find_first_not_of("\r\n \t", 0) == std::string_view::npos) return;  // keep-alive
        auto m = parse_sip(text);
        if (!m) {
            logger()->debug("Unlesbare SIP-Nachricht von {} verworfen.", printed_address(from));
            return;
        }
        if (m->is_request) {
            // Answers go back to where the request came from; a client that
            // asked with `rport` learns that address from its top Via.
            if (!m->vias.empty()) m->vias.front() = via_with_source(m->vias.front(), plain_ip(from.ip), from.port);
            handle_request(*m, from);
        } else {
            handle_response(*m, from);
        }
    } catch (const std::exception& e) {
        // One bad message never ends the phone or a call.
        logger()->warn("SIP-Nachricht von {} nicht verarbeitet: {}", printed_address(from), e.what());
    }
}

// The one builder for answers. `extra` is inserted as it stands and so must consist of whole
// header lines, each ending in CRLF. Via, From, Call-ID and CSeq are repeated from the request, by
// which the caller matches the answer.
std::string SipPhone::response(const SipMessage& request, int status, const std::string& reason,
                               const std::string& to_tag, const std::string& extra, const std::string& body,
                               const std::string& content_type) const {
    std::string out = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& v : request.vias) out += "Via: " + v + "\r\n";
    // Proxies that want to stay in the dialog are echoed in the 180 and in final answers; a 100
    // creates no dialog.
    if (status >= 200 || status == 180) {
        for (const auto& rr : request.record_routes) out += "Record-Route: " + rr + "\r\n";
    }
    out += "From: " + request.from + "\r\n";
    // A 100 gets no tag of this side; later answers add `to_tag` unless the request's To has one
    // already.
    out += "To: " + (status > 100 ? with_tag(request.to, to_tag) : request.to) + "\r\n";
    out += "Call-ID: " + request.call_id + "\r\n";
    out += "CSeq: " + std::to_string(request.cseq) + " " + request.cseq_method + "\r\n";
    out += extra;
    out += "User-Agent: " + account_.user_agent + "\r\n";
    if (!body.empty()) out += "Content-Type: " + content_type + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return out + body;
}

void SipPhone::reply(const SipMessage& request, const UdpAddress& to, int status, const std::string& reason,
                     const std::string& to_tag) {
    send(response(request, status, reason, to_tag), to);
}

std::string SipPhone::gen_answer(const SipMessage& request, const SipCall& call, int rtp_port,
                                 const PayloadMap& payloads, const std::string& direction,
                                 const std::vector<SdpMedia>& offered, std::optional<std::size_t> chosen) {
    // Needs lock_ held, since it reads the call's SDP version and the phone's contact address.
    const std::string sdp = sdp_answer(contact_host_, call.session_id(), call.sdp_version_, rtp_port, payloads, direction,
                                       offered, chosen);
    const std::string extra = "Contact: " + contact() + "\r\nAllow: INVITE, ACK, CANCEL, OPTIONS, BYE\r\n";
    return response(request, 200, "OK", call.local_tag_, extra, sdp, "application/sdp");
}

// -------------------------------------------------------------- requests

void SipPhone::handle_request(const SipMessage& m, const UdpAddress& from) {
    if (!m.addressable()) {
        // Without Via, From, To, Call-ID and CSeq no answer can be addressed.
        logger()->debug("SIP-Anfrage ohne Pflichtkopfzeilen von {} verworfen.", printed_address(from));
        return;
    }
    // An ACK must not be answered at all, so a mismatch there cannot lead to a 400.
    if (m.method != m.cseq_method && m.method != "ACK" && m.method != "CANCEL") {
        reply(m, from, 400, "Bad Request");
        return;
    }
    if (m.method == "INVITE") return handle_invite(m, from);
    if (m.method == "BYE") return handle_bye(m, from);
    if (m.method == "ACK") {
        std::lock_guard guard(lock_);
        auto it = calls_.find(m.call_id);
        // The ACK of a 200 carries the CSeq number of its INVITE. The number of the last 200 is
        // compared and not that of the first INVITE, because a re-INVITE has its own. Others, such
        // as a late ACK for an older 200, change nothing.
        if (it != calls_.end() && it->second->peer_ == from && m.cseq == it->second->answered_cseq_) {
            it->second->pending_ok_.clear();
            it->second->answered_cseq_ = -1;
        }
        return;
    }
    if (m.method == "CANCEL") {
        std::shared_ptr<RtpClient> to_stop;
        {
            std::lock_guard guard(lock_);
            auto it = calls_.find(m.call_id);
            // An INVITE may still wait for its host name and then has no call yet, so the pending
            // ones are tried before the CANCEL is answered with 481.
            if (it == calls_.end() && cancel_pending_locked(m, from)) {
                log("SIP-Anruf vom Anrufer abgebrochen (CANCEL).");
                return;
            }
            // A CANCEL repeats the CSeq number of the INVITE it is meant for; one for a later
            // re-INVITE does not match here.
            if (it == calls_.end() || !(it->second->peer_ == from) || it->second->invite_.cseq != m.cseq) {
                reply(m, from, 481, "Call/Transaction Does Not Exist");
                return;
            }
            auto& call = *it->second;
            // The CANCEL itself is always answered, with the dialog's tag;
            // only an INVITE without its final answer yet is ended by it.
            reply(m, from, 200, "OK", call.local_tag_);
            if (call.state_ == CallState::RINGING) {
                call.last_response_ = response(call.invite_, 487, "Request Terminated", call.local_tag_);
                send(call.last_response_, from);
                call.state_ = CallState::ENDED;
                // Kept beyond the lock so that stopping the client does not hold it; below it also
                // tells whether the call was still ringing.
                to_stop = call.rtp_;
                calls_.erase(it);
            }
        }
        if (to_stop) {
            retire(to_stop);
            log("SIP-Anruf vom Anrufer abgebrochen (CANCEL).");
        } else {
            log("SIP-CANCEL kam erst nach der Annahme (200 OK) und bleibt ohne Wirkung; der Anruf läuft weiter.");
        }
        return;
    }
    if (m.method == "OPTIONS") {
        send(response(m, 200, "OK", random_token(4),
                      "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE\r\nAccept: application/sdp\r\n"),
             from);
        return;
    }
    // A request inside a dialog keeps the tag it brought; only one without a tag gets a new one.
    reply(m, from, 405, "Method Not Allowed", m.to_tag.empty() ? random_token(4) : std::string());
}

void SipPhone::handle_invite(const SipMessage& m, const UdpAddress& from) {
    std::shared_ptr<SipCall> existing;
    {
        std::lock_guard guard(lock_);
        auto it = calls_.find(m.call_id);
        if (it != calls_.end()) existing = it->second;
        // An INVITE without a To tag but with the known CSeq is the same one sent again, because
        // the answer was lost or slow. It must not ring a second time.
        if (existing && m.to_tag.empty() && m.cseq == existing->invite_.cseq && existing->peer_ == from) {
            // A repetition of the INVITE: the last answer again.
            if (!existing->last_response_.empty()) send(existing->last_response_, from);
            return;
        }
    }
    if (existing) {
        // Inside the dialog, To carries the tag this side gave and From the caller's own. From
        // another address nothing is answered; from the right one, wrong tags get a 481.
        if (!(existing->peer_ == from) || m.to_tag != existing->local_tag_ || m.from_tag != existing->invite_.from_tag) {
            logger()->warn("re-INVITE von {} mit fremdem Dialog ignoriert.", printed_address(from));
            if (existing->peer_ == from) reply(m, from, 481, "Call/Transaction Does Not Exist");
            return;
        }
        return handle_reinvite(existing, m, from);
    }
    // A tag in To claims an existing dialog, but no call has this Call-ID, for example because it
    // has just ended.
    if (!m.to_tag.empty()) {
        reply(m, from, 481, "Call/Transaction Does Not Exist");
        return;
    }
    handle_new_invite(m, from);
}

bool SipPhone::invite_source_allowed(const UdpAddress& from) const {
    // Only the address is compared; the source port may be any.
    const std::string ip = plain_ip(from.ip);
    std::lock_guard guard(lock_);
    return std::find(invite_sources_.begin(), invite_sources_.end(), ip) != invite_sources_.end();
}

void SipPhone::handle_new_invite(const SipMessage& m, const UdpAddress& from) {
    // Only the PBX may open a call: anyone else could ring the bot and point
    // its media at a third host.
    if (!invite_source_allowed(from)) {
        std::optional<std::uint64_t> unlogged;
        {
            std::lock_guard guard(lock_);
            unlogged = foreign_invite_log_.take(now_seconds());
        }
        if (unlogged) {
            log("SIP-INVITE von nicht zugelassener Adresse " + printed_address(from) + " abgewiesen (403)" +
                (*unlogged ? "; " + std::to_string(*unlogged) + " weitere seit der letzten Meldung." : "."));
        }
        send(response(m, 403, "Forbidden", random_token(4)), from);
        return;
    }
    bool full = false;
    std::optional<std::uint64_t> unlogged;
    {
        std::lock_guard guard(lock_);
        // Tested before the limit: otherwise a repetition arriving while all places are taken
        // would be refused with 486 although its first copy is still being worked on.
        if (pending_invites_.count(m.call_id)) {
            send(response(m, 100, "Trying"), from);  // a repetition while the host name resolves
            return;
        }
        // INVITEs waiting for a lookup take a place too: with a limit of 8, six calls and two
        // pending ones refuse the next.
        if (calls_.size() + pending_invites_.size() >= static_cast<std::size_t>(max_calls_)) {
            full = true;
            // Only the count is taken under the lock; the callback that writes the line runs after
            // it.
            unlogged = busy_log_.take(now_seconds());
        }
    }
    if (full) {
        if (unlogged) {
            log("SIP-Anruf abgewiesen (486): bereits " + std::to_string(max_calls_) + " Anrufe in Bearbeitung" +
                (*unlogged ? "; " + std::to_string(*unlogged) + " weitere seit der letzten Meldung." : "."));
        }
        send(response(m, 486, "Busy Here", random_token(4)), from);
        return;
    }
    // Stops the caller from repeating the INVITE while the offer is read and the RTP port opened.
    reply(m, from, 100, "Trying");
    SdpOffer offer;
    try {
        offer = parse_sdp_offer(m.body);
    } catch (const SdpError& e) {
        send(response(m, 400, "Bad Request", random_token(4), "Warning: 399 orvane \"" + std::string(e.what()) + "\"\r\n"), from);
        return;
    }
    if (offer.secure_audio_only()) {
        log("SIP-Anruf abgewiesen (488): der Anrufer verlangt verschlüsselte Audioübertragung (" +
            secure_profiles(offer) + "), die der Voice-Bot nicht anbietet.");
        send(response(m, 488, "Not Acceptable Here", random_token(4)), from);
        return;
    }
    PayloadMap usable;
    for (const auto& [number, type] : offer.payloads.entries()) {
        // Keeps the caller's own payload numbers, under which the packets will arrive and the
        // answer must name the codecs.
        if (compatible(type)) usable.set(number, type);
    }
    // A map can be non-empty and still hold nothing to send speech with, so its entries are tested
    // for a transmit codec.
    const bool has_codec = std::any_of(usable.entries().begin(), usable.entries().end(),
                                       [](const auto& e) { return is_transmit_codec(e.second); });
    if (!has_codec || !offer.port || !offer.address) {
        send(response(m, 488, "Not Acceptable Here", random_token(4)), from);
        log("SIP-Anruf abgewiesen: kein unterstuetzter Audiocodec angeboten (" + offer.payloads.describe() + ").");
        return;
    }
    // In SDP, port 0 marks a media line as switched off, so there would be nowhere to send to.
    if (*offer.port == 0) {
        send(response(m, 488, "Not Acceptable Here", random_token(4)), from);
        log("SIP-Anruf abgewiesen: Medienport 0 im Angebot.");
        return;
    }
    // RTP lock-on compares numeric addresses; a name is resolved off this thread.
    if (auto ip = normalized_ip(*offer.address)) return setup_call(m, from, usable, offer, *ip, *offer.port);
    std::uint64_t id = 0;
    {
        std::lock_guard guard(lock_);
        if (!running_) return;
        // Tells this INVITE from an earlier one with the same Call-ID, whose lookup may still be
        // under way and must not fill in this entry.
        id = ++next_pending_id_;
        // Stored before the lookup is submitted, because the result may arrive at once and needs
        // the entry to land in.
        pending_invites_[m.call_id] =
            PendingInvite{m, from, usable, offer, *offer.port, now_seconds() + account_.media_resolve_timeout, id,
                          *offer.address};
    }
    // Runs on a pool thread and only records the result; the SIP thread sets the call up in its
    // next round. Using `this` is possible because stop() waits for running lookups.
    resolver_->submit(*offer.address, [this, call_id = m.call_id, id](std::optional<std::string> ip) {
        std::lock_guard guard(lock_);
        auto it = pending_invites_.find(call_id);
        if (it == pending_invites_.end() || it->second.id != id) return;  // timed out or cancelled
        it->second.resolved = true;
        it->second.media_ip = std::move(ip);
    });
}

// Needs lock_. Both transactions are closed: the CANCEL gets its 200 and the INVITE its 487. With
// the entry gone, a lookup that finishes later finds nothing. False leaves the CANCEL unanswered
// for the caller to deal with.
bool SipPhone::cancel_pending_locked(const SipMessage& cancel, const UdpAddress& from) {
    auto it = pending_invites_.find(cancel.call_id);
    if (it == pending_invites_.end() || !(it->second.from == from) || it->second.invite.cseq != cancel.cseq) return false;
    reply(cancel, from, 200, "OK");
    send(response(it->second.invite, 487, "Request Terminated", random_token(4)), from);
    pending_invites_.erase(it);
    return true;
}

void SipPhone::finish_pending_invites(double now) {
    // The entries are moved out under the lock and worked on after it, since setup_call takes the
    // lock itself and calls the application.
    std::vector<PendingInvite> done;
    {
        std::lock_guard guard(lock_);
        for (auto it = pending_invites_.begin(); it != pending_invites_.end();) {
            if (it->second.resolved || now >= it->second.deadline) {
                done.push_back(std::move(it->second));
                it = pending_invites_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& p : done) {
        // Empty both when the name was not found and when the deadline came first; `resolved`
        // tells the two apart for the log.
        if (p.media_ip) {
            setup_call(p.invite, p.from, p.usable, p.offer, *p.media_ip, p.media_port);
            continue;
        }
        // Logged before the answer goes out, as the other refusals are: the
        // line is there by the time the PBX sees the 488.
        log("SIP-Anruf abgewiesen: Medienadresse " + p.host +
            (p.resolved ? " nicht gefunden." : " nicht rechtzeitig aufgeloest."));
        send(response(p.invite, 488, "Not Acceptable Here", random_token(4)), p.from);
    }
}

void SipPhone::setup_call(const SipMessage& m, const UdpAddress& from, const PayloadMap& usable, const SdpOffer& offer,
                          const std::string& media_ip, int media_port) {
    if (!sendable_media_ip(media_ip)) {
        send(response(m, 488, "Not Acceptable Here", random_token(4)), from);
        log("SIP-Anruf abgewiesen: unbrauchbare Medienadresse " + media_ip + ".");
        return;
    }
    std::shared_ptr<RtpClient> rtp;
    try {
        rtp = std::make_shared<RtpClient>(usable, contact_host_, 0, media_ip, media_port);
        // Bound before the call is announced: a missing port can then still be refused with 500,
        // and the later answer has a port number to name.
        rtp->bind();
    } catch (const std::exception& e) {
        logger()->error("RTP-Port fuer Anruf nicht verfuegbar: {}", e.what());
        send(response(m, 500, "Server Internal Error", random_token(4)), from);
        return;
    }
    std::array<unsigned char, 4> sid{};
    RAND_bytes(sid.data(), 4);
    // Three of the bytes, masked to 23 bits, plus one: the result lies between 1 and 8388608 and
    // is not 0.
    const long session_id = 1 + ((sid[0] << 16 | sid[1] << 8 | sid[2]) & 0x7fffff);
    // Built with new because the constructor is private to SipPhone, which make_shared could not
    // reach.
    auto call = std::shared_ptr<SipCall>(
        new SipCall(weak_from_this(), m, from, rtp, usable, session_id, offer.media, offer.chosen));
    {
        std::lock_guard guard(lock_);
        // stop() may have run since the datagram was read; a call added now would be missed by its
        // cleanup.
        if (!running_) return;
        // Storing and sending the 180 and entering the call happen under one lock, so a thread
        // that finds the call also finds an answer to repeat.
        call->last_response_ = response(m, 180, "Ringing", call->local_tag_, "Contact: " + contact() + "\r\n");
        send(call->last_response_, from);
        calls_[m.call_id] = call;
    }
    log("Eingehender SIP-Anruf " + m.call_id + " von " + m.from_uri + ".");
    if (on_incoming_) {
        try {
            // Called on the SIP thread without lock_, so it may answer, reject or hang up
            // directly. While it runs, no message is read and no timer fires, so long work belongs
            // elsewhere. If it throws, the call goes on ringing.
            on_incoming_(call);
        } catch (const std::exception& e) {
            logger()->error("Rueckruf fuer eingehenden Anruf: {}", e.what());
        } catch (...) {
            logger()->error("Rueckruf fuer eingehenden Anruf: unbekannter Fehler");
        }
    }
}

void SipPhone::handle_reinvite(const std::shared_ptr<SipCall>& call, const SipMessage& m, const UdpAddress& from) {
    SdpOffer offer;
    // An INVITE without a body makes no offer; `offer` then stays empty, and the steps below keep
    // codec, hold and target.
    if (!m.body.empty()) {
        try {
            offer = parse_sdp_offer(m.body);
        } catch (const SdpError& e) {
            send(response(m, 400, "Bad Request", {}, "Warning: 399 orvane \"" + std::string(e.what()) + "\"\r\n"), from);
            return;
        }
    }
    if (offer.secure_audio_only()) {
        log("re-INVITE abgewiesen (488): der Anrufer verlangt verschlüsselte Audioübertragung (" + secure_profiles(offer) +
            "), die der Voice-Bot nicht anbietet; das Gespräch läuft unverändert weiter.");
        // No tag is passed here, because the request's To already carries the one of this call.
        send(response(m, 488, "Not Acceptable Here"), from);
        return;
    }
    // A hold names the unspecified address; a broadcast or multicast group never.
    if (offer.address) {
        const auto ip = normalized_ip(*offer.address);
        // A host name gives no numeric address at this point and is checked only after its lookup.
        if (ip && !unspecified_ip(*ip) && !sendable_media_ip(*ip)) {
            send(response(m, 488, "Not Acceptable Here"), from);
            log("re-INVITE abgewiesen: unbrauchbare Medienadresse " + *ip + ".");
            return;
        }
    }
    std::shared_ptr<SipAudio> audio = call->audio();
    auto& rtp = *call->rtp_client();
    PayloadType codec = audio ? audio->codec() : rtp.preference();
    const PayloadMap& offered = offer.payloads;
    // Only when the new offer lacks the codec in use. The first of PCMA and PCMU in the offer's
    // order is the fallback, for example from PCMU to PCMA; a G.722 session is not switched, only
    // a note is written, and the same happens when neither is offered.
    if (audio && !offered.empty() && !offered.contains_type(codec)) {
        std::optional<PayloadType> fallback;
        for (const auto& [n, t] : offered.entries()) {
            if (t == PayloadType::PCMA || t == PayloadType::PCMU) {
                fallback = t;
                break;
            }
        }
        if (fallback && codec != PayloadType::G722) {
            audio->switch_codec(*fallback);
            codec = *fallback;
        } else {
            audio->note("re-INVITE bietet aktuellen Codec " + std::string(payload_type_name(codec)) + " nicht an: {" +
                        offered.describe() + "}");
        }
    }
    PayloadMap answer_map;
    // The offer may give the codec another number than before, and the answer must use the new
    // one. Without an offer, or without the codec in it, the client's present map is announced
    // again.
    if (auto number = offered.number_of(codec)) {
        answer_map.set(*number, codec);
        if (auto ev = offered.number_of(PayloadType::EVENT)) answer_map.set(*ev, PayloadType::EVENT);
    } else {
        answer_map = rtp.assoc();
    }
    // A hold is answered recvonly or inactive; the caller's audio stays where it was.
    const std::string direction = answer_direction(offer.direction, call->sendmode());
    std::string text;
    {
        std::lock_guard guard(lock_);
        // The SDP session keeps its id and raises its version with each new description: the first
        // answer carries 1, the answer to the first re-INVITE 2.
        ++call->sdp_version_;
        text = gen_answer(m, *call, rtp.in_port(), answer_map, direction, offer.media, offer.chosen);
        // Takes the place of a 200 that may still be waiting, so only the newest is repeated.
        call->pending_ok_ = text;
        call->last_response_ = text;
        // Differs from the first INVITE's number, by which on_timers knows that a missing ACK for
        // this answer does not end the call.
        call->answered_cseq_ = m.cseq;
        call->ok_interval_ = kT1;
        call->next_ok_at_ = now_seconds() + kT1;
        call->ok_deadline_ = now_seconds() + kTransactionTimeout;
        send(text, from);
    }
    if (!audio) return;
    // A re-INVITE without an offer leaves the hold as it was.
    if (!m.body.empty()) audio->set_held(offer.is_hold());
    // No usable address is given, as in an old-style hold: the empty address and port 0 leave the
    // RTP target where it is, while the payload map is still passed on.
    if (!offer.address || unspecified_ip(*offer.address)) return audio->apply_reinvite({}, 0, offered);
    const int port = offer.port.value_or(0);
    if (auto ip = normalized_ip(*offer.address)) return audio->apply_reinvite(*ip, port, offered);
    // A host name: resolved off the SIP thread, applied when it comes in time.
    const double deadline = now_seconds() + account_.media_resolve_timeout;
    // Holds the audio session and not the call or the phone, so it can finish after the call has
    // ended. It runs on a pool thread, and a late, failed or unusable result keeps the old target.
    resolver_->submit(*offer.address, [audio, port, offered, deadline, host = *offer.address](std::optional<std::string> ip) {
        if (!ip || now_seconds() > deadline || !sendable_media_ip(*ip)) {
            audio->note("re-INVITE: Medienadresse " + host + " nicht rechtzeitig aufgeloest; das RTP-Ziel bleibt.");
            return audio->apply_reinvite({}, 0, offered);
        }
        audio->apply_reinvite(*ip, port, offered);
    });
}

void SipPhone::handle_bye(const SipMessage& m, const UdpAddress& from) {
    std::shared_ptr<RtpClient> to_stop;
    {
        std::lock_guard guard(lock_);
        auto it = calls_.find(m.call_id);
        if (it == calls_.end()) {
            reply(m, from, 481, "Call/Transaction Does Not Exist");
            return;
        }
        auto& call = *it->second;
        // Not even a 481 goes to a foreign address, and the call goes on.
        if (!(call.peer_ == from)) {
            logger()->warn("BYE von fremder Adresse {} ignoriert.", printed_address(from));
            return;
        }
        if (m.from_tag != call.invite_.from_tag || m.to_tag != call.local_tag_) {
            logger()->warn("BYE mit fremden Dialog-Tags ignoriert.");
            reply(m, from, 481, "Call/Transaction Does Not Exist");
            return;
        }
        // The call is gone after this, so a repeated BYE gets a 481, which ends the caller's
        // transaction as well.
        reply(m, from, 200, "OK");
        call.state_ = CallState::ENDED;
        to_stop = call.rtp_;
        calls_.erase(it);
    }
    retire(to_stop);
    log("SIP-Anruf " + m.call_id + " vom Anrufer beendet.");
}

// ---------------------------------------------------------------- answer

void SipPhone::answer_call(SipCall& call) {
    std::shared_ptr<SipAudio> audio = call.audio();
    // Called before the lock is taken, since it locks for itself. It throws when the call has no
    // usable codec, and the call then still rings.
    if (!audio) audio = prepare_call_audio(call, {}, {});
    {
        std::lock_guard guard(lock_);
        // A first look, so that the media of a call already ended is not started; the binding
        // check comes after the start.
        if (call.state_ != CallState::RINGING) throw std::logic_error("Anruf klingelt nicht mehr.");
    }
    // Started without lock_, so that the SIP thread is not held up meanwhile. That leaves room for
    // a CANCEL, which is why the state is tested again.
    call.rtp_->start();
    std::lock_guard guard(lock_);
    if (call.state_ != CallState::RINGING) {
        // Cancelled while the media started: the canceller's stop may have run first.
        rtp_to_stop_.push_back(call.rtp_);
        throw std::logic_error("Anruf klingelt nicht mehr.");
    }
    PayloadMap answer_map;
    const PayloadType codec = audio->codec();
    // Answers with the one codec the session uses, and telephone events if offered, both under the
    // caller's numbers.
    if (auto n = call.offered_.number_of(codec)) answer_map.set(*n, codec);
    if (auto ev = call.offered_.number_of(PayloadType::EVENT)) answer_map.set(*ev, PayloadType::EVENT);
    const std::string text = gen_answer(call.invite_, call, call.rtp_->in_port(), answer_map, call.sendmode_,
                                        call.offer_media_, call.offer_audio_);
    // State, stored 200, awaited CSeq and sending belong under one lock: a CANCEL then sees the
    // call either ringing or fully answered, and the ACK cannot arrive before the number it is
    // compared with is set.
    call.state_ = CallState::ANSWERED;
    call.last_response_ = text;
    call.pending_ok_ = text;
    call.answered_cseq_ = call.invite_.cseq;
    call.ok_interval_ = kT1;
    call.next_ok_at_ = now_seconds() + kT1;
    call.ok_deadline_ = now_seconds() + kTransactionTimeout;
    send(text, call.peer_);
}

// ---------------------------------------------------------------- hangup

std::string SipPhone::bye_text(const PendingBye& b, const std::string& authorization) const {
    // Requests in a dialog go to the caller's Contact; From is the substitute when the INVITE had
    // none. bye_response_locked picks the target the same way.
    const std::string target = b.invite.contact_uri.empty() ? b.invite.from_uri : b.invite.contact_uri;
    std::string out = "BYE " + target + " SIP/2.0\r\n";
    out += "Via: " + via() + "\r\n";
    out += "Max-Forwards: 70\r\n";
    // As the called side, the route set is the Record-Route list in the order received, not
    // reversed.
    for (const auto& rr : b.invite.record_routes) out += "Route: " + rr + "\r\n";
    // The BYE runs against the direction of the INVITE, so its From is the INVITE's To with this
    // side's tag, and its To is the caller's From.
    out += "From: " + with_tag(b.invite.to, b.local_tag) + "\r\n";
    out += "To: " + b.invite.from + "\r\n";
    out += "Call-ID: " + b.call_id + "\r\n";
    out += "CSeq: " + std::to_string(b.cseq) + " BYE\r\n";
    out += authorization;
    out += "User-Agent: " + account_.user_agent + "\r\n";
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

void SipPhone::remember_bye_locked(PendingBye bye) {
    // Keeps one BYE per Call-ID, so an answer is matched without doubt. At the limit the oldest
    // goes, which only ends its repetitions and its chance to answer a challenge.
    std::erase_if(pending_byes_, [&](const PendingBye& b) { return b.call_id == bye.call_id; });
    if (pending_byes_.size() >= kMaxPendingByes) {
        logger()->warn("Zu viele offene BYEs; der aelteste ({}) wird vergessen.", pending_byes_.front().call_id);
        pending_byes_.pop_front();
    }
    pending_byes_.push_back(std::move(bye));
}

// The caller must hold a shared_ptr to the call, because erasing it from the map may drop the last
// other one. Calling it again does nothing, as the state is then ENDED.
void SipPhone::hangup_call(SipCall& call) {
    std::shared_ptr<RtpClient> to_stop;
    {
        std::lock_guard guard(lock_);
        if (call.state_ == CallState::ENDED) return;
        if (call.state_ == CallState::RINGING) {
            call.last_response_ = response(call.invite_, 603, "Decline", call.local_tag_);
            send(call.last_response_, call.peer_);
        } else {
            PendingBye b;
            b.call_id = call.call_id();
            // The BYE gets its own copy of the INVITE, since it is repeated, and perhaps
            // authenticated, after the call is gone.
            b.invite = call.invite_;
            b.local_tag = call.local_tag_;
            b.to = call.peer_;
            // The counter starts at 1, so the BYE carries CSeq 2; this numbering is separate from
            // the caller's.
            b.cseq = ++call.local_cseq_;
            b.text = bye_text(b, {});
            b.interval = kT1;
            b.next_at = now_seconds() + kT1;
            b.deadline = now_seconds() + kTransactionTimeout;
            send(b.text, b.to);
            remember_bye_locked(std::move(b));
        }
        call.state_ = CallState::ENDED;
        call.pending_ok_.clear();
        to_stop = call.rtp_;
        calls_.erase(call.call_id());
    }
    retire(to_stop);
}

void SipPhone::reject_call(SipCall& call, int status, const std::string& reason) {
    std::shared_ptr<RtpClient> to_stop;
    {
        std::lock_guard guard(lock_);
        // An answered call can no longer be refused with a final response, only ended with a BYE,
        // so nothing happens here.
        if (call.state_ != CallState::RINGING) return;
        call.last_response_ = response(call.invite_, status, reason, call.local_tag_);
        send(call.last_response_, call.peer_);
        call.state_ = CallState::ENDED;
        call.pending_ok_.clear();
        to_stop = call.rtp_;
        calls_.erase(call.call_id());
    }
    retire(to_stop);
}

void SipPhone::retire(const std::shared_ptr<RtpClient>& client) {
    {
        std::lock_guard guard(stopper_lock_);
        // The flag is tested and the client queued under the same lock, so nothing enters the
        // queue after the stopper has seen it empty for the last time. Without a running stopper
        // the client is stopped on the calling thread.
        if (stopper_running_) {
            stop_queue_.push_back(client);
            stopper_cv_.notify_one();
            return;
        }
    }
    client->stop();
}

void SipPhone::run_stopper() {
    // Joining a call's RTP threads takes up to one 20 ms frame; doing it here
    // keeps the SIP thread answering meanwhile.
    while (true) {
        std::shared_ptr<RtpClient> client;
        {
            std::unique_lock guard(stopper_lock_);
            stopper_cv_.wait(guard, [&] { return !stop_queue_.empty() || !stopper_running_; });
            // Decides on the queue and not on the flag, so clients still queued at shutdown are
            // stopped before the thread ends.
            if (stop_queue_.empty()) return;
            client = std::move(stop_queue_.front());
            stop_queue_.pop_front();
        }
        try {
            // Runs without stopper_lock_, so retire() can queue further clients meanwhile; an
            // exception must not end the thread either.
            client->stop();
        } catch (const std::exception& e) {
            logger()->error("RTP-Client liess sich nicht beenden: {}", e.what());
        } catch (...) {
            logger()->error("RTP-Client liess sich nicht beenden: unbekannter Fehler");
        }
    }
}

// ------------------------------------------------------------- responses

void SipPhone::handle_response(const SipMessage& m, const UdpAddress& from) {
    // This side sends only REGISTER and BYE as requests, so answers to other methods are dropped
    // without a word.
    if (m.cseq_method == "REGISTER") return handle_register_response(m, from);
    if (m.cseq_method == "BYE") return handle_bye_response(m, from);
}

void SipPhone::handle_bye_response(const SipMessage& m, const UdpAddress& from) {
    std::string line;
    {
        std::lock_guard guard(lock_);
        line = bye_response_locked(m, from);
    }
    // Reported after the lock is released, because bye_log takes lock_ itself.
    if (!line.empty()) bye_log(line);
}

// Returns the line to report, or empty text when there is nothing to say. Needs lock_ held.
std::string SipPhone::bye_response_locked(const SipMessage& m, const UdpAddress& from) {
    auto it = std::find_if(pending_byes_.begin(), pending_byes_.end(),
                           [&](const PendingBye& b) { return b.call_id == m.call_id; });
    if (it == pending_byes_.end()) return {};
    if (!(it->to == from)) {
        // Only the PBX the BYE went to may challenge or end it.
        logger()->warn("Antwort auf BYE von fremder Adresse {} ignoriert.", printed_address(from));
        return {};
    }
    // After the authenticated repeat a late second 401 for the first BYE may still come; its older
    // number keeps it from being taken for a refusal of the new one.
    if (m.cseq != it->cseq) return {};
    if (m.status < 200) {
        // The time already set for the next repetition stays; only the pauses after that are long.
        it->interval = kT2;  // provisional: keep waiting, repeat slowly
        return {};
    }
    // Any other final answer settles the BYE, even an error: the call has already ended on this
    // side.
    if (m.status != 401) {
        pending_byes_.erase(it);
        return {};
    }
    const std::string failed = "Authentifizierter SIP-BYE fehlgeschlagen: ";
    // Credentials are tried once; a second 401 would only repeat the same refusal.
    if (it->retried) {
        pending_byes_.erase(it);
        return failed + "BYE wurde trotz Digest-Authentifizierung abgewiesen.";
    }
    if (!m.challenge || m.challenge->proxy) {
        pending_byes_.erase(it);
        return failed + "401 ohne Digest-Challenge.";
    }
    std::string authorization;
    try {
        // The URI is part of the hash and must equal the one bye_text puts in the request line.
        const std::string target = it->invite.contact_uri.empty() ? it->invite.from_uri : it->invite.contact_uri;
        authorization = digest_authorization(*m.challenge, "BYE", target, account_.user, account_.password);
    } catch (const std::exception& e) {
        pending_byes_.erase(it);
        return failed + e.what();
    }
    // The authenticated BYE is a new request: it needs a higher CSeq, gets a new branch from
    // bye_text and starts its repetitions and its 32 s afresh.
    it->cseq = m.cseq + 1;
    it->retried = true;
    it->text = bye_text(*it, authorization);
    if (it->text.find("\r\nAuthorization: Digest ") == std::string::npos) {
        pending_byes_.erase(it);
        return failed + "Authentifizierter BYE konnte nicht erstellt werden.";
    }
    it->interval = kT1;
    it->next_at = now_seconds() + kT1;
    it->deadline = now_seconds() + kTransactionTimeout;
    send(it->text, it->to);
    return "SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet.";
}

std::string SipPhone::register_uri() const {
    // Used for the request line and for the digest, which must agree. The standard port 5060 is
    // left out, any other is printed.
    return "sip:" + host_part(account_.server) + (account_.port != 5060 ? ":" + std::to_string(account_.port) : "");
}

std::string SipPhone::register_text(Registration& r, const std::string& authorization) {
    const std::string aor = "<sip:" + account_.user + "@" + host_part(account_.server) + ">";
    std::string out = "REGISTER " + register_uri() + " SIP/2.0\r\n";
    out += "Via: " + via() + "\r\n";
    out += "Max-Forwards: 70\r\n";
    // From and To name the same address because the phone registers itself; only From carries a
    // tag.
    out += "From: " + aor + ";tag=" + r.from_tag + "\r\n";
    out += "To: " + aor + "\r\n";
    out += "Call-ID: " + r.call_id + "\r\n";
    out += "CSeq: " + std::to_string(r.cseq) + " REGISTER\r\n";
    out += "Contact: " + contact() + "\r\n";
    out += "Expires: " + std::to_string(r.expires) + "\r\n";
    out += authorization;
    out += "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE\r\n";
    out += "User-Agent: " + account_.user_agent + "\r\n";
    out += "Content-Length: 0\r\n\r\n";
    return out;
}

// Each call is a new transaction with a higher CSeq, so an answer to an earlier REGISTER no longer
// matches. Limits and repetitions start anew, also for the authenticated second try. `expires` 0
// deregisters, and the answer and timeout code recognise that case by it. Needs lock_.
void SipPhone::send_register_locked(int expires, const std::string& authorization) {
    ++reg_.cseq;
    reg_.expires = expires;
    reg_.in_flight = true;
    reg_.text = register_text(reg_, authorization);
    reg_.interval = kT1;
    reg_.next_at = now_seconds() + kT1;
    reg_.deadline = now_seconds() + account_.register_timeout;
    send(reg_.text, server_);
}

// Callbacks are only collected in `after`; the caller runs them once lock_ is released, so they
// may ask the phone for its state.
void SipPhone::registration_failed_locked(const std::string& message, std::vector<std::function<void()>>& after) {
    reg_.in_flight = false;
    const bool initial = reg_.initial;
    reg_state_ = RegistrationState::FAILED;
    reg_error_ = message;
    registered_cv_.notify_all();
    after.push_back([this, message] { log(message); });
    // The first registration is reported by start() throwing. Later failures plan a new try after
    // ten seconds and inform the application.
    if (!initial) {
        reg_.refresh_at = now_seconds() + kRefreshRetry;
        if (auto cb = on_registration_failed_) after.push_back([cb, message] { cb(message); });
    }
}

void SipPhone::handle_register_response(const SipMessage& m, const UdpAddress& from) {
    std::vector<std::function<void()>> after;
    {
        std::lock_guard guard(lock_);
        // Address and port must both be those the REGISTER went to.
        if (!(from == server_)) {
            logger()->warn("REGISTER-Antwort von fremder Adresse {} ignoriert.", printed_address(from));
            return;
        }
        if (!reg_.in_flight || m.call_id != reg_.call_id || m.cseq != reg_.cseq) return;
        if (m.status < 200) {
            reg_.interval = kT2;
            return;
        }
        // Deregistration has rules of its own: one challenge is answered, and any other final
        // status, good or bad, just ends the wait in stop().
        if (reg_.expires == 0) {
            if ((m.status == 401 || m.status == 407) && m.challenge && !reg_.authenticated) {
                try {
                    const std::string auth =
                        digest_authorization(*m.challenge, "REGISTER", register_uri(), account_.user, account_.password);
                    reg_.authenticated = true;
                    send_register_locked(0, auth);
                    return;
                } catch (const std::exception& e) {
                    logger()->warn("Abmeldung nicht authentifiziert: {}", e.what());
                }
            }
            reg_.in_flight = false;
            registered_cv_.notify_all();
            return;
        }
        if (m.status == 401 || m.status == 407) {
            // A challenge after an authenticated REGISTER means the credentials were refused;
            // answering again would go round in circles.
            if (reg_.authenticated || !m.challenge) {
                registration_failed_locked("SIP-Registrierung fehlgeschlagen: " + std::to_string(m.status) + " " +
                                               m.reason + " (Zugangsdaten abgelehnt).",
                                           after);
            } else {
                try {
                    const std::string auth =
                        digest_authorization(*m.challenge, "REGISTER", register_uri(), account_.user, account_.password);
                    reg_.authenticated = true;
                    send_register_locked(reg_.expires, auth);
                } catch (const std::exception& e) {
                    registration_failed_locked(std::string("SIP-Registrierung fehlgeschlagen: ") + e.what(), after);
                }
            }
        } else if (m.status >= 300) {
            registration_failed_locked(
                "SIP-Registrierung fehlgeschlagen: " + std::to_string(m.status) + " " + m.reason + ".", after);
        } else {
            // The lifetime in the Contact counts first, then the Expires header, then what was
            // asked for. A granted 0 would mean refreshing without pause, so the requested value
            // replaces it.
            int granted = m.contact_expires.value_or(m.expires.value_or(reg_.expires));
            if (granted <= 0) granted = reg_.expires;
            reg_.granted = granted;
            reg_.in_flight = false;
            // Cleared so that the next refresh may answer a challenge again.
            reg_.authenticated = false;
            reg_.initial = false;
            // Refresh well before expiry: at half the lifetime, at most a minute early.
            const double lead = std::min(granted / 2.0, 60.0);
            // A grant of 3600 s is refreshed after 3540 s, one of 60 s after 30 s, and one of 1 s
            // after 1 s, the lower bound that prevents a flood of requests.
            reg_.refresh_at = now_seconds() + std::max(1.0, granted - lead);
            const bool was = reg_state_ == RegistrationState::REGISTERED;
            reg_state_ = RegistrationState::REGISTERED;
            reg_error_.clear();
            registered_cv_.notify_all();
            // Only a change into the registered state is reported; routine refreshes stay silent.
            if (!was) {
                after.push_back([this, granted] { log("SIP-Registrierung erfolgreich (gueltig " + std::to_string(granted) + " s)."); });
            }
        }
    }
    // Runs without lock_. Each callback is caught by itself, so one that throws does not keep the
    // next from running.
    for (auto& f : after) {
        try {
            f();
        } catch (const std::exception& e) {
            logger()->error("Rueckruf fuer fehlgeschlagene Registrierung: {}", e.what());
        }
    }
}

// ---------------------------------------------------------------- timers

void SipPhone::on_timers(double now) {
    // Comes before the lock is taken, since it locks for itself and may call the application.
    finish_pending_invites(now);
    std::vector<std::function<void()>> after;
    std::vector<std::shared_ptr<SipCall>> unacknowledged;
    {
        std::lock_guard guard(lock_);
        if (reg_.in_flight) {
            // The deadline is looked at before the repetition, so nothing is sent again at the
            // moment it is given up.
            if (now >= reg_.deadline) {
                if (reg_.expires == 0) {
                    reg_.in_flight = false;
                    registered_cv_.notify_all();
                } else {
                    registration_failed_locked("SIP-Registrierung fehlgeschlagen: keine Antwort von " +
                                                   account_.server + ":" + std::to_string(account_.port) + ".",
                                               after);
                }
            } else if (now >= reg_.next_at) {
                send(reg_.text, server_);
                // The pause doubles up to 4 s: 0.5, 1, 2, 4, 4 and so on.
                reg_.interval = std::min(reg_.interval * 2, kT2);
                reg_.next_at = now + reg_.interval;
            }
        } else if (reg_.refresh_at > 0 && now >= reg_.refresh_at && reg_state_ != RegistrationState::UNREGISTERED) {
            // 0 means that no refresh is planned; the answer to this REGISTER or its failure sets
            // the next time.
            reg_.refresh_at = 0;
            reg_.authenticated = false;
            send_register_locked(account_.expires, {});
        }
        for (const auto& [id, call] : calls_) {
            if (call->pending_ok_.empty()) continue;
            if (now >= call->ok_deadline_) {
                call->pending_ok_.clear();
                // Only a missing ACK for the first 200 ends the call, as the caller then may never
                // have learnt that it was answered. After a re-INVITE the repetitions just stop.
                if (call->answered_cseq_ == call->invite_.cseq) unacknowledged.push_back(call);
                call->answered_cseq_ = -1;
            } else if (now >= call->next_ok_at_) {
                send(call->pending_ok_, call->peer_);
                call->ok_interval_ = std::min(call->ok_interval_ * 2, kT2);
                call->next_ok_at_ = now + call->ok_interval_;
            }
        }
        for (auto it = pending_byes_.begin(); it != pending_byes_.end();) {
            if (now >= it->deadline) {
                // After 32 s without an answer the BYE is dropped silently; the call itself ended
                // when it was first sent.
                it = pending_byes_.erase(it);
                continue;
            }
            if (now >= it->next_at) {
                send(it->text, it->to);
                it->interval = std::min(it->interval * 2, kT2);
                it->next_at = now + it->interval;
            }
            ++it;
        }
    }
    for (const auto& call : unacknowledged) {
        log("SIP-Anruf " + call->call_id() + ": kein ACK auf 200 OK; Anruf wird beendet.");
        // Done after the loop, because hangup_call takes lock_ and removes the call from the map
        // that was being walked.
        hangup_call(*call);
    }
    for (auto& f : after) {
        try {
            f();
        } catch (const std::exception& e) {
            logger()->error("Rueckruf fuer fehlgeschlagene Registrierung: {}", e.what());
        }
    }
}

}  // namespace orvane::telephony
