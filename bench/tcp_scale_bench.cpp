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
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "engine/IoThreads.h"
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
    // Of the ping-pong phase, when asked for (ClientsOnly's --exchange-seconds).
    long exchanges = 0;
    double exchangeSeconds = 0;
    std::vector<double> watchedCpu;  // CPU seconds of each watched process over it
};

// CPU seconds (user and system, all threads) of the process `pid` so far.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');  // the name, in parentheses, may hold spaces
    if (at == std::string::npos) return 0;
    std::istringstream fields(text.substr(at + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Clients in flight on one epoll: each has sent a message and waits for it to
// come back whole; Drive hands each one whose echo is whole to `echoed`,
// which sends the next and answers true to keep it waiting, or answers false.
// A client whose connect or socket fails, or whose echo is whole and done, is
// taken off the poller.
struct Flight {
    int poller = -1;
    std::vector<int>& fds;
    std::vector<size_t> held;
    std::vector<bool> connecting;
    int pending = 0;  // clients still waiting

    void Watch(size_t i, uint32_t events) {
        epoll_event interest{};
        interest.events = events;
        interest.data.u64 = static_cast<uint64_t>(i);
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fds[i], &interest);
    }

    template <typename Echoed>
    void Drive(Clock::time_point deadline, Echoed echoed) {
        static const char message[kMessage] = {};
        char buffer[4096];
        std::vector<epoll_event> ready(1024);
        while (pending > 0 && Clock::now() < deadline) {
            int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 100);
            for (int k = 0; k < n; ++k) {
                size_t i = ready[static_cast<size_t>(k)].data.u64;
                int fd = fds[i];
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
                    Watch(i, EPOLLIN);
                    continue;
                }
                ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got < 0 && errno == EAGAIN) continue;
                if (got <= 0) {
                    ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                    --pending;
                    continue;
                }
                held[i] += static_cast<size_t>(got);
                if (held[i] < kMessage) continue;
                held[i] = 0;
                if (echoed(i) && ::send(fd, message, kMessage, MSG_NOSIGNAL) == static_cast<ssize_t>(kMessage))
                    continue;
                ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                --pending;
            }
        }
    }
};

Clock::time_point After(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Every client connects at once, sends one message and waits for its echo.
// With exchangeSeconds > 0 every client served then ping-pongs, all at once,
// sending the next message as soon as its echo is whole, until that many
// seconds have passed (each then finishes the exchange it is in); the CPU
// time the processes in `watched` spent meanwhile is taken too.
Round EchoRound(int port, int clients, double exchangeSeconds = 0, const std::vector<pid_t>& watched = {}) {
    Round round;
    Flight flight{::epoll_create1(0), round.fds, std::vector<size_t>(static_cast<size_t>(clients), 0),
                  std::vector<bool>(static_cast<size_t>(clients), true), clients};
    const sockaddr_in server = Loopback(port);
    for (int i = 0; i < clients; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) Die("socket");
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)
            Die("connect");
        round.fds.push_back(fd);
        flight.Watch(static_cast<size_t>(i), EPOLLOUT);
    }
    std::vector<size_t> served;
    flight.Drive(After(kRoundSeconds), [&](size_t i) {
        ++round.served;
        served.push_back(i);
        return false;
    });
    if (exchangeSeconds > 0 && !served.empty()) {
        static const char message[kMessage] = {};
        flight.pending = 0;
        for (pid_t pid : watched) round.watchedCpu.push_back(-CpuSeconds(pid));
        const auto start = Clock::now();
        for (size_t i : served) {
            if (::send(round.fds[i], message, kMessage, MSG_NOSIGNAL) != static_cast<ssize_t>(kMessage)) continue;
            flight.Watch(i, EPOLLIN);
            ++flight.pending;
        }
        const auto end = After(exchangeSeconds);
        flight.Drive(After(exchangeSeconds + kRoundSeconds), [&](size_t) {
            ++round.exchanges;
            return Clock::now() < end;
        });
        round.exchangeSeconds = Seconds(Clock::now() - start);
        for (size_t k = 0; k < watched.size(); ++k) round.watchedCpu[k] += CpuSeconds(watched[k]);
    }
    ::close(flight.poller);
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

