// Many simultaneous connections to the guide's echo server
// (examples/echo_server.lua under tavrel-host): 1,000 and 10,000 clients of
// this process connect at once, each sends 64 bytes and waits for them to come
// back, and then all stay connected and idle while the server's resident
// memory and threads are read from /proc. Beside it a one-thread C++ epoll
// echo server and the asyncio echo server (echo_asyncio_server.py), each in a
// process of its own doing the same work.
//
// Figures: clients served in the echo round (goal: every one), the server's
// resident memory per idle connection (what it grew by since it listened,
// divided by the connections; goal: at most 10 KiB), and its threads.
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "tcp_bench.h"

namespace tcp_bench {
namespace {

constexpr size_t kMessage = 64;
constexpr double kRoundSeconds = 60;

// A field of /proc/<pid>/status ("VmRSS", "Threads"), as a number.
long StatusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

struct Round {
    int served = 0;
    std::vector<int> fds;  // still open, idle
};

// Every client connects at once, sends one message and waits for its echo.
Round EchoRound(int port, int clients) {
    Round round;
    int poller = ::epoll_create1(0);
    const sockaddr_in server = Loopback(port);
    std::vector<size_t> held(static_cast<size_t>(clients), 0);
    std::vector<bool> connecting(static_cast<size_t>(clients), true);
    for (int i = 0; i < clients; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) Die("socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)
            Die("connect");
        epoll_event interest{};
        interest.events = EPOLLOUT;
        interest.data.u64 = static_cast<uint64_t>(i);
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest);
        round.fds.push_back(fd);
    }
    static const char message[kMessage] = {};
    char buffer[4096];
    int pending = clients;
    std::vector<epoll_event> ready(1024);
    const auto deadline = Clock::now() +
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRoundSeconds));
    while (pending > 0 && Clock::now() < deadline) {
        int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 100);
        for (int k = 0; k < n; ++k) {
            size_t i = ready[static_cast<size_t>(k)].data.u64;
            int fd = round.fds[i];
            if (connecting[i]) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                if (error != 0 || ::send(fd, message, kMessage, MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage)) {
                    --pending;
                    continue;
                }
                connecting[i] = false;
                epoll_event interest{};
                interest.events = EPOLLIN;
                interest.data.u64 = i;
                ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest);
                continue;
            }
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EAGAIN) continue;
            ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
            if (got <= 0) {
                --pending;
                continue;
            }
            held[i] += static_cast<size_t>(got);
            if (held[i] >= kMessage) {
                ++round.served;
                --pending;
            } else {
                epoll_event interest{};
                interest.events = EPOLLIN;
                interest.data.u64 = i;
                ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest);
            }
        }
    }
    ::close(poller);
    return round;
}

// {served, KiB per idle connection, threads} of the server in `pid`, which
// has just started listening on `port`.
std::vector<double> Load(pid_t pid, int port, int clients) {
    const long before = StatusField(pid, "VmRSS");
    Round round = EchoRound(port, clients);
    // Idle now: what the server holds settles within moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = StatusField(pid, "VmRSS");
    const long threads = StatusField(pid, "Threads");
    for (int fd : round.fds) ::close(fd);
    return {static_cast<double>(round.served), static_cast<double>(after - before) / clients,
            static_cast<double>(threads)};
}

std::vector<double> SpawnedServer(const std::vector<std::string>& command, int clients) {
    Child server = Spawn(command);
    std::string line = ReadLine(server.out);
    const std::string said = "echo server on port ";
    if (line.rfind(said, 0) != 0) Die(("the server said: " + line).c_str());
    std::vector<double> figures = Load(server.pid, std::atoi(line.c_str() + said.size()), clients);
    ::close(server.out);
    Reap(server.pid);
    return figures;
}

std::vector<double> ScriptServer(int clients) {
    return SpawnedServer({TAVREL_HOST_COMMAND, "run", TAVREL_BENCH_SOURCE_DIR "/../examples/echo_server.lua", "0",
                          std::to_string(clients)},
                         clients);
}

std::vector<double> AsyncioServer(int clients) {
    return SpawnedServer({"python3", TAVREL_BENCH_SOURCE_DIR "/echo_asyncio_server.py", "0", std::to_string(clients)},
                         clients);
}

// One thread, nonblocking sockets, level-triggered epoll; ends once as many
// clients as expected have closed.
void ServeEcho(int listening, int clients) {
    int poller = ::epoll_create1(0);
    NonBlocking(listening);
    EpollWatch(poller, listening);
    std::vector<epoll_event> ready(1024);
    char buffer[4096];
    int closed = 0;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(kRoundSeconds + 10));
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
    std::vector<double> figures = Load(server, port, clients);
    Reap(server);
    return figures;
}

// The clients alone, against a server started elsewhere (scripts/scale-wine):
//   tcp_scale_bench --port P --clients N [--name TEXT]
// prints the clients served in the echo round and records it as a row.
int ClientsOnly(int port, int clients, const std::string& name) {
    using namespace tcp_bench;
    Round round = EchoRound(port, clients);
    for (int fd : round.fds) ::close(fd);
    bench::Row row;
    row.name = name + ", " + std::to_string(clients) + " connections: clients served in an echo round";
    row.unit = "clients";
    row.plugin = round.served;
    row.baseline = clients;
    row.ratioMin = row.ratioMedian = row.ratioMax = static_cast<double>(round.served) / clients;
    row.pairs = 1;
    row.goal = bench::Goal::PluginAtLeast(clients);
    bench::Record(row);
    return round.served == clients ? 0 : 1;
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    ::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();  // the servers inherit it
    if (argc >= 5 && std::string(argv[1]) == "--port" && std::string(argv[3]) == "--clients") {
        std::string name = argc >= 7 && std::string(argv[5]) == "--name" ? argv[6] : "scale";
        return ClientsOnly(std::atoi(argv[2]), std::atoi(argv[4]), name);
    }
    bench::Init(argc, argv);
    for (int clients : {1000, 10000}) {
        const std::string at = std::to_string(clients) + " connections";
        // The I/O threads serve 63 sockets each; the host has a few threads of its own.
        const double threads = (clients + 62) / 63 + 8;
        bench::Compare(
            {{"scale, " + at + ": clients served in an echo round", "clients", bench::Goal::PluginAtLeast(clients)},
             {"scale, " + at + ": resident memory per idle connection", "KiB", bench::Goal::PluginAtMost(10)},
             {"scale, " + at + ": server threads", "threads", bench::Goal::PluginAtMost(threads)}},
            {"script", [clients] { return ScriptServer(clients); }},
            {{"C++ epoll", [clients] { return EpollServer(clients); }},
             {"asyncio", [clients] { return AsyncioServer(clients); }, false}});
    }
    return 0;
}
