// SecureTCPEndpoint against Python's ssl module over loopback: the plugin's
// client against a Python server, the plugin's server against a Python client.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "../tcp/TCPTestSupport.h"
#include "PythonProcess.h"
#include "TestCa.h"
#include "engine/IoThreads.h"

namespace tcp_test {
namespace {

using tls_test::Issued;
using tls_test::Python;
using tls_test::TempDir;
using tls_test::TestCa;

// Threads that drove sessions leave OpenSSL's state for them behind until
// they end.
class PythonPeerTest : public TCPTest {
protected:
    void TearDown() override {
        // The base goes first: once it has destroyed the host, the groups that served its sockets
        // can be idle, and EndIdleGroups ends idle ones.
        TCPTest::TearDown();
        EndIdleGroups();
    }
};

const TestCa& Ca() {
    // Made on first use and kept until the process ends, so the tests here share one issuer and no
    // destructor runs at exit.
    static const TestCa* ca = new TestCa("Tavrel Python test CA");
    return *ca;
}

// Answers one line in upper case, prints the protocol and the client
// certificate's common name, then ends with close_notify ("clean", waiting
// for the client's) or by closing its socket alone ("cut").
const char kServer[] = R"(
import socket, ssl, sys
cert, key, cafile, end = sys.argv[1:5]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
if cafile != "-":
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(cafile)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(30)
print(listener.getsockname()[1], flush=True)
conn, _ = listener.accept()
conn.settimeout(30)
tls = ctx.wrap_socket(conn, server_side=True)
data = b""
while not data.endswith(b"\n"):
    chunk = tls.recv(65536)
    if not chunk:
        break
    data += chunk
tls.sendall(data.upper())
peer = tls.getpeercert()
name = dict(x[0] for x in peer["subject"])["commonName"] if peer else "none"
print(tls.version(), name, flush=True)
if end == "clean":
    tls.unwrap()
conn.close()
)";

// Sends a line, prints the protocol and the answer, ends with close_notify
// and waits for the server's.
const char kClient[] = R"(
import socket, ssl, sys
port, cafile = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=cafile)
with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
    with ctx.wrap_socket(s, server_hostname="localhost") as t:
        t.sendall(b"hello from python\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = t.recv(65536)
            if not chunk:
                break
            data += chunk
        print(t.version(), data.decode().strip(), flush=True)
        t.unwrap()
)";

// clean picks the script's way of ending, "clean" or "cut"; clientCertificate makes the server
// demand a certificate and the plugin's client present one.
struct ServerCase {
    const char* name;
    bool clean;
    bool clientCertificate;
};

class AgainstPythonServer : public PythonPeerTest, public ::testing::WithParamInterface<ServerCase> {};

// However the server ends, the answer stays readable and Disconnected comes;
// CloseNotified tells the two ends apart.
TEST_P(AgainstPythonServer, ClientGetsItsAnswerAndSeesHowTheServerEnded) {
    const ServerCase& c = GetParam();
    // Declared before the child, so on leaving the test the child is gone before its folder is
    // removed.
    TempDir dir;
    Issued serverId = Ca().Issue("python server");
    Issued clientId = Ca().Issue("plugin client");
    // The arguments follow the script's order: certificate, key, CA file or "-" for asking no
    // certificate, and the ending. The files are written before the constructor forks, so the
    // child finds them.
    Python python(kServer,
                  {dir.Write("cert.pem", serverId.certificate), dir.Write("key.pem", serverId.key),
                   c.clientCertificate ? dir.Write("ca.pem", Ca().certificate()) : "-", c.clean ? "clean" : "cut"});
    // The script prints its port after listen(), so a connect that follows this line finds the
    // listener ready. If the child fails, ReadLine returns an empty string, atoi gives 0 and the
    // assertion below stops the test.
    int port = std::atoi(python.ReadLine().c_str());
    ASSERT_GT(port, 0) << "python3 did not start its server";
    auto log = std::make_shared<EndpointLog>();
    log->readOnData = true;
    Object client = NewEndpoint(log, "SecureTCPEndpoint");
    host->Set(client, "Address", "127.0.0.1");
    // The certificate is checked against this name, while the connection goes to the numeric
    // address.
    host->Set(client, "ServerName", "localhost");
    host->Set(client, "Port", port);
    host->Set(client, "TrustedCertificates", Ca().certificate());
    if (c.clientCertificate) {
        host->Set(client, "Certificate", clientId.certificate);
        host->Set(client, "PrivateKey", clientId.key);
    }
    ASSERT_TRUE(host->Call(client, "Connect").AsBoolean());
    ASSERT_TRUE(PollUntil([&] { return log->connected == 1; })) << ::testing::PrintToString(log->errors);
    host->Call(client, "Write", {"hello from the plugin\n"});
    ASSERT_TRUE(PollUntil([&] { return log->disconnected == 1; }));
    // Picks up bytes that were still buffered when Disconnected came; they follow what the handler
    // has already appended.
    log->received += host->Call(client, "ReadAll").AsString();
    EXPECT_EQ(log->received, "HELLO FROM THE PLUGIN\n");
    EXPECT_EQ(host->Get(client, "CloseNotified").AsBoolean(), c.clean);
    // The script prints this before it ends the connection, so the line is due by now: "TLSv1.3
    // plugin client" when a certificate was asked for, otherwise "TLSv1.3 none".
    EXPECT_EQ(python.ReadLine(), std::string("TLSv1.3 ") + (c.clientCertificate ? "plugin client" : "none"));
    // In the clean case unwrap() returns once the client's close_notify has arrived. The test
    // never calls Close, so exit status 0 shows that the plugin answered by itself; a Python
    // exception would give another status.
    EXPECT_EQ(python.Wait(), 0);
    EXPECT_TRUE(log->errors.empty()) << ::testing::PrintToString(log->errors);
}

