// Bulk receive: 256 MiB from a plain socket into a TCPEndpoint drained by
// DataAvailable and ReadAll under a busy TSPoll loop, against a plain receive
// loop with the same buffer size.

#include <thread>

#include "tcp_bench.h"

namespace tcp_bench {
namespace {

// 256 MiB is exactly 4096 chunks of 64 KiB, so SendTotal can send full chunks only and still end
// on the total. A total that is not a multiple of kChunk would be overshot.
constexpr size_t kTotal = 256u << 20;
constexpr size_t kChunk = 64u << 10;

void SendTotal(int fd) {
    std::vector<char> chunk(kChunk, 'b');
    for (size_t sent = 0; sent < kTotal; sent += kChunk) SendAll(fd, chunk.data(), kChunk);
}

// MiB per second.
double PluginBulk(int capacity) {
    Script s;
    int port = 0;
    int listening = PlainListen(&port);
    size_t received = 0;
    Object endpoint = s.Endpoint({{"DataAvailable", [&](Object self, std::vector<Value>) {
                                       // Counts the bytes that ReadAll hands over; the spin below
                                       // ends when the count reaches kTotal.
                                       received += s.host.Call(self, "ReadAll").AsString().size();
                                   }}});
    // Set before Connect, so the connection starts out with the capacity being measured.
    s.host.Set(endpoint, "InputBufferCapacity", capacity);
    s.Connect(endpoint, port);
    int peer = ::accept(listening, nullptr, nullptr);
    // The clock starts only once the endpoint reports Connected, which keeps the connection setup
    // out of the rate.
    if (!s.Spin([&] { return s.host.Get(endpoint, "Connected").AsBoolean(); })) Die("connected");
    auto start = Clock::now();
    std::thread sender(SendTotal, peer);
    if (!s.Spin([&] { return received >= kTotal; })) Die("bulk transfer");
    // Read as soon as the last byte has been counted, before the sender thread is joined.
    double elapsed = Seconds(Clock::now() - start);
    sender.join();
    // Releases the endpoint while its peer is still open; both plain sockets are closed after it.
    endpoint.Reset();
    ::close(peer);
    ::close(listening);
    return static_cast<double>(kTotal) / (1 << 20) / elapsed;
}

double PlainBulk(size_t bufferSize) {
    int port = 0;
    int listening = PlainListen(&port);
    int receiver = PlainConnect(port);
    int peer = ::accept(listening, nullptr, nullptr);
    // The same size that PluginBulk gets as its input buffer capacity, so both sides are measured
    // with equal buffers.
    std::vector<char> buffer(bufferSize);
    auto start = Clock::now();
    std::thread sender(SendTotal, peer);
    size_t received = 0;
    while (received < kTotal) {
        ssize_t got = ::recv(receiver, buffer.data(), buffer.size(), 0);
        // The sender leaves the connection open, so a result of 0 before the total is reached is a
        // failure, not a normal end.
        if (got <= 0) Die("plain recv");
        received += static_cast<size_t>(got);
    }
    double elapsed = Seconds(Clock::now() - start);
    sender.join();
    ::close(peer);
    ::close(receiver);
    ::close(listening);
    return static_cast<double>(kTotal) / (1 << 20) / elapsed;
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    bench::Init(argc, argv);
    // 16 KiB and 256 KiB; the label divides the bytes by 1024, so 262144 shows as 256 KiB.
    for (int capacity : {16384, 262144}) {
        std::string what = "bulk 256 MiB, buffer " + std::to_string(capacity / 1024) + " KiB";
        bench::Compare(
            bench::Figure{what, "MiB/s", bench::Goal::None()}, [&] { return PluginBulk(capacity); },
            [&] { return PlainBulk(static_cast<size_t>(capacity)); });
    }
    return 0;
}
