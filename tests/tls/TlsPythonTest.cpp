// Sessions against Python's ssl module over loopback: the test's own plain
// sockets carry the ciphertext, the session never sees them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "PlainSockets.h"
#include "TestCa.h"
#include "TlsPeer.h"
#include "tls/TlsSession.h"

using tavrel::tls::Context;
using tavrel::tls::ContextSettings;
using tavrel::tls::Role;
using tls_test::TestCa;
using tls_test::TlsPeer;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds each wait separately: every call of ReadLine, Wait or Drive starts its own 30 seconds, so
// a whole test can last longer.
constexpr auto kDeadline = std::chrono::seconds(30);

// An echo server: reads a line, answers it in upper case, prints the
// protocol and the client certificate's common name, then ends with
// close_notify ("clean") or by closing the socket alone ("cut").
const char kPythonServer[] = R"(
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
print(tls.version(), name, len(data), flush=True)
if end == "clean":
    tls.unwrap()
conn.close()
)";

// A client: sends a line, prints the protocol and the answer, ends with
// close_notify and waits for the server's.
const char kPythonClient[] = R"(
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

// Puts PEM files on disk, since the Python scripts load certificates by path. The tests declare it
// before their Python object, so the child is gone before the directory is removed.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/tavrel-tls.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string Write(const std::string& name, const std::string& text) const {
        std::string file = path_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed to python3.
        std::ofstream(file) << text;
        return file;
    }

private:
    std::string path_;
};