INSTANTIATE_TEST_SUITE_P(Cases, AgainstPythonServer,
                         ::testing::Values(ServerCase{"Clean", true, false}, ServerCase{"Cut", false, false},
                                           ServerCase{"AskingForACertificate", true, true}),
                         [](const ::testing::TestParamInfo<ServerCase>& param) {
                             // Becomes the last part of the test's name, so the case names must be
                             // unique and free of spaces.
                             return std::string(param.param.name);
                         });

class AgainstPythonClient : public PythonPeerTest {};

TEST_F(AgainstPythonClient, ServerAnswersItsLineAndBothCloseCleanly) {
    TempDir dir;
    Issued serverId = Ca().Issue("plugin server");
    auto log = std::make_shared<EndpointLog>();
    std::vector<Object> accepted;
    auto listenerLog = std::make_shared<ListenerLog>();
    listenerLog->onConnection = [&](Object, Object request) {
        Object endpoint = NewEndpoint(log, "SecureTCPEndpoint");
        host->Set(endpoint, "Certificate", serverId.certificate);
        host->Set(endpoint, "PrivateKey", serverId.key);
        EXPECT_TRUE(host->Call(endpoint, "Accept", {request}).AsBoolean());
        // Keeps the endpoint alive after this handler returns, and lets onData find it. That works
        // because DataAvailable is raised by later polling, after this line has run.
        accepted.push_back(endpoint);
    };
    log->onData = [&] {
        Object& server = accepted.at(0);
        log->received += host->Call(server, "ReadAll").AsString();
        // The line may arrive in pieces: after "hello from" alone nothing is written, and the
        // reply goes out once the newline is in. Answering per piece would send the first part
        // twice.
        if (log->received.empty() || log->received.back() != '\n') return;
        std::string upper = log->received;
        // toupper is defined for unsigned char values and EOF, so a negative char must be
        // converted first.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        host->Call(server, "Write", {upper});
    };
    Object listener = NewListener(listenerLog);
    ASSERT_TRUE(host->Call(listener, "Listen", {0}).AsBoolean());
    int port = host->Get(listener, "Port").AsInteger();
    Python python(kClient, {std::to_string(port), dir.Write("ca.pem", Ca().certificate())});
    // This one wait drives the accept, the handshake, the reply and the close, while the child
    // runs alongside. Disconnected follows from the script's unwrap().
    ASSERT_TRUE(PollUntil([&] { return log->disconnected == 1; })) << ::testing::PrintToString(log->errors);
    EXPECT_EQ(log->connected, 1);
    EXPECT_EQ(log->received, "hello from python\n");
    EXPECT_TRUE(host->Get(accepted.at(0), "CloseNotified").AsBoolean());
    EXPECT_EQ(python.ReadLine(), "TLSv1.3 HELLO FROM PYTHON");
    // The script's unwrap() waits for the server's close_notify, so status 0 shows that the plugin
    // sent one.
    EXPECT_EQ(python.Wait(), 0);
    EXPECT_TRUE(log->errors.empty()) << ::testing::PrintToString(log->errors);
}

}  // namespace
}  // namespace tcp_test
