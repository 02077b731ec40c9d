// SecureTCPEndpoint: the plugin's encrypted client against its encrypted
// server over loopback, against plain peers that do not speak TLS, and the
// reliability cases of plain connections, encrypted.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../tcp/TCPTestSupport.h"
#include "PlainSockets.h"
#include "TestCa.h"
#include "core/TavrelSocketEvents.h"
#include "engine/IoThreads.h"
#include "tls/TlsSession.h"

namespace tcp_test {
namespace {

namespace tls = tavrel::tls;
using tls_test::Issued;
using tls_test::LeafOptions;
using tls_test::TestCa;

// Built on first call, which matters because the case tables below take its address while
// parameterised tests are registered, before a test body has run.
const TestCa& Ca() {
    static const TestCa* ca = new TestCa("Tavrel endpoint test CA");
    return *ca;
}

// An issuer that SecureClient does not trust by default. Using it on one side alone makes
// verification fail though the certificates themselves are well formed.
const TestCa& OtherCa() {
    static const TestCa* ca = new TestCa("Someone else's CA");
    return *ca;
}

// Issued once and shared, so tests can compare a peer's certificate text with this one directly.
const Issued& ServerId() {
    static const Issued* id = new Issued(Ca().Issue("endpoint server"));
    return *id;
}

using Prepare = std::function<void(Host&, Object&)>;

class SecureTest : public TCPTest {
protected:
    void TearDown() override {
        // The objects and sockets held in members must go before the base TearDown, which expects
        // nothing to be alive since the baseline. A test's own locals are already gone by then.
        accepted.clear();
        clients.clear();
        for (int fd : plainFds) CloseFd(fd);
        TCPTest::TearDown();
        // Threads that drove sessions leave OpenSSL's state for them behind
        // until they end.
        EndIdleGroups();
    }

    // A listener that accepts every request into a new SecureTCPEndpoint
    // with the server's certificate and key, then `setup`; kept in `accepted`.
    Object SecureServer(std::shared_ptr<EndpointLog> log, const Issued& id = ServerId(), Prepare setup = nullptr) {
        auto listenerLog = std::make_shared<ListenerLog>();
        // The handler runs long after SecureServer has returned, so log, id and setup are captured
        // by value. Capturing this is fine because the fixture outlives its host. Whatever setup
        // itself captures by reference must last as long as the listener.
        listenerLog->onConnection = [this, log, id, setup](Object, Object request) {
            Object endpoint = NewEndpoint(log, "SecureTCPEndpoint");
            host->Set(endpoint, "Certificate", id.certificate);
            host->Set(endpoint, "PrivateKey", id.key);
            // Runs after the certificate and key are set and before Accept, so a case can blank or
            // replace them, as RefusedAccept does.
            if (setup) setup(*host, endpoint);
            // Recorded instead of expected, because some tests want false. The endpoint is kept in
            // either case, so that its properties can be inspected after a failed Accept.
            acceptResults.push_back(host->Call(endpoint, "Accept", {request}).AsBoolean());
            accepted.push_back(endpoint);
        };
        Object listener = NewListener(listenerLog);
        EXPECT_TRUE(host->Call(listener, "Listen", {0}).AsBoolean());
        port = host->Get(listener, "Port").AsInteger();
        return listener;
    }

    // A client to 127.0.0.1:port that trusts the test's CA, then `setup`;
    // Connect called.
    Object SecureClient(std::shared_ptr<EndpointLog> log, int to, Prepare setup = nullptr) {
        Object client = NewEndpoint(log, "SecureTCPEndpoint");
        host->Set(client, "Address", "127.0.0.1");
        host->Set(client, "Port", to);
        host->Set(client, "TrustedCertificates", Ca().certificate());
        // Comes after the default trust, so a case can override it: "Untrusted" replaces the CA
        // here.
        if (setup) setup(*host, client);
        // True means that the attempt has started. Whether the handshake succeeds shows later,
        // through Connected or Error, once the host is polled.
        EXPECT_TRUE(host->Call(client, "Connect").AsBoolean());
        clients.push_back(client);
        return client;
    }

    // Both ends Connected (or the deadline).
    bool BothConnected(const EndpointLog& client, const EndpointLog& server) {
        // The counts must be exactly 1, so both logs have to be fresh for each pair of endpoints.
        return PollUntil([&] { return client.connected == 1 && server.connected == 1; });
    }

