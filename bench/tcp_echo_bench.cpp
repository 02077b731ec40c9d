// The guide's echo server (examples/echo_server.lua, whose DataAvailable
// writes back what it reads) under tavrel-host, loaded by 100 and 1,000
// ping-pong clients at once from this process, beside two servers doing the
// same work, each in a process of its own, on loopback: a one-thread C++
// epoll echo server and echo_asyncio_server.py on uvloop's event loop
// (asyncio's protocol API). The goal on exchanges/s is set against the faster
// of the two in each pair.
//
// Every client connects at the same moment, sends 64 bytes, waits for them to
// come back and sends again, a bounded number of times, then closes. A
// client's first echo is the first sign that the server accepted it, so the
// time from its connect to that echo bounds its accept latency from above.
// A run ends when every client is done or after kRunSeconds.
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "child_process.h"
#include "tcp_bench.h"

namespace tcp_bench {
namespace {

constexpr size_t kMessage = 64;
constexpr int kExchanges = 40000;  // a run's total, shared by its clients
constexpr double kRunSeconds = 60;

struct Load {
    double served = 0;         // clients that did all their exchanges
    double worstFirstMs = 0;   // slowest client's connect to first echo
    double exchangesPerS = 0;  // over the whole run, connects included
};

// Level-triggered; a 64-byte send on loopback is taken whole or not at all.
bool SendMessage(int fd) {
    static const char message[kMessage] = {};
    return ::send(fd, message, kMessage, MSG_NOSIGNAL) == static_cast<ssize_t>(kMessage);
}

Load PingPong(int port, int clients) {
    const int each = kExchanges / clients;
    struct Client {
        int fd = -1;
        bool connecting = true;
        bool echoed = false;
        size_t held = 0;
        int exchanges = 0;
        Clock::time_point connectAt;
    };
    std::vector<Client> all(static_cast<size_t>(clients));
    int poller = ::epoll_create1(0);
    const sockaddr_in server = Loopback(port);
    auto start = Clock::now();
    for (size_t i = 0; i < all.size(); ++i) {
        Client& c = all[i];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c.fd < 0) Die("socket");
        c.connectAt = Clock::now();
        if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)
            Die("connect");
        epoll_event interest{};
        interest.events = EPOLLOUT;
        interest.data.u64 = i;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &interest);
    }
    Load load;
    int ended = 0;
    long exchanges = 0;
    double worst = 0;
    auto end = [&](Client& c, bool served) {
        ::close(c.fd);
        c.fd = -1;
        ++ended;
        if (served) load.served += 1;
    };
    const auto deadline = start +
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRunSeconds));
    std::vector<epoll_event> ready(all.size());
    char buffer[4096];
    while (ended < clients && Clock::now() < deadline) {
        int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 100);
        for (int k = 0; k < n; ++k) {
            Client& c = all[ready[static_cast<size_t>(k)].data.u64];
            if (c.fd < 0) continue;
            if (c.connecting) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0 || !SendMessage(c.fd)) {
                    end(c, false);
                    continue;
                }
                c.connecting = false;
                epoll_event interest{};
                interest.events = EPOLLIN;
                interest.data.u64 = ready[static_cast<size_t>(k)].data.u64;
                ::epoll_ctl(poller, EPOLL_CTL_MOD, c.fd, &interest);
                continue;
            }
            ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EAGAIN) continue;
            if (got <= 0) {
                end(c, false);
                continue;
            }
            for (c.held += static_cast<size_t>(got); c.held >= kMessage && c.fd >= 0; c.held -= kMessage) {
                if (!c.echoed) {
                    c.echoed = true;
                    worst = std::max(worst, Seconds(Clock::now() - c.connectAt));
                }
                ++exchanges;
                if (++c.exchanges == each) {
                    end(c, true);
                } else if (!SendMessage(c.fd)) {
                    end(c, false);
                }
            }
        }
    }
    double elapsed = Seconds(Clock::now() - start);
    for (Client& c : all)
        if (c.fd >= 0) ::close(c.fd);
    ::close(poller);
    // A client never echoed waited the whole run.
    for (const Client& c : all)
        if (!c.echoed) worst = std::max(worst, elapsed);
    load.worstFirstMs = worst * 1000;
    load.exchangesPerS = static_cast<double>(exchanges) / elapsed;
    return load;
}

