/*
 * Builds what the TCP and TLS tests stand on: a fixture that loads the plugin into a fresh host
 * per test, factories that wire an object's events into a shared log, and blocking socket helpers
 * that play the remote peer. Queued events reach a log while the host is polled, so a test calls
 * the plugin, polls on a log's counters and drives the raw peer in turn. TearDown drains the queue
 * and then expects nothing to be left alive, so a derived fixture has to release the objects it
 * holds before calling it.
 */
#include "TCPTestSupport.h"

#include "PlainSockets.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "PluginMain.h"
#include "QueueCheck.h"
#include "core/TavrelSocketEvents.h"
#include "engine/IoThreads.h"
#include "platform/PlatformTesting.h"

namespace tcp_test {

namespace {

sockaddr_in Loopback(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

using plain_sockets::WaitReadable;

using Clock = std::chrono::steady_clock;

// Clamped at zero so that a passed deadline turns into an immediate check; a negative timeout
// would make a poll-style wait block without end.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void TCPTest::SetUp() {
    // Sanitizers start a helper thread with the first thread made; have it
    // exist before any test counts threads.
    std::thread([] {}).join();
    // The suite runs a second time with the stand-in as loose as Windows:
    // handle values reused at once, FD_CLOSE with bytes still unread.
    if (std::getenv("TAVREL_TEST_WINDOWS_LIKE")) {
        platform_testing::ReuseHandles(true);
        platform_testing::ReportCloseEarly(true);
    }
    host = std::make_unique<Host>();
    host->LoadEntry(&REALPluginMain);
    // Taken after the entry point has run, so whatever loading creates belongs to the baseline and
    // TearDown's comparison sees what came later.
    host->MarkBaseline();
}

// Every test has released its objects by now: what the queue still holds is
// raised, and nothing the test made may be left.
void TCPTest::TearDown() {
    if (host) {
        Drain();
        queue_check::ExpectDrained(*host);
        EXPECT_TRUE(host->LiveSinceBaseline().Empty()) << host->LiveSinceBaseline().ToString();
    }
    host.reset();
    // These switches are not tied to the host, so they are cleared whatever SetUp did; otherwise
    // they would carry over into the next test.
    platform_testing::ReuseHandles(false);
    platform_testing::ReportCloseEarly(false);
}

// The handlers hold the log by shared_ptr, so it lives as long as the endpoint can still raise
// something. Counters and order are updated before a callback runs, so onData and onDisconnected
// already see their own event counted.
Object TCPTest::NewEndpoint(std::shared_ptr<EndpointLog> log, const char* className) {
    Host* h = host.get();
    auto note = [log](const char* name) { log->order.push_back(name); };
    Handlers handlers{
        {"Open",
         [log, note](Object, std::vector<Value>) {
             ++log->opens;
             note("Open");
         }},
        {"Close",
         [log, note](Object, std::vector<Value>) {
             ++log->closes;
             note("Close");
         }},
        {"Connected",
         [log, note](Object, std::vector<Value>) {
             ++log->connected;
             note("Connected");
         }},
        {"DataAvailable",
         [log, note, h](Object self, std::vector<Value>) {
             ++log->dataAvailable;
             note("DataAvailable");
             // Reading comes before onData, so that callback finds the new bytes in received.
             if (log->readOnData) log->received += h->Call(self, "ReadAll").AsString();
             if (log->onData) log->onData();
         }},
        {"SendComplete",
         [log, note](Object, std::vector<Value>) {
             ++log->sendComplete;
             note("SendComplete");
         }},
        {"Error",
         [log, note](Object, std::vector<Value> args) {
             log->errors.push_back(args.at(0).AsInteger());
             note("Error");
         }},
        {"Disconnected",
         [log, note](Object, std::vector<Value>) {
             ++log->disconnected;
             note("Disconnected");
             if (log->onDisconnected) log->onDisconnected();
         }},
    };
    return host->New(className, std::move(handlers));
}

Object TCPTest::NewListener(std::shared_ptr<ListenerLog> log) {
    Handlers handlers{
        {"Open", [log](Object, std::vector<Value>) { ++log->opens; }},
        {"Close", [log](Object, std::vector<Value>) { ++log->closes; }},
        {"Bound", [log](Object, std::vector<Value>) { ++log->bound; }},
        {"Error", [log](Object, std::vector<Value> args) { log->errors.push_back(args.at(0).AsInteger()); }},
        {"NewConnection",
         [log](Object self, std::vector<Value> args) {
             ++log->connections;
             Object request = args.at(0).AsObject();
             // Without keepRequests the handler's reference ends when it returns; onConnection
             // must accept the request or store it by then.
             if (log->keepRequests) log->requests.push_back(request);
             if (log->onConnection) log->onConnection(self, request);
         }},
    };
    return host->New("TCPListener", std::move(handlers));
}

Object TCPTest::EndpointTo(std::shared_ptr<EndpointLog> log, int port) {
    Object endpoint = NewEndpoint(std::move(log));
    host->Set(endpoint, "Address", "127.0.0.1");
    host->Set(endpoint, "Port", port);
    return endpoint;
}

Object TCPTest::ConnectedEndpoint(std::shared_ptr<EndpointLog> log, int port) {
    Object endpoint = EndpointTo(log, port);
    EXPECT_TRUE(host->Call(endpoint, "Connect").AsBoolean());
    // An error ends the wait as well, so a refused connection shows at the next line at once
    // instead of after the whole deadline. The log must be fresh, since an earlier Connected would
    // satisfy this immediately.
    EXPECT_TRUE(PollUntil([&] { return log->connected > 0 || !log->errors.empty(); }));
    EXPECT_EQ(log->connected, 1);
    return endpoint;
}

void TCPTest::Drain() {
    PollUntil([] { return QueuedEventCount() == 0; });
}

// The condition is tested before the deadline, so a timeout of 0 still gives it one chance.
bool TCPTest::WaitWithoutPolling(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Binding to port 0 lets the system choose a free port, which getsockname then reads back. On
// failure the result is -1 and *port is left as it was.
int PlainListen(int* port, const char* address) {
    int fd = plain_sockets::OpenSocket(SOCK_STREAM);
    int on = 1;
    plain_sockets::SetOption(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(address, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        plain_sockets::CloseSocket(fd);
        return -1;
    }
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

int PlainAccept(int listening) {
    if (!WaitReadable(listening, kDeadlineMs)) return -1;
    return static_cast<int>(::accept(listening, nullptr, nullptr));
}

// A non-null from fixes the source address by binding before the connect, with port 0 so that the
// system still picks the source port.
int PlainConnect(int port, const char* address, const char* from) {
    int fd = plain_sockets::OpenSocket(SOCK_STREAM);
    if (from) {
        sockaddr_in local = Loopback(from, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            plain_sockets::CloseSocket(fd);
            return -1;
        }
    }
    sockaddr_in a = Loopback(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        plain_sockets::CloseSocket(fd);
        return -1;
    }
    return fd;
}

// One Send may take just a part: if it accepts 60 of 100 bytes, the next call starts at offset 60
// with 40 left. False can therefore mean that some bytes did go out. An empty string succeeds
// without a call.
bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = plain_sockets::Send(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ReadBytes(int fd, size_t n) {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    char chunk[65536];
    while (out.size() < n && WaitReadable(fd, MsLeft(deadline))) {
        // Capped at what is still wanted, so bytes beyond n stay in the socket for a later read.
        // The deadline covers the whole call, not each chunk.
        ssize_t got = plain_sockets::Receive(fd, chunk, std::min(sizeof chunk, n - out.size()));
        if (got <= 0) break;
        out.append(chunk, static_cast<size_t>(got));
    }
    return out;
}

std::string ReadUntilClosed(int fd, bool* closed) {
    std::string out;
    if (closed) *closed = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    char chunk[65536];
    while (WaitReadable(fd, MsLeft(deadline))) {
        ssize_t got = plain_sockets::Receive(fd, chunk, sizeof chunk);
        // An orderly end and a receive error such as a reset both count as closed; running into
        // the deadline leaves *closed false.
        if (got <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(chunk, static_cast<size_t>(got));
    }
    return out;
}

void ResetAndClose(int fd) {
    // Lingering on with a time of zero makes the close drop unsent data and send a reset.
    linger hard{1, 0};
    plain_sockets::SetOption(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    plain_sockets::CloseSocket(fd);
}

void ShutdownSending(int fd) { ::shutdown(fd, SHUT_WR); }

bool EnoughDescriptors(long needed) {
#ifdef _WIN32
    // Windows has no per-process limit of sockets to raise.
    (void)needed;
    return true;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t wanted = static_cast<rlim_t>(needed);
    // With a soft limit of 1024 and a hard limit of 4096, needing 2000 raises the soft limit to
    // 2000, while needing 5000 returns false. A raised limit stays for the rest of the process.
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
#endif
}

int SystemBacklogLimit() {
    // Under Wine too: it hands the backlog to the system's own listen.
    std::ifstream file("/proc/sys/net/core/somaxconn");
    // Stays 0 when the file cannot be read.
    int limit = 0;
    file >> limit;
    return limit;
}

void CloseFd(int fd) {
    if (fd >= 0) plain_sockets::CloseSocket(fd);
}

// Nothing reserves the number once the socket is closed, so use it soon after the call.
int UnusedPort() {
    int port = 0;
    int fd = PlainListen(&port);
    plain_sockets::CloseSocket(fd);
    return port;
}

// Xor and then multiply, wrapping at 64 bits, makes the result depend on the order of the bytes as
// well as their values. Comparing checksums keeps a failure message to two numbers instead of a
// MiB of text. The unsigned loop variable stops bytes above 127 from sign-extending.
uint64_t Checksum(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

void SettleWorkers() { EndIdleGroups(); }

int ThreadCount() {
    SettleWorkers();
    return process_stats::ThreadCount();
}

// Does not poll the host, so a condition that waits for a queued event would not come true here.
bool Becomes(const std::function<bool()>& reached) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (!reached()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool ThreadsBecome(int expected) {
    // ThreadCount ends idle groups at each try, so a group that falls idle during the wait still
    // drops out of the count.
    return Becomes([expected] { return ThreadCount() == expected; });
}

bool LiveSocketsBecome(size_t expected) {
    return Becomes([expected] { return platform_testing::LiveSockets() == expected; });
}

}  // namespace tcp_test