// python3 with a script and arguments; its output read line by line.
class Python {
public:
    Python(const char* script, const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child's standard output becomes the pipe, which is how ReadLine sees what the
            // script prints. Both original descriptors are then surplus in the child.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // After "-c" and the script, the remaining arguments reach the script as sys.argv[1:].
            std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>("-c"), const_cast<char*>(script)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            // Reached only when execvp fails. _exit skips the exit handlers and stream buffers
            // inherited from the test process; Wait then reports 127.
            _exit(127);
        }
        // While the parent held its own copy of the write end, read would never report end of
        // output after the child exits.
        close(out[1]);
        out_ = out[0];
    }
    ~Python() {
        // Once Wait has reaped the child, its pid may belong to another process, so it must not be
        // signalled again.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // The next line of output, without its newline; empty at the deadline
    // or the end of output.
    std::string ReadLine() {
        auto deadline = Clock::now() + kDeadline;
        for (;;) {
            // One read can bring several lines or part of one; whatever follows the first newline
            // stays in buffered_ for the next call.
            size_t newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return line;
            }
            if (Clock::now() > deadline) return {};
            pollfd p{out_, POLLIN, 0};
            // The 100 ms limit brings the loop back to the deadline check; a timeout and an
            // interrupted poll both just retry.
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[512];
            ssize_t n = read(out_, chunk, sizeof chunk);
            // At end of output, text without a final newline is not returned.
            if (n <= 0) return {};
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The exit status, polled up to the deadline; -1 if it did not end.
    int Wait() {
        auto deadline = Clock::now() + kDeadline;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Keeps the destructor from killing or waiting for this pid again.
                reaped_ = true;
                // A child ended by a signal has no exit status and also gives -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // With no descriptors, poll is simply a 20 ms sleep.
            poll(nullptr, 0, 20);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffered_;
};

// Returns a connected socket that the caller must close, or -1 when the connection fails.
int ConnectLoopback(int port) {
    int fd = plain_sockets::OpenSocket(SOCK_STREAM);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Moves ciphertext between a session and its socket until `done` holds, the
// socket ends, or the deadline passes. True when `done` held.
bool Drive(int fd, TlsPeer& peer, const std::function<bool()>& done) {
    auto deadline = Clock::now() + kDeadline;
    bool ended = false;
    while (Clock::now() < deadline) {
        // The outbox is emptied before done is asked, so a condition such as a finished handshake
        // does not return with ciphertext still unsent.
        while (!peer.outbox.empty()) {
            ssize_t sent = plain_sockets::Send(fd, peer.outbox.data(), peer.outbox.size());
            if (sent <= 0) return done();
            // A send may take only part of the outbox; the rest goes in the next turn of this
            // loop.
            peer.outbox.erase(0, static_cast<size_t>(sent));
        }
        if (done()) return true;
        // Checked after done, so whatever the session reports from TransportEnded gets one more
        // pass before the result is false.
        if (ended) return false;
        if (!plain_sockets::WaitReadable(fd, 50)) continue;
        char chunk[65536];
        ssize_t n = plain_sockets::Receive(fd, chunk, sizeof chunk);
        if (n > 0) {
            peer.session->BytesArrived(chunk, static_cast<size_t>(n));
        } else {
            peer.session->TransportEnded();
            ended = true;
        }
    }
    return done();
}

const TestCa& Ca() {
    // Built on the first call and shared by the tests in this process, so leaves and trust
    // settings all refer to the same root.
    static const TestCa ca("Tavrel test CA");
    return ca;
}

struct ServerRun {
    const char* name;
    bool withClientCertificate;
    const char* end;  // "clean" or "cut"
};

// GoogleTest finds this by argument type and prints the run's name in place of the struct's raw
// bytes.
void PrintTo(const ServerRun& c, std::ostream* out) { *out << c.name; }

class AgainstPythonServer : public ::testing::TestWithParam<ServerRun> {};

}  // namespace

TEST_P(AgainstPythonServer, ClientExchangesALineAndSeesHowTheServerEnded) {
    const ServerRun& run = GetParam();
    TempDir dir;
    // The common name is not a host name; "localhost" gets into the certificate through the
    // default dnsNames of LeafOptions.
    tls_test::Issued server = Ca().Issue("python server");
    tls_test::Issued client = Ca().Issue("session client");
    Python python(kPythonServer, {dir.Write("cert.pem", server.certificate), dir.Write("key.pem", server.key),
                                  run.withClientCertificate ? dir.Write("ca.pem", Ca().certificate()) : "-", run.end});
    // The script prints its port only after listen, so the connection below finds a listening
    // socket. If python3 did not start, the line is empty and atoi gives 0, which the next
    // assertion catches.
    int port = std::atoi(python.ReadLine().c_str());
    ASSERT_GT(port, 0) << "python3 did not start its server";

    ContextSettings settings;
    settings.trustedCertificates = Ca().certificate();
    if (run.withClientCertificate) {
        settings.certificate = client.certificate;
        settings.privateKey.Assign(client.key);
    }
    int32_t error = 0;
    TlsPeer peer(Context::Make(settings, &error), "localhost");
    ASSERT_EQ(error, 0);
    int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    peer.session->Start();

    // A line long enough to take many records.
    std::string line(200000, 'a');
    // The newline is what ends the server's read loop. At up to 16384 bytes a record, these 200001
    // bytes need at least 13 records.
    line += "\n";
    std::string expected(200000, 'A');
    expected += "\n";
    // Stopping on a failure as well avoids sitting out the full deadline when the handshake is
    // refused.
    ASSERT_TRUE(Drive(fd, peer, [&] { return peer.handshakes == 1 || peer.failures > 0; }));
    ASSERT_EQ(peer.failures, 0) << peer.failure;
    EXPECT_EQ(peer.session->protocol(), "TLSv1.3");
    ASSERT_TRUE(peer.session->Write(line.data(), line.size()));
    // The server ends the connection only after sending its answer, so once an end is reported the
    // whole answer should be in received.
    EXPECT_TRUE(Drive(fd, peer, [&] { return peer.ends > 0 || peer.failures > 0; }));
    EXPECT_EQ(peer.received.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 200001 bytes.
    EXPECT_TRUE(peer.received == expected);
    EXPECT_EQ(peer.failures, 0) << peer.failure;
    bool clean = std::string(run.end) == "clean";
    // endedCleanly is optional: if no end was reported it holds nothing and equals neither true
    // nor false.
    EXPECT_EQ(peer.endedCleanly, clean);
    if (clean) {
        // In the clean run the script's unwrap waits for our close_notify before it can exit. In
        // the cut run it closes without waiting, so nothing more is sent.
        peer.session->Close();
        Drive(fd, peer, [] { return false; });  // our close_notify out, then the server's end
    }
    // The second line the script prints, after the port: for example "TLSv1.3 none 200001" without
    // a client certificate.
    EXPECT_EQ(python.ReadLine(), std::string("TLSv1.3 ") + (run.withClientCertificate ? "session client" : "none") +
                                     " " + std::to_string(line.size()));
    // Status 0 also shows that the script raised no uncaught exception.
    EXPECT_EQ(python.Wait(), 0);
    plain_sockets::CloseSocket(fd);
}

// The last argument makes each run's name the suffix of its test name, so names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(Runs, AgainstPythonServer,
                         ::testing::Values(ServerRun{"EndsWithCloseNotify", false, "clean"},
                                           ServerRun{"EndsWithoutCloseNotify", false, "cut"},
                                           ServerRun{"AsksForAClientCertificate", true, "clean"}),
                         [](const ::testing::TestParamInfo<ServerRun>& testInfo) { return testInfo.param.name; });

TEST(AgainstPythonClient, ServerAnswersALineAndClosesCleanly) {
    TempDir dir;
    tls_test::Issued id = Ca().Issue("session server");
    ContextSettings settings;
    settings.role = Role::Server;
    settings.certificate = id.certificate;
    settings.privateKey.Assign(id.key);
    int32_t error = 0;
    TlsPeer peer(Context::Make(settings, &error));
    ASSERT_EQ(error, 0);

    // Listening starts before python3 does, so the client's connection waits in the queue until
    // accept. The port is left at zero for the system to choose, and getsockname reads it back for
    // the script's arguments.
    int listener = plain_sockets::OpenSocket(SOCK_STREAM);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t size = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    Python python(kPythonClient, {std::to_string(ntohs(at.sin_port)), dir.Write("ca.pem", Ca().certificate())});
    // accept would block without limit if the client never came; this wait gives up after 30
    // seconds.
    ASSERT_TRUE(plain_sockets::WaitReadable(listener, 30000)) << "python3 did not connect";
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);

    bool answered = false;
    EXPECT_TRUE(Drive(fd, peer, [&] {
        // Drive calls this condition on every pass, so answered keeps the line from being answered
        // twice. The answer waits for the full line, and its ciphertext leaves from the outbox on
        // a later pass.
        if (!answered && !peer.received.empty() && peer.received.back() == '\n') {
            std::string upper = peer.received;
            // toupper is undefined for negative values other than EOF, hence the cast through
            // unsigned char.
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            answered = peer.session->Write(upper.data(), upper.size());
        }
        return peer.ends > 0 || peer.failures > 0;
    }));
    EXPECT_EQ(peer.received, "hello from python\n");
    EXPECT_EQ(peer.endedCleanly, true);
    EXPECT_EQ(peer.failures, 0) << peer.failure;
    // The client's unwrap has sent its close_notify and waits for ours. The condition below never
    // holds, so Drive sends what is left and runs until the client closes its socket.
    peer.session->Close();
    Drive(fd, peer, [] { return false; });
    EXPECT_EQ(python.ReadLine(), "TLSv1.3 HELLO FROM PYTHON");
    EXPECT_EQ(python.Wait(), 0);
    plain_sockets::CloseSocket(fd);
    plain_sockets::CloseSocket(listener);
}
