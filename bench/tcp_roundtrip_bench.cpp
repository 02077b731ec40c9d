// Round trip: 10,000 exchanges of 64 bytes between two TCPEndpoints of one
// script (one connecting, one accepted from a TCPListener), against two plain
// blocking sockets.
#include <sys/epoll.h>

#include <thread>

#include "tcp_bench.h"

namespace tcp_bench {
namespace {

// The label in main spells out both numbers as text, so a change to either constant has to be made
// there too.
constexpr int kExchanges = 10000;
constexpr size_t kMessage = 64;

// Microseconds per exchange.
double PluginRoundTrip() {
    Script s;
    const std::string message(kMessage, 'r');
    // The handlers below hold these locals by reference and run after the statements that create
    // them, so they must stay in scope for the whole exchange.
    Object server;
    size_t serverHeld = 0;
    // TCP keeps no message boundaries, so bytes are counted and one reply goes out per whole
    // message: 150 bytes held give two replies and leave 22 for the next event.
    Handlers serverHandlers{{"DataAvailable", [&](Object self, std::vector<Value>) {
                                 serverHeld += s.host.Call(self, "ReadAll").AsString().size();
                                 for (; serverHeld >= kMessage; serverHeld -= kMessage)
                                     s.host.Call(self, "Write", {message});
                             }}};
    Object listener = s.host.New("TCPListener", {{"NewConnection", [&](Object, std::vector<Value> args) {
                                                      // The handlers are given at creation, before Accept
                                                      // attaches the connection, so they are in place for
                                                      // its first data.
                                                      server = s.Endpoint(serverHandlers);
                                                      s.host.Call(server, "Accept", {args.at(0)});
                                                  }}});
    if (!s.host.Call(listener, "Listen", {0}).AsBoolean()) Die("Listen");
    size_t clientHeld = 0;
    Object client = s.Endpoint({{"DataAvailable", [&](Object self, std::vector<Value>) {
                                     clientHeld += s.host.Call(self, "ReadAll").AsString().size();
                                 }}});
    s.Connect(client, s.host.Get(listener, "Port").AsInteger());
    // Both ends must be up before the clock starts, which keeps connection setup out of the
    // figure.
    if (!s.Spin([&] { return !server.IsNil() && s.host.Get(client, "Connected").AsBoolean(); })) Die("connect");
    auto start = Clock::now();
    for (int i = 1; i <= kExchanges; ++i) {
        s.host.Call(client, "Write", {message});
        // clientHeld is never reset, so the target is cumulative: exchange 3 waits for 192 bytes.
        // The next message is not written until then, which keeps one exchange in flight.
        if (!s.Spin([&] { return clientHeld >= kMessage * static_cast<size_t>(i); }, 30)) Die("round trip");
    }
    double elapsed = Seconds(Clock::now() - start);
    client.Reset();
    server.Reset();
    // Seconds over all exchanges become microseconds for one: 0.5 s gives 50.
    return elapsed * 1e6 / kExchanges;
}

// One thread can play both ends because a message this small fits in the socket buffers, so each
// send returns before the other end reads.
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

// Not a baseline of the goal, but the floor of any design whose receiving
// side waits in a thread of its own: two plain threads, each woken from
// epoll for every message, as the plugin's two workers are.
double ThreadedRoundTrip() {
    int port = 0;
    int listening = PlainListen(&port);
    int a = PlainConnect(port);
    int b = ::accept(listening, nullptr, nullptr);
    auto receive = [](int fd, int poller, char* into) {
        // The result of recv alone decides progress: a timed-out wait leaves got as it was and the
        // loop waits again, while 40 bytes of 64 make the next call ask for 24.
        for (size_t got = 0; got < kMessage;) {
            epoll_event ready{};
            ::epoll_wait(poller, &ready, 1, 10);
            ssize_t n = ::recv(fd, into + got, kMessage - got, MSG_DONTWAIT);
            if (n > 0) got += static_cast<size_t>(n);
        }
    };
    auto watch = [](int fd) {
        int poller = ::epoll_create1(0);
        EpollWatch(poller, fd);
        return poller;
    };
    int pollA = watch(a);
    int pollB = watch(b);
    // It echoes exactly as many messages as the main thread sends, so it ends by itself and needs
    // no stop signal.
    std::thread echo([&] {
        char buffer[kMessage];
        for (int i = 0; i < kExchanges; ++i) {
            receive(b, pollB, buffer);
            SendAll(b, buffer, kMessage);
        }
    });
    char buffer[kMessage] = {};
    auto start = Clock::now();
    for (int i = 0; i < kExchanges; ++i) {
        SendAll(a, buffer, kMessage);
        receive(a, pollA, buffer);
    }
    double elapsed = Seconds(Clock::now() - start);
    // The thread uses b and pollB by reference, so it must finish before they are closed.
    echo.join();
    for (int fd : {a, b, listening, pollA, pollB}) ::close(fd);
    return elapsed * 1e6 / kExchanges;
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    bench::Init(argc, argv);
    bench::Compare({{"round trip, 64 bytes, 10000 exchanges", "us", bench::Goal::None()}},
                   {"plugin", bench::One(PluginRoundTrip)},
                   {{"two blocking sockets, one thread", bench::One(PlainRoundTrip)},
                    {"two threads woken by epoll", bench::One(ThreadedRoundTrip)}});
    return 0;
}