    // Polls until the log holds an error, then lets the rest of the queue go.
    bool FailsWith(EndpointLog& log, int32_t code) {
        // Just the first error is compared; later ones are tolerated. Draining before the
        // comparison matters to callers that then expect no Connected or Disconnected: one queued
        // behind the error has been counted by that time.
        if (!PollUntil([&] { return !log.errors.empty(); })) return false;
        Drain();
        return log.errors.front() == code;
    }

    int port = 0;
    std::vector<Object> accepted;
    // Runs parallel to accepted: entry i tells whether Accept succeeded for endpoint i.
    std::vector<bool> acceptResults;
    std::vector<Object> clients;
    // Descriptors are handed over as soon as they are checked, so a fatal assertion later in the
    // test does not leak them.
    std::vector<int> plainFds;
};

TEST_F(SecureTest, ClientAndServerOfThePluginExchangeBytesBothWaysAndCloseCleanly) {
    auto serverLog = std::make_shared<EndpointLog>();
    auto clientLog = std::make_shared<EndpointLog>();
    Object listener = SecureServer(serverLog);
    Object client = SecureClient(clientLog, port, [](Host& h, Object& e) { h.Set(e, "ServerName", "localhost"); });
    ASSERT_TRUE(BothConnected(*clientLog, *serverLog));
    Object server = accepted.at(0);
    EXPECT_TRUE(host->Get(client, "Connected").AsBoolean());
    EXPECT_EQ(host->Get(client, "Protocol").AsString(), "TLSv1.3");
    EXPECT_EQ(host->Get(server, "Protocol").AsString(), "TLSv1.3");
    EXPECT_EQ(host->Get(client, "PeerCertificate").AsString(), ServerId().certificate);
    EXPECT_EQ(host->Get(server, "PeerCertificate").AsString(), "");  // none was asked for
    EXPECT_EQ(host->Get(server, "PrivateKey").AsString(), "");
    EXPECT_EQ(host->Get(server, "RemoteAddress").AsString(), "127.0.0.1");

    host->Call(client, "Write", {"ping"});
    // Lookahead shows the buffered bytes without taking them, which is why ReadAll still returns
    // "ping" afterwards.
    ASSERT_TRUE(PollUntil([&] { return host->Get(server, "Lookahead").AsString() == "ping"; }));
    EXPECT_EQ(host->Call(server, "ReadAll").AsString(), "ping");
    host->Call(server, "Write", {"pong"});
    ASSERT_TRUE(PollUntil([&] { return host->Get(client, "Lookahead").AsString() == "pong"; }));
    // Takes two of the four bytes, so "ng" is still unread when the client closes below.
    EXPECT_EQ(host->Call(client, "Read", {2}).AsString(), "po");

    // The last words before the close are still readable at the other end.
    host->Call(client, "Write", {"bye"});
    host->Call(client, "Close");
    // Checked with no polling in between: the closing end has its Disconnected by the time Close
    // returns, while the other end needs polling to get its own.
    EXPECT_EQ(clientLog->disconnected, 1);
    ASSERT_TRUE(PollUntil([&] { return serverLog->disconnected == 1; }));
    EXPECT_TRUE(host->Get(server, "CloseNotified").AsBoolean());
    EXPECT_FALSE(host->Get(server, "Connected").AsBoolean());
    EXPECT_EQ(host->Call(server, "ReadAll").AsString(), "bye");
    EXPECT_EQ(host->Get(server, "Protocol").AsString(), "TLSv1.3");  // what the connection agreed, still
    EXPECT_TRUE(clientLog->errors.empty());
    EXPECT_TRUE(serverLog->errors.empty());
}

TEST_F(SecureTest, StreamMethodsCarryPlaintext) {
    auto serverLog = std::make_shared<EndpointLog>();
    auto clientLog = std::make_shared<EndpointLog>();
    Object listener = SecureServer(serverLog);
    Object client = SecureClient(clientLog, port);
    ASSERT_TRUE(BothConnected(*clientLog, *serverLog));
    Object server = accepted.at(0);
    Object stream = host->New("TavrelStream");
    host->Call(stream, "WriteString", {"streamed"});
    host->Set(stream, "Position", 0);
    host->Call(client, "WriteStream", {stream});
    // "streamed" is 8 bytes long, and an encrypted record carrying it would be longer, so a size
    // of exactly 8 shows that the buffer counts plaintext. Waiting for the full size also keeps
    // ReadAllStream from returning a part.
    ASSERT_TRUE(PollUntil([&] { return host->Get(server, "InputBufferSize").AsInteger() == 8; }));
    Object got = host->Call(server, "ReadAllStream").AsObject();
    // Rewound so that ReadString starts at the first byte.
    host->Set(got, "Position", 0);
    EXPECT_EQ(host->Call(got, "ReadString", {8}).AsString(), "streamed");
}

// A handshake that fails raises Error with its own code and never Connected
// nor Disconnected.
struct ServerCase {
    const char* name;
    LeafOptions leaf;
    // May be null, for a client that keeps SecureClient's defaults.
    Prepare client;
    int32_t code;
};

class HandshakeFailure : public SecureTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(HandshakeFailure, GivesItsCode) {
    const ServerCase& c = GetParam();
    // Signed by Ca(), which the client trusts unless the case changes that, so the leaf options or
    // the client's setting are the sole cause of the failure.
    Issued id = Ca().Issue("failing server", c.leaf);
    auto serverLog = std::make_shared<EndpointLog>();
    auto clientLog = std::make_shared<EndpointLog>();
    Object listener = SecureServer(serverLog, id);
    Object client = SecureClient(clientLog, port, c.client);
    ASSERT_TRUE(FailsWith(*clientLog, c.code)) << ::testing::PrintToString(clientLog->errors);
    EXPECT_EQ(host->Get(client, "LastErrorCode").AsInteger(), c.code);
    EXPECT_EQ(clientLog->connected, 0);
    EXPECT_EQ(clientLog->disconnected, 0);
    EXPECT_FALSE(host->Get(client, "Connected").AsBoolean());
    EXPECT_EQ(host->Get(client, "Protocol").AsString(), "");
    // The server learns of it too, and announces nothing either.
    ASSERT_TRUE(PollUntil([&] { return !serverLog->errors.empty(); }));
    EXPECT_EQ(serverLog->connected, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFailure,
    ::testing::Values(
        ServerCase{"Untrusted",
                   {},
                   [](Host& h, Object& e) { h.Set(e, "TrustedCertificates", OtherCa().certificate()); },
                   tls::kUntrustedCertificate},
        ServerCase{"NameMismatch",
                   {},
                   [](Host& h, Object& e) { h.Set(e, "ServerName", "elsewhere.test"); },
                   tls::kNameMismatch},
        ServerCase{
            "AddressMismatch", {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.2"}}, nullptr, tls::kNameMismatch},
        ServerCase{"Expired", {.notBeforeDays = -10, .notAfterDays = -1}, nullptr, tls::kCertificateNotValidNow},
        ServerCase{"NotYetValid", {.notBeforeDays = 2, .notAfterDays = 30}, nullptr, tls::kCertificateNotValidNow}),
    [](const ::testing::TestParamInfo<ServerCase>& param) { return std::string(param.param.name); });

// Peers that do not complete a handshake: what they send, after reading
// the client's first bytes, and whether they close then.
struct PlainPeerCase {
    const char* name;
    std::string answer;
    bool close;
    int32_t code;
};

class PlainPeer : public SecureTest, public ::testing::WithParamInterface<PlainPeerCase> {};

TEST_P(PlainPeer, EndsTheHandshakeWithItsCode) {
    const PlainPeerCase& c = GetParam();
    int listening = PlainListen(&port);
    ASSERT_GE(listening, 0);
    plainFds.push_back(listening);
    auto log = std::make_shared<EndpointLog>();
    Object client = SecureClient(log, port);
    // The system completes the TCP connection on its own, so accepting works although the host has
    // not been polled since Connect.
    int peer = PlainAccept(listening);
    ASSERT_GE(peer, 0);
    plainFds.push_back(peer);
    // Five bytes are the length of a TLS record header, whose first byte gives the record type.
    // Nothing polls the host while this blocks, so the hello has to leave without the script's
    // help.
    EXPECT_EQ(ReadBytes(peer, 5).substr(0, 1), "\x16");  // a handshake record
    if (!c.answer.empty()) { ASSERT_TRUE(SendAll(peer, c.answer)); }
    // Ends just the sending direction. The descriptor stays open, so the read below can still
    // observe the client closing its side.
    if (c.close) ShutdownSending(peer);
    ASSERT_TRUE(FailsWith(*log, c.code)) << ::testing::PrintToString(log->errors);
    EXPECT_EQ(log->connected, 0);
    EXPECT_EQ(log->disconnected, 0);
    bool closed = false;
    ReadUntilClosed(peer, &closed);
    EXPECT_TRUE(closed) << "the client's socket went with the failure";
}

// The alert contains a zero byte, so its length of 7 is passed along; built from the bare literal,
// the string would stop after 3 bytes. In the first two cases the peer keeps its side open, so the
// client has to give up by itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainPeer,
    ::testing::Values(PlainPeerCase{"NotTls", "HTTP/1.1 400 Bad Request\r\n\r\n", false, tls::kPeerNotTls},
                      // A fatal protocol_version alert: it speaks no version the client offers.
                      PlainPeerCase{"NothingShared", std::string("\x15\x03\x03\x00\x02\x02\x46", 7), false,
                                    tls::kNothingShared},
                      PlainPeerCase{"ClosesDuringHandshake", "", true, tls::kClosedDuringHandshake}),
    [](const ::testing::TestParamInfo<PlainPeerCase>& param) { return std::string(param.param.name); });

// While the handshake waits, the endpoint is not connected for the script:
// nothing is read, a write is dropped.
TEST_F(SecureTest, DuringTheHandshakeNothingIsReadOrWritten) {
    int listening = PlainListen(&port);
    ASSERT_GE(listening, 0);
    plainFds.push_back(listening);
    auto log = std::make_shared<EndpointLog>();
    Object client = SecureClient(log, port);
    int peer = PlainAccept(listening);
    ASSERT_GE(peer, 0);
    plainFds.push_back(peer);
    // Waiting for these bytes pins the moment: the TCP connection exists and the handshake has
    // begun, but the peer never answers, so it cannot finish.
    ASSERT_EQ(ReadBytes(peer, 5).size(), 5u);  // its ClientHello is under way
    EXPECT_FALSE(host->Get(client, "Connected").AsBoolean());
    host->Call(client, "Write", {"too early"});
    // Zero shows that the write was dropped and not queued for sending after the handshake.
    EXPECT_EQ(host->Get(client, "OutputBufferSize").AsInteger(), 0);
    EXPECT_TRUE(host->Call(client, "Read", {4}).AsString().empty());
    EXPECT_EQ(host->Get(client, "Protocol").AsString(), "");
    host->Call(client, "Close");
    // Raises whatever the close queued, so the zero counts below cover late events too.
    Drain();
    EXPECT_EQ(log->connected, 0);
    EXPECT_EQ(log->disconnected, 0) << "it never was connected";
    EXPECT_TRUE(log->errors.empty());
}

// Accept with settings a server cannot use fails at once, and the request
// goes as after any failed Accept: the client's handshake ends.
struct AcceptCase {
    const char* name;
    // Runs after the valid certificate and key are in place, so it has to undo one of them.
    Prepare server;
    int32_t code;
};

class RefusedAccept : public SecureTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(RefusedAccept, ReturnsFalseWithItsCode) {
    const AcceptCase& c = GetParam();
    auto serverLog = std::make_shared<EndpointLog>();
    auto clientLog = std::make_shared<EndpointLog>();
    Object listener = SecureServer(serverLog, ServerId(), c.server);
    Object client = SecureClient(clientLog, port);
    // Waits for the Accept call itself, since neither end can be expected to connect.
    ASSERT_TRUE(PollUntil([&] { return !acceptResults.empty(); }));
    EXPECT_FALSE(acceptResults.at(0));
    ASSERT_TRUE(FailsWith(*serverLog, c.code)) << ::testing::PrintToString(serverLog->errors);
    EXPECT_FALSE(host->Get(accepted.at(0), "Connected").AsBoolean());
    // The client's TCP connection was already up, so its Connect returned true and the refusal
    // reaches it as a connection that ends in mid-handshake.
    ASSERT_TRUE(FailsWith(*clientLog, tls::kClosedDuringHandshake)) << ::testing::PrintToString(clientLog->errors);
    // The counters never go down, so a sum of zero means that neither end was announced as
    // connected.
    EXPECT_EQ(serverLog->connected + clientLog->connected, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAccept,
    ::testing::Values(
        AcceptCase{"NoCertificate", [](Host& h, Object& e) { h.Set(e, "Certificate", ""); }, tls::kCertificateMissing},
        AcceptCase{"NoKey", [](Host& h, Object& e) { h.Set(e, "PrivateKey", ""); }, tls::kCertificateMissing},
        AcceptCase{"KeyOfAnotherCertificate",
                   [](Host& h, Object& e) { h.Set(e, "PrivateKey", tls_test::FreshKeyPem()); }, tls::kKeyMismatch}),
    [](const ::testing::TestParamInfo<AcceptCase>& param) { return std::string(param.param.name); });

// A client whose own settings cannot be used fails its Connect at once.
struct ConnectCase {
    const char* name;
    Prepare client;
    int32_t code;
};

class RefusedConnect : public SecureTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(RefusedConnect, ReturnsFalseWithItsCode) {
    const ConnectCase& c = GetParam();
    // A real listener, so that a connection attempt would succeed and be noticed at the end of the
    // test.
    int listening = PlainListen(&port);
    ASSERT_GE(listening, 0);
    plainFds.push_back(listening);
    auto log = std::make_shared<EndpointLog>();
    // Built by hand because SecureClient expects Connect to return true and sets a trust of its
    // own.
    Object client = NewEndpoint(log, "SecureTCPEndpoint");
    host->Set(client, "Address", "127.0.0.1");
    host->Set(client, "Port", port);
    c.client(*host, client);
    EXPECT_FALSE(host->Call(client, "Connect").AsBoolean());
    EXPECT_EQ(host->Get(client, "LastErrorCode").AsInteger(), c.code);
    Drain();
    EXPECT_EQ(log->errors, std::vector<int32_t>{c.code});
    // A listening socket becomes readable when a connection is pending. A check with timeout 0
    // that finds none shows that Connect failed before opening a connection, not just before
    // sending bytes.
    EXPECT_FALSE(plain_sockets::WaitReadable(listening, 0)) << "nothing was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedConnect,
    ::testing::Values(ConnectCase{"CertificateWithoutKey",
                                  [](Host& h, Object& e) { h.Set(e, "Certificate", ServerId().certificate); },
                                  tls::kCertificateMissing},
                      ConnectCase{"TrustThatDoesNotRead",
                                  [](Host& h, Object& e) {
                                      // It opens like PEM, but no certificate can be read from
                                      // what follows.
                                      h.Set(e, "TrustedCertificates", "-----BEGIN CERTIFICATE-----\nnot PEM\n");
                                  },
                                  tls::kUnreadablePem}),
    [](const ::testing::TestParamInfo<ConnectCase>& param) { return std::string(param.param.name); });

// A server facing a client that sends anything but a handshake: an Error,
// the connection closed, and neither Connected nor Disconnected.
struct ClientBytesCase {
    const char* name;
    std::string bytes;
    int32_t code;  // 0: any code of the encrypted range
};

class ServerFacingGarbage : public SecureTest, public ::testing::WithParamInterface<ClientBytesCase> {};

TEST_P(ServerFacingGarbage, FailsAndCloses) {
    const ClientBytesCase& c = GetParam();
    auto serverLog = std::make_shared<EndpointLog>();
    Object listener = SecureServer(serverLog);
    // The connect completes through the listen backlog, so it returns before the host is polled
    // and the request accepted.
    int peer = PlainConnect(port);
    ASSERT_GE(peer, 0);
    plainFds.push_back(peer);
    ASSERT_TRUE(SendAll(peer, c.bytes));
    ASSERT_TRUE(PollUntil([&] { return !serverLog->errors.empty(); }));
    Drain();
    int32_t code = serverLog->errors.front();
    if (c.code != 0) { EXPECT_EQ(code, c.code); }
    // The codes run downwards, from kUntrustedCertificate as the highest to kProtocolError as the
    // lowest, hence the upper bound first. This is the whole check for cases whose code is 0.
    EXPECT_LE(code, tls::kUntrustedCertificate);
    EXPECT_GE(code, tls::kProtocolError);
    EXPECT_EQ(serverLog->connected, 0);
    EXPECT_EQ(serverLog->disconnected, 0);
    bool closed = false;
    // The server may send bytes before it closes; they are read and ignored, and just the end of
    // the stream counts.
    ReadUntilClosed(peer, &closed);
    EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerFacingGarbage,
    ::testing::Values(ClientBytesCase{"RequestInTheClear", "GET / HTTP/1.0\r\n\r\n", tls::kPeerNotTls},
                      ClientBytesCase{"ArbitraryBytes", Pattern(4000, 9), 0},
                      // A handshake record whose message is nonsense.
                      ClientBytesCase{"BrokenHello", std::string("\x16\x03\x01\x00\x08\x01\x00\x00\x04zzzz", 13), 0}),
    [](const ::testing::TestParamInfo<ClientBytesCase>& param) { return std::string(param.param.name); });

TEST_F(SecureTest, VerifyPeerFalseConnectsToAServerNobodyVouchesFor) {
    auto serverLog = std::make_shared<EndpointLog>();
    auto clientLog = std::make_shared<EndpointLog>();
    Object listener = SecureServer(serverLog);
    Object client = SecureClient(clientLog, port, [](Host& h, Object& e) {
        EXPECT_TRUE(h.Get(e, "VerifyPeer").AsBoolean());  // the default
        // This CA and the name below would each fail the handshake on their own, as the Untrusted
        // and NameMismatch cases show, so connecting proves that both checks are off.
        h.Set(e, "TrustedCertificates", OtherCa().certificate());
        h.Set(e, "ServerName", "elsewhere.test");
        h.Set(e, "VerifyPeer", false);
    });
    ASSERT_TRUE(BothConnected(*clientLog, *serverLog));
    EXPECT_EQ(host->Get(client, "PeerCertificate").AsString(), ServerId().certificate);
    EXPECT_TRUE(clientLog->errors.empty());
}

TEST_F(SecureTest, NameOfTheCertificateMatchesByItsIpEntryAlone) {
    LeafOptions ipOnly;
    // Emptied because certificates issued with default options match "localhost", which would
    // spoil the second half of the test.
    ipOnly.dnsNames = {};
    ipOnly.ipAddresses = {"127.0.0.1"};
    Issued id = Ca().Issue("address only", ipOnly);
    auto serverLog = std::make_shared<EndpointLog>();
    auto clientLog = std::make_shared<EndpointLog>();
    Object listener = SecureServer(serverLog, id);
    Object client = SecureClient(clientLog, port);  // Address 127.0.0.1, no ServerName
    ASSERT_TRUE(BothConnected(*clientLog, *serverLog));
    EXPECT_TRUE(clientLog->errors.empty());
    // The same certificate, asked for a name: no match.
    auto namedLog = std::make_shared<EndpointLog>();
    // Reaches the same listener, so the server's log and accepted now cover two connections. That
    // is why the client gets a log of its own and the server's counts are not looked at again.
    Object named = SecureClient(namedLog, port, [](Host& h, Object& e) { h.Set(e, "ServerName", "localhost"); });
    EXPECT_TRUE(FailsWith(*namedLog, tls::kNameMismatch)) << ::testing::PrintToString(namedLog->errors);
}

// A server given TrustedCertificates asks each client for a certificate and
// checks it against them.
struct ClientCertificateCase {
    const char* name;
    const TestCa* issuer;  // null: the client sends none
    int32_t serverCode;    // 0: both connect
};

class ClientCertificate : public SecureTest, public ::testing::WithParamInterface<ClientCertificateCase> {};

TEST_P(ClientCertificate, IsAskedForAndChecked) {
    const ClientCertificateCase& c = GetParam();
    Issued clientId = c.issuer ? c.issuer->Issue("endpoint client") : Issued{};
    auto serverLog = std::make_shared<EndpointLog>();
    auto clientLog = std::make_shared<EndpointLog>();
    Object listener = SecureServer(serverLog, ServerId(),
                                   [](Host& h, Object& e) { h.Set(e, "TrustedCertificates", Ca().certificate()); });
    // Capturing by reference is enough here: SecureClient calls the setup before it returns and
    // does not store it, unlike SecureServer.
    Object client = SecureClient(clientLog, port, [&](Host& h, Object& e) {
        if (!c.issuer) return;
        h.Set(e, "Certificate", clientId.certificate);
        h.Set(e, "PrivateKey", clientId.key);
    });
    if (c.serverCode == 0) {
        ASSERT_TRUE(BothConnected(*clientLog, *serverLog));
        // The server sees exactly the certificate that the client was given, which shows that it
        // was asked for and sent.
        EXPECT_EQ(host->Get(accepted.at(0), "PeerCertificate").AsString(), clientId.certificate);
        EXPECT_TRUE(serverLog->errors.empty());
        return;
    }
    ASSERT_TRUE(FailsWith(*serverLog, c.serverCode)) << ::testing::PrintToString(serverLog->errors);
    EXPECT_EQ(serverLog->connected, 0);
    // Over TLS 1.3 the client finished its part first: it learns of the
    // refusal as an error after Connected, and its connection ends.
    ASSERT_TRUE(PollUntil([&] { return !clientLog->errors.empty(); }));
    // Covers both orders of events: if Connected was raised before the refusal arrived, one
    // Disconnected must follow (1 and 1); if the error came first, neither is raised (0 and 0).
    ASSERT_TRUE(PollUntil([&] { return clientLog->disconnected == clientLog->connected; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientCertificate,
    ::testing::Values(ClientCertificateCase{"FromTheTrustedCa", &Ca(), 0},
                      ClientCertificateCase{"FromAnotherCa", &OtherCa(), tls::kUntrustedCertificate},
                      ClientCertificateCase{"NoneSent", nullptr, tls::kPeerSentNoCertificate}),
    [](const ::testing::TestParamInfo<ClientCertificateCase>& param) { return std::string(param.param.name); });

// A MiB each way at once, with readers that take little at a time or an
// event pool nearly all taken: every byte arrives, in order.
struct LoadCase {
    const char* name;
    int readCapacity;  // input buffer capacity of both ends
    // With 1500 bytes per turn, a MiB takes at least 700 reads per direction, so the 4096-byte
    // input buffer keeps filling up and the sender has to be held back.
    int readPiece;     // bytes read per poll; 0 reads all in DataAvailable
    bool tinyPool;     // all but two event records held by the test
};

class EncryptedLoad : public SecureTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(EncryptedLoad, LosesNothing) {
    const LoadCase& c = GetParam();
    auto serverLog = std::make_shared<EndpointLog>();
    auto clientLog = std::make_shared<EndpointLog>();
    // A piece size of 0 moves the reading into the DataAvailable handler; otherwise the polling
    // condition below does it.
    serverLog->readOnData = clientLog->readOnData = c.readPiece == 0;
    Prepare capacity = [&](Host& h, Object& e) { h.Set(e, "InputBufferCapacity", c.readCapacity); };
    Object listener = SecureServer(serverLog, ServerId(), capacity);
    Object client = SecureClient(clientLog, port, capacity);
    ASSERT_TRUE(BothConnected(*clientLog, *serverLog));
    Object server = accepted.at(0);
    // Filled after both ends are connected, so the handshake still had the full pool. The loop
    // takes records until none is left, then two go back, and the whole transfer has to manage
    // with those.
    std::vector<SocketEvent*> taken;
    if (c.tinyPool) {
        while (SocketEvent* record = AcquireEvent()) taken.push_back(record);
        for (int i = 0; i < 2 && !taken.empty(); ++i) {
            ReleaseEvent(taken.back());
            taken.pop_back();
        }
    }
    const size_t kSize = 1u << 20;
    std::string up = Pattern(kSize, 21);
    // A different pattern for each direction, so bytes delivered to the wrong end would change the
    // checksum.
    std::string down = Pattern(kSize, 22);
    host->Call(client, "Write", {up});
    host->Call(server, "Write", {down});
    // The condition does work as well as testing: each turn reads one piece at both ends. It also
    // waits for SendComplete on both sides, because the last byte's arrival does not mean that the
    // sender's event has been raised.
    bool done = PollUntil(
        [&] {
            if (c.readPiece > 0) {
                serverLog->received += host->Call(server, "Read", {c.readPiece}).AsString();
                clientLog->received += host->Call(client, "Read", {c.readPiece}).AsString();
            }
            // At least, not exactly, so that surplus bytes end the wait and are then reported by
            // the size and checksum checks.
            return serverLog->received.size() >= kSize && clientLog->received.size() >= kSize &&
                   serverLog->sendComplete > 0 && clientLog->sendComplete > 0;
        },
        60000);
    // Must come before the assertion: a fatal failure returns from the test, and the records would
    // then stay taken for TearDown and later tests.
    for (SocketEvent* record : taken) ReleaseEvent(record);
    ASSERT_TRUE(done) << serverLog->received.size() << " and " << clientLog->received.size() << " bytes";
    EXPECT_EQ(serverLog->received.size(), kSize);
    EXPECT_EQ(Checksum(serverLog->received), Checksum(up));
    EXPECT_EQ(Checksum(clientLog->received), Checksum(down));
    EXPECT_TRUE(clientLog->errors.empty());
    EXPECT_TRUE(serverLog->errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, EncryptedLoad,
                         ::testing::Values(LoadCase{"SlowReaders", 4096, 1500, false},
                                           LoadCase{"ReadInTheHandler", 16384, 0, false},
                                           LoadCase{"TinyEventPool", 16384, 0, true}),
                         [](const ::testing::TestParamInfo<LoadCase>& param) { return std::string(param.param.name); });

// Written and closed at once: the peer still gets every byte, then
// Disconnected, and knows the end was clean.
TEST_F(SecureTest, SendThenCloseLosesNothing) {
    for (bool serverSends : {true, false}) {
        SCOPED_TRACE(serverSends ? "the server sends" : "the client sends");
        // Fresh logs in each round, because the waits below compare counts with exactly 1.
        auto serverLog = std::make_shared<EndpointLog>();
        auto clientLog = std::make_shared<EndpointLog>();
        serverLog->readOnData = clientLog->readOnData = true;
        Object listener = SecureServer(serverLog);
        Object client = SecureClient(clientLog, port);
        ASSERT_TRUE(BothConnected(*clientLog, *serverLog));
        Object server = accepted.at(0);
        Object& sender = serverSends ? server : client;
        Object& receiver = serverSends ? client : server;
        std::shared_ptr<EndpointLog> receiverLog = serverSends ? clientLog : serverLog;
        std::string bytes = Pattern(300000, serverSends ? 5 : 6);
        host->Call(sender, "Write", {bytes});
        // Called right after the Write, with no polling between, so the bytes still waiting to be
        // sent have to go out ahead of the close.
        host->Call(sender, "Close");
        ASSERT_TRUE(PollUntil([&] { return receiverLog->disconnected == 1; }));
        // Disconnected may be raised while bytes are still buffered; what the handler has not
        // taken is added here before the comparison.
        receiverLog->received += host->Call(receiver, "ReadAll").AsString();
        EXPECT_EQ(receiverLog->received.size(), bytes.size());
        EXPECT_EQ(Checksum(receiverLog->received), Checksum(bytes));
        EXPECT_TRUE(host->Get(receiver, "CloseNotified").AsBoolean());
        // The second round reads accepted.at(0) again, which would otherwise be the first round's
        // server. Clearing also drops the finished endpoints.
        accepted.clear();
        clients.clear();
        acceptResults.clear();
    }
}

// A key set on an endpoint never reads back.
TEST_F(SecureTest, PropertiesHaveTheirDefaultsAndTheKeyNeverReadsBack) {
    auto log = std::make_shared<EndpointLog>();
    Object endpoint = NewEndpoint(log, "SecureTCPEndpoint");
    EXPECT_TRUE(host->Get(endpoint, "VerifyPeer").AsBoolean());
    EXPECT_EQ(host->Get(endpoint, "ServerName").AsString(), "");
    EXPECT_EQ(host->Get(endpoint, "Protocol").AsString(), "");
    EXPECT_EQ(host->Get(endpoint, "PeerCertificate").AsString(), "");
    EXPECT_FALSE(host->Get(endpoint, "CloseNotified").AsBoolean());
    host->Set(endpoint, "PrivateKey", ServerId().key);
    // The same empty string as for a key that was never set, so a script cannot tell from this
    // property whether one is present. The certificate, set next, does read back.
    EXPECT_EQ(host->Get(endpoint, "PrivateKey").AsString(), "");
    host->Set(endpoint, "Certificate", ServerId().certificate);
    EXPECT_EQ(host->Get(endpoint, "Certificate").AsString(), ServerId().certificate);
    EXPECT_EQ(log->opens, 1);
    // Setting these properties without connecting raises no Error, even while the key is set and
    // the certificate is not yet.
    EXPECT_TRUE(log->errors.empty());
}

}  // namespace
}  // namespace tcp_test
