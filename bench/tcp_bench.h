// Shared pieces of the TCP benchmarks: a host with the plugin, endpoints and
// listeners with handlers, plain loopback sockets and epoll, and clocks. The
// report lines go through the pairs framework, Pairs.h.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Host.h"
#include "Pairs.h"
#include "PluginMain.h"

namespace tcp_bench {

using tavrel::host::Handlers;
using tavrel::host::Host;
using tavrel::host::Object;
using tavrel::host::Value;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time used by all threads of the process, user and system together. It does not advance while
// they sleep, unlike Clock.
inline double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// std::exit ends the whole process without unwinding the stack: destructors of local objects do
// not run, and unjoined threads are not waited for. Callers may therefore treat it as not
// returning.
inline void Die(const char* what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
}

inline sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds to port 0 so that the system picks a free port, then reads the choice back with
// getsockname and stores it in *port. The caller closes the returned descriptor.
inline int PlainListen(int* port, int backlog = 128) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) Die("listen");
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

// A blocking connect. On loopback the kernel completes it from the listener's backlog, before
// anyone calls accept, so one thread can connect first and accept afterwards. The caller closes
// the descriptor.
inline int PlainConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    return fd;
}

// Both ends of a plain loopback connection.
struct PlainPair {
    int client = -1;
    int server = -1;
};

inline std::vector<PlainPair> PlainPairs(int connections) {
    int port = 0;
    int listening = PlainListen(&port, 1024);
    std::vector<PlainPair> pairs;
    for (int i = 0; i < connections; ++i) {
        PlainPair p;
        // Connects and accepts in turn, so only one connection is waiting at a time and the
        // accepted socket is the other end of the one just made.
        p.client = PlainConnect(port);
        p.server = ::accept(listening, nullptr, nullptr);
        if (p.server < 0) Die("accept");
        pairs.push_back(p);
    }
    ::close(listening);
    return pairs;
}

// Closes both ends of each pair; the numbers stay in the vector but must not be used again.
inline void ClosePairs(const std::vector<PlainPair>& pairs) {
    for (const PlainPair& p : pairs) {
        ::close(p.client);
        ::close(p.server);
    }
}

// Reads the current flags first and adds to them, because F_SETFL replaces the whole set.
inline void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Adds fd to poller's interest list, fd as its data.
inline void EpollWatch(int poller, int fd, uint32_t events = EPOLLIN) {
    epoll_event interest{};
    interest.events = events;
    // data is a union, so code that handles the events must read data.fd and no other member.
    interest.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest);
}

// For blocking sockets: a send may take only part of the bytes, so it goes on with the rest, and
// any error, EAGAIN included, ends the program. MSG_NOSIGNAL turns a closed peer into an error
// return instead of a SIGPIPE.
inline void SendAll(int fd, const char* bytes, size_t n) {
    while (n > 0) {
        ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
        if (sent <= 0) Die("send");
        bytes += sent;
        n -= static_cast<size_t>(sent);
    }
}

// Returns only with exactly n bytes. A result of 0 means that the peer closed early and counts as
// a failure, like an error.
inline void RecvAll(int fd, char* bytes, size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(fd, bytes, n, 0);
        if (got <= 0) Die("recv");
        bytes += got;
        n -= static_cast<size_t>(got);
    }
}

// A host with the plugin, and handler sets made of plain lambdas.
struct Script {
    Script() { host.LoadEntry(&REALPluginMain); }

    Object Endpoint(Handlers handlers = {}) { return host.New("TCPEndpoint", std::move(handlers)); }

    // A true result from Connect does not yet mean an established connection; callers spin until
    // the Connected property holds before they use the endpoint.
    Object Connect(Object endpoint, int port) {
        host.Set(endpoint, "Address", "127.0.0.1");
        host.Set(endpoint, "Port", port);
        if (!host.Call(endpoint, "Connect").AsBoolean()) Die("Connect");
        return endpoint;
    }

    // Busy TSPoll until done() holds; false after timeoutSeconds.
    template <class F>
    bool Spin(F done, double timeoutSeconds = 120) {
        // The cast is needed because a duration in fractional seconds does not convert implicitly
        // to the clock's own duration type.
        auto deadline = Clock::now() +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
        // The condition is tested before the first poll, so one that already holds returns true at
        // once. The deadline is looked at only between polls, so a long handler can overrun it.
        while (!done()) {
            if (Clock::now() > deadline) return false;
            host.Poll();
        }
        return true;
    }

    // Connects every endpoint to a plain listener of this process and spins
    // until all are Connected; answers the accepted plain peers, in order,
    // for the caller to close.
    std::vector<int> ConnectToPlainPeers(const std::vector<Object>& endpoints) {
        int port = 0;
        int listening = PlainListen(&port, 1024);
        std::vector<int> peers;
        for (const Object& endpoint : endpoints) {
            Connect(endpoint, port);
            // Accepting right after each Connect keeps the order, so peers[i] is the other end of
            // endpoints[i].
            peers.push_back(::accept(listening, nullptr, nullptr));
        }
        if (!Spin([&] {
                for (const Object& e : endpoints)
                    if (!host.Get(e, "Connected").AsBoolean()) return false;
                return true;
            }))
            Die("connected");
        ::close(listening);
        return peers;
    }

    Host host;
};

using bench::Median;

// Takes the second field of statm, the resident pages, and turns it into KiB: with 4096-byte
// pages, 1000 pages give 4000. The result is 0 if the file cannot be opened or read.
inline long ResidentKiB() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

inline void RaiseDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit up to the hard limit without special rights, so only
    // rlim_cur changes.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tcp_bench
