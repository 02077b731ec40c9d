/*
 * Runs the plugin inside a fresh host for each test and supplies the other side of its traffic
 * from ordinary sockets. SetUp loads the plugin's entry point, endpoints made by the fixture write
 * what their handlers see into a shared UDPLog, and TearDown checks that nothing is left queued or
 * alive. The plain UDP socket, the echo server and the flood talk to those endpoints over real
 * ports, the latter two from threads that share a State with their owner and must be joined before
 * it goes.
 */
#include "UDPTestSupport.h"

#include "PlainSockets.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "PluginMain.h"
#include "QueueCheck.h"
#include "core/TavrelSocketEvents.h"

namespace udp_test {

namespace {

using Clock = std::chrono::steady_clock;

// Takes dotted IPv4 text only, since inet_pton looks up no names. Port 0 in a bind leaves the
// choice to the system.
sockaddr_in Address(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

using plain_sockets::CloseSocket;
using plain_sockets::WaitReadable;

}  // namespace

void UDPTest::SetUp() {
    host = std::make_unique<Host>(Options());
    host->LoadEntry(&REALPluginMain);
}

// Every test ends with nothing of its own left: the pool is emptied first,
// since it may hold objects without any endpoint alive.
void UDPTest::TearDown() {
    // The guard skips the call where the host has no such class registered.
    if (host->IsClass("UDPDatagram")) host->CallGlobal("SetUDPDatagramPoolSize", {0});
    // The queue is checked before the live objects are counted, and both need the host, so it is
    // released last.
    queue_check::ExpectDrained(*host);
    EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
    host.reset();
}

// The handlers hold the log by shared_ptr, so it lasts as long as any of them, while the host is
// captured as a plain pointer because the fixture owns it until TearDown.
Object UDPTest::NewEndpoint(std::shared_ptr<UDPLog> log) {
    Host* h = host.get();
    Handlers handlers{
        {"Open", [log](Object, std::vector<Value>) { ++log->opens; }},
        {"Close", [log](Object, std::vector<Value>) { ++log->closes; }},
        {"Error", [log](Object, std::vector<Value> args) { log->errors.push_back(args.at(0).AsInteger()); }},
        {"DatagramReceived",
         [log, h](Object self, std::vector<Value> args) {
             Object datagram = args.at(0).AsObject();
             // This returns before any property is read: the replacement alone decides what is
             // touched on the datagram.
             if (log->onDatagram) {
                 log->onDatagram(self, datagram);
                 return;
             }
             Received r;
             r.length = h->Get(datagram, "Length").AsInteger();
             r.data = h->Get(datagram, "Data").AsString();
             r.address = h->Get(datagram, "Address").AsString();
             r.port = h->Get(datagram, "Port").AsInteger();
             log->received.push_back(std::move(r));
         }},
    };
    return host->New("UDPEndpoint", std::move(handlers));
}

Object UDPTest::OpenEndpoint(std::shared_ptr<UDPLog> log, int* port) {
    Object endpoint = NewEndpoint(log);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failed Open the test goes on, with *port at 0 if there is no
    // socket.
    EXPECT_TRUE(host->Call(endpoint, "Open", {0}).AsBoolean());
    *port = BoundPort(endpoint);
    EXPECT_GT(*port, 0);
    return endpoint;
}

Object UDPTest::NewDatagram(const std::string& data, const std::string& address, int port) {
    Object datagram = host->New("UDPDatagram");
    host->Set(datagram, "Data", data);
    host->Set(datagram, "Address", address);
    host->Set(datagram, "Port", port);
    return datagram;
}

void UDPTest::Drain() {
    // The wait is bounded by PollUntil's default of kDeadlineMs.
    PollUntil([] { return QueuedEventCount() == 0; });
}

int UDPTest::Live(const char* className) const {
    auto live = host->LiveObjects();
    auto it = live.find(className);
    // A class missing from the map counts as 0 live objects.
    return it == live.end() ? 0 : it->second;
}

PlainUdp::PlainUdp(const char* address, int port) {
    fd_ = plain_sockets::OpenSocket(SOCK_DGRAM | SOCK_CLOEXEC);
    sockaddr_in a = Address(address, port);
    // A failed bind leaves fd_ at -1 and port_ at 0, which is what Ok() and the destructor go by.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        CloseSocket(fd_);
        fd_ = -1;
        return;
    }
    // Reads the address back, since for port 0 only the socket knows which port it was given.
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
}

PlainUdp::~PlainUdp() {
    if (fd_ >= 0) CloseSocket(fd_);
}

bool PlainUdp::EnableBroadcast() {
    int on = 1;
    return plain_sockets::SetOption(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

bool PlainUdp::SendTo(int port, const std::string& bytes, const char* address) {
    sockaddr_in a = Address(address, port);
    // A datagram goes out whole or not at all, so anything but the full size counts as failure.
    return ::sendto(fd_, bytes.data(), static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> PlainUdp::Receive(int timeoutMs, int* fromPort) {
    if (!WaitReadable(fd_, timeoutMs)) return std::nullopt;
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short. An empty
    // datagram gives an empty string, which differs from nullopt for a timeout or error.
    std::string buffer(65536, '\0');
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd_, buffer.data(), static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from),
                           &length);
    if (n < 0) return std::nullopt;
    if (fromPort) *fromPort = ntohs(from.sin_port);
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

bool PlainUdp::Pending() { return WaitReadable(fd_, 0); }

// Shared by the server object and its thread. The listening socket is stored before the thread
// starts, and afterwards only the atomic stop flag changes while it runs.
struct PlainTcpEcho::State {
    int listening = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Binding and listening happen here, before the thread exists, so Port() is valid and a client may
// connect as soon as the constructor returns.
PlainTcpEcho::PlainTcpEcho() : state_(std::make_shared<State>()) {
    int fd = plain_sockets::OpenSocket(SOCK_STREAM | SOCK_CLOEXEC);
    sockaddr_in a = Address("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    state_->listening = fd;
    state_->thread = std::thread([state = state_] {
        int conn = -1;
        while (!state->stop && conn < 0) {
            // Waiting in slices of 50 ms lets the loop notice stop soon, where a blocking accept
            // could hold up the destructor's join.
            if (WaitReadable(state->listening, 50))
                conn = static_cast<int>(::accept(state->listening, nullptr, nullptr));
        }
        char buffer[4096];
        while (!state->stop && conn >= 0) {
            if (!WaitReadable(conn, 50)) continue;
            ssize_t n = plain_sockets::Receive(conn, buffer, sizeof buffer);
            // 0 means the client closed its side and a negative count means an error; either ends
            // the echo.
            if (n <= 0) break;
            if (plain_sockets::Send(conn, buffer, static_cast<size_t>(n)) != n) break;
        }
        if (conn >= 0) CloseSocket(conn);
    });
}

PlainTcpEcho::~PlainTcpEcho() {
    state_->stop = true;
    // The join comes before the close because the thread may still be waiting on the listening
    // socket.
    state_->thread.join();
    CloseSocket(state_->listening);
}

struct Flood::State {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread thread;
};

Flood::Flood(int port, size_t payloadSize, double maxSeconds, uint64_t maxCount) : state_(std::make_shared<State>()) {
    state_->thread = std::thread([state = state_, port, payloadSize, maxSeconds, maxCount] {
        PlainUdp sender;
        // Going through duration<double> keeps fractions of a second: 0.5 becomes 500 ms.
        auto deadline = Clock::now() +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(maxSeconds));
        // The number advances even when a send fails, so a receiver may see gaps, while sent
        // counts only the sends that succeeded.
        for (uint64_t i = 0; i < maxCount && !state->stop && Clock::now() < deadline; ++i) {
            if (sender.SendTo(port, Numbered(i, payloadSize))) state->sent.fetch_add(1);
        }
    });
}

Flood::~Flood() { Stop(); }

void Flood::Stop() {
    state_->stop = true;
    // The joinable test lets Stop be called again, as the destructor does after a test has already
    // stopped the flood. Once it returns, Sent() no longer changes.
    if (state_->thread.joinable()) state_->thread.join();
}

uint64_t Flood::Sent() const { return state_->sent.load(); }

std::string Numbered(uint64_t number, size_t n) {
    // The pattern is seeded with the low 32 bits of the number, then its first 8 bytes are
    // overwritten by the full number in the machine's own byte order. With n below 8 the copy
    // would run past the payload.
    std::string out = Pattern(n, static_cast<uint32_t>(number));
    std::memcpy(out.data(), &number, sizeof number);
    return out;
}

std::optional<uint64_t> NumberOf(const std::string& payload) {
    if (payload.size() < 8) return std::nullopt;
    uint64_t number = 0;
    std::memcpy(&number, payload.data(), sizeof number);
    // Builds the payload afresh from the number it claims and compares every byte, so damage to
    // the pattern shows up as a mismatch. A payload of exactly 8 bytes is all number and has no
    // pattern to check.
    if (payload != Numbered(number, payload.size())) return std::nullopt;
    return number;
}

void InNamespace(const std::string& setup, const std::function<void()>& body) {
    peer::ExpectIsolated({}, [&] {
        // ASSERT_EQ returns from this lambda, so body does not run in a namespace that is only
        // half set up. The setup's commands are joined by &&, so the first that fails gives the
        // nonzero status seen here.
        if (!setup.empty()) { ASSERT_EQ(std::system(setup.c_str()), 0) << "namespace setup failed: " << setup; }
        body();
    });
}

}  // namespace udp_test
