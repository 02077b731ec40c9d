/*
 * Connects a TLS session to its endpoint's buffers and events. Prepare obtains the context and
 * name, from which Renew builds a session and resets the connection's state. The session then
 * calls back: ciphertext queues in outgoing, while plaintext goes to the input buffer or, failing
 * that, to pending.
 */
#include "tcp/TlsLink.h"

#include <mutex>
#include <new>

#include "tcp/TCPEndpoint.h"
#include "tcp/TCPEvents.h"

using tavrel::tls::Session;

int32_t TlsLink::Prepare(tavrel::tls::Role role) {
    serverName_.clear();
    int32_t error = 0;
    context_ = prepare_(data_, role, &serverName_, &error);
    if (!context_) return error != 0 ? error : -3211;
    return 0;
}

bool TlsLink::Renew() {
    // Built before the locks are taken and before anything is reset, so a failure leaves the
    // earlier session and its fields in place.
    std::unique_ptr<Session> fresh(new (std::nothrow) Session(context_, *this, serverName_));
    if (!fresh || fresh->state() == Session::State::Failed) return false;
    std::lock_guard<std::mutex> input(data_->inputLock);
    std::lock_guard<std::mutex> output(data_->outputLock);
    session = std::move(fresh);
    outgoing.clear();
    outgoingSent = 0;
    pending.clear();
    peerEnded = false;
    failure = 0;
    sentSinceComplete = false;
    protocol.clear();
    peerCertificate.clear();
    established_ = false;
    closeNotified_ = false;
    return true;
}

void TlsLink::SendCiphertext(const char* data, size_t size) {
    // Space is reclaimed only once all was sent; until then outgoingSent must keep its meaning as
    // an offset.
    if (outgoingSent == outgoing.size()) {
        outgoing.clear();
        outgoingSent = 0;
    }
    outgoing.append(data, size);
}

void TlsLink::HandshakeDone() {
    protocol = session->protocol();
    peerCertificate = session->peerCertificatePem();
    established_ = true;
    PostConnected(data_);
}

void TlsLink::PlaintextArrived(const char* bytes, size_t size) {
    TSBuffer* buffer = data_->inputBuffer;
    size_t fits = 0;
    // Once anything is pending, later bytes must queue behind it to keep their order. With 1000
    // free and none pending, 1500 arriving bytes split into 1000 and 500.
    if (buffer && pending.empty()) {
        fits = buffer->GetFreeSpace();
        if (fits > size) fits = size;
        // Memory the buffer cannot have now: the bytes wait here instead.
        if (fits > 0 && !buffer->Append(bytes, static_cast<uint32_t>(fits))) fits = 0;
        if (fits > 0) PostDataAvailable(data_);
    }
    if (fits < size) pending.append(bytes + fits, size - fits);
}

void TlsLink::PeerEnded(bool closeNotify) {
    peerEnded = true;
    closeNotified_ = closeNotify;
}

void TlsLink::Failed(int32_t code) { failure = code; }

bool PlaintextOpen(const TCPEndpointData* data) {
    if (!(data->state.load() & kConnected)) return false;
    return !data->tls || data->tls->established();
}
