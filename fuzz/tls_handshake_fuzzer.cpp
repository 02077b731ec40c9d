// Feeds a server session arbitrary bytes as a client's handshake, in pieces
// of a size the input chooses, then ends the transport; with the input's
// first bit set, a real ClientHello goes first and the rest follows it. The
// session must fail exactly once with a code of its own, never complete a
// handshake nor deliver plaintext, and leave nothing behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "TestCa.h"
#include "TlsPeer.h"
#include "tls/TlsSession.h"

namespace {

[[noreturn]] void Fail(const char* what, int32_t code) {
    std::fprintf(stderr, "tls_handshake_fuzzer: %s (code %d)\n", what, code);
    std::abort();
}

struct Setup {
    std::shared_ptr<const tavrel::tls::Context> server;
    std::string clientHello;
};

const Setup& TheSetup() {
    static const Setup setup = [] {
        Setup s;
        tls_test::TestCa ca;
        tls_test::Issued id = ca.Issue("server");
        tavrel::tls::ContextSettings settings;
        settings.role = tavrel::tls::Role::Server;
        settings.certificate = id.certificate;
        settings.privateKey.Assign(id.key);
        int32_t error = 0;
        s.server = tavrel::tls::Context::Make(settings, &error);
        if (!s.server) Fail("server context", error);

        tavrel::tls::ContextSettings clientSettings;
        clientSettings.trustedCertificates = ca.certificate();
        tls_test::TlsPeer client(tavrel::tls::Context::Make(clientSettings, &error), "localhost");
        client.session->Start();
        s.clientHello = client.outbox;
        if (s.clientHello.empty()) Fail("no ClientHello", 0);
        return s;
    }();
    return setup;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& setup = TheSetup();
    if (size == 0) return 0;
    bool helloFirst = (data[0] & 0x80) != 0;
    size_t piece = (data[0] & 0x7f) + 1u;
    ++data;
    --size;

    tls_test::TlsPeer server(setup.server);
    if (helloFirst) server.session->BytesArrived(setup.clientHello.data(), setup.clientHello.size());
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        server.session->BytesArrived(reinterpret_cast<const char*>(data) + at, n);
    }
    server.session->TransportEnded();

    if (server.failures != 1) Fail("not exactly one failure", server.failure);
    if (server.failure > -3300 || server.failure < -3311) Fail("a code not of the TLS range", server.failure);
    if (server.session->state() != tavrel::tls::Session::State::Failed) Fail("not failed", server.failure);
    if (server.handshakes != 0) Fail("a handshake completed", 0);
    if (!server.received.empty()) Fail("plaintext delivered", 0);
    if (server.ends != 0) Fail("an end reported beside the failure", 0);
    return 0;
}
