// TLS over memory: a session takes the ciphertext its peer sent and hands
// back the ciphertext to send, so the thread that owns the socket drives it
// and the session itself never touches a socket.
//
// The engine's part is four calls and one set of callbacks:
//   BytesArrived(data, size)   what the socket received, in order
//   TransportEnded()           the socket's end came (or it failed)
//   Write(data, size)          plaintext to send, once established
//   Close()                    send close_notify
// and SessionEvents: SendCiphertext (bytes to write, in order), HandshakeDone,
// PlaintextArrived, PeerEnded and Failed, each called inside the call that
// caused it, on the thread driving the session.
//
// Threads: a Context is immutable once made and may be shared by sessions on
// any threads; a Session belongs to one thread at a time (the I/O thread that
// serves its socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace tavrel::tls {

// The error codes of encrypted connections (the plugin's error table holds
// their messages).
inline constexpr int32_t kUntrustedCertificate = -3300;
inline constexpr int32_t kNameMismatch = -3301;
inline constexpr int32_t kCertificateNotValidNow = -3302;
inline constexpr int32_t kNothingShared = -3303;
inline constexpr int32_t kPeerNotTls = -3304;
inline constexpr int32_t kClosedDuringHandshake = -3305;
inline constexpr int32_t kCertificateMissing = -3306;
inline constexpr int32_t kKeyMismatch = -3307;
inline constexpr int32_t kUnreadablePem = -3308;
inline constexpr int32_t kPeerRefused = -3309;
inline constexpr int32_t kPeerSentNoCertificate = -3310;
inline constexpr int32_t kProtocolError = -3311;

// Text that must not linger in memory, a private key's PEM: its bytes are
// wiped when it is replaced, cleared or destroyed. Never logged.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) { Assign(text); }
    SecretText(const SecretText& other) { Assign(other.View()); }
    SecretText& operator=(const SecretText& other);
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText() { Clear(); }

    void Assign(std::string_view text);
    void Clear();
    std::string_view View() const { return {bytes_.get(), size_}; }
    bool Empty() const { return size_ == 0; }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
};

enum class Role { Client, Server };

struct ContextSettings {
    Role role = Role::Client;
    // A client checks the server's chain (and, given a name, the name); a
    // server checks the client's chain when it asks for one. False accepts
    // any certificate, or none.
    bool verifyPeer = true;
    // A server only: ask the client for a certificate. With verifyPeer the
    // client must send one that the trust below vouches for.
    bool askPeerCertificate = false;
    // PEM certificates to trust, any of which may be an intermediate or the
    // peer's own; empty: the system's roots.
    std::string trustedCertificates;
    // The endpoint's own chain, leaf first, sent as given (not completed
    // from the trust), and its key, both PEM. A server needs them; a client
    // sends them when a server asks.
    std::string certificate;
    SecretText privateKey;
};

// What a set of settings makes: OpenSSL's context, shared by the sessions of
// one role that use those settings.
class Context {
public:
    // Null, with *error set to a code of this module, when the settings
    // cannot be used (a server without certificate, a key that is not the
    // certificate's, PEM that does not read).
    static std::shared_ptr<const Context> Make(const ContextSettings& settings, int32_t* error);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Role role() const { return role_; }
    SSL_CTX* native() const { return ctx_; }

private:
    Context(Role role, SSL_CTX* ctx) : role_(role), ctx_(ctx) {}
    Role role_;
    SSL_CTX* ctx_;
};

class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    // Ciphertext for the peer, in order: handshake messages, records, alerts.
    virtual void SendCiphertext(const char* data, size_t size) = 0;
    virtual void HandshakeDone() = 0;
    virtual void PlaintextArrived(const char* data, size_t size) = 0;
    // The peer's side ended: with close_notify, or (closeNotify false) with
    // the transport's end after the handshake, which may mean a cut stream.
    // Once per session.
    virtual void PeerEnded(bool closeNotify) = 0;
    // The session failed; nothing more comes from it. Once per session; any
    // alert for the peer went out through SendCiphertext first.
    virtual void Failed(int32_t code) = 0;
};

class Session {
public:
    enum class State { Idle, Handshaking, Established, Finished, Failed };

    // serverName (a client only): sent for SNI and checked against the
    // certificate's names; an IPv4 or IPv6 address is not sent and is checked
    // against its IP entries; empty checks the chain alone.
    Session(std::shared_ptr<const Context> context, SessionEvents& events, std::string_view serverName = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Begins the handshake; a client's first flight goes out at once.
    void Start();
    void BytesArrived(const char* data, size_t size);
    void TransportEnded();
    // False, and nothing sent, before the handshake is done or after the
    // session closed or failed.
    bool Write(const char* data, size_t size);
    // Sends close_notify once; what was written before goes out first.
    // Plaintext the peer still sends is delivered. During the handshake it
    // gives the handshake up and sends nothing.
    void Close();
    // TLS 1.3: new keys for what this side sends, and with requestPeer the
    // peer's as well. False when not established on TLS 1.3.
    bool UpdateKeys(bool requestPeer);

    State state() const { return state_; }
    int32_t error() const { return error_; }
    bool closeNotifySent() const { return closeNotifySent_; }
    bool closeNotifyReceived() const { return closeNotifyReceived_; }
    // "TLSv1.3" or "TLSv1.2" once established; empty before.
    std::string protocol() const;
    // The peer's leaf certificate as PEM once established; empty when it
    // sent none.
    std::string peerCertificatePem() const;
    // For tests and diagnostics.
    SSL* native() const { return ssl_; }

private:
    void Advance();
    void ReadPlaintext();
    void FlushCiphertext();
    void Fail(int32_t code);
    void FailFromQueue();

    std::shared_ptr<const Context> context_;
    SessionEvents& events_;
    SSL* ssl_ = nullptr;
    State state_ = State::Idle;
    int32_t error_ = 0;
    bool closeNotifySent_ = false;
    bool closeNotifyReceived_ = false;
    bool handshakeDone_ = false;
    bool peerEndReported_ = false;
    std::unique_ptr<char[]> readBuffer_;
};

// The code for an error reason of OpenSSL's SSL library, with the
// verification result where the reason is a failed verification.
int32_t ClassifyFailure(int reason, long verifyResult);

// A thread that drove sessions and is about to end releases OpenSSL's state
// for it (a static build on Windows has no other way to learn of the end).
void ReleaseThreadState();

// Starts OpenSSL now rather than at the first session: its clean-up at the
// process's exit then runs after whatever is registered for the exit later,
// such as the ending of threads that drove sessions.
void InitLibrary();

}  // namespace tavrel::tls
