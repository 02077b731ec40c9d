// TLS sessions in memory, the layer an I/O thread will drive: full handshakes
// per second (TLS 1.3, X25519, a P-256 certificate checked against its CA)
// and bulk MiB/s of 64 KiB writes from client to server, against Python's
// ssl module doing the same over memory BIOs (tls_session_python.py) on the
// same OpenSSL.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "TestCa.h"
#include "TlsPeer.h"
#include "child_process.h"
#include "tcp_bench.h"
#include "tls/TlsSession.h"

namespace {

using tcp_bench::Clock;
using tcp_bench::Die;
using tcp_bench::Seconds;

// Drives pairs of TLS sessions directly, with no sockets or event loop: the test helpers carry
// each peer's output to the other. Setup builds one server and one client context up front, and
// all peers share them, so context creation stays out of the timings. The handshake run makes a
// new pair per round, while the bulk run keeps a single pair and times only the writes after its
// handshake. The Python baseline reads the same certificate, key and CA from files in a temporary
// directory.
constexpr int kHandshakes = 400;
constexpr int kBulkWrites = 2048;  // 128 MiB

struct Setup {
    tls_test::TestCa ca;
    // Needs ca to be initialized already, so it has to stay below it.
    tls_test::Issued server = ca.Issue("server");
    std::string dir;
    std::shared_ptr<const tavrel::tls::Context> serverContext, clientContext;

    Setup() {
        char pattern[] = "/tmp/tavrel-tls-bench.XXXXXX";
        dir = mkdtemp(pattern);
        std::ofstream(dir + "/cert.pem") << server.certificate;
        std::ofstream(dir + "/key.pem") << server.key;
        std::ofstream(dir + "/ca.pem") << ca.certificate();
        tavrel::tls::ContextSettings s;
        s.role = tavrel::tls::Role::Server;
        s.certificate = server.certificate;
        s.privateKey.Assign(server.key);
        int32_t error = 0;
        serverContext = tavrel::tls::Context::Make(s, &error);
        tavrel::tls::ContextSettings c;
        // The client gets only the CA to check the server against; it has no certificate or key of
        // its own, and its role stays at the default.
        c.trustedCertificates = ca.certificate();
        clientContext = tavrel::tls::Context::Make(c, &error);
        // Both results are tested here, since a null context means that Make failed.
        if (!serverContext || !clientContext) Die("contexts");
    }
    ~Setup() { std::filesystem::remove_all(dir); }
};

double Python(const Setup& s, const char* mode, int count) {
    tcp_bench::Child child = tcp_bench::Spawn({"python3", TAVREL_BENCH_SOURCE_DIR "/tls_session_python.py", mode,
                                               s.dir + "/cert.pem", s.dir + "/key.pem", s.dir + "/ca.pem",
                                               std::to_string(count)});
    std::string line = tcp_bench::ReadLine(child.out);
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // An empty line means the script ended without a figure; a nonzero status rejects one that
    // failed after printing.
    if (line.empty() || status != 0) Die("python baseline");
    return std::stod(line);
}

double PluginHandshakes(const Setup& s) {
    auto start = Clock::now();
    // Building and destroying both peers is inside the timed region, so the rate covers session
    // setup as well as the handshake messages.
    for (int i = 0; i < kHandshakes; ++i) {
        tls_test::TlsPeer client(s.clientContext, "localhost");
        tls_test::TlsPeer server(s.serverContext);
        // Only the client is started by hand, as it speaks first in TLS; Pump then carries the
        // exchange between the two.
        client.session->Start();
        tls_test::Pump(client, server);
        // Each side must have counted exactly one handshake, so a round that stalls or fails ends
        // the benchmark instead of raising the rate.
        if (client.handshakes != 1 || server.handshakes != 1) Die("handshake");
    }
    return kHandshakes / Seconds(Clock::now() - start);
}

double PluginBulk(const Setup& s) {
    tls_test::TlsPeer client(s.clientContext, "localhost");
    tls_test::TlsPeer server(s.serverContext);
    client.session->Start();
    tls_test::Pump(client, server);
    std::string chunk(65536, 'b');
    // The clock starts after the handshake, which therefore does not weigh on the throughput.
    auto start = Clock::now();
    size_t received = 0;
    for (int i = 0; i < kBulkWrites; ++i) {
        client.session->Write(chunk.data(), chunk.size());
        tls_test::Deliver(client, server, SIZE_MAX);
        received += server.received.size();
        // Emptied after every write, so that the next size counts new bytes only and the string
        // does not grow towards 128 MiB.
        server.received.clear();
    }
    double elapsed = Seconds(Clock::now() - start);
    // Every byte has to arrive: 65536 * 2048 = 134217728. The figure is then computed from what
    // was received.
    if (received != chunk.size() * kBulkWrites) Die("bulk");
    return static_cast<double>(received) / (1 << 20) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Init(argc, argv);
    Setup s;
    bench::Compare(
        bench::Figure{"TLS session handshakes in memory [python ssl]", "1/s", bench::Goal::RatioAtLeast(1)},
        [&] { return PluginHandshakes(s); }, [&] { return Python(s, "handshakes", kHandshakes); });
    bench::Compare(
        bench::Figure{"TLS session bulk 64 KiB writes in memory [python ssl]", "MiB/s", bench::Goal::RatioAtLeast(1)},
        [&] { return PluginBulk(s); }, [&] { return Python(s, "bulk", kBulkWrites); });
    return 0;
}