// The clients alone, against a server started elsewhere (scripts/scale-wine,
// scripts/io-models-wine):
//   tcp_scale_bench --port P --clients N [--name TEXT] [--exchange-seconds S] [--watch PID]...
// prints the clients served in the echo round ("served K of N") and records
// it as a row. With --exchange-seconds, the clients served then ping-pong for
// S seconds (all at once) and what they exchanged is printed
// ("exchanges E in T s", T from the first send to the last echo).
// With --watch (any number of them), once that is done and the clients have
// been idle for half a second, still connected, each process's name, resident
// and peak resident memory and threads are read from /proc and printed, one
// line each, with the CPU time it spent over the ping-pong when there was one:
//   watch PID NAME: VmRSS K kB, VmHWM K kB, Threads T[, CPU C s over the ping-pong]
int ClientsOnly(int port, int clients, const std::string& name, double exchangeSeconds,
                const std::vector<pid_t>& watched) {
    using namespace tcp_bench;
    Round round = EchoRound(port, clients, exchangeSeconds, watched);
    std::printf("served %d of %d\n", round.served, clients);
    if (!watched.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (size_t k = 0; k < watched.size(); ++k) {
            const pid_t pid = watched[k];
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string command;
            std::getline(comm, command);
            std::printf("watch %d %s: VmRSS %ld kB, VmHWM %ld kB, Threads %ld", static_cast<int>(pid),
                        command.empty() ? "?" : command.c_str(), StatusField(pid, "VmRSS"), StatusField(pid, "VmHWM"),
                        StatusField(pid, "Threads"));
            if (k < round.watchedCpu.size()) std::printf(", CPU %.2f s over the ping-pong", round.watchedCpu[k]);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    for (int fd : round.fds) ::close(fd);
    const std::string at = name + ", " + std::to_string(clients) + " connections: ";
    bench::Row row;
    row.name = at + "clients served in an echo round";
    row.unit = "clients";
    row.plugin = round.served;
    row.baseline = clients;
    row.ratioMin = row.ratioMedian = row.ratioMax = static_cast<double>(round.served) / clients;
    row.pairs = 1;
    row.goal = bench::Goal::PluginAtLeast(clients);
    bench::Record(row);
    if (exchangeSeconds > 0) {
        std::printf("exchanges %ld in %.3f s\n", round.exchanges, round.exchangeSeconds);
        std::fflush(stdout);
    }
    return round.served == clients ? 0 : 1;
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    ::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();  // the servers inherit it
    if (argc >= 2 && std::string(argv[1]) == "--port") {
        int port = 0, clients = 0;
        std::string name = "scale";
        double exchangeSeconds = 0;
        std::vector<pid_t> watched;
        for (int i = 1; i < argc; i += 2) {
            const std::string option = argv[i];
            if (i + 1 >= argc) Die(("no value after " + option).c_str());
            const char* value = argv[i + 1];
            if (option == "--port") {
                port = std::atoi(value);
            } else if (option == "--clients") {
                clients = std::atoi(value);
            } else if (option == "--name") {
                name = value;
            } else if (option == "--exchange-seconds") {
                exchangeSeconds = std::atof(value);
            } else if (option == "--watch") {
                watched.push_back(static_cast<pid_t>(std::atoi(value)));
            } else {
                Die(("unknown option " + option).c_str());
            }
        }
        if (port <= 0 || clients <= 0) Die("--port and --clients are needed");
        return ClientsOnly(port, clients, name, exchangeSeconds, watched);
    }
    bench::Init(argc, argv);
    for (int clients : {1000, 10000}) {
        const std::string at = std::to_string(clients) + " connections";
        // The completion port's threads however many connect, the
        // listener's group, and a few of the host's own.
        const double threads = kPortThreads + 8;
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
