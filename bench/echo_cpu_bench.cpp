// What one connection's exchanges cost the server in CPU time: the guide's
// echo server (examples/echo_server.lua) under tavrel-host, against an echo
// server on Python's asyncio (echo_asyncio_server.py), each in a process of
// its own, driven by one ping-pong client of 64 bytes from this process on
// loopback.
//
// The server's CPU time (user and system, every thread of the process) is
// read from /proc around a window of exchanges, after a warm-up, so that
// starting the interpreter and loading the script or the plugin do not count.
// A poll loop that spins while it waits shows here and not in a round-trip
// figure: the wait is on another process's answer. A second window has the
// client pause before each exchange, as a client with work of its own does.
#include <dirent.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "tcp_bench.h"

namespace tcp_bench {
namespace {

constexpr size_t kMessage = 64;
constexpr int kWarmUp = 2000;
constexpr int kExchanges = 40000;
constexpr double kRunSeconds = 30;  // a window ends here even if not all exchanges ran
// A client that works between exchanges leaves the server longer quiet
// spells: a loop that spins through them pays for every microsecond.
constexpr int kPauseUs = 50;

// CPU time of each thread of pid so far, in ns (the first field of its
// schedstat: time on a CPU, user and system alike).
std::map<long, double> ThreadCpuNs(pid_t pid) {
    std::map<long, double> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) Die("opendir /proc/<pid>/task");
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        FILE* f = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
        if (!f) continue;  // a thread that just ended
        double ns = 0;
        if (std::fscanf(f, "%lf", &ns) == 1) threads[std::atol(entry->d_name)] = ns;
        std::fclose(f);
    }
    ::closedir(dir);
    return threads;
}

// The process's user and system time, threads that ended included, in ns; at
// the clock tick's resolution.
double ProcessCpuNs(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) Die("open /proc/<pid>/stat");
    char line[4096] = {};
    if (!std::fgets(line, sizeof line, f)) Die("read /proc/<pid>/stat");
    std::fclose(f);
    // Fields 14 and 15, counted after the command's closing parenthesis.
    const char* at = std::strrchr(line, ')');
    if (!at) Die("parse /proc/<pid>/stat");
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        Die("parse /proc/<pid>/stat");
    return static_cast<double>(utime + stime) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Snapshot {
    std::map<long, double> threads;
    double process = 0;
};

Snapshot Take(pid_t pid) { return {ThreadCpuNs(pid), ProcessCpuNs(pid)}; }

// CPU ns between two snapshots: per thread when the same threads ran
// throughout (exact), else the whole process's ticks.
double CpuNsBetween(const Snapshot& before, const Snapshot& after) {
    bool same = before.threads.size() == after.threads.size();
    double ns = 0;
    for (const auto& [tid, cpu] : after.threads) {
        auto it = before.threads.find(tid);
        if (it == before.threads.end()) {
            same = false;
            break;
        }
        ns += cpu - it->second;
    }
    if (same) return ns;
    std::fprintf(stderr, "echo_cpu_bench: the server's threads changed; CPU time at tick resolution\n");
    return after.process - before.process;
}

// One exchange; with a pause first, the client's own work between two, during
// which the server waits for its next request.
void Exchange(int fd, int pauseUs = 0) {
    static const char message[kMessage] = {};
    char echo[kMessage];
    if (pauseUs > 0)
        for (auto until = Clock::now() + std::chrono::microseconds(pauseUs); Clock::now() < until;) {}
    SendAll(fd, message, kMessage);
    RecvAll(fd, echo, kMessage);
}

// A window of exchanges: the server's CPU us per exchange and the wall us per
// exchange (the pauses included).
std::pair<double, double> Window(int fd, pid_t server, int exchanges, int pauseUs) {
    const auto deadline = Clock::now() +
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kRunSeconds));
    Snapshot before = Take(server);
    auto start = Clock::now();
    int done = 0;
    while (done < exchanges && (done % 256 != 0 || Clock::now() < deadline)) {
        Exchange(fd, pauseUs);
        ++done;
    }
    double wall = Seconds(Clock::now() - start);
    Snapshot after = Take(server);
    return {CpuNsBetween(before, after) / 1e3 / done, wall * 1e6 / done};
}

// Figures of one run: CPU us per exchange and round trip, then CPU us per
// exchange with the client pausing kPauseUs before each.
std::vector<double> Drive(const std::vector<std::string>& command) {
    Child server = Spawn(command);
    std::string line = ReadLine(server.out);
    const std::string said = "echo server on port ";
    if (line.rfind(said, 0) != 0) Die((command[0] + " said: " + line).c_str());
    int fd = PlainConnect(std::atoi(line.c_str() + said.size()));
    timeval patience{10, 0};  // a server that stops answering ends the benchmark, not hangs it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (int i = 0; i < kWarmUp; ++i) Exchange(fd);
    auto [cpu, roundTrip] = Window(fd, server.pid, kExchanges, 0);
    for (int i = 0; i < kWarmUp; ++i) Exchange(fd, kPauseUs);
    double pausedCpu = Window(fd, server.pid, kExchanges / 2, kPauseUs).first;
    ::close(fd);
    ::close(server.out);
    Reap(server.pid);
    return {cpu, roundTrip, pausedCpu};
}

std::vector<double> ScriptServer() {
    return Drive({TAVREL_HOST_COMMAND, "run", TAVREL_BENCH_SOURCE_DIR "/../examples/echo_server.lua", "0", "1"});
}

std::vector<double> AsyncioServer() {
    return Drive({"python3", TAVREL_BENCH_SOURCE_DIR "/echo_asyncio_server.py", "0", "1"});
}

}  // namespace
}  // namespace tcp_bench

int main(int argc, char** argv) {
    using namespace tcp_bench;
    bench::Init(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    bench::Compare({{"echo 64 bytes, 1 connection: server CPU per exchange", "us", bench::Goal::RatioAtMost(1.5)},
                    {"echo 64 bytes, 1 connection: round trip", "us", bench::Goal::None()},
                    {"echo 64 bytes, 1 connection, client pausing " + std::to_string(kPauseUs) +
                         " us: server CPU per exchange",
                     "us", bench::Goal::RatioAtMost(1.5)}},
                   {"script", ScriptServer}, {{"Python asyncio", AsyncioServer}});
    return 0;
}
