// The safety net of test runs: from the namespace the runner recorded, a
// connect, send, ping or lookup that would leave loopback stops its process
// with a message naming the destination, before anything is sent. Every case
// runs inside a namespace of the test's own whose recorded namespace is that
// one, so even a net that failed could reach nothing outside; 192.0.2.1 is an
// address of that namespace's loopback, where observers show what arrives.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "PosixPeer.h"
#include "platform/WinSock2.h"

namespace {

using namespace win32;

constexpr char kGuardVariable[] = "TAVREL_GUARD_NETNS";
constexpr char kPlanted[] = "192.0.2.1";  // a documentation address

std::string OwnNamespace() {
    char link[64] = {};
    return readlink("/proc/self/ns/net", link, sizeof link - 1) > 0 ? link : "";
}

void Start() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) std::_Exit(3);
}

sockaddr_in To(const char* address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(address);
    return to;
}

void SendDatagram(const char* address, std::uint16_t port) {
    Start();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const sockaddr_in to = To(address, port);
    const int sent = sendto(s, "planted", 7, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    closesocket(s);
    if (sent != 7) std::_Exit(4);
}

void Connect(const char* address, std::uint16_t port) {
    Start();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in to = To(address, port);
    const int result = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    closesocket(s);
    if (result != 0) std::_Exit(4);
}

void Ping(const char* address) {
    Start();
    SOCKET s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    unsigned char echo[8] = {8, 0, 0xF7, 0xFE, 0, 1, 0, 0};  // type 8, identifier 1, checksum set
    const sockaddr_in to = To(address, 0);
    const int sent = sendto(s, reinterpret_cast<const char*>(echo), sizeof echo, 0,
                            reinterpret_cast<const sockaddr*>(&to), sizeof to);
    closesocket(s);
    if (sent != static_cast<int>(sizeof echo)) std::_Exit(4);
}

void LookUpName(const char* name) {
    Start();
    gethostbyname(name);
}

void LookUpAddress(const char* address) {
    Start();
    const win32::u_long value = inet_addr(address);
    gethostbyaddr(reinterpret_cast<const char*>(&value), sizeof value, AF_INET);
}

// Runs `plant` in a child with the net on (the recorded namespace its own)
// or off; answers its wait status and what it wrote to standard error.
int Planted(bool guarded, const std::function<void()>& plant, std::string& errors) {
    return peer::RunCapturingErrors(
        [&] {
            if (guarded) setenv(kGuardVariable, OwnNamespace().c_str(), 1);
            else unsetenv(kGuardVariable);
            plant();
        },
        errors);
}

const std::vector<peer::FileMount> kResolver = {
    {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
    {"/etc/hosts", "127.0.0.1 localhost\n192.0.2.9 inside.example\n"},
    {"/etc/nsswitch.conf", "hosts: files dns\n"},
};

TEST(NetworkGuard, StopsWhatWouldLeaveLoopbackBeforeItIsSent) {
    peer::ExpectIsolated(kResolver, [] {
        ASSERT_EQ(std::system("ip addr add 192.0.2.1/32 dev lo"), 0);
        std::uint16_t udpPort = 0, tcpPort = 0, dnsPort = 53;
        const int datagrams = peer::BoundDatagram(kPlanted, udpPort);
        const int connections = peer::ListeningOn(kPlanted, tcpPort);
        const int icmp = peer::IcmpObserver();
        const int queries = peer::BoundDatagram("127.0.0.1", dnsPort);
        struct Case {
            const char* what;  // the call, as the message says
            const char* destination;
            std::function<void()> plant;
            int observer;
        };
        const Case cases[] = {
            {"a send to", kPlanted, [&] { SendDatagram(kPlanted, udpPort); }, datagrams},
            {"a connect to", kPlanted, [&] { Connect(kPlanted, tcpPort); }, connections},
            {"a ping to", kPlanted, [] { Ping(kPlanted); }, icmp},
            {"a lookup of \"", "outside.example", [] { LookUpName("outside.example"); }, queries},
            {"a lookup of the name of", kPlanted, [] { LookUpAddress(kPlanted); }, queries},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + c.destination);
            std::string errors;
            const int status = Planted(true, c.plant, errors);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
            EXPECT_NE(errors.find(kGuardVariable), std::string::npos) << errors;
            EXPECT_NE(errors.find(c.what), std::string::npos) << errors;
            EXPECT_NE(errors.find(c.destination), std::string::npos) << errors;
            EXPECT_FALSE(peer::Arrived(c.observer, 200)) << "the net let it through";
            // Without the net the same call does reach the observer.
            Planted(false, c.plant, errors);
            EXPECT_TRUE(peer::Arrived(c.observer, 10000)) << "the observer would not have seen it";
        }
    });
}

TEST(NetworkGuard, LetsLoopbackAndTheHostsFileThrough) {
    peer::ExpectIsolated(kResolver, [] {
        std::uint16_t port = 0;
        const int datagrams = peer::BoundDatagram("127.0.0.1", port);
        std::string errors;
        int status = Planted(
            true, [&] { SendDatagram("127.0.0.1", port); }, errors);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors;
        EXPECT_TRUE(peer::Arrived(datagrams, 10000));
        status = Planted(
            true,
            [] {
                Start();
                const hostent* entry = gethostbyname("inside.example");
                if (entry == nullptr || std::memcmp(entry->h_addr_list[0], "\xC0\x00\x02\x09", 4) != 0) std::_Exit(5);
                const win32::u_long loopback = inet_addr("127.0.0.1");
                if (gethostbyaddr(reinterpret_cast<const char*>(&loopback), 4, AF_INET) == nullptr) std::_Exit(6);
            },
            errors);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << errors;
    });
}

}  // namespace
