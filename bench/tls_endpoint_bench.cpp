// Encrypted connections over loopback, both ends SecureTCPEndpoints of the
// plugin under a busy TSPoll loop: full handshakes per second (TLS 1.3,
// X25519, a P-256 certificate checked against its CA; connect, both
// Connected, close, the server's Disconnected) and MiB/s of 64 KiB writes
// from client to server, against Python's ssl module doing the same with a
// client and a server thread (tls_endpoint_python.py) on the same OpenSSL.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestCa.h"
#include "child_process.h"
#include "tcp_bench.h"

namespace tcp_bench {
namespace {

// Measures a plugin client and server that share one script host, and sets each figure beside one
// printed by a Python child process. Setup issues the certificate once and leaves it in files, so
// both sides use the same credentials. Pair wires a listener, the accepted end and a client to
// handlers that only raise counters or abort. The timed functions start an operation, then spin
// until those counters reach the value the step should produce. Any failure ends in Die, so a
// figure is reported only for a complete run.
constexpr int kHandshakes = 300;
constexpr int kBulkWrites = 2048;  // 128 MiB
constexpr int kChunk = 65536;

struct Setup {
    tls_test::TestCa ca;
    // Declared after ca because its initializer issues from ca, and members are initialized in
    // declaration order.
    tls_test::Issued server = ca.Issue("server");
    std::string dir;

    Setup() {
        char pattern[] = "/tmp/tavrel-tls-bench.XXXXXX";
        dir = mkdtemp(pattern);
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before a child process opens them.
        std::ofstream(dir + "/cert.pem") << server.certificate;
        std::ofstream(dir + "/key.pem") << server.key;
        std::ofstream(dir + "/ca.pem") << ca.certificate();
    }
    ~Setup() { std::filesystem::remove_all(dir); }
};

double Python(const Setup& s, const char* mode, int count) {
    Child child = Spawn({"python3", TAVREL_BENCH_SOURCE_DIR "/tls_endpoint_python.py", mode, s.dir + "/cert.pem",
                         s.dir + "/key.pem", s.dir + "/ca.pem", std::to_string(count)});
    std::string line = ReadLine(child.out);
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // A child that printed a figure but then failed is rejected too: status is nonzero for an
    // error exit as well as for death by a signal.
    if (line.empty() || status != 0) Die("python baseline");
    return std::stod(line);
}

// A listener that accepts into SecureTCPEndpoints with the server's
// certificate; the newest is `accepted`.
struct Pair {
    // Declared first so that it is destroyed last: the three Objects below are released while the
    // host still exists.
    Script script;
    Object listener;
    Object accepted;
    Object client;
    int serverConnected = 0, serverDisconnected = 0, clientConnected = 0;
    size_t received = 0;

    Pair(const Setup& s, int capacity) {
        Host& h = script.host;
        // The handler captures this and refers to s, so a Pair has to stay where it was built and
        // the Setup has to outlive it.
        listener = h.New("TCPListener", {{"NewConnection", [this, &s, capacity, &h](Object, std::vector<Value> args) {
                                              accepted = h.New("SecureTCPEndpoint", ServerHandlers());
                                              // Credentials and capacity are set before Accept
                                              // hands the endpoint its connection.
                                              h.Set(accepted, "Certificate", s.server.certificate);
                                              h.Set(accepted, "PrivateKey", s.server.key);
                                              h.Set(accepted, "InputBufferCapacity", capacity);
                                              if (!h.Call(accepted, "Accept", {args.at(0)}).AsBoolean()) Die("Accept");
                                          }}});
        if (!h.Call(listener, "Listen", {0}).AsBoolean()) Die("Listen");
        client = h.New("SecureTCPEndpoint", {{"Connected", [this](Object, std::vector<Value>) { ++clientConnected; }},
                                             {"Error", [](Object, std::vector<Value>) { Die("client error"); }}});
        h.Set(client, "Address", "127.0.0.1");
        // Listen was given port 0, so the port to connect to has to be read back from the
        // listener.
        h.Set(client, "Port", h.Get(listener, "Port").AsInteger());
        h.Set(client, "ServerName", "localhost");
        h.Set(client, "TrustedCertificates", s.ca.certificate());
    }

    Handlers ServerHandlers() {
        // A pointer the handlers can copy, since they run long after this function has returned.
        Host* h = &script.host;
        return {{"Connected", [this](Object, std::vector<Value>) { ++serverConnected; }},
                {"Disconnected", [this](Object, std::vector<Value>) { ++serverDisconnected; }},
                {"DataAvailable",
                 [this, h](Object self, std::vector<Value>) {
                     received += h->Call(self, "ReadAll").AsString().size();
                 }},
                {"Error", [](Object, std::vector<Value>) { Die("server error"); }}};
    }
};

double PluginHandshakes(const Setup& s) {
    Pair p(s, 16384);
    Host& h = p.script.host;
    auto start = Clock::now();
    // One client object is reused for every round, while each round gets a new accepted endpoint.
    // The counters are never reset, so round 3 waits for both Connected counts to be 3, then for
    // the third Disconnected.
    for (int i = 1; i <= kHandshakes; ++i) {
        if (!h.Call(p.client, "Connect").AsBoolean()) Die("Connect");
        if (!p.script.Spin([&] { return p.clientConnected == i && p.serverConnected == i; })) Die("handshake");
        h.Call(p.client, "Close");
        if (!p.script.Spin([&] { return p.serverDisconnected == i; })) Die("close");
        // Releases this round's server end before the next connect, so its teardown is part of the
        // timed work.
        p.accepted.Reset();
    }
    return kHandshakes / Seconds(Clock::now() - start);
}

double PluginBulk(const Setup& s) {
    Pair p(s, 4 * kChunk);
    Host& h = p.script.host;
    if (!h.Call(p.client, "Connect").AsBoolean()) Die("Connect");
    if (!p.script.Spin([&] { return p.clientConnected == 1 && p.serverConnected == 1; })) Die("handshake");
    std::string chunk(kChunk, 'b');
    const size_t total = static_cast<size_t>(kChunk) * kBulkWrites;
    int written = 0;
    auto start = Clock::now();
    // Kept a few writes ahead of the connection, as a script that writes on
    // SendComplete or a low OutputBufferSize would.
    if (!p.script.Spin([&] {
            // The predicate does the writing itself, topping up the queue whenever Spin evaluates
            // it. The limit is tested before each write: with 196608 bytes queued another chunk
            // goes out, with 262144 none does.
            while (written < kBulkWrites && h.Get(p.client, "OutputBufferSize").AsInteger() < 4 * kChunk) {
                h.Call(p.client, "Write", {chunk});
                ++written;
            }
            return p.received >= total;
        }))
        Die("bulk transfer");
    double elapsed = Seconds(Clock::now() - start);
    // 134217728 bytes are 128 MiB, so a run of 0.5 s gives 256 MiB/s.
    return static_cast<double>(total) / (1 << 20) / elapsed;
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    bench::Init(argc, argv);
    Setup s;
    bench::Compare(
        bench::Figure{"TLS endpoint handshakes over loopback [python ssl]", "1/s", bench::Goal::RatioAtLeast(1)},
        [&] { return PluginHandshakes(s); }, [&] { return Python(s, "handshakes", kHandshakes); });
    bench::Compare(
        bench::Figure{"TLS endpoint bulk 64 KiB writes over loopback [python ssl]", "MiB/s",
                      bench::Goal::RatioAtLeast(1)},
        [&] { return PluginBulk(s); }, [&] { return Python(s, "bulk", kBulkWrites); });
    return 0;
}
