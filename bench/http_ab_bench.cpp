// A real client's load: ApacheBench against bench/http_server.lua run by
// tavrel-host, one connection at a time, 50 and 200 at once, beside servers
// doing the same work (read a request to its blank line, answer it with
// 1 KiB, then close), each in a process of its own, on loopback, with a
// bounded request count: Python's asyncio on uvloop's event loop and Node's
// net module, the fastest servers of a scripting language's event loop a
// user would pick here; the goals are set against the faster of the two in
// each pair. Plain asyncio and a C++ epoll server are shown for reference,
// the second as what the machine can do at all. Beside each rate, the share
// of ab's run that ab spent on the CPU: ab is one thread, and where that
// share is near 1 against a server, ab, not the server, sets the rate; so
// the last comparison runs five of them side by side.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "tcp_bench.h"

namespace http_bench {
namespace {

using tcp_bench::Child;
using tcp_bench::Die;
using tcp_bench::EpollWatch;
using tcp_bench::ReadAll;
using tcp_bench::ReadLine;
using tcp_bench::Reap;
using tcp_bench::Spawn;

constexpr int kRequests = 5000;

const std::string& Response() {
    static const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" +
                                        std::string(1024, 'x');
    return response;
}

double Field(const std::string& report, const std::string& label) {
    size_t at = report.find(label);
    if (at == std::string::npos) return -1;
    return std::atof(report.c_str() + at + label.size());
}

// What a run of ab gives: the requests per second it measured, and how much
// of its run it spent on the CPU. ab is one thread: near 1 it is what limits
// the rate, whatever the server does.
struct AbRun {
    double rate = 0;
    double busy = 0;
};

// `processes` runs of ab side by side share the requests and the
// concurrency: with more than one, ab no longer sets the rate, the server
// does. The rate is then that of all of them (the requests over the time
// from the first start to the last end), the share on the CPU their mean.
AbRun LoadWithAb(int port, int concurrency, int processes = 1) {
    if (kRequests % processes != 0 || concurrency % processes != 0) Die("ab runs that do not share the load evenly");
    const auto start = std::chrono::steady_clock::now();
    const int each = kRequests / processes;
    std::vector<Child> runs;
    for (int i = 0; i < processes; ++i) {
        runs.push_back(Spawn({"ab", "-q", "-n", std::to_string(each), "-c", std::to_string(concurrency / processes),
                              "http://127.0.0.1:" + std::to_string(port) + "/"}));
    }
    auto seconds = [](const ::timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    double rate = 0;
    double cpu = 0;
    for (Child& ab : runs) {
        std::string report = ReadAll(ab.out);
        ::close(ab.out);
        int status = 0;
        ::rusage usage{};
        ::wait4(ab.pid, &status, 0, &usage);
        rate = Field(report, "Requests per second:");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || rate <= 0) {
            std::fprintf(stderr, "%s", report.c_str());
            Die("ab");
        }
        // Every answer must have arrived whole. (Against a fast server ab may
        // count "Length" failures even so; the bytes are what is checked.)
        double expected = static_cast<double>(Response().size()) * each;
        if (Field(report, "Complete requests:") != each || Field(report, "Total transferred:") != expected) {
            std::fprintf(stderr, "%s", report.c_str());
            Die("ab reported missing requests or bytes");
        }
        cpu += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (processes > 1) rate = each * processes / wall;
    return AbRun{rate, cpu / processes / wall};
}

// A server in a process of its own that prints "port N" once it listens and
// ends after kRequests answers.
AbRun SpawnedServer(const std::vector<std::string>& command, int concurrency, int processes) {
    Child server = Spawn(command);
    std::string line = ReadLine(server.out);
    if (line.rfind("port ", 0) != 0) Die((command[0] + " said: " + line).c_str());
    AbRun run = LoadWithAb(std::atoi(line.c_str() + 5), concurrency, processes);
    ::close(server.out);
    Reap(server.pid);
    return run;
}

AbRun ScriptServer(int concurrency, int processes) {
    return SpawnedServer({TAVREL_HOST_COMMAND, "run", TAVREL_BENCH_SOURCE_DIR "/http_server.lua", "0",
                          std::to_string(kRequests)},
                         concurrency, processes);
}

AbRun AsyncioServer(int concurrency, int processes, bool uvloop) {
    std::vector<std::string> command{tcp_bench::kPython, TAVREL_BENCH_SOURCE_DIR "/http_asyncio_server.py"};
    if (uvloop) command.push_back("--uvloop");
    command.insert(command.end(), {"0", std::to_string(kRequests)});
    return SpawnedServer(command, concurrency, processes);
}

AbRun NodeServer(int concurrency, int processes) {
    return SpawnedServer({"node", TAVREL_BENCH_SOURCE_DIR "/http_node_server.js", "0", std::to_string(kRequests)},
                         concurrency, processes);
}

// The baseline: one thread, nonblocking sockets, level-triggered epoll.
void ServeWithEpoll(int listening, int requests) {
    int poller = ::epoll_create1(0);
    struct Connection {
        std::string request;
        size_t sent = 0;
        bool answering = false;
    };
    std::map<int, Connection> connections;
    auto finish = [&](int fd) {
        ::close(fd);
        connections.erase(fd);
    };
    ::fcntl(listening, F_SETFL, O_NONBLOCK);
    EpollWatch(poller, listening);
    int served = 0;
    std::vector<epoll_event> ready(64);
    char buffer[4096];
    while (served < requests) {
        int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 1000);
        for (int i = 0; i < n; ++i) {
            int fd = ready[static_cast<size_t>(i)].data.fd;
            if (fd == listening) {
                for (int c; (c = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    connections[c] = Connection{};
                    EpollWatch(poller, c);
                }
                continue;
            }
            Connection& c = connections[fd];
            if (!c.answering) {
                ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    if (got == 0 || errno != EAGAIN) finish(fd);
                    continue;
                }
                c.request.append(buffer, static_cast<size_t>(got));
                if (c.request.find("\r\n\r\n") == std::string::npos) continue;
                c.answering = true;
            }
            const std::string& response = Response();
            ssize_t sent = ::send(fd, response.data() + c.sent, response.size() - c.sent, MSG_NOSIGNAL);
            if (sent > 0) c.sent += static_cast<size_t>(sent);
            else if (errno != EAGAIN) {
                finish(fd);
                continue;
            }
            if (c.sent == response.size()) {
                ++served;
                finish(fd);
            } else {
                epoll_event interest{};
                interest.events = EPOLLOUT;
                interest.data.fd = fd;
                ::epoll_ctl(poller, EPOLL_CTL_MOD, fd, &interest);
            }
        }
    }
    for (auto& [fd, c] : connections) ::close(fd);
    ::close(poller);
}

AbRun EpollServer(int concurrency, int processes) {
    int port = 0;
    int listening = tcp_bench::PlainListen(&port, 512);
    std::fflush(nullptr);
    pid_t server = ::fork();
    if (server < 0) Die("fork");
    if (server == 0) {
        ServeWithEpoll(listening, kRequests);
        ::_exit(0);
    }
    ::close(listening);
    AbRun run = LoadWithAb(port, concurrency, processes);
    Reap(server);
    return run;
}

bench::Measure Both(std::function<AbRun()> run) {
    return [run] {
        AbRun r = run();
        return std::vector<double>{r.rate, r.busy};
    };
}

}  // namespace
}  // namespace http_bench

