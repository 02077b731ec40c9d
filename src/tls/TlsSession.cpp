#include "tls/TlsSession.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <utility>

#include "tls/SystemRoots.h"

namespace tavrel::tls {
namespace {

// One TLS record's worth of plaintext per read.
constexpr size_t kReadChunk = 16 * 1024;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

BioPtr ReadOnlyBio(std::string_view text) {
    if (text.size() > INT_MAX) return nullptr;
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, in order; false when the text holds none
// or something that does not read.
template <typename Each>
bool ForEachCertificate(std::string_view pem, Each each) {
    BioPtr bio = ReadOnlyBio(pem);
    if (!bio) return false;
    int count = 0;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        if (!each(std::move(cert))) return false;
        ++count;
    }
    // The loop ends at the text's end (no start line left) or at a broken
    // block; only the first is a good end.
    unsigned long last = ERR_peek_last_error();
    bool atEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    return count > 0 && atEnd;
}

// A passphrase callback that refuses: an encrypted key is unreadable here
// rather than a prompt on the console.
int NoPassphrase(char*, int, int, void*) { return -1; }

int32_t SetOwnCertificate(SSL_CTX* ctx, const ContextSettings& settings) {
    if (settings.certificate.empty() && settings.privateKey.Empty()) {
        return settings.role == Role::Server ? kCertificateMissing : 0;
    }
    if (settings.certificate.empty() || settings.privateKey.Empty()) return kCertificateMissing;
    bool first = true;
    bool read = ForEachCertificate(settings.certificate, [&](X509Ptr cert) {
        if (first) {
            first = false;
            return SSL_CTX_use_certificate(ctx, cert.get()) == 1;
        }
        return SSL_CTX_add1_chain_cert(ctx, cert.get()) == 1;
    });
    if (!read) return kUnreadablePem;

    // The key is read straight from the secret's own bytes: no copy of it is
    // made outside OpenSSL, whose key objects wipe themselves when freed.
    BioPtr bio = ReadOnlyBio(settings.privateKey.View());
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassphrase, nullptr) : nullptr;
    if (!key) {
        ERR_clear_error();
        return kUnreadablePem;
    }
    int used = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    // SSL_CTX_use_PrivateKey already refuses a key of another certificate;
    // the check says so plainly.
    if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return kKeyMismatch;
    }
    return 0;
}

int32_t SetTrust(SSL_CTX* ctx, const ContextSettings& settings) {
    if (settings.trustedCertificates.empty()) {
        // A server that asks for no certificate checks none: it needs no
        // roots of the system's.
        if (settings.role == Role::Server && !settings.askPeerCertificate) return 0;
        X509_STORE* system = SystemRootStore();
        if (!system) return -3211;
        SSL_CTX_set1_cert_store(ctx, system);
        return 0;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    bool server = settings.role == Role::Server;
    bool read = ForEachCertificate(settings.trustedCertificates, [&](X509Ptr cert) {
        // A server names them to the client, which may then choose among its
        // certificates.
        if (server && SSL_CTX_add_client_CA(ctx, cert.get()) != 1) return false;
        return X509_STORE_add_cert(store, cert.get()) == 1;
    });
    if (!read) return kUnreadablePem;
    // A certificate trusted by name is enough, root or not: a script may pin
    // an intermediate or a server's own self-signed certificate.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    return 0;
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

bool IsAlert(int reason, int alert) { return reason == SSL_AD_REASON_OFFSET + alert; }

}  // namespace

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) Assign(other.View());
    return *this;
}

