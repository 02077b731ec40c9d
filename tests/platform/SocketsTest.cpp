/*
 * Checks that the Winsock-style calls in namespace win32 give Windows' results and error numbers
 * on loopback sockets. A test drives one end through those calls and the other through a second
 * win32 socket or a plain descriptor from peer, then compares the return value with the error that
 * WSAGetLastError holds. That error is overwritten by later failures, so it is read straight after
 * the call, and helpers that clean up first save it and put it back. Connection events and resets
 * arrive in their own time, so tests wait for them through the support helpers instead of checking
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PosixPeer.h"
#include "SocketTestSupport.h"

namespace {

using namespace win32;
using support::AsAddress;
using support::LoopbackAddress;
using support::SocketsTest;

// The Windows number of one failing call.
struct ErrorCase {
    const char* what;
    // The loop reads WSAGetLastError after this returns, so a call that cleans up must restore the
    // error it is being tested for.
    std::function<bool()> call;  // true when it failed
    int expected;
};

// All cases share one open listener and one handle that is already closed; each case makes a
// single call fail and is checked for both the failure and its number.
TEST_F(SocketsTest, FailuresAnswerWindowsNumbers) {
    std::uint16_t listening = 0;
    SOCKET listener = support::Listener(listening);
    ASSERT_NE(listener, INVALID_SOCKET);
    // This handle was valid once, unlike handle 0, so the table covers both a value that never
    // named a socket and one that no longer does.
    SOCKET closed = socket(AF_INET, SOCK_DGRAM, 0);
    closesocket(closed);
    int one = 1;
    // Nothing listens on the port from peer::ClosedPort, so the blocking connect is refused. The
    // error is saved before closesocket and set again after it, so that the cleanup cannot hide
    // it.
    auto refusedConnect = [] {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = LoopbackAddress(peer::ClosedPort());
        bool failed = connect(s, AsAddress(to), sizeof to) == SOCKET_ERROR;
        int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return failed;
    };
    // Binds a fresh socket to the given address and keeps the bind's error across the cleanup. The
    // listener must still be open when this runs with its port, or the address would be free and
    // the bind would succeed.
    auto bindTo = [](sockaddr_in at) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        bool failed = bind(s, AsAddress(at), sizeof at) == SOCKET_ERROR;
        int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return failed;
    };
    sockaddr_in foreign = LoopbackAddress(0);
    foreign.sin_addr.s_addr = inet_addr("192.0.2.1");  // documentation range, never local
    const ErrorCase cases[] = {
        {"refused connect", refusedConnect, 10061},
        {"address in use", [&] { return bindTo(LoopbackAddress(listening)); }, 10048},
        {"address not here", [&] { return bindTo(foreign); }, 10049},
        {"option on handle 0",
         [&] { return setsockopt(0, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&one), 4) != 0; }, 10038},
        {"option on a closed handle",
         [&] { return setsockopt(closed, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&one), 4) != 0; }, 10038},
        {"unknown option level", [&] { return setsockopt(listener, 77, 1, reinterpret_cast<char*>(&one), 4) != 0; },
         WSAEINVAL},
        {"unknown option",
         [&] { return setsockopt(listener, SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&one), 4) != 0; },
         WSAENOPROTOOPT},
        {"getsockname unbound",
         [] {
             // A new datagram socket has no local address until it is bound or first sends, so
             // asking for its name has to fail with WSAEINVAL.
             SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
             sockaddr_in at{};
             int length = sizeof at;
             bool failed = getsockname(s, reinterpret_cast<sockaddr*>(&at), &length) != 0;
             int error = WSAGetLastError();
             closesocket(s);
             WSASetLastError(error);
             return failed;
         },
         WSAEINVAL},
    };
    for (const ErrorCase& c : cases) {
        // Cleared for each case, or a call that fails without setting an error could pass on its
        // predecessor's: the two handle cases stand next to each other and both expect 10038.
        WSASetLastError(0);
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(WSAGetLastError(), c.expected) << c.what;
    }
    closesocket(listener);
}

// Each socket is closed before the next is made, the pattern in which Linux would hand out the
// same descriptor number again. The handle values must still all differ.
TEST_F(SocketsTest, HandlesAreNeverZeroNorReused) {
    std::vector<SOCKET> seen;
    for (int i = 0; i < 50; ++i) {
        // Odd rounds make stream sockets and even rounds datagram ones, so both types draw on the
        // same run of handle values.
        SOCKET s = socket(AF_INET, i % 2 ? SOCK_STREAM : SOCK_DGRAM, 0);
        ASSERT_NE(s, INVALID_SOCKET);
        EXPECT_NE(s, 0u);
        for (SOCKET old : seen) EXPECT_NE(s, old);
        seen.push_back(s);
        closesocket(s);
    }
    EXPECT_EQ(platform_testing::LiveSockets(), 0u);
    EXPECT_EQ(platform_testing::OpenDescriptors(), 0u);
    // The last handle was closed in the loop, so a second close must be refused and not reach
    // anything else.
    EXPECT_EQ(closesocket(seen.back()), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// Sets options through the Windows constants and reads them back, which shows that both directions
// of the translation agree.
TEST_F(SocketsTest, OptionsAreTranslated) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&one), 4), 0);
    int value = 0;
    int length = sizeof value;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&value), &length), 0);
    EXPECT_EQ(value, SOCK_DGRAM);
    // The multicast TTL travels as a single byte here, with a length of 1, unlike the four-byte
    // int of SO_BROADCAST.
    unsigned char ttl = 7;
    ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&ttl), 1), 0);
    unsigned char readTtl = 0;
    // The length is both input and output and was last used for an int, so it is set to the one
    // byte that readTtl can hold.
    length = 1;
    ASSERT_EQ(getsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&readTtl), &length), 0);
    EXPECT_EQ(readTtl, 7);
    closesocket(s);
}

// A loopback connection whose client end reports FD_READ and FD_CLOSE on an
// event. The test closes the accepted end itself (CloseAccepted), so that no
// handle is closed twice once the system may have reused it.
struct WatchedConnection {
    // In these three fields INVALID_SOCKET means not opened yet or already closed, and the
    // destructor skips such a field.
    SOCKET listener = INVALID_SOCKET;
    SOCKET client = INVALID_SOCKET;
    SOCKET accepted = INVALID_SOCKET;
    WSAEVENT event = WSA_INVALID_EVENT;

    // Returns false at the first step that fails and leaves whatever was opened in the fields for
    // the destructor. One thread can serve both ends because the listener's backlog completes the
    // connection before accept is called. Events are selected last: after WSAEventSelect a connect
    // would answer WSAEWOULDBLOCK instead of waiting.
    bool Open() {
        std::uint16_t port = 0;
        listener = support::Listener(port);
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = LoopbackAddress(port);
        if (listener == INVALID_SOCKET || connect(client, AsAddress(to), sizeof to) != 0) return false;
        accepted = accept(listener, nullptr, nullptr);
        event = WSACreateEvent();
        return accepted != INVALID_SOCKET && WSAEventSelect(client, event, FD_READ | FD_CLOSE) == 0;
    }
    // The field is emptied as the handle is taken out, so the destructor will not close the same
    // handle again.
    void CloseAccepted() { closesocket(std::exchange(accepted, INVALID_SOCKET)); }
    ~WatchedConnection() {
        for (SOCKET s : {accepted, client, listener})
            if (s != INVALID_SOCKET) closesocket(s);
        // The event goes last, so it outlives the client socket that was told to signal it.
        if (event != WSA_INVALID_EVENT) WSACloseEvent(event);
    }
};

// SO_LINGER takes Windows' two 16-bit fields; a linger of 0 closes with a
// reset, which the peer sees in FD_CLOSE and from recv.
TEST_F(SocketsTest, LingerOfZeroClosesWithAReset) {
    WatchedConnection c;
    ASSERT_TRUE(c.Open());

    // On with a timeout of 0. The struct is four bytes, so the length of 2 in the next call covers
    // only the first field and must be refused.
    const win32::linger abort = {1, 0};
    EXPECT_EQ(setsockopt(c.accepted, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), 2), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT) << "a length shorter than struct linger";
    ASSERT_EQ(setsockopt(c.accepted, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort), 0);
    // Starts at 7 in both fields so that the checks for 1 and 0 pass only if getsockopt really
    // wrote them.
    win32::linger read = {7, 7};
    int length = sizeof read;
    ASSERT_EQ(getsockopt(c.accepted, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&read), &length), 0);
    EXPECT_EQ(read.l_onoff, 1);
    EXPECT_EQ(read.l_linger, 0);
    // Two 16-bit fields make 4 bytes; Linux's own linger, made of two ints, would make 8.
    EXPECT_EQ(length, 4);
    c.CloseAccepted();

    WSANETWORKEVENTS last{};
    EXPECT_NE(support::CollectUntil(c.client, c.event, FD_CLOSE, last) & FD_CLOSE, 0);
    // The error array is indexed by the event's bit number, FD_CLOSE_BIT, while the event set is
    // tested with the mask FD_CLOSE.
    EXPECT_EQ(last.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
    char byte = 0;
    EXPECT_EQ(recv(c.client, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// A peer that closes and then resets (it had closed before our bytes came)
// is a reset, as on Windows: Linux reports that reset as EPIPE.
TEST_F(SocketsTest, AResetAfterThePeersCloseIsAReset) {
    WatchedConnection c;
    ASSERT_TRUE(c.Open());
    c.CloseAccepted();
    WSANETWORKEVENTS last{};
    ASSERT_NE(support::CollectUntil(c.client, c.event, FD_CLOSE, last) & FD_CLOSE, 0);
    EXPECT_EQ(last.iErrorCode[FD_CLOSE_BIT], 0) << "a graceful close first";

    // Bytes to a closed socket draw its reset, which the next receive reports
    // (until it comes, the receive answers the graceful end).
    ASSERT_EQ(send(c.client, "x", 1, 0), 1);
    char byte = 0;
    int error = 0;
    // A receive of 0 is still the graceful end, so polling goes on until the first SOCKET_ERROR.
    // The error is taken inside the lambda, before another call can replace it.
    EXPECT_TRUE(support::Eventually([&] {
        if (recv(c.client, &byte, 1, 0) != SOCKET_ERROR) return false;
        error = WSAGetLastError();
        return true;
    }));
    EXPECT_EQ(error, WSAECONNRESET);
    // Sending on the reset connection must name the reset too, and this is where Linux would
    // answer EPIPE.
    EXPECT_EQ(send(c.client, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// An accepted socket has its listener's mode: a receive with nothing to read
// answers at once from a non-blocking listener's socket, and one of a
// blocking listener's waits for the bytes.
TEST_F(SocketsTest, AcceptedSocketTakesItsListenersMode) {
    for (win32::u_long nonBlocking : {1u, 0u}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking listener" : "blocking listener");
        std::uint16_t port = 0;
        SOCKET listener = support::Listener(port);
        // The mode is set before the accept, since the accepted socket takes it over from the
        // listener.
        ASSERT_EQ(ioctlsocket(listener, FIONBIO, &nonBlocking), 0);
        int client = peer::Connect(port);
        SOCKET accepted = INVALID_SOCKET;
        // A non-blocking listener may answer before the connection is queued, so accept is
        // repeated; a blocking one waits inside the first call.
        ASSERT_TRUE(
            support::Eventually([&] { return (accepted = accept(listener, nullptr, nullptr)) != INVALID_SOCKET; }));
        char byte = 0;
        if (nonBlocking) {
            // Should the receive wait after all, a byte from the peer ends it.
            std::promise<void> answered;
            // Waits up to ten seconds for the receive to return. If it does, nothing is sent; if
            // it hangs, the byte makes it return 1, and the test fails instead of standing still.
            std::thread guard([client, done = answered.get_future()] {
                if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) peer::Send(client, "!");
            });
            EXPECT_EQ(recv(accepted, &byte, 1, 0), SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            // Must come before the join: otherwise the guard would sit out its full ten seconds
            // and then send its byte.
            answered.set_value();
            guard.join();
        } else {
            // The byte may come before or after the receive starts; a blocking receive returns 1
            // either way. The thread is joined before the client is closed, because it uses that
            // descriptor.
            std::thread later([client] { peer::Send(client, "x"); });
            EXPECT_EQ(recv(accepted, &byte, 1, 0), 1);
            EXPECT_EQ(byte, 'x');
            later.join();
        }
        closesocket(accepted);
        peer::Close(client);
        closesocket(listener);
    }
}

TEST_F(SocketsTest, RefusedNonBlockingConnectArrivesAsConnectEvent) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    WSAEVENT event = WSACreateEvent();
    // Selecting events is what makes the socket non-blocking here; no ioctlsocket call is needed
    // before the connect.
    ASSERT_EQ(WSAEventSelect(s, event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE), 0);
    sockaddr_in to = LoopbackAddress(peer::ClosedPort());
    EXPECT_EQ(WSAConnect(s, AsAddress(to), sizeof to, nullptr, nullptr, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    WSANETWORKEVENTS ne{};
    ASSERT_TRUE(support::WaitAndTake(s, event, ne));
    // Compared as a whole, not by bit: a refused connect must not bring FD_READ, FD_WRITE or
    // FD_CLOSE along with FD_CONNECT.
    EXPECT_EQ(ne.lNetworkEvents, FD_CONNECT);
    EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, FALSE, 50, FALSE), WSA_WAIT_TIMEOUT) << "FD_CONNECT comes once";
    closesocket(s);
    WSACloseEvent(event);
}

// Without selected events, later calls still learn how a non-blocking connect ended.
TEST_F(SocketsTest, UnselectedNonBlockingConnectSettles) {
    std::uint16_t port = 0;
    int listener = peer::Listen(port);
    // Index 0 has a listener and will connect, index 1 has none and will be refused. Both connects
    // first answer WSAEWOULDBLOCK, so only later calls can tell them apart.
    const std::uint16_t ports[] = {port, peer::ClosedPort()};
    SOCKET s[2];
    for (int i = 0; i < 2; ++i) {
        s[i] = socket(AF_INET, SOCK_STREAM, 0);
        win32::u_long nonBlocking = 1;
        ioctlsocket(s[i], FIONBIO, &nonBlocking);
        sockaddr_in to = LoopbackAddress(ports[i]);
        EXPECT_EQ(connect(s[i], AsAddress(to), sizeof to), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    // Sending fails while the connect is pending; a result of 1 shows that the socket has noticed
    // it is connected.
    EXPECT_TRUE(support::Eventually([&] { return send(s[0], "x", 1, 0) == 1; }));
    int error = 0;
    // SO_ERROR reads 0 until the refusal arrives. Reading it also clears it, so polling stops at
    // the first value other than 0 and keeps that one.
    EXPECT_TRUE(support::Eventually([&] {
        int length = sizeof error;
        return getsockopt(s[1], SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error != 0;
    }));
    EXPECT_EQ(error, WSAECONNREFUSED);
    closesocket(s[0]);
    closesocket(s[1]);
    peer::Close(listener);
}

TEST_F(SocketsTest, DatagramLongerThanTheBufferIsReported) {
    SOCKET receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = LoopbackAddress(0);
    ASSERT_EQ(bind(receiver, AsAddress(at), sizeof at), 0);
    sockaddr_in to = LoopbackAddress(support::BoundPort(receiver));
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, 0);
    std::string message(200, 'x');
    ASSERT_EQ(sendto(sender, message.data(), 200, 0, AsAddress(to), sizeof to), 200);
    // Queued behind the long datagram to show what becomes of its tail: 200 bytes into a buffer of
    // 116 leave 84 over, and the next receive must return 20, not 84.
    ASSERT_EQ(sendto(sender, message.data(), 20, 0, AsAddress(to), sizeof to), 20);
    char buffer[116];
    sockaddr_in from{};
    int fromLength = sizeof from;
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    // The sender's address is filled in although the receive failed. The sender was never bound
    // explicitly; its first sendto gave it the port read here.
    EXPECT_EQ(from.sin_port, htons(support::BoundPort(sender)));
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr), 20);
    // Switched on only now, so that the earlier receives could wait for their datagrams while this
    // last one, on an empty queue, answers at once.
    win32::u_long nonBlocking = 1;
    ioctlsocket(receiver, FIONBIO, &nonBlocking);
    EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    closesocket(sender);
    closesocket(receiver);
}

// Linux lets root open raw sockets, so the check has to run without those rights and hands its
// outcome back as a status. Where the rights cannot be dropped the test is skipped, not passed.
TEST_F(SocketsTest, RawSocketWithoutRightsIsRefused) {
    int status = peer::RunUnprivileged([] {
        EXPECT_EQ(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), INVALID_SOCKET);
        EXPECT_EQ(WSAGetLastError(), WSAEACCES);
    });
    if (status == peer::kCannotIsolate) GTEST_SKIP() << "cannot drop root rights here";
    EXPECT_EQ(status, peer::kPassed);
}

// A call in progress on one thread stays safe while another closes the handle:
// it fails, and never reaches a socket made afterwards.
TEST_F(SocketsTest, CloseDuringCallsOnAnotherThread) {
    // Repeated because the close can land at different moments: the flag is raised just before
    // recvfrom, so the reader may or may not be inside the call yet.
    for (int round = 0; round < 20; ++round) {
        SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at = LoopbackAddress(0);
        ASSERT_EQ(bind(s, AsAddress(at), sizeof at), 0);
        std::atomic<bool> started{false};
        std::atomic<int> error{0};
        std::thread reader([&] {
            char buffer[16];
            started = true;
            int result = recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr);  // blocks
            // The last error belongs to its thread, so the reader must fetch it itself. A receive
            // that succeeds is stored as -1, which matches neither accepted error.
            error = result == SOCKET_ERROR ? WSAGetLastError() : -1;
        });
        ASSERT_TRUE(support::Eventually([&] { return started.load(); }));
        closesocket(s);
        // Made while the reader may still be in its call, so a receive that wrongly moved to a new
        // socket would have one to reach.
        SOCKET newer = socket(AF_INET, SOCK_DGRAM, 0);
        reader.join();
        // WSAEINTR fits a receive that was already waiting, WSAENOTSOCK one that began after the
        // handle was closed.
        EXPECT_TRUE(error == WSAEINTR || error == WSAENOTSOCK) << error;
        EXPECT_NE(newer, s);
        closesocket(newer);
    }
    EXPECT_EQ(platform_testing::OpenDescriptors(), 0u);
}

// Runs one conversation through accept, WSARecv and WSASend against a plain peer, up to the end of
// the stream.
TEST_F(SocketsTest, StreamCarriesBytesBothWays) {
    std::uint16_t port = 0;
    SOCKET listener = support::Listener(port);
    int client = peer::Connect(port);
    sockaddr_in from{};
    int fromLength = sizeof from;
    SOCKET accepted = accept(listener, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_NE(accepted, INVALID_SOCKET);
    EXPECT_STREQ(inet_ntoa(from.sin_addr), "127.0.0.1");
    peer::Send(client, "ping");
    char buffer[8] = {};
    WSABUF wsaBuffer{sizeof buffer, buffer};
    DWORD received = 0, flags = 0;
    ASSERT_EQ(WSARecv(accepted, &wsaBuffer, 1, &received, &flags, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(buffer, received), "ping");
    WSABUF reply{4, const_cast<char*>("pong")};
    DWORD sent = 0;
    ASSERT_EQ(WSASend(accepted, &reply, 1, &sent, 0, nullptr, nullptr), 0);
    EXPECT_EQ(sent, 4u);
    EXPECT_EQ(peer::Drain(client, 4), 4u);
    peer::Close(client);
    // The reply was drained before the peer closed, so the close is graceful and the receive
    // returns 0 instead of a reset.
    EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 0) << "end of stream";
    closesocket(accepted);
    closesocket(listener);
}

}  // namespace