int main(int argc, char** argv) {
    using namespace http_bench;
    bench::Init(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    for (auto [check, what] :
         {std::pair{"command -v ab", "ab (apache2-utils)"}, std::pair{"command -v node", "node (nodejs)"},
          std::pair{tcp_bench::kUvloopCheck, "uvloop (python3-uvloop)"}}) {
        if (::system((std::string(check) + " >/dev/null 2>&1").c_str()) != 0) {
            std::fprintf(stderr, "http_ab_bench: %s is missing; run scripts/setup\n", what);
            return 1;
        }
    }
    const std::string n = std::to_string(kRequests);
    // The goals' runs, one ab each; then five side by side, 50 connections
    // in all, where the servers' own capacity shows. (The processes share the
    // requests evenly: each server ends after all of them.)
    const std::pair<int, int> loads[] = {{1, 1}, {50, 1}, {200, 1}, {50, 5}};
    for (const auto& load : loads) {
        const int c = load.first;
        const int k = load.second;
        std::string what = k == 1 ? "http GET 1 KiB, ab -c " + std::to_string(c) + " -n " + n
                                  : "http GET 1 KiB, " + std::to_string(k) + " ab side by side, -c " +
                                        std::to_string(c / k) + " each, -n " + n + " in all";
        bench::Compare({{what, "req/s", k == 1 ? bench::Goal::RatioAtLeast(1.1) : bench::Goal::None()},
                        {what + ": ab's share of its run on the CPU", "", bench::Goal::None()}},
                       {"script", Both([c, k] { return ScriptServer(c, k); })},
                       {{"C++ epoll", Both([c, k] { return EpollServer(c, k); }), /*judged=*/false},
                        {"Python asyncio", Both([c, k] { return AsyncioServer(c, k, false); }), false},
                        {"asyncio on uvloop", Both([c, k] { return AsyncioServer(c, k, true); }), false},
                        {"Node net", Both([c, k] { return NodeServer(c, k); }), false}},
                       {{"faster of uvloop and Node", {"asyncio on uvloop", "Node net"}}});
    }
    return 0;
}
