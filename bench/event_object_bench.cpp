// The stand-in's event objects: what a set and a reset cost with nobody
// waiting, and what a wake of a waiting thread costs, by a set and by a
// socket's readiness, each beside the plain equivalent on this machine:
// - set + reset: a bool under a std::mutex;
// - a set waking a thread waiting on one event, and on 64 events of which 63
//   carry a selected socket: two threads handing a turn back and forth
//   through two eventfds, each blocked in epoll_wait (the 64-event case with
//   63 sockets on that epoll);
// - a byte's readiness waking a thread that waits on its socket's event: a
//   one-byte ping-pong between two threads, each waiting on its end's event
//   (selected for what an endpoint selects),
//   against the same ping-pong with each thread blocked in epoll_wait.
#include "platform/LinuxNet.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Pairs.h"
#include "platform/WinSock2.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSetResets = 400000;
constexpr int kTurns = 20000;  // hand-overs each way in a wake run
constexpr int kServed = 63;    // sockets beside the wake event in a 64-event wait
// What the plugin selects for a connected endpoint.
constexpr win32::LONG kEndpointEvents = win32::FD_READ | win32::FD_WRITE | win32::FD_CLOSE;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
    std::exit(1);
}

double NanosecondsEach(Clock::time_point start, int count) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

double SetResetPlugin() {
    win32::WSAEVENT event = win32::WSACreateEvent();
    if (event == win32::WSA_INVALID_EVENT) Die("WSACreateEvent");
    auto start = Clock::now();
    for (int i = 0; i < kSetResets; ++i) {
        win32::WSASetEvent(event);
        win32::WSAResetEvent(event);
    }
    double ns = NanosecondsEach(start, kSetResets);
    win32::WSACloseEvent(event);
    return ns;
}

double SetResetMutex() {
    std::mutex lock;
    volatile bool signalled = false;
    auto start = Clock::now();
    for (int i = 0; i < kSetResets; ++i) {
        {
            std::lock_guard guard(lock);
            signalled = true;
        }
        std::lock_guard guard(lock);
        signalled = false;
    }
    double ns = NanosecondsEach(start, kSetResets);
    if (signalled) Die("mutex");
    return ns;
}

// Connected loopback stream pairs of the stand-in: ends[2i] and ends[2i + 1].
std::vector<win32::SOCKET> StandInPairs(int count) {
    win32::SOCKET listener = win32::socket(win32::AF_INET, win32::SOCK_STREAM, win32::IPPROTO_TCP);
    win32::sockaddr_in address{};
    address.sin_family = win32::AF_INET;
    address.sin_addr.s_addr = win32::htonl(win32::INADDR_LOOPBACK);
    int length = sizeof address;
    if (win32::bind(listener, reinterpret_cast<win32::sockaddr*>(&address), sizeof address) != 0 ||
        win32::listen(listener, 128) != 0 ||
        win32::getsockname(listener, reinterpret_cast<win32::sockaddr*>(&address), &length) != 0)
        Die("stand-in listener");
    std::vector<win32::SOCKET> ends;
    for (int i = 0; i < count; ++i) {
        win32::SOCKET client = win32::socket(win32::AF_INET, win32::SOCK_STREAM, win32::IPPROTO_TCP);
        if (win32::connect(client, reinterpret_cast<win32::sockaddr*>(&address), sizeof address) != 0)
            Die("stand-in win32::connect");
        win32::SOCKET server = win32::accept(listener, nullptr, nullptr);
        if (server == win32::INVALID_SOCKET) Die("stand-in win32::accept");
        win32::BOOL one = win32::TRUE;
        win32::setsockopt(client, win32::IPPROTO_TCP, win32::TCP_NODELAY, reinterpret_cast<const char*>(&one),
                          sizeof one);
        win32::setsockopt(server, win32::IPPROTO_TCP, win32::TCP_NODELAY, reinterpret_cast<const char*>(&one),
                          sizeof one);
        ends.push_back(client);
        ends.push_back(server);
    }
    win32::closesocket(listener);
    return ends;
}

