// Close: the median time of Close on a connected TCPEndpoint against a plain
// close. (What idle endpoints cost is in tcp_idle_bench.)
#include "tcp_bench.h"

namespace tcp_bench {
namespace {

constexpr int kCloses = 200;

// Milliseconds.
double PluginCloseMedian() {
    Script s;
    int port = 0;
    int listening = PlainListen(&port);
    std::vector<double> times;
    // One endpoint serves all 200 rounds: each Close is followed by a new Connect on the same
    // object.
    Object endpoint = s.Endpoint();
    for (int i = 0; i < kCloses; ++i) {
        s.Connect(endpoint, port);
        int peer = ::accept(listening, nullptr, nullptr);
        // Without this wait Close could hit a connection still being set up, which is a different
        // case from the one measured.
        if (!s.Spin([&] { return s.host.Get(endpoint, "Connected").AsBoolean(); })) Die("connected");
        auto start = Clock::now();
        s.host.Call(endpoint, "Close");
        // Seconds times 1000 gives milliseconds. Only the Close call lies between the two clock
        // readings; the peer is closed afterwards.
        times.push_back(Seconds(Clock::now() - start) * 1e3);
        ::close(peer);
    }
    ::close(listening);
    return Median(times);
}

double PlainCloseMedian() {
    int port = 0;
    int listening = PlainListen(&port);
    std::vector<double> times;
    for (int i = 0; i < kCloses; ++i) {
        int fd = PlainConnect(port);
        int peer = ::accept(listening, nullptr, nullptr);
        // The timed part covers both the shutdown and the close of the descriptor.
        auto start = Clock::now();
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        times.push_back(Seconds(Clock::now() - start) * 1e3);
        ::close(peer);
    }
    ::close(listening);
    // The median keeps a few slow rounds from moving the figure.
    return Median(times);
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    bench::Init(argc, argv);
    // The limit is in the figure's unit, so 0.01 ms is 10 microseconds.
    bench::Compare(bench::Figure{"Close of a connected endpoint, median of 200", "ms", bench::Goal::PluginAtMost(0.01)},
                   PluginCloseMedian, PlainCloseMedian);
    return 0;
}