SecretText::SecretText(SecretText&& other) noexcept : bytes_(std::move(other.bytes_)), size_(other.size_) {
    other.size_ = 0;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        Clear();
        bytes_ = std::move(other.bytes_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

void SecretText::Assign(std::string_view text) {
    // A buffer of exactly the text's size, made before the old one is wiped,
    // so that no growth leaves an unwiped copy behind.
    std::unique_ptr<char[]> fresh;
    if (!text.empty()) {
        fresh = std::make_unique<char[]>(text.size());
        std::memcpy(fresh.get(), text.data(), text.size());
    }
    Clear();
    bytes_ = std::move(fresh);
    size_ = text.size();
}

void SecretText::Clear() {
    if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
    bytes_.reset();
    size_ = 0;
}

std::shared_ptr<const Context> Context::Make(const ContextSettings& settings, int32_t* error) {
    ERR_clear_error();
    bool server = settings.role == Role::Server;
    CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    int32_t code = ctx ? 0 : -3211;
    if (code == 0) {
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
        // A peer may not renegotiate: OpenSSL answers with no_renegotiation.
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
        // Sessions are not resumed: no tickets, no cache.
        SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
        if (server) SSL_CTX_set_num_tickets(ctx.get(), 0);
        // The chain sent is the one given, leaf first: OpenSSL would
        // otherwise complete it from the trust store at every handshake
        // (for the system's roots, a folder lookup each time).
        SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
        SSL_CTX_set_default_passwd_cb(ctx.get(), &NoPassphrase);
        code = SetOwnCertificate(ctx.get(), settings);
    }
    if (code == 0) code = SetTrust(ctx.get(), settings);
    if (code == 0) {
        int mode = SSL_VERIFY_NONE;
        SSL_verify_cb callback = nullptr;
        if (!server && settings.verifyPeer) {
            mode = SSL_VERIFY_PEER;
        } else if (server && settings.askPeerCertificate) {
            mode = SSL_VERIFY_PEER;
            if (settings.verifyPeer) {
                mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
            } else {
                callback = &AcceptAnyCertificate;
            }
        }
        SSL_CTX_set_verify(ctx.get(), mode, callback);
    }
    ERR_clear_error();
    if (code != 0) {
        if (error) *error = code;
        return nullptr;
    }
    if (error) *error = 0;
    return std::shared_ptr<const Context>(new Context(settings.role, ctx.release()));
}

Context::~Context() { SSL_CTX_free(ctx_); }

Session::Session(std::shared_ptr<const Context> context, SessionEvents& events, std::string_view serverName)
    : context_(std::move(context)), events_(events) {
    ssl_ = SSL_new(context_->native());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl_ || !in || !out) {
        BIO_free(in);
        BIO_free(out);
        state_ = State::Failed;
        error_ = -3211;
        ERR_clear_error();
        return;
    }
    // An empty input asks for more rather than meaning the end: the end is
    // TransportEnded's to tell.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl_, in, out);
    if (context_->role() == Role::Server) {
        SSL_set_accept_state(ssl_);
        return;
    }
    SSL_set_connect_state(ssl_);
    if (!serverName.empty()) {
        std::string name(serverName);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address goes by the certificate's IP entries and is not sent as
        // a name (SNI carries names only).
        if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
            SSL_set_tlsext_host_name(ssl_, name.c_str());
            X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
        }
    }
    ERR_clear_error();
}

Session::~Session() { SSL_free(ssl_); }

void Session::Start() {
    if (state_ != State::Idle) return;
    state_ = State::Handshaking;
    Advance();
}

void Session::BytesArrived(const char* data, size_t size) {
    if (state_ == State::Failed || size == 0) return;
    if (state_ == State::Finished && !handshakeDone_) return;
    if (state_ == State::Idle) state_ = State::Handshaking;
    BIO* in = SSL_get_rbio(ssl_);
    while (size > 0) {
        int part = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (BIO_write(in, data, part) != part) {
            Fail(-3211);
            return;
        }
        data += part;
        size -= static_cast<size_t>(part);
    }
    Advance();
}

void Session::TransportEnded() {
    if (state_ == State::Failed) return;
    if (!handshakeDone_) {
        if (state_ != State::Finished) Fail(kClosedDuringHandshake);
        return;
    }
    state_ = State::Finished;
    if (!peerEndReported_) {
        peerEndReported_ = true;
        events_.PeerEnded(closeNotifyReceived_);
    }
}

bool Session::Write(const char* data, size_t size) {
    if (state_ != State::Established || closeNotifySent_) return false;
    if (size == 0) return true;
    ERR_clear_error();
    size_t written = 0;
    // A memory BIO never fills: the whole write goes into records at once.
    int result = SSL_write_ex(ssl_, data, size, &written);
    FlushCiphertext();
    if (result != 1) {
        FailFromQueue();
        return false;
    }
    return true;
}

void Session::Close() {
    if (closeNotifySent_ || state_ == State::Failed || state_ == State::Finished) return;
    if (state_ == State::Idle || state_ == State::Handshaking) {
        // Nothing was agreed yet: the handshake is simply given up, and what
        // the peer still sends is ignored.
        state_ = State::Finished;
        return;
    }
    closeNotifySent_ = true;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    FlushCiphertext();
}

bool Session::UpdateKeys(bool requestPeer) {
    if (state_ != State::Established || closeNotifySent_ || SSL_version(ssl_) != TLS1_3_VERSION) return false;
    ERR_clear_error();
    bool ok = SSL_key_update(ssl_, requestPeer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) == 1;
    // The update goes out with the next record; a handshake step sends it now.
    if (ok) ok = SSL_do_handshake(ssl_) == 1;
    ERR_clear_error();
    FlushCiphertext();
    return ok;
}