// Two threads hand a turn back and forth through two events, each waiting on
// its own with `extra` more events (each with a selected, idle socket) ahead
// of it. Answers microseconds per hand-over.
double HandOverPlugin(int extra) {
    std::vector<win32::SOCKET> ends = StandInPairs(extra);
    std::vector<win32::WSAEVENT> quiet[2];
    for (int i = 0; i < extra; ++i)
        for (int side = 0; side < 2; ++side) {
            win32::WSAEVENT event = win32::WSACreateEvent();
            win32::WSAEventSelect(ends[static_cast<std::size_t>(2 * i + side)], event,
                                  win32::FD_READ | win32::FD_CLOSE);
            quiet[side].push_back(event);
        }
    win32::WSAEVENT turn[2] = {win32::WSACreateEvent(), win32::WSACreateEvent()};
    auto player = [&](int side) {
        std::vector<win32::WSAEVENT> waited = quiet[side];
        waited.push_back(turn[side]);
        const win32::DWORD count = static_cast<win32::DWORD>(waited.size());
        for (int i = 0; i < kTurns; ++i) {
            if (side == 1 || i > 0) {
                if (win32::WSAWaitForMultipleEvents(count, waited.data(), win32::FALSE, 10000, win32::FALSE) !=
                    count - 1)
                    Die("hand-over wait");
                win32::WSAResetEvent(turn[side]);
            }
            win32::WSASetEvent(turn[1 - side]);
        }
        if (side == 0 &&
            win32::WSAWaitForMultipleEvents(count, waited.data(), win32::FALSE, 10000, win32::FALSE) != count - 1)
            Die("last hand-over");
    };
    auto start = Clock::now();
    std::thread other(player, 1);
    player(0);
    other.join();
    double us = NanosecondsEach(start, 2 * kTurns) / 1000;
    for (win32::WSAEVENT event : turn) win32::WSACloseEvent(event);
    for (win32::SOCKET s : ends) win32::closesocket(s);
    for (auto& events : quiet)
        for (win32::WSAEVENT event : events) win32::WSACloseEvent(event);
    return us;
}

// Plain connected loopback stream pairs: fds[2i] and fds[2i + 1].
std::vector<int> PlainPairs(int count) {
    int listener = ::socket(lnx::kAfInet, ::SOCK_STREAM, 0);
    ::sockaddr_in address{};
    address.sin_family = lnx::kAfInet;
    address.sin_addr.s_addr = ::htonl(0x7F000001);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<::sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<::sockaddr*>(&address), &length) != 0)
        Die("plain listener");
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int client = ::socket(lnx::kAfInet, ::SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<::sockaddr*>(&address), sizeof address) != 0) Die("plain connect");
        int server = ::accept(listener, nullptr, nullptr);
        if (server < 0) Die("plain accept");
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, lnx::kTcpNoDelay, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, lnx::kTcpNoDelay, &one, sizeof one);
        fds.push_back(client);
        fds.push_back(server);
    }
    ::close(listener);
    return fds;
}

void Register(int epoll, int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl");
}

// The same hand-over through eventfds, each thread blocked in epoll_wait on an
// epoll holding its eventfd and `extra` idle sockets.
double HandOverEpoll(int extra) {
    std::vector<int> fds = PlainPairs(extra);
    int turn[2] = {::eventfd(0, EFD_NONBLOCK), ::eventfd(0, EFD_NONBLOCK)};
    int epoll[2] = {::epoll_create1(0), ::epoll_create1(0)};
    for (int side = 0; side < 2; ++side) {
        for (int i = 0; i < extra; ++i) Register(epoll[side], fds[static_cast<std::size_t>(2 * i + side)], EPOLLIN);
        Register(epoll[side], turn[side], EPOLLIN);
    }
    auto await = [&](int side) {
        epoll_event reports[64];
        for (;;) {
            int n = ::epoll_wait(epoll[side], reports, 64, 10000);
            if (n <= 0) Die("epoll hand-over");
            std::uint64_t value = 0;
            if (::read(turn[side], &value, sizeof value) == sizeof value) return;
        }
    };
    auto player = [&](int side) {
        const std::uint64_t one = 1;
        for (int i = 0; i < kTurns; ++i) {
            if (side == 1 || i > 0) await(side);
            if (::write(turn[1 - side], &one, sizeof one) != sizeof one) Die("eventfd write");
        }
        if (side == 0) await(side);
    };
    auto start = Clock::now();
    std::thread other(player, 1);
    player(0);
    other.join();
    double us = NanosecondsEach(start, 2 * kTurns) / 1000;
    for (int side = 0; side < 2; ++side) {
        ::close(turn[side]);
        ::close(epoll[side]);
    }
    for (int fd : fds) ::close(fd);
    return us;
}

