// Feeds an encrypted server endpoint arbitrary bytes as a client's
// handshake, over loopback: a TCPListener accepts each connection into a
// SecureTCPEndpoint with a certificate, and a plain socket sends the input
// (after a real ClientHello when the input's first bit is set), then ends
// its side. The endpoint must raise exactly one Error of the encrypted range,
// never Connected nor Disconnected, close the connection, and leave no host
// string or object behind.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Host.h"
#include "PluginMain.h"
#include "TestCa.h"
#include "TlsPeer.h"
#include "tls/TlsSession.h"

namespace {

using tavrel::host::Host;
using tavrel::host::Object;
using tavrel::host::Value;

[[noreturn]] void Fail(const char* what, int32_t code = 0) {
    std::fprintf(stderr, "tls_endpoint_fuzzer: %s (code %d)\n", what, code);
    std::abort();
}

constexpr int kDeadlineMs = 10000;

struct Served {
    int errors = 0;
    int32_t code = 0;
    int connected = 0;
    int disconnected = 0;
};

struct Setup {
    std::unique_ptr<Host> host;
    Object listener;
    std::vector<Object> accepted;
    Served served;
    int port = 0;
    std::string clientHello;
};

Setup& TheSetup() {
    static Setup* setup = [] {
        auto* s = new Setup;
        tls_test::TestCa ca;
        tls_test::Issued id = ca.Issue("server");
        s->host = std::make_unique<Host>();
        Host& h = *s->host;
        h.LoadEntry(&REALPluginMain);
        s->listener = h.New("TCPListener", {{"NewConnection", [s, id](Object, std::vector<Value> args) {
                                                 Host& host = *s->host;
                                                 tavrel::host::Handlers handlers{
                                                     {"Connected", [s](Object, auto) { ++s->served.connected; }},
                                                     {"Disconnected", [s](Object, auto) { ++s->served.disconnected; }},
                                                     {"Error",
                                                      [s](Object, std::vector<Value> a) {
                                                          ++s->served.errors;
                                                          s->served.code = a.at(0).AsInteger();
                                                      }},
                                                 };
                                                 Object e = host.New("SecureTCPEndpoint", std::move(handlers));
                                                 host.Set(e, "Certificate", id.certificate);
                                                 host.Set(e, "PrivateKey", id.key);
                                                 if (!host.Call(e, "Accept", {args.at(0)}).AsBoolean()) Fail("Accept");
                                                 s->accepted.push_back(e);
                                             }}});
        if (!h.Call(s->listener, "Listen", {0}).AsBoolean()) Fail("Listen");
        s->port = h.Get(s->listener, "Port").AsInteger();

        tavrel::tls::ContextSettings clientSettings;
        clientSettings.trustedCertificates = ca.certificate();
        int32_t error = 0;
        tls_test::TlsPeer client(tavrel::tls::Context::Make(clientSettings, &error), "localhost");
        client.session->Start();
        s->clientHello = client.outbox;
        if (s->clientHello.empty()) Fail("no ClientHello", error);
        return s;
    }();
    return *setup;
}

// A machine busy with other loopback traffic may have no local port free for
// a moment, or drop a SYN: those are tried again for a while; anything else,
// a refusal above all, is the listener's fault.
int Connect(int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int waited = 0;; waited += 10) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) Fail("socket", errno);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
        int error = errno;
        ::close(fd);
        bool passing = error == EADDRNOTAVAIL || error == EAGAIN || error == EINTR || error == ETIMEDOUT;
        if (!passing || waited >= kDeadlineMs) Fail("connect", error);
        ::poll(nullptr, 0, 10);
    }
}

// Sends what the peer takes; a peer that already closed takes no more.
void SendSome(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// True once the endpoint closed its side (or reset it).
bool Closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    char sink[4096];
    for (int waited = 0; waited < kDeadlineMs; waited += 10) {
        if (::poll(&p, 1, 10) > 0) {
            ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n <= 0) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = TheSetup();
    Host& host = *s.host;
    if (size == 0) return 0;
    bool helloFirst = (data[0] & 0x80) != 0;
    std::string bytes = helloFirst ? s.clientHello : std::string();
    bytes.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    host.MarkBaseline();
    s.served = Served{};
    int fd = Connect(s.port);
    SendSome(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    if (!host.PollUntil([&] { return s.served.errors > 0; }, kDeadlineMs)) Fail("no Error");
    if (!Closed(fd)) Fail("the connection stayed open after its Error", s.served.code);
    ::close(fd);
    host.PollUntil([] { return false; }, 0);
    if (s.served.errors != 1) Fail("not exactly one Error", s.served.code);
    if (s.served.code > tavrel::tls::kUntrustedCertificate || s.served.code < tavrel::tls::kProtocolError)
        Fail("a code not of the encrypted range", s.served.code);
    if (s.served.connected != 0) Fail("Connected raised");
    if (s.served.disconnected != 0) Fail("Disconnected raised");
    s.accepted.clear();
    if (!host.LiveSinceBaseline().Empty()) Fail("host strings or objects left");
    return 0;
}
