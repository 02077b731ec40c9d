// Round trip: 10,000 exchanges of 64 bytes between two TCPEndpoints of one
// script (one connecting, one accepted from a TCPListener), against two plain
// blocking sockets.
#include "tcp_bench.h"

namespace tcp_bench {
namespace {

constexpr int kExchanges = 10000;
constexpr size_t kMessage = 64;

// Microseconds per exchange.
double PluginRoundTrip() {
    Script s;
    const std::string message(kMessage, 'r');
    Object server;
    size_t serverHeld = 0;
    Handlers serverHandlers{{"DataAvailable", [&](Object self, std::vector<Value>) {
                                 serverHeld += s.host.Call(self, "ReadAll").AsString().size();
                                 for (; serverHeld >= kMessage; serverHeld -= kMessage) s.host.Call(self, "Write", {message});
                             }}};
    Object listener = s.host.New("TCPListener", {{"NewConnection", [&](Object, std::vector<Value> args) {
                                                      server = s.Endpoint(serverHandlers);
                                                      s.host.Call(server, "Accept", {args.at(0)});
                                                  }}});
    if (!s.host.Call(listener, "Listen", {0}).AsBoolean()) Die("Listen");
    size_t clientHeld = 0;
    Object client = s.Endpoint({{"DataAvailable", [&](Object self, std::vector<Value>) {
                                     clientHeld += s.host.Call(self, "ReadAll").AsString().size();
                                 }}});
    s.Connect(client, s.host.Get(listener, "Port").AsInteger());
    if (!s.Spin([&] { return !server.IsNil() && s.host.Get(client, "Connected").AsBoolean(); })) Die("connect");
    auto start = Clock::now();
    for (int i = 1; i <= kExchanges; ++i) {
        s.host.Call(client, "Write", {message});
        if (!s.Spin([&] { return clientHeld >= kMessage * static_cast<size_t>(i); }, 30)) Die("round trip");
    }
    double elapsed = Seconds(Clock::now() - start);
    client.Reset();
    server.Reset();
    return elapsed * 1e6 / kExchanges;
}

double PlainRoundTrip() {
    int port = 0;
    int listening = PlainListen(&port);
    int a = PlainConnect(port);
    int b = ::accept(listening, nullptr, nullptr);
    char buffer[kMessage] = {};
    auto start = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
        SendAll(a, buffer, kMessage);
        RecvAll(b, buffer, kMessage);
        SendAll(b, buffer, kMessage);
        RecvAll(a, buffer, kMessage);
    }
    double elapsed = Seconds(Clock::now() - start);
    ::close(a);
    ::close(b);
    ::close(listening);
    return elapsed * 1e6 / kExchanges;
}

}  // namespace
}  // namespace tcp_bench

int main() {
    using namespace tcp_bench;
    double plugin = PluginRoundTrip();
    double baseline = PlainRoundTrip();
    Report("round trip, 64 bytes, 10000 exchanges", plugin, baseline, "us");
    return 0;
}
