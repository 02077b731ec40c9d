// The peers of tests/platform/PosixPeer.h on Windows: plain Windows Sockets on
// 127.0.0.1. A Windows program cannot make namespaces or drop rights as the
// Linux children do. scripts/test windows runs the whole suite inside a
// private network namespace (TAVREL_PRIVATE_NETWORK is set there): a body
// that needs no files of its own runs in the test's process then; anything
// else answers kCannotIsolate.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PosixPeer.h"

namespace peer {
namespace {

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int Checked(int result, const char* what) {
    if (result < 0) {
        std::fprintf(stderr, "%s: error %d\n", what, ::WSAGetLastError());
        std::abort();
    }
    return result;
}

int NewSocket() { return Checked(static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0)), "socket"); }

}  // namespace

int Listen(std::uint16_t& port) {
    int fd = NewSocket();
    sockaddr_in address = LoopbackAddress(0);
    Checked(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
    Checked(::listen(fd, 16), "listen");
    int length = sizeof address;
    Checked(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), "getsockname");
    port = ntohs(address.sin_port);
    return fd;
}

int Connect(std::uint16_t port) {
    int fd = NewSocket();
    sockaddr_in address = LoopbackAddress(port);
    Checked(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), "connect");
    return fd;
}

int Accept(int listener) { return Checked(static_cast<int>(::accept(listener, nullptr, nullptr)), "accept"); }

void Send(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size())
        done += static_cast<std::size_t>(
            Checked(::send(fd, bytes.data() + done, static_cast<int>(bytes.size() - done), 0), "send"));
}

std::size_t Drain(int fd, std::size_t bytes) {
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    while (total < bytes) {
        int n = ::recv(fd, buffer.data(), static_cast<int>(std::min(buffer.size(), bytes - total)), 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

void Close(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

void Reset(int fd) {
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    ::closesocket(static_cast<SOCKET>(fd));
}

std::uint16_t ClosedPort() {
    int fd = NewSocket();
    sockaddr_in address = LoopbackAddress(0);
    Checked(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
    int length = sizeof address;
    Checked(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), "getsockname");
    ::closesocket(static_cast<SOCKET>(fd));
    return ntohs(address.sin_port);
}

namespace {

// The settings of the network a body may change, as the Linux child changes
// its own namespace's: here the namespace is the whole run's, so what the
// body set is put back before the next test pings in it.
class NetworkSettings {
public:
    NetworkSettings() {
        for (const char* path : kPaths) saved_.push_back(Read(path));
    }
    ~NetworkSettings() {
        for (std::size_t i = 0; i < std::size(kPaths); ++i) {
            if (!saved_[i].empty()) std::ofstream(kPaths[i]) << saved_[i];
        }
    }
    NetworkSettings(const NetworkSettings&) = delete;
    NetworkSettings& operator=(const NetworkSettings&) = delete;

private:
    static constexpr const char* kPaths[] = {"/proc/sys/net/ipv4/icmp_echo_ignore_all",
                                             "/proc/sys/net/ipv4/ping_group_range"};
    static std::string Read(const char* path) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        return line;
    }
    std::vector<std::string> saved_;
};

}  // namespace

int RunIsolated(const std::vector<FileMount>& mounts, const std::function<void()>& body) {
    if (!mounts.empty() || !std::getenv("TAVREL_PRIVATE_NETWORK")) return kCannotIsolate;
    NetworkSettings settings;
    body();  // its failures are the test's own
    return kPassed;
}

void ExpectIsolated(const std::vector<FileMount>& mounts, const std::function<void()>& body) {
    if (RunIsolated(mounts, body) == kCannotIsolate)
        GTEST_SKIP() << "a Windows program cannot make private namespaces: needs the private network of "
                        "scripts/test windows, and no files of its own";
}

int RunUnprivileged(const std::function<void()>&) { return kCannotIsolate; }

}  // namespace peer