std::vector<double> Figures(const Load& load) { return {load.served, load.worstFirstMs, load.exchangesPerS}; }

// A server in a process of its own that prints "echo server on port N" once
// it listens and ends once as many clients as expected have come and gone.
std::vector<double> SpawnedServer(const std::vector<std::string>& command, int clients) {
    Child server = Spawn(command);
    std::string line = ReadLine(server.out);
    const std::string said = "echo server on port ";
    if (line.rfind(said, 0) != 0) Die((command[1] + " said: " + line).c_str());
    Load load = PingPong(std::atoi(line.c_str() + said.size()), clients);
    ::close(server.out);
    Reap(server.pid);
    return Figures(load);
}

std::vector<double> ScriptServer(int clients) {
    return SpawnedServer({TAVREL_HOST_COMMAND, "run", TAVREL_BENCH_SOURCE_DIR "/../examples/echo_server.lua", "0",
                          std::to_string(clients)},
                         clients);
}

std::vector<double> UvloopServer(int clients) {
    return SpawnedServer({kPython, TAVREL_BENCH_SOURCE_DIR "/echo_asyncio_server.py", "--uvloop", "0",
                          std::to_string(clients)},
                         clients);
}

// The baseline: one thread, nonblocking sockets, level-triggered epoll; ends
// once as many clients as expected have closed, or after kRunSeconds.
void ServeEcho(int listening, int clients) {
    int poller = ::epoll_create1(0);
    NonBlocking(listening);
    EpollWatch(poller, listening);
    std::vector<epoll_event> ready(1024);
    char buffer[4096];
    int closed = 0;
    const auto deadline = Clock::now() +
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRunSeconds + 5));
    while (closed < clients && Clock::now() < deadline) {
        int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 100);
        for (int i = 0; i < n; ++i) {
            int fd = ready[static_cast<size_t>(i)].data.fd;
            if (fd == listening) {
                for (int c; (c = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) EpollWatch(poller, c);
                continue;
            }
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EAGAIN) continue;
            if (got <= 0 || ::send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
                ::close(fd);
                ++closed;
            }
        }
    }
    ::close(poller);
}

std::vector<double> EpollServer(int clients) {
    int port = 0;
    int listening = PlainListen(&port, 4096);
    std::fflush(nullptr);
    pid_t server = ::fork();
    if (server < 0) Die("fork");
    if (server == 0) {
        ServeEcho(listening, clients);
        ::_exit(0);
    }
    ::close(listening);
    Load load = PingPong(port, clients);
    Reap(server);
    return Figures(load);
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    bench::Init(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    if (::system((std::string(kUvloopCheck) + " >/dev/null 2>&1").c_str()) != 0) {
        std::fprintf(stderr, "tcp_echo_bench: uvloop (python3-uvloop) is missing; run scripts/setup\n");
        return 1;
    }
    RaiseDescriptorLimit();  // the children inherit it
    for (int clients : {100, 1000}) {
        const std::string at = std::to_string(clients) + " clients";
        // The peers' own rows are for reference; the goals are on the best of
        // them in each pair (the most clients served, the shortest worst wait).
        bench::Compare({{"echo, " + at + ": clients served", "clients", bench::Goal::PluginAtLeast(clients)},
                        {"echo, " + at + ": worst connect to first echo", "ms", bench::Goal::PluginAtMost(1000)},
                        {"echo 64 bytes, " + at + ": exchanges", "exch/s", bench::Goal::RatioAtLeast(0.8)}},
                       {"script", [clients] { return ScriptServer(clients); }},
                       {{"C++ epoll", [clients] { return EpollServer(clients); }, /*judged=*/false},
                        {"asyncio on uvloop", [clients] { return UvloopServer(clients); }, false}},
                       {{"faster of C++ epoll and uvloop", {"C++ epoll", "asyncio on uvloop"}}});
    }
    return 0;
}
