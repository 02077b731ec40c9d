// Active connections at scale: round trips and bulk receives over 1, 10 and
// 100 loopback connections at once, through TCPEndpoints in one script, beside
// a plain program with one thread per connection end and a plain program with
// one thread waiting in epoll for all of them, doing the same work.
//
// Round trip: both ends of every connection belong to the program measured;
// the client end writes 64 bytes, the server end echoes them, and the client
// writes again once they are back. Bulk: plain sender threads (one per
// connection, the same for every program) write to the program's ends.
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <thread>

#include "tcp_bench.h"

namespace tcp_bench {
namespace {

constexpr int kExchanges = 6000;  // a run's total, shared by its connections
constexpr size_t kMessage = 64;
// 128 MiB, or 134,217,728 bytes, shared by all connections of a run.
constexpr size_t kBulkTotal = 128u << 20;
constexpr size_t kChunk = 64u << 10;

// ---- Round trip: exchanges per second ----

double PluginRoundTrips(int connections) {
    Script s;
    const std::string message(kMessage, 'r');
    // 6000 exchanges over 100 connections are 60 each. The division rounds down, so the end
    // condition and the rate use each * connections, not kExchanges.
    const int each = kExchanges / connections;
    int done = 0;
    std::vector<Object> servers;
    // Writes back whatever has arrived, whole message or not; only the client end counts in units
    // of 64 bytes. Each accepted endpoint gets a copy of this set.
    Handlers echo{{"DataAvailable", [&](Object self, std::vector<Value>) {
                       s.host.Call(self, "Write", {s.host.Call(self, "ReadAll")});
                   }}};
    Object listener = s.host.New("TCPListener", {{"NewConnection", [&](Object, std::vector<Value> args) {
                                                      // The vector keeps the accepted endpoints, and its
                                                      // size tells the connect loop below that an accept
                                                      // has happened.
                                                      servers.push_back(s.Endpoint(echo));
                                                      s.host.Call(servers.back(), "Accept", {args.at(0)});
                                                  }}});
    if (!s.host.Call(listener, "Listen", {0}).AsBoolean()) Die("Listen");
    const int port = s.host.Get(listener, "Port").AsInteger();
    struct Client {
        Object endpoint;
        // Bytes received that do not yet make up a whole message.
        size_t held = 0;
        int exchanges = 0;
    };
    // Sized once, before any handler is made: each handler keeps a pointer to its element, which a
    // later growth of the vector would leave dangling.
    std::vector<Client> clients(static_cast<size_t>(connections));
    for (Client& c : clients) {
        c.endpoint = s.Endpoint({{"DataAvailable", [&, client = &c](Object self, std::vector<Value>) {
                                      client->held += s.host.Call(self, "ReadAll").AsString().size();
                                      // Takes whole messages off the held bytes. If 40 bytes
                                      // arrive, nothing is counted; 24 more make 64, which counts
                                      // one exchange and leaves 0 held.
                                      for (; client->held >= kMessage; client->held -= kMessage) {
                                          ++done;
                                          // The first write comes from the loop that starts the
                                          // clock, so with 60 exchanges this line writes 59 times
                                          // and the last echo starts nothing new.
                                          if (++client->exchanges < each) s.host.Call(self, "Write", {message});
                                      }
                                  }}});
        s.Connect(c.endpoint, port);
        size_t accepted = servers.size();
        // Connections are made one at a time, each waiting for both the accept on the server side
        // and Connected on the client side, so no connection setup falls into the timed part.
        if (!s.Spin([&] { return servers.size() > accepted && s.host.Get(c.endpoint, "Connected").AsBoolean(); }))
            Die("connect");
    }
    auto start = Clock::now();
    // One message per connection starts the exchange; from here on the handlers do all the writing
    // while Spin polls.
    for (Client& c : clients) s.host.Call(c.endpoint, "Write", {message});
    if (!s.Spin([&] { return done == each * connections; }, 120)) Die("round trips");
    double elapsed = Seconds(Clock::now() - start);
    clients.clear();
    servers.clear();
    return each * connections / elapsed;
}

double ThreadedRoundTrips(int connections) {
    std::vector<PlainPair> pairs = PlainPairs(connections);
    const int each = kExchanges / connections;
    // One count for each of the two threads per connection and one for this thread: 21 for 10
    // connections. Nobody passes until all have arrived, so thread creation stays out of the
    // timing.
    std::latch ready(2 * connections + 1);
    std::vector<std::thread> threads;
    for (const PlainPair& p : pairs) {
        threads.emplace_back([&ready, fd = p.server, each] {
            char buffer[kMessage];
            ready.arrive_and_wait();
            for (int i = 0; i < each; ++i) {
                // The server end receives first and the client end sends first. If both began with
                // a receive, each would wait for the other for good.
                RecvAll(fd, buffer, kMessage);
                SendAll(fd, buffer, kMessage);
            }
        });
        threads.emplace_back([&ready, fd = p.client, each] {
            char buffer[kMessage] = {};
            ready.arrive_and_wait();
            for (int i = 0; i < each; ++i) {
                SendAll(fd, buffer, kMessage);
                RecvAll(fd, buffer, kMessage);
            }
        });
    }
    // Must come before the clock is read and before the joins: without this arrival the latch
    // never opens and the threads never end.
    ready.arrive_and_wait();
    auto start = Clock::now();
    for (std::thread& t : threads) t.join();
    double elapsed = Seconds(Clock::now() - start);
    ClosePairs(pairs);
    return each * connections / elapsed;
}

// Level-triggered; a 64-byte send on loopback is taken whole or not at all.
void SendSmall(int fd, const char* bytes, size_t n) {
    // A full socket buffer gives EAGAIN on these nonblocking sockets, and the loop simply tries
    // again at once; an interrupted call is repeated as well. Other errors end the benchmark.
    while (::send(fd, bytes, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
        if (errno != EAGAIN && errno != EINTR) Die("send");
}

double EpollRoundTrips(int connections) {
    std::vector<PlainPair> pairs = PlainPairs(connections);
    const int each = kExchanges / connections;
    int poller = ::epoll_create1(0);
    // Per descriptor: whether it is a client end, bytes held, exchanges done.
    struct End {
        bool client = false;
        size_t held = 0;
        int exchanges = 0;
    };
    // The table below is indexed by descriptor number, so it needs one entry more than the highest
    // number in use: 204 entries if that is 203. Entries for other descriptors stay unused.
    int highest = 0;
    for (const PlainPair& p : pairs) highest = std::max({highest, p.client, p.server});
    std::vector<End> ends(static_cast<size_t>(highest) + 1);
    for (const PlainPair& p : pairs) {
        for (int fd : {p.client, p.server}) {
            NonBlocking(fd);
            EpollWatch(poller, fd);
        }
        // Marks the end that counts and starts exchanges; server ends keep the default and just
        // echo.
        ends.at(static_cast<size_t>(p.client)).client = true;
    }
    const char message[kMessage] = {};
    char buffer[kChunk];
    int done = 0;
    auto start = Clock::now();
    // Puts one message in flight on each connection. A new one is sent only after the previous one
    // has come back, so it stays at one.
    for (const PlainPair& p : pairs) SendSmall(p.client, message, kMessage);
    // Room for both ends of each connection, so one wait can report them all.
    std::vector<epoll_event> ready(static_cast<size_t>(2 * connections));
    while (done < each * connections) {
        // On a timeout n is 0 and on an error -1; either way the inner loop does not run and the
        // outer one waits again.
        int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 1000);
        for (int i = 0; i < n; ++i) {
            int fd = ready[static_cast<size_t>(i)].data.fd;
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) continue;
            End& end = ends[static_cast<size_t>(fd)];
            if (!end.client) {
                // Echoes the bytes as received, without waiting for a full message; the client end
                // puts the pieces together.
                SendSmall(fd, buffer, static_cast<size_t>(got));
                continue;
            }
            // Same counting as in PluginRoundTrips: whole messages are taken off held, and a
            // remainder waits for the next receive.
            for (end.held += static_cast<size_t>(got); end.held >= kMessage; end.held -= kMessage) {
                ++done;
                if (++end.exchanges < each) SendSmall(fd, message, kMessage);
            }
        }
    }
    double elapsed = Seconds(Clock::now() - start);
    ::close(poller);
    ClosePairs(pairs);
    return each * connections / elapsed;
}

// ---- Bulk: MiB per second received ----

void SendShare(int fd, size_t bytes) {
    std::vector<char> chunk(kChunk, 'b');
    // std::min trims the last chunk to what is left. With 100 connections a share is 1,342,177
    // bytes: 20 full chunks of 65,536 and a last one of 31,457.
    for (size_t sent = 0; sent < bytes; sent += kChunk) SendAll(fd, chunk.data(), std::min(kChunk, bytes - sent));
}

// Starts one sender per peer, each with its share of kBulkTotal.
std::vector<std::thread> StartSenders(const std::vector<int>& peers) {
    std::vector<std::thread> senders;
    // The descriptor and the share are copied into each thread, so the senders do not depend on
    // the peers vector.
    for (int fd : peers) senders.emplace_back(SendShare, fd, kBulkTotal / peers.size());
    return senders;
}

// Reads the clock itself, so callers call it as soon as the last byte is in and before they join
// the senders or close sockets.
double MiBPerSecond(size_t bytes, Clock::time_point start) {
    return static_cast<double>(bytes) / (1 << 20) / Seconds(Clock::now() - start);
}

double PluginBulk(int connections) {
    Script s;
    size_t received = 0;
    std::vector<Object> endpoints;
    for (int i = 0; i < connections; ++i) {
        // The handlers of all endpoints add to the same counter, which is what the end condition
        // below tests.
        endpoints.push_back(s.Endpoint({{"DataAvailable", [&](Object self, std::vector<Value>) {
                                             received += s.host.Call(self, "ReadAll").AsString().size();
                                         }}}));
        // Gives each endpoint the same 64 KiB that the plain programs use as their receive buffer.
        s.host.Set(endpoints.back(), "InputBufferCapacity", static_cast<int32_t>(kChunk));
    }
    std::vector<int> peers = s.ConnectToPlainPeers(endpoints);
    // Shares are rounded down, so 100 peers send 134,217,700 bytes in all, 28 short of kBulkTotal.
    // Waiting for kBulkTotal itself would run into the timeout.
    const size_t total = kBulkTotal / peers.size() * peers.size();
    // Taken before the senders start, as in the two plain programs, so starting the threads counts
    // in all three figures alike.
    auto start = Clock::now();
    std::vector<std::thread> senders = StartSenders(peers);
    if (!s.Spin([&] { return received >= total; })) Die("bulk transfer");
    double rate = MiBPerSecond(total, start);
    for (std::thread& t : senders) t.join();
    // Drops the endpoints while their peers are still open, after the rate has been taken.
    endpoints.clear();
    for (int fd : peers) ::close(fd);
    return rate;
}

double ThreadedBulk(int connections) {
    std::vector<PlainPair> pairs = PlainPairs(connections);
    const size_t share = kBulkTotal / pairs.size();
    std::vector<int> peers;
    for (const PlainPair& p : pairs) peers.push_back(p.server);
    auto start = Clock::now();
    std::vector<std::thread> receivers;
    for (const PlainPair& p : pairs)
        receivers.emplace_back([fd = p.client, share] {
            std::vector<char> buffer(kChunk);
            // Each receiver stops at its own share by counting. It cannot wait for end of stream,
            // since the sender leaves its socket open.
            for (size_t got = 0; got < share;) {
                ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) Die("recv");
                got += static_cast<size_t>(n);
            }
        });
    std::vector<std::thread> senders = StartSenders(peers);
    // The receivers decide when the transfer is over, so they are joined before the rate is
    // computed and the senders after it.
    for (std::thread& t : receivers) t.join();
    double rate = MiBPerSecond(share * pairs.size(), start);
    for (std::thread& t : senders) t.join();
    ClosePairs(pairs);
    return rate;
}

double EpollBulk(int connections) {
    std::vector<PlainPair> pairs = PlainPairs(connections);
    const size_t total = kBulkTotal / pairs.size() * pairs.size();
    int poller = ::epoll_create1(0);
    std::vector<int> peers;
    for (const PlainPair& p : pairs) {
        // Only the receiving end becomes nonblocking. The senders use SendAll, which treats a send
        // that would block as a failure, so their ends must stay blocking.
        NonBlocking(p.client);
        EpollWatch(poller, p.client);
        peers.push_back(p.server);
    }
    std::vector<char> buffer(kChunk);
    std::vector<epoll_event> ready(pairs.size());
    size_t received = 0;
    auto start = Clock::now();
    std::vector<std::thread> senders = StartSenders(peers);
    while (received < total) {
        int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 1000);
        for (int i = 0; i < n; ++i) {
            // One receive of at most 64 KiB per ready socket in each round. The watch is
            // level-triggered, so a socket with more data is reported again by the next wait, and
            // no connection holds up the others.
            ssize_t got = ::recv(ready[static_cast<size_t>(i)].data.fd, buffer.data(), buffer.size(), 0);
            if (got > 0) received += static_cast<size_t>(got);
        }
    }
    double rate = MiBPerSecond(total, start);
    for (std::thread& t : senders) t.join();
    ::close(poller);
    ClosePairs(pairs);
    return rate;
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    bench::Init(argc, argv);
    // Before any socket is opened: at 100 connections both ends live in this process, which takes
    // 200 descriptors for the pairs alone.
    RaiseDescriptorLimit();
    for (int connections : {1, 10, 100}) {
        std::string at = std::to_string(connections) + (connections == 1 ? " connection" : " connections");
        // The round trips pass no goal, so these rows are for comparison only. The lambdas copy
        // the connection count.
        bench::Compare({{"round trips, 64 bytes, " + at, "exch/s", bench::Goal::None()}},
                       {"plugin", bench::One([connections] { return PluginRoundTrips(connections); })},
                       {{"thread per end", bench::One([connections] { return ThreadedRoundTrips(connections); })},
                        {"one epoll thread", bench::One([connections] { return EpollRoundTrips(connections); })}});
    }
    for (int connections : {1, 10, 100}) {
        std::string at = std::to_string(connections) + (connections == 1 ? " connection" : " connections");
        // The bulk runs follow the same pattern: the plugin first, then the two plain programs as
        // baselines for the same figure.
        bench::Compare({{"bulk receive 128 MiB, " + at, "MiB/s", bench::Goal::None()}},
                       {"plugin", bench::One([connections] { return PluginBulk(connections); })},
                       {{"thread per connection", bench::One([connections] { return ThreadedBulk(connections); })},
                        {"one epoll thread", bench::One([connections] { return EpollBulk(connections); })}});
    }
    return 0;
}