std::string Session::protocol() const {
    if (!handshakeDone_) return {};
    return SSL_get_version(ssl_);
}

std::string Session::peerCertificatePem() const {
    if (!handshakeDone_) return {};
    X509Ptr cert(SSL_get1_peer_certificate(ssl_));
    if (!cert) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

void Session::Advance() {
    if (state_ == State::Handshaking) {
        ERR_clear_error();
        int result = SSL_do_handshake(ssl_);
        FlushCiphertext();
        if (result != 1) {
            int reason = SSL_get_error(ssl_, result);
            if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) FailFromQueue();
            return;
        }
        state_ = State::Established;
        handshakeDone_ = true;
        events_.HandshakeDone();
        if (state_ != State::Established) return;
    }
    if (state_ == State::Established || state_ == State::Finished) ReadPlaintext();
}

void Session::ReadPlaintext() {
    if (!readBuffer_) readBuffer_ = std::make_unique<char[]>(kReadChunk);
    for (;;) {
        ERR_clear_error();
        size_t got = 0;
        int result = SSL_read_ex(ssl_, readBuffer_.get(), kReadChunk, &got);
        // Reading may answer the peer: a key update of its own, an alert.
        FlushCiphertext();
        if (result == 1) {
            events_.PlaintextArrived(readBuffer_.get(), got);
            if (state_ == State::Failed) return;
            continue;
        }
        int reason = SSL_get_error(ssl_, result);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return;
        if (reason == SSL_ERROR_ZERO_RETURN) {
            closeNotifyReceived_ = true;
            ERR_clear_error();
            if (!peerEndReported_) {
                peerEndReported_ = true;
                events_.PeerEnded(true);
            }
            return;
        }
        FailFromQueue();
        return;
    }
}

void Session::FlushCiphertext() {
    BIO* out = SSL_get_wbio(ssl_);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    if (size <= 0) return;
    events_.SendCiphertext(data, static_cast<size_t>(size));
    (void)BIO_reset(out);
}

void Session::Fail(int32_t code) {
    if (state_ == State::Failed) return;
    state_ = State::Failed;
    error_ = code;
    ERR_clear_error();
    events_.Failed(code);
}

void Session::FailFromQueue() {
    // The first error of OpenSSL's SSL library says why; the rest of the
    // queue is its trail.
    int reason = 0;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        if (reason == 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) reason = ERR_GET_REASON(e);
    }
    int32_t code = ClassifyFailure(reason, SSL_get_verify_result(ssl_));
    // handshake_failure answering a client's first message means the server
    // found nothing it shares; later, the server refused something else (a
    // missing client certificate, over TLS 1.2).
    if (IsAlert(reason, SSL_AD_HANDSHAKE_FAILURE) &&
        (context_->role() == Role::Server || SSL_get_state(ssl_) != TLS_ST_CW_CLNT_HELLO)) {
        code = kPeerRefused;
    }
    Fail(code);
}

int32_t ClassifyFailure(int reason, long verifyResult) {
    switch (reason) {
        case SSL_R_CERTIFICATE_VERIFY_FAILED:
            switch (verifyResult) {
                case X509_V_ERR_HOSTNAME_MISMATCH:
                case X509_V_ERR_IP_ADDRESS_MISMATCH:
                case X509_V_ERR_EMAIL_MISMATCH: return kNameMismatch;
                case X509_V_ERR_CERT_HAS_EXPIRED:
                case X509_V_ERR_CERT_NOT_YET_VALID: return kCertificateNotValidNow;
                default: return kUntrustedCertificate;
            }
        case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE: return kPeerSentNoCertificate;
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_SHARED_GROUPS:
        case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_WRONG_SSL_VERSION:
        case SSL_R_UNSUPPORTED_SSL_VERSION:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH: return kNothingShared;
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_HTTPS_PROXY_REQUEST:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH: return kPeerNotTls;
        default: break;
    }
    if (reason > SSL_AD_REASON_OFFSET) {
        // The peer's alert: protocol_version, handshake_failure and
        // insufficient_security are what a peer says when nothing is shared.
        if (IsAlert(reason, SSL_AD_PROTOCOL_VERSION) || IsAlert(reason, SSL_AD_HANDSHAKE_FAILURE) ||
            IsAlert(reason, SSL_AD_INSUFFICIENT_SECURITY)) {
            return kNothingShared;
        }
        return kPeerRefused;
    }
    return kProtocolError;
}

void ReleaseThreadState() { OPENSSL_thread_stop(); }

void InitLibrary() { OPENSSL_init_ssl(0, nullptr); }

}  // namespace tavrel::tls
