// Accept rate: connections per second accepted through a TCPListener and
// TCPEndpoint.Accept, against a plain accept loop. The client keeps at most
// 16 connections waiting, within either side's backlog.
#include <atomic>
#include <thread>

#include "tcp_bench.h"

namespace tcp_bench {
namespace {

constexpr int kConnections = 2000;
constexpr int kInFlight = 16;

// Holds back while 16 connections are not yet counted as accepted. With none accepted it opens
// numbers 0 to 15, then yields at i = 16 until the count reaches 1. Each socket is closed as soon
// as it has connected, so the client holds one descriptor at a time.
void Connector(int port, const std::atomic<int>& accepted) {
    for (int i = 0; i < kConnections; ++i) {
        while (i - accepted.load() >= kInFlight) std::this_thread::yield();
        ::close(PlainConnect(port));
    }
}

double PluginAccepts() {
    Script s;
    std::atomic<int> accepted{0};
    Object listener = s.host.New("TCPListener", {{"NewConnection", [&](Object, std::vector<Value> args) {
                                                      Object endpoint = s.Endpoint();
                                                      if (!s.host.Call(endpoint, "Accept", {args.at(0)}).AsBoolean())
                                                          Die("Accept");
                                                      // Counted after Accept has succeeded. The count is
                                                      // atomic because the client thread reads it to
                                                      // decide when it may connect again.
                                                      accepted.fetch_add(1);
                                                  }}});
    if (!s.host.Call(listener, "Listen", {0}).AsBoolean()) Die("Listen");
    // Listen was given port 0, so the port to connect to has to be read back from the listener.
    int port = s.host.Get(listener, "Port").AsInteger();
    auto start = Clock::now();
    std::thread client(Connector, port, std::cref(accepted));
    if (!s.Spin([&] { return accepted.load() == kConnections; })) Die("accepts");
    double elapsed = Seconds(Clock::now() - start);
    client.join();
    return kConnections / elapsed;
}

double PlainAccepts() {
    int port = 0;
    // A backlog of 64 leaves room above the 16 connections that can be waiting.
    int listening = PlainListen(&port, 4 * kInFlight);
    std::atomic<int> accepted{0};
    auto start = Clock::now();
    std::thread client(Connector, port, std::cref(accepted));
    // The client makes exactly kConnections connections, so this loop never blocks in accept for
    // one that will not come.
    while (accepted.load() < kConnections) {
        int fd = ::accept(listening, nullptr, nullptr);
        if (fd < 0) Die("accept");
        ::close(fd);
        accepted.fetch_add(1);
    }
    // The clock is read before the join, so ending the client thread is not part of the figure.
    double elapsed = Seconds(Clock::now() - start);
    client.join();
    ::close(listening);
    return kConnections / elapsed;
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    bench::Init(argc, argv);
    bench::Compare(bench::Figure{"accept, 2000 connections", "conn/s", bench::Goal::RatioAtLeast(0.7)}, PluginAccepts,
                   PlainAccepts);
    return 0;
}
