// Sessions against sessions in memory: a client and a server joined by their
// ciphertext, with certificates from a CA made for this run.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestCa.h"
#include "TlsPeer.h"
#include "tls/TlsSession.h"

using tavrel::tls::Context;
using tavrel::tls::ContextSettings;
using tavrel::tls::Role;
using tavrel::tls::Session;
using tls_test::Issued;
using tls_test::LeafOptions;
using tls_test::Pump;
using tls_test::TestCa;
using tls_test::TlsPeer;

namespace {

// One CA for the run, and another that nobody trusts.
const TestCa& Ca() {
    static const TestCa ca("Tavrel test CA");
    return ca;
}
const TestCa& StrangerCa() {
    static const TestCa ca("Tavrel stranger CA");
    return ca;
}
const Issued& ServerId() {
    static const Issued id = Ca().Issue("server");
    return id;
}
const Issued& ClientId() {
    static const Issued id = Ca().Issue("client");
    return id;
}

ContextSettings ServerSettings(const Issued& id = ServerId()) {
    ContextSettings s;
    s.role = Role::Server;
    s.certificate = id.certificate;
    s.privateKey.Assign(id.key);
    s.trustedCertificates = Ca().certificate();
    return s;
}

ContextSettings ClientSettings(const std::string& trust = Ca().certificate()) {
    ContextSettings s;
    s.role = Role::Client;
    s.trustedCertificates = trust;
    return s;
}

std::shared_ptr<const Context> Make(const ContextSettings& settings) {
    int32_t error = 1;
    std::shared_ptr<const Context> context = Context::Make(settings, &error);
    EXPECT_TRUE(context) << "error " << error;
    EXPECT_EQ(error, 0);
    return context;
}

// A client and a server made from settings, their handshake run to its end.
struct Pair {
    Pair(const ContextSettings& clientSettings, const ContextSettings& serverSettings,
         const std::string& serverName = "localhost", const std::function<void(SSL*, SSL*)>& tune = {})
        : client(Make(clientSettings), serverName), server(Make(serverSettings)) {
        if (tune) tune(client.session->native(), server.session->native());
        client.session->Start();
        Pump(client, server);
    }
    TlsPeer client;
    TlsPeer server;
};

struct HandshakeCase {
    const char* name;
    std::function<void(ContextSettings& client, ContextSettings& server, std::string& serverName)> arrange;
    std::function<void(SSL* client, SSL* server)> tune;
    int32_t clientCode;  // 0: established without an error
    int32_t serverCode;
    const char* protocol;  // the client's, when it is established
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

void UseLeaf(ContextSettings& server, const LeafOptions& options, const TestCa& ca = Ca()) {
    Issued id = ca.Issue("server", options);
    server.certificate = id.certificate;
    server.privateKey.Assign(id.key);
}

void AskClientCertificate(ContextSettings& client, ContextSettings& server, const Issued* id, bool verify) {
    server.askPeerCertificate = true;
    server.verifyPeer = verify;
    if (id) {
        client.certificate = id->certificate;
        client.privateKey.Assign(id->key);
    }
}

const HandshakeCase kHandshakeCases[] = {
    {"Trusted", {}, {}, 0, 0, "TLSv1.3"},
    {"TrustedOverTls12", {}, [](SSL* c, SSL*) { SSL_set_max_proto_version(c, TLS1_2_VERSION); }, 0, 0, "TLSv1.2"},
    {"UntrustedChain",
     [](ContextSettings& c, ContextSettings&, std::string&) { c.trustedCertificates = StrangerCa().certificate(); },
     {},
     tavrel::tls::kUntrustedCertificate,
     tavrel::tls::kPeerRefused,
     nullptr},
    {"NameMismatch",
     [](ContextSettings&, ContextSettings&, std::string& name) { name = "elsewhere.test"; },
     {},
     tavrel::tls::kNameMismatch,
     tavrel::tls::kPeerRefused,
     nullptr},
    {"Expired",
     [](ContextSettings&, ContextSettings& s, std::string&) {
         LeafOptions o;
         o.notBeforeDays = -10;
         o.notAfterDays = -1;
         UseLeaf(s, o);
     },
     {},
     tavrel::tls::kCertificateNotValidNow,
     tavrel::tls::kPeerRefused,
     nullptr},
    {"NotYetValid",
     [](ContextSettings&, ContextSettings& s, std::string&) {
         LeafOptions o;
         o.notBeforeDays = 1;
         o.notAfterDays = 10;
         UseLeaf(s, o);
     },
     {},
     tavrel::tls::kCertificateNotValidNow,
     tavrel::tls::kPeerRefused,
     nullptr},
    {"NoSharedVersion",
     {},
     [](SSL* c, SSL* s) {
         SSL_set_min_proto_version(c, TLS1_3_VERSION);
         SSL_set_max_proto_version(s, TLS1_2_VERSION);
     },
     tavrel::tls::kNothingShared,
     tavrel::tls::kNothingShared,
     nullptr},
    {"NoSharedCipher",
     {},
     [](SSL* c, SSL* s) {
         SSL_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
         SSL_set_ciphersuites(s, "TLS_CHACHA20_POLY1305_SHA256");
     },
     tavrel::tls::kNothingShared,
     tavrel::tls::kNothingShared,
     nullptr},
    {"ClientCertificateAskedAndTrusted",
     [](ContextSettings& c, ContextSettings& s, std::string&) { AskClientCertificate(c, s, &ClientId(), true); },
     {},
     0,
     0,
     "TLSv1.3"},
    {"ClientCertificateAskedNoneSent",
     [](ContextSettings& c, ContextSettings& s, std::string&) { AskClientCertificate(c, s, nullptr, true); },
     {},
     tavrel::tls::kPeerRefused,
     tavrel::tls::kPeerSentNoCertificate,
     nullptr},
    {"ClientCertificateAskedNoneSentOverTls12",
     [](ContextSettings& c, ContextSettings& s, std::string&) { AskClientCertificate(c, s, nullptr, true); },
     [](SSL* c, SSL*) { SSL_set_max_proto_version(c, TLS1_2_VERSION); }, tavrel::tls::kPeerRefused,
     tavrel::tls::kPeerSentNoCertificate, nullptr},
    {"ClientCertificateUntrusted",
     [](ContextSettings& c, ContextSettings& s, std::string&) {
         static const Issued stranger = StrangerCa().Issue("client");
         AskClientCertificate(c, s, &stranger, true);
     },
     {},
     tavrel::tls::kPeerRefused,
     tavrel::tls::kUntrustedCertificate,
     nullptr},
    {"ClientCertificateAskedNotVerified",
     [](ContextSettings& c, ContextSettings& s, std::string&) {
         static const Issued stranger = StrangerCa().Issue("client");
         AskClientCertificate(c, s, &stranger, false);
     },
     {},
     0,
     0,
     "TLSv1.3"},
    {"VerifyPeerOffAcceptsAnUntrustedServer",
     [](ContextSettings& c, ContextSettings&, std::string&) {
         c.verifyPeer = false;
         c.trustedCertificates = StrangerCa().certificate();
     },
     {},
     0,
     0,
     "TLSv1.3"},
    {"VerifyPeerOffAcceptsAnExpiredServerOfAnotherName",
     [](ContextSettings& c, ContextSettings& s, std::string& name) {
         c.verifyPeer = false;
         name = "elsewhere.test";
         LeafOptions o;
         o.notBeforeDays = -10;
         o.notAfterDays = -1;
         UseLeaf(s, o, StrangerCa());
     },
     {},
     0,
     0,
     "TLSv1.3"},
    {"AddressMatchesTheIpEntry",
     [](ContextSettings&, ContextSettings& s, std::string& name) {
         name = "127.0.0.1";
         LeafOptions o;
         o.dnsNames = {};
         UseLeaf(s, o);
     },
     {},
     0,
     0,
     "TLSv1.3"},
    {"AddressDoesNotMatchANameEntryOfItsDigits",
     [](ContextSettings&, ContextSettings& s, std::string& name) {
         name = "127.0.0.1";
         LeafOptions o;
         o.dnsNames = {"127.0.0.1"};
         o.ipAddresses = {};
         UseLeaf(s, o);
     },
     {},
     tavrel::tls::kNameMismatch,
     tavrel::tls::kPeerRefused,
     nullptr},
    {"NameDoesNotMatchAnIpEntry",
     [](ContextSettings&, ContextSettings& s, std::string&) {
         LeafOptions o;
         o.dnsNames = {};
         UseLeaf(s, o);
     },
     {},
     tavrel::tls::kNameMismatch,
     tavrel::tls::kPeerRefused,
     nullptr},
    {"OtherAddressDoesNotMatch",
     [](ContextSettings&, ContextSettings&, std::string& name) { name = "127.0.0.2"; },
     {},
     tavrel::tls::kNameMismatch,
     tavrel::tls::kPeerRefused,
     nullptr},
    {"WildcardCoversOneLabel",
     [](ContextSettings&, ContextSettings& s, std::string& name) {
         name = "www.example.test";
         LeafOptions o;
         o.dnsNames = {"*.example.test"};
         UseLeaf(s, o);
     },
     {},
     0,
     0,
     "TLSv1.3"},
    {"WildcardDoesNotCoverTwoLabels",
     [](ContextSettings&, ContextSettings& s, std::string& name) {
         name = "a.www.example.test";
         LeafOptions o;
         o.dnsNames = {"*.example.test"};
         UseLeaf(s, o);
     },
     {},
     tavrel::tls::kNameMismatch,
     tavrel::tls::kPeerRefused,
     nullptr},
};

}  // namespace

TEST_P(Handshake, EndsAsTheCaseSays) {
    const HandshakeCase& c = GetParam();
    ContextSettings client = ClientSettings();
    ContextSettings server = ServerSettings();
    std::string name = "localhost";
    if (c.arrange) c.arrange(client, server, name);
    Pair pair(client, server, name, c.tune);

    EXPECT_EQ(pair.client.failure, c.clientCode);
    EXPECT_EQ(pair.server.failure, c.serverCode);
    EXPECT_LE(pair.client.failures, 1);
    EXPECT_LE(pair.server.failures, 1);
    EXPECT_EQ(pair.client.session->error(), c.clientCode);
    if (c.serverCode != 0) {
        EXPECT_EQ(pair.server.handshakes, 0) << "a server that failed never completed its handshake";
        EXPECT_EQ(pair.server.session->state(), Session::State::Failed);
    }
    if (c.clientCode == 0) {
        EXPECT_EQ(pair.client.handshakes, 1);
        EXPECT_EQ(pair.server.handshakes, 1);
        EXPECT_EQ(pair.client.session->protocol(), c.protocol);
        EXPECT_EQ(pair.server.session->protocol(), c.protocol);
        // Established both ways: a line each way arrives.
        ASSERT_TRUE(pair.client.session->Write("ping", 4));
        ASSERT_TRUE(pair.server.session->Write("pong", 4));
        Pump(pair.client, pair.server);
        EXPECT_EQ(pair.server.received, "ping");
        EXPECT_EQ(pair.client.received, "pong");
    }
    EXPECT_TRUE(pair.client.received.empty() || c.clientCode == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Handshake, ::testing::ValuesIn(kHandshakeCases),
                         [](const ::testing::TestParamInfo<HandshakeCase>& testInfo) { return testInfo.param.name; });

namespace {

struct SettingsCase {
    const char* name;
    std::function<void(ContextSettings&)> arrange;
    int32_t code;
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.name; }

class ContextMaking : public ::testing::TestWithParam<SettingsCase> {};

const SettingsCase kSettingsCases[] = {
    {"ServerWithBoth", [](ContextSettings&) {}, 0},
    {"ServerWithoutCertificateOrKey",
     [](ContextSettings& s) {
         s.certificate.clear();
         s.privateKey.Clear();
     },
     tavrel::tls::kCertificateMissing},
    {"ServerWithoutKey", [](ContextSettings& s) { s.privateKey.Clear(); }, tavrel::tls::kCertificateMissing},
    {"ServerWithoutCertificate", [](ContextSettings& s) { s.certificate.clear(); }, tavrel::tls::kCertificateMissing},
    {"ClientWithoutEither",
     [](ContextSettings& s) {
         s.role = Role::Client;
         s.certificate.clear();
         s.privateKey.Clear();
     },
     0},
    {"ClientWithKeyAlone",
     [](ContextSettings& s) {
         s.role = Role::Client;
         s.certificate.clear();
     },
     tavrel::tls::kCertificateMissing},
    {"KeyOfAnotherCertificate", [](ContextSettings& s) { s.privateKey.Assign(ClientId().key); },
     tavrel::tls::kKeyMismatch},
    {"KeyOfNoCertificate", [](ContextSettings& s) { s.privateKey.Assign(tls_test::FreshKeyPem()); },
     tavrel::tls::kKeyMismatch},
    {"CertificateNotPem", [](ContextSettings& s) { s.certificate = "not a certificate"; }, tavrel::tls::kUnreadablePem},
    {"CertificateCutShort", [](ContextSettings& s) { s.certificate.resize(s.certificate.size() / 2); },
     tavrel::tls::kUnreadablePem},
    {"KeyNotPem", [](ContextSettings& s) { s.privateKey.Assign("-----BEGIN PRIVATE KEY-----\nAAAA\n"); },
     tavrel::tls::kUnreadablePem},
    {"TrustNotPem", [](ContextSettings& s) { s.trustedCertificates = "nothing to trust"; },
     tavrel::tls::kUnreadablePem},
    {"ChainWithIntermediateAfterLeaf", [](ContextSettings& s) { s.certificate += Ca().certificate(); }, 0},
};

}  // namespace

TEST_P(ContextMaking, AnswersTheCaseCode) {
    ContextSettings settings = ServerSettings();
    GetParam().arrange(settings);
    int32_t error = 1;
    std::shared_ptr<const Context> context = Context::Make(settings, &error);
    EXPECT_EQ(error, GetParam().code);
    EXPECT_EQ(context != nullptr, GetParam().code == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ContextMaking, ::testing::ValuesIn(kSettingsCases),
                         [](const ::testing::TestParamInfo<SettingsCase>& testInfo) { return testInfo.param.name; });

namespace {

std::string Pattern(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    return bytes;
}

}  // namespace

TEST(TlsSession, CarriesAMegabyteEachWayInOddPieces) {
    TlsPeer client(Make(ClientSettings()), "localhost");
    TlsPeer server(Make(ServerSettings()));
    client.session->Start();
    Pump(client, server, 7);
    ASSERT_EQ(client.handshakes, 1);
    ASSERT_EQ(server.handshakes, 1);

    const std::string up = Pattern(1 << 20, 1);
    const std::string down = Pattern(1 << 20, 2);
    const size_t pieces[] = {1, 1000, 16384, 16385, 70000};
    size_t at = 0;
    for (size_t i = 0; at < up.size(); ++i) {
        size_t n = std::min(pieces[i % 5], up.size() - at);
        ASSERT_TRUE(client.session->Write(up.data() + at, n));
        ASSERT_TRUE(server.session->Write(down.data() + at, n));
        at += n;
        Pump(client, server, pieces[(i + 2) % 5]);
    }
    EXPECT_EQ(server.received.size(), up.size());
    EXPECT_TRUE(server.received == up);
    EXPECT_EQ(client.received.size(), down.size());
    EXPECT_TRUE(client.received == down);
    EXPECT_EQ(client.failures + server.failures, 0);
}

TEST(TlsSession, ReportsThePeersLeafAndTheNameSent) {
    ContextSettings serverSettings = ServerSettings();
    ContextSettings client = ClientSettings();
    AskClientCertificate(client, serverSettings, &ClientId(), true);
    Pair pair(client, serverSettings);
    ASSERT_EQ(pair.client.handshakes, 1);
    ASSERT_EQ(pair.server.handshakes, 1);
    EXPECT_EQ(pair.client.session->peerCertificatePem(), ServerId().certificate);
    EXPECT_EQ(pair.server.session->peerCertificatePem(), ClientId().certificate);
    const char* sent = SSL_get_servername(pair.server.session->native(), TLSEXT_NAMETYPE_host_name);
    ASSERT_NE(sent, nullptr);
    EXPECT_STREQ(sent, "localhost");
}

TEST(TlsSession, SendsNoNameForAnAddressAndNothingBeforeTheHandshake) {
    TlsPeer client(Make(ClientSettings()), "127.0.0.1");
    TlsPeer server(Make(ServerSettings()));
    EXPECT_FALSE(client.session->Write("early", 5));
    EXPECT_TRUE(client.outbox.empty());
    EXPECT_EQ(client.session->protocol(), "");
    EXPECT_EQ(client.session->peerCertificatePem(), "");
    client.session->Start();
    EXPECT_FALSE(client.session->Write("early", 5));
    Pump(client, server);
    ASSERT_EQ(client.handshakes, 1);
    EXPECT_EQ(SSL_get_servername(server.session->native(), TLSEXT_NAMETYPE_host_name), nullptr);
    EXPECT_EQ(server.session->peerCertificatePem(), "") << "no client certificate was asked for";
    EXPECT_EQ(server.received, "");
}

TEST(TlsSession, CloseSendsCloseNotifyAfterWhatWasWritten) {
    Pair pair(ClientSettings(), ServerSettings());
    ASSERT_EQ(pair.client.handshakes, 1);
    ASSERT_TRUE(pair.client.session->Write("last words", 10));
    pair.client.session->Close();
    EXPECT_TRUE(pair.client.session->closeNotifySent());
    EXPECT_FALSE(pair.client.session->Write("more", 4));
    Pump(pair.client, pair.server);
    EXPECT_EQ(pair.server.received, "last words");
    EXPECT_EQ(pair.server.ends, 1);
    EXPECT_EQ(pair.server.endedCleanly, true);
    EXPECT_TRUE(pair.server.session->closeNotifyReceived());
    // The closing side still reads what the peer sends until its own end.
    ASSERT_TRUE(pair.server.session->Write("reply", 5));
    Pump(pair.client, pair.server);
    EXPECT_EQ(pair.client.received, "reply");
    // The transport's end after close_notify is not a second end.
    pair.server.session->TransportEnded();
    EXPECT_EQ(pair.server.ends, 1);
    EXPECT_EQ(pair.server.endedCleanly, true);
    EXPECT_EQ(pair.client.failures + pair.server.failures, 0);
}

TEST(TlsSession, TransportEndWithoutCloseNotifyEndsUncleanlyNotAsAnError) {
    Pair pair(ClientSettings(), ServerSettings());
    ASSERT_TRUE(pair.server.session->Write("all of it", 9));
    Pump(pair.client, pair.server);
    pair.client.session->TransportEnded();
    EXPECT_EQ(pair.client.received, "all of it");
    EXPECT_EQ(pair.client.ends, 1);
    EXPECT_EQ(pair.client.endedCleanly, false);
    EXPECT_FALSE(pair.client.session->closeNotifyReceived());
    EXPECT_EQ(pair.client.failures, 0);
    EXPECT_EQ(pair.client.session->state(), Session::State::Finished);
}

TEST(TlsSession, ClosedDuringTheHandshakeIsItsOwnError) {
    TlsPeer client(Make(ClientSettings()), "localhost");
    TlsPeer server(Make(ServerSettings()));
    client.session->Start();
    tls_test::Deliver(client, server, SIZE_MAX);  // the ClientHello, unanswered
    client.session->TransportEnded();
    server.session->TransportEnded();
    EXPECT_EQ(client.failure, tavrel::tls::kClosedDuringHandshake);
    EXPECT_EQ(server.failure, tavrel::tls::kClosedDuringHandshake);
    EXPECT_EQ(client.handshakes + server.handshakes, 0);
}

namespace {

struct NotTlsCase {
    const char* name;
    Role role;
    const char* bytes;
};

void PrintTo(const NotTlsCase& c, std::ostream* out) { *out << c.name; }

class PeerNotSpeakingTls : public ::testing::TestWithParam<NotTlsCase> {};

}  // namespace

TEST_P(PeerNotSpeakingTls, FailsWithItsCode) {
    const NotTlsCase& c = GetParam();
    TlsPeer peer(Make(c.role == Role::Server ? ServerSettings() : ClientSettings()), "localhost");
    peer.session->Start();
    std::string bytes = c.bytes;
    peer.session->BytesArrived(bytes.data(), bytes.size());
    EXPECT_EQ(peer.failure, tavrel::tls::kPeerNotTls);
    EXPECT_EQ(peer.failures, 1);
    EXPECT_EQ(peer.received, "");
    // Nothing more comes from a failed session.
    peer.session->BytesArrived(bytes.data(), bytes.size());
    peer.session->TransportEnded();
    EXPECT_EQ(peer.failures, 1);
    EXPECT_EQ(peer.ends, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerNotSpeakingTls,
    ::testing::Values(NotTlsCase{"HttpRequestToServer", Role::Server, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
                      NotTlsCase{"HttpAnswerToClient", Role::Client,
                                 "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
                      NotTlsCase{"SmtpGreetingToClient", Role::Client, "220 mail.example.test ESMTP ready\r\n"}),
    [](const ::testing::TestParamInfo<NotTlsCase>& testInfo) { return testInfo.param.name; });

TEST(TlsSession, KeyUpdatesEitherWayKeepTheStreamFlowing) {
    Pair pair(ClientSettings(), ServerSettings());
    ASSERT_EQ(pair.client.session->protocol(), "TLSv1.3");
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(pair.client.session->UpdateKeys(true));
        ASSERT_TRUE(pair.server.session->UpdateKeys(false));
        Pump(pair.client, pair.server);
        ASSERT_TRUE(pair.client.session->Write("up", 2));
        ASSERT_TRUE(pair.server.session->Write("down", 4));
        Pump(pair.client, pair.server);
    }
    EXPECT_EQ(pair.server.received, "upupup");
    EXPECT_EQ(pair.client.received, "downdowndown");
    EXPECT_EQ(pair.client.failures + pair.server.failures, 0);
}

TEST(TlsSession, KeyUpdateNeedsTls13) {
    Pair pair(ClientSettings(), ServerSettings(), "localhost",
              [](SSL* c, SSL*) { SSL_set_max_proto_version(c, TLS1_2_VERSION); });
    ASSERT_EQ(pair.client.session->protocol(), "TLSv1.2");
    EXPECT_FALSE(pair.client.session->UpdateKeys(true));
}

namespace {

// What a raw OpenSSL session wrote into its output, taken out.
std::string TakeOutput(SSL* ssl) {
    BIO* out = SSL_get_wbio(ssl);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    std::string bytes(data, static_cast<size_t>(size > 0 ? size : 0));
    (void)BIO_reset(out);
    return bytes;
}

constexpr char kAlertRecord = 21;

}  // namespace

// Over TLS 1.2 either side may ask to renegotiate: the other answers with a
// no_renegotiation alert (a warning) instead of a new handshake, and goes on.
TEST(TlsSession, NeitherSideRenegotiatesWhenThePeerAsks) {
    for (Role asking : {Role::Client, Role::Server}) {
        SCOPED_TRACE(asking == Role::Client ? "client asks" : "server asks");
        Pair pair(ClientSettings(), ServerSettings(), "localhost",
                  [](SSL* c, SSL*) { SSL_set_max_proto_version(c, TLS1_2_VERSION); });
        ASSERT_EQ(pair.server.session->protocol(), "TLSv1.2");
        TlsPeer& asker = asking == Role::Client ? pair.client : pair.server;
        TlsPeer& asked = asking == Role::Client ? pair.server : pair.client;

        // The asking side's request, made behind its session's back.
        SSL* raw = asker.session->native();
        SSL_clear_options(raw, SSL_OP_NO_RENEGOTIATION);
        ASSERT_EQ(SSL_renegotiate(raw), 1);
        SSL_do_handshake(raw);
        ERR_clear_error();
        std::string request = TakeOutput(raw);
        ASSERT_FALSE(request.empty());
        asked.session->BytesArrived(request.data(), request.size());

        ASSERT_FALSE(asked.outbox.empty());
        EXPECT_EQ(asked.outbox[0], kAlertRecord) << "an alert, not a handshake message";
        EXPECT_EQ(asked.handshakes, 1);
        EXPECT_EQ(asked.failures, 0);
        EXPECT_EQ(asked.session->state(), Session::State::Established);
        EXPECT_TRUE(asked.session->Write("still here", 10));
    }
}

TEST(TlsSession, SystemRootsDoNotVouchForTheTestCa) {
    ContextSettings client = ClientSettings("");
    Pair pair(client, ServerSettings());
    EXPECT_EQ(pair.client.failure, tavrel::tls::kUntrustedCertificate);
}

#ifndef _WIN32
// OpenSSL's default paths give way to SSL_CERT_FILE: with it naming a file of
// this run's CA (written here, before the system's roots are first read), the
// system's roots vouch for the test server. Registered as a test of its own
// that names the file twice, in TAVREL_TLS_TEST_ROOTS too: the test writes
// only a file so named, never one that SSL_CERT_FILE alone names (the
// machine's own bundle, often).
TEST(TlsSession, SystemRootsComeFromOpenSslsDefaultFile) {
    const char* ours = std::getenv("TAVREL_TLS_TEST_ROOTS");
    const char* file = std::getenv("SSL_CERT_FILE");
    if (!ours || !*ours || !file || std::string(ours) != file) {
        GTEST_SKIP() << "TAVREL_TLS_TEST_ROOTS and SSL_CERT_FILE do not name one file";
    }
    std::ofstream(ours) << Ca().certificate();
    Pair pair(ClientSettings(""), ServerSettings());
    EXPECT_EQ(pair.client.failure, 0);
    EXPECT_EQ(pair.client.handshakes, 1);
}
#endif

// Contexts are made on several threads at once (the system's roots read by
// whichever comes first) and shared by sessions on all of them.
TEST(TlsSession, ThreadsMakeAndShareContexts) {
    constexpr int kThreads = 4;
    std::shared_ptr<const Context> server = Make(ServerSettings());
    std::vector<int> established(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            int32_t error = 0;
            std::shared_ptr<const Context> system = Context::Make(ClientSettings(""), &error);
            std::shared_ptr<const Context> client = Context::Make(ClientSettings(), &error);
            if (system && client) {
                for (int i = 0; i < 10; ++i) {
                    TlsPeer c(i % 2 ? system : client, "localhost");
                    TlsPeer s(server);
                    c.session->Start();
                    Pump(c, s);
                    bool ok = i % 2 ? c.failure == tavrel::tls::kUntrustedCertificate
                                    : c.handshakes == 1 && c.session->Write("t", 1);
                    Pump(c, s);
                    if (ok && (i % 2 || s.received == "t")) ++established[static_cast<size_t>(t)];
                }
            }
            tavrel::tls::ReleaseThreadState();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(established[static_cast<size_t>(t)], 10) << "thread " << t;
}

TEST(SecretText, HoldsACopyAndLetsGoOfItOnClearAndMove) {
    std::string key = "-----BEGIN PRIVATE KEY-----";
    tavrel::tls::SecretText secret(key);
    EXPECT_EQ(secret.View(), key);
    tavrel::tls::SecretText copy = secret;
    EXPECT_EQ(copy.View(), key);
    secret.Assign("other");
    EXPECT_EQ(secret.View(), "other");
    EXPECT_EQ(copy.View(), key);
    tavrel::tls::SecretText moved = std::move(copy);
    EXPECT_EQ(moved.View(), key);
    EXPECT_TRUE(copy.Empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by design
    moved.Clear();
    EXPECT_TRUE(moved.Empty());
    EXPECT_EQ(moved.View(), "");
}