// A byte back and forth over one connection, each thread waiting on the event
// of its end for FD_READ. Microseconds per one-way trip.
double PingPongPlugin() {
    std::vector<win32::SOCKET> ends = StandInPairs(1);
    win32::WSAEVENT events[2] = {win32::WSACreateEvent(), win32::WSACreateEvent()};
    for (int side = 0; side < 2; ++side)
        win32::WSAEventSelect(ends[static_cast<std::size_t>(side)], events[side], kEndpointEvents);
    auto player = [&](int side) {
        win32::SOCKET s = ends[static_cast<std::size_t>(side)];
        char byte = 'x';
        for (int i = 0; i < kTurns; ++i) {
            if (side == 1 || i > 0) {
                for (;;) {
                    if (win32::WSAWaitForMultipleEvents(1, &events[side], win32::FALSE, 10000, win32::FALSE) !=
                        win32::WSA_WAIT_EVENT_0)
                        Die("ping-pong wait");
                    win32::WSANETWORKEVENTS ne{};
                    win32::WSAEnumNetworkEvents(s, events[side], &ne);
                    if ((ne.lNetworkEvents & win32::FD_READ) != 0 && win32::recv(s, &byte, 1, 0) == 1) break;
                }
            }
            if (win32::send(s, &byte, 1, 0) != 1) Die("ping-pong win32::send");
        }
        if (side == 0) {
            while (win32::recv(s, &byte, 1, 0) != 1)
                if (win32::WSAWaitForMultipleEvents(1, &events[side], win32::FALSE, 10000, win32::FALSE) !=
                    win32::WSA_WAIT_EVENT_0)
                    Die("last ping");
        }
    };
    auto start = Clock::now();
    std::thread other(player, 1);
    player(0);
    other.join();
    double us = NanosecondsEach(start, 2 * kTurns) / 1000;
    for (win32::SOCKET s : ends) win32::closesocket(s);
    for (win32::WSAEVENT event : events) win32::WSACloseEvent(event);
    return us;
}

double PingPongEpoll() {
    std::vector<int> fds = PlainPairs(1);
    auto player = [&](int side) {
        int fd = fds[static_cast<std::size_t>(side)];
        int epoll = ::epoll_create1(0);
        Register(epoll, fd, EPOLLIN);
        char byte = 'x';
        epoll_event report{};
        for (int i = 0; i < kTurns; ++i) {
            if (side == 1 || i > 0) {
                if (::epoll_wait(epoll, &report, 1, 10000) != 1 || ::read(fd, &byte, 1) != 1) Die("epoll ping");
            }
            if (::write(fd, &byte, 1) != 1) Die("epoll pong");
        }
        if (side == 0 && (::epoll_wait(epoll, &report, 1, 10000) != 1 || ::read(fd, &byte, 1) != 1))
            Die("last epoll ping");
        ::close(epoll);
    };
    auto start = Clock::now();
    std::thread other(player, 1);
    player(0);
    other.join();
    double us = NanosecondsEach(start, 2 * kTurns) / 1000;
    for (int fd : fds) ::close(fd);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Init(argc, argv);
    win32::WSADATA data;
    if (win32::WSAStartup(0x0202, &data) != 0) Die("WSAStartup");
    bench::Compare(bench::Figure{"event set + reset, nobody waiting", "ns", bench::Goal::RatioAtMost(2)},
                   SetResetPlugin, SetResetMutex);
    bench::Compare(
        bench::Figure{"wake by a set, waiting on 1 event", "us", bench::Goal::RatioAtMost(1.5)},
        [] { return HandOverPlugin(0); }, [] { return HandOverEpoll(0); });
    // A wait lists itself on each of its events at every call, as the Windows
    // call does; the epoll thread registered its descriptors once.
    bench::Compare(
        bench::Figure{"wake by a set, waiting on 64 events with 63 sockets", "us", bench::Goal::RatioAtMost(2)},
        [] { return HandOverPlugin(kServed); }, [] { return HandOverEpoll(kServed); });
    bench::Compare(bench::Figure{"wake by a byte's readiness, 1-byte ping-pong", "us", bench::Goal::RatioAtMost(1.5)},
                   PingPongPlugin, PingPongEpoll);
    win32::WSACleanup();
}
