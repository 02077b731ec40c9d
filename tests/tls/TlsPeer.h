// A session and what it reported, for tests that drive sessions by hand:
// two of them joined in memory, or one against a socket.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tls/TlsSession.h"

namespace tls_test {

struct TlsPeer : tavrel::tls::SessionEvents {
    TlsPeer(std::shared_ptr<const tavrel::tls::Context> context, std::string_view serverName = {})
        : session(std::make_unique<tavrel::tls::Session>(std::move(context), *this, serverName)) {}

    void SendCiphertext(const char* data, size_t size) override { outbox.append(data, size); }
    void HandshakeDone() override { ++handshakes; }
    void PlaintextArrived(const char* data, size_t size) override { received.append(data, size); }
    void PeerEnded(bool closeNotify) override {
        ++ends;
        endedCleanly = closeNotify;
    }
    void Failed(int32_t code) override {
        ++failures;
        failure = code;
    }

    std::unique_ptr<tavrel::tls::Session> session;
    std::string outbox;
    std::string received;
    int handshakes = 0;
    int ends = 0;
    std::optional<bool> endedCleanly;
    int failures = 0;
    int32_t failure = 0;
};

// Hands everything `from` has to send to `to`, in pieces of at most `piece`
// bytes; what `to` answers waits in its own outbox.
inline void Deliver(TlsPeer& from, TlsPeer& to, size_t piece) {
    std::string bytes;
    bytes.swap(from.outbox);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        to.session->BytesArrived(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
}

// Both ways until neither side has anything left to send (bounded).
inline void Pump(TlsPeer& a, TlsPeer& b, size_t piece = SIZE_MAX) {
    for (int round = 0; round < 1000 && (!a.outbox.empty() || !b.outbox.empty()); ++round) {
        Deliver(a, b, piece);
        Deliver(b, a, piece);
    }
}

}  // namespace tls_test
