// The TLS session of an encrypted endpoint, as its engine drives it: between
// the socket and the endpoint's two buffers, so that everything of a
// TCPEndpoint works on the plaintext.
//
// Locks: the session and the fields below are touched only under both buffer
// locks (BufferLocks in the engine), except the atomics, which the script's
// thread reads without them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tls/TlsSession.h"

struct TCPEndpointData;

class TlsLink final : public tavrel::tls::SessionEvents {
public:
    // What a connection about to start needs: the class answers the context
    // for the role (null, with *error set, when its settings cannot be used)
    // and the name to check.
    using Preparer = std::shared_ptr<const tavrel::tls::Context> (*)(TCPEndpointData* data, tavrel::tls::Role role,
                                                                     std::string* serverName, int32_t* error);

    TlsLink(TCPEndpointData* data, Preparer prepare) : data_(data), prepare_(prepare) {}

    // Script's thread, before a connection starts: the context and name for
    // it. The error code, or 0, with nothing of the connection changed.
    int32_t Prepare(tavrel::tls::Role role);
    // Script's thread, once the earlier connection ended and before the new
    // socket is served: a fresh session of what Prepare made. False when
    // memory ran out.
    bool Renew();

    // The handshake completed and plaintext flows.
    bool established() const { return established_.load(); }
    bool closeNotified() const { return closeNotified_.load(); }

    // SessionEvents: inside a session call, under both buffer locks.
    void SendCiphertext(const char* data, size_t size) override;
    void HandshakeDone() override;
    void PlaintextArrived(const char* data, size_t size) override;
    void PeerEnded(bool closeNotify) override;
    void Failed(int32_t code) override;

    // The engine's, under both buffer locks.
    std::unique_ptr<tavrel::tls::Session> session;
    // Ciphertext the socket has not taken yet, from outgoingSent on.
    std::string outgoing;
    size_t outgoingSent = 0;
    // Plaintext that did not fit in the input buffer, delivered as the
    // script makes room.
    std::string pending;
    bool peerEnded = false;
    int32_t failure = 0;
    // Plaintext went to the session since the last SendComplete.
    bool sentSinceComplete = false;
    // Read by the class's properties under the input lock.
    std::string protocol;
    std::string peerCertificate;

private:
    TCPEndpointData* data_;
    Preparer prepare_;
    std::shared_ptr<const tavrel::tls::Context> context_;
    std::string serverName_;
    std::atomic<bool> established_{false};
    std::atomic<bool> closeNotified_{false};
};

// Plaintext may be read and written: connected, and for an encrypted
// endpoint also past its handshake.
bool PlaintextOpen(const TCPEndpointData* data);
