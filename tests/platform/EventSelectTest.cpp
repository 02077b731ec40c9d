#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "PosixPeer.h"
#include "SocketTestSupport.h"

namespace {

using namespace win32;
using support::AsAddress;
using support::LoopbackAddress;
using support::Signalled;

// A stand-in socket accepted from a plain peer, selected on an event of its own.
class EventSelectTest : public support::SocketsTest {
protected:
    // After a fatal failure here gtest skips the test body but still runs TearDown.
    void SetUp() override {
        SocketsTest::SetUp();
        event = WSACreateEvent();
        ASSERT_NE(event, WSA_INVALID_EVENT);
    }

    // Runs also after a test stopped at a failed ASSERT, so it goes by the sentinels: s of 0 and
    // peerFd of -1 mean that end is closed already. The live counts are read last; a test must
    // therefore close whatever it makes beyond the fixture's own members.
    void TearDown() override {
        if (s != 0) closesocket(s);
        if (peerFd >= 0) peer::Close(peerFd);
        WSACloseEvent(event);
        EXPECT_EQ(platform_testing::LiveSockets(), 0u);
        EXPECT_EQ(platform_testing::LiveEvents(), 0u);
    }

    // The peer connects before accept is called, so one thread can serve both ends. Closing the
    // listener leaves the accepted socket open and only s and peerFd to clean up. Both are
    // overwritten without a look at their old values, so a test that calls this in a loop has to
    // close them between rounds.
    void Connect(LONG mask) {
        std::uint16_t port = 0;
        SOCKET listener = support::Listener(port);
        ASSERT_NE(listener, INVALID_SOCKET);
        peerFd = peer::Connect(port);
        s = accept(listener, nullptr, nullptr);
        ASSERT_NE(s, INVALID_SOCKET);
        closesocket(listener);
        ASSERT_EQ(WSAEventSelect(s, event, mask), 0);
    }

    // Events recorded so far, taken at once.
    LONG Take() {
        WSANETWORKEVENTS ne{};
        EXPECT_EQ(WSAEnumNetworkEvents(s, event, &ne), 0);
        return ne.lNetworkEvents;
    }

    // Folds "nothing came" into 0, so a test can expect silence with a short time-out, as in
    // WaitAndTake(100) == 0, and an event with the long default.
    LONG WaitAndTake(DWORD timeout = support::kLongWait) {
        WSANETWORKEVENTS ne{};
        return support::WaitAndTake(s, event, ne, timeout) ? ne.lNetworkEvents : 0;
    }

    // Makes a single recv, so the result can be shorter than count. End of stream and failure both
    // give an empty string; tests that must tell them apart call recv themselves.
    std::string Receive(int count) {
        std::string bytes(static_cast<std::size_t>(count), '\0');
        int n = recv(s, bytes.data(), count, 0);
        return n > 0 ? bytes.substr(0, static_cast<std::size_t>(n)) : std::string();
    }

    // Here 0, not INVALID_SOCKET, means there is no socket to close.
    SOCKET s = 0;
    int peerFd = -1;
    WSAEVENT event = WSA_INVALID_EVENT;
};

TEST_F(EventSelectTest, ConnectRecordsConnectAndWrite) {
    std::uint16_t port = 0;
    int listener = peer::Listen(port);
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The selection comes before the connect because it makes the socket non-blocking: the connect
    // then returns at once with WSAEWOULDBLOCK and its outcome arrives as FD_CONNECT with an error
    // code.
    ASSERT_EQ(WSAEventSelect(s, event, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
    sockaddr_in to = LoopbackAddress(port);
    ASSERT_EQ(WSAConnect(s, AsAddress(to), sizeof to, nullptr, nullptr, nullptr, nullptr), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    WSANETWORKEVENTS ne{};
    // The system completes the handshake from the listen queue, so both events can come before the
    // peer has accepted.
    EXPECT_EQ(support::CollectUntil(s, event, FD_CONNECT | FD_WRITE, ne), FD_CONNECT | FD_WRITE);
    EXPECT_EQ(ne.iErrorCode[FD_CONNECT_BIT], 0);
    peerFd = peer::Accept(listener);
    peer::Close(listener);
    EXPECT_EQ(WaitAndTake(100), 0) << "both come once";
}

// A fresh connection has room to send, so the selection itself records FD_WRITE and signals the
// object with no wait in between. FD_READ was asked for too, but the peer has sent nothing.
TEST_F(EventSelectTest, SelectingAnAcceptedSocketRecordsWrite) {
    Connect(FD_READ | FD_WRITE | FD_CLOSE);
    EXPECT_TRUE(Signalled(event));
    EXPECT_EQ(Take(), FD_WRITE);
    EXPECT_FALSE(Signalled(event)) << "enumerating resets the event object";
}

TEST_F(EventSelectTest, ReadIsReenabledByReceiving) {
    Connect(FD_READ | FD_CLOSE);
    peer::Send(peerFd, "abc");
    EXPECT_EQ(WaitAndTake(), FD_READ);
    peer::Send(peerFd, "def");
    EXPECT_EQ(WaitAndTake(100), 0) << "not recorded again before a receive";
    // Taking two of the bytes leaves some behind, so this recv records FD_READ again by itself,
    // with no new arrival.
    EXPECT_EQ(Receive(2), "ab");
    EXPECT_TRUE(Signalled(event)) << "bytes still waiting: recorded again at once";
    EXPECT_EQ(Take(), FD_READ);
    // Asks for more than the four bytes left and so empties the queue. FD_READ is enabled again,
    // but there is nothing to record until "g" arrives.
    EXPECT_EQ(Receive(16), "cdef");
    EXPECT_FALSE(Signalled(event));
    peer::Send(peerFd, "g");
    EXPECT_EQ(WaitAndTake(), FD_READ);
}

TEST_F(EventSelectTest, AcceptIsReenabledByAccepting) {
    std::uint16_t port = 0;
    // The listener takes the place of the connection in s, so TearDown closes it.
    s = support::Listener(port);
    ASSERT_EQ(WSAEventSelect(s, event, FD_ACCEPT), 0);
    int first = peer::Connect(port);
    int second = peer::Connect(port);
    EXPECT_EQ(WaitAndTake(), FD_ACCEPT);
    EXPECT_EQ(WaitAndTake(100), 0) << "not recorded again before an accept";
    // One FD_ACCEPT stood for both pending connections. Each accept enables the event again, but
    // only the first leaves a connection behind to report.
    SOCKET a = accept(s, nullptr, nullptr);
    EXPECT_TRUE(Signalled(event)) << "a connection still pending: recorded again at once";
    EXPECT_EQ(Take(), FD_ACCEPT);
    SOCKET b = accept(s, nullptr, nullptr);
    EXPECT_FALSE(Signalled(event));
    EXPECT_NE(a, INVALID_SOCKET);
    EXPECT_NE(b, INVALID_SOCKET);
    closesocket(a);
    closesocket(b);
    peer::Close(first);
    peer::Close(second);
}

TEST_F(EventSelectTest, WriteIsReenabledBySendThatWouldBlock) {
    Connect(FD_WRITE | FD_CLOSE);
    EXPECT_EQ(Take(), FD_WRITE);
    std::string chunk(64 * 1024, 'w');
    ASSERT_EQ(send(s, chunk.data(), 100, 0), 100);
    EXPECT_EQ(WaitAndTake(100), 0) << "a send that succeeds does not re-enable FD_WRITE";
    std::size_t total = 100;
    // Fills the buffers of both ends until a send is refused, which relies on the selection having
    // made the socket non-blocking. A send may take only part of a chunk, so total adds up what
    // each call accepted, starting from the 100 bytes above.
    for (;;) {
        int n = send(s, chunk.data(), static_cast<int>(chunk.size()), 0);
        if (n == SOCKET_ERROR) break;
        total += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(WaitAndTake(100), 0) << "no room yet";
    // Reading on the peer's side makes the room that FD_WRITE reports, and the equal count shows
    // that every accepted byte arrived.
    EXPECT_EQ(peer::Drain(peerFd, total), total);
    EXPECT_EQ(WaitAndTake(), FD_WRITE);
}

TEST_F(EventSelectTest, GracefulCloseComesAfterTheData) {
    Connect(FD_READ | FD_CLOSE);
    peer::Send(peerFd, "hello");
    peer::Close(peerFd);
    peerFd = -1;
    LONG seen = 0;
    // Several short waits instead of one, so that an FD_CLOSE arriving on a later wake than
    // FD_READ would be caught as well.
    for (int i = 0; i < 5; ++i) seen |= WaitAndTake(40);
    EXPECT_EQ(seen, FD_READ) << "FD_CLOSE waits while bytes are unread";
    EXPECT_EQ(Receive(3), "hel");
    EXPECT_EQ(Take(), FD_READ);
    // Takes the last two of the five bytes. Only with the queue empty may FD_CLOSE be recorded.
    EXPECT_EQ(Receive(3), "lo");
    WSANETWORKEVENTS ne{};
    EXPECT_EQ(support::CollectUntil(s, event, FD_CLOSE, ne), FD_CLOSE);
    EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], 0);
    char buffer[8];
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 0) << "end of stream";
    EXPECT_EQ(WaitAndTake(100), 0) << "FD_CLOSE comes once";
}

// A reset stays a reset also when SO_ERROR answered it before the wait saw it.
TEST_F(EventSelectTest, ResetIsReportedAtOnce) {
    // Reading SO_ERROR clears the error pending in the system, so in the second round the later
    // FD_CLOSE and recv can show WSAECONNRESET only if the reset was remembered when it was first
    // answered.
    for (bool askedFirst : {false, true}) {
        Connect(FD_READ | FD_CLOSE);
        peer::Send(peerFd, "unread");
        peer::Reset(peerFd);
        peerFd = -1;
        if (askedFirst) {
            int error = 0;
            EXPECT_TRUE(support::Eventually([&] {
                int length = sizeof error;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
                return error != 0;
            }));
            EXPECT_EQ(error, WSAECONNRESET);
        }
        WSANETWORKEVENTS ne{};
        // FD_READ may be recorded as well, depending on whether the bytes were seen before the
        // reset, so only the FD_CLOSE bit is tested.
        EXPECT_TRUE(support::CollectUntil(s, event, FD_CLOSE, ne) & FD_CLOSE) << askedFirst;
        EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET) << askedFirst;
        char buffer[8];
        EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), SOCKET_ERROR) << askedFirst;
        EXPECT_EQ(WSAGetLastError(), WSAECONNRESET) << askedFirst;
        // The next round's Connect overwrites s and selects the same event object, so this socket
        // has to go first.
        closesocket(s);
        s = 0;
    }
}

// A reset that has arrived takes the bytes not yet received with it, also
// when a wait in progress saw them first and FD_READ was recorded.
TEST_F(EventSelectTest, ResetTakesUnreadBytesWhateverTheTiming) {
    Connect(FD_READ | FD_CLOSE);
    peer::Send(peerFd, "early");
    EXPECT_EQ(WaitAndTake(), FD_READ) << "the bytes were seen before the reset";
    peer::Reset(peerFd);
    peerFd = -1;
    char buffer[8];
    // The last error means something only after a failed call, so both are tested together; any
    // other outcome, such as WSAEWOULDBLOCK, keeps the poll going.
    EXPECT_TRUE(support::Eventually(
        [&] { return recv(s, buffer, sizeof buffer, 0) == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET; }));
    WSANETWORKEVENTS ne{};
    EXPECT_TRUE(support::CollectUntil(s, event, FD_CLOSE, ne) & FD_CLOSE);
    EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
}

// With the test control on, FD_CLOSE comes with the peer's close, as Windows
// may report it, while its bytes still wait to be read.
TEST_F(EventSelectTest, CloseReportedEarlyLeavesTheBytesReadable) {
    // The control names no socket, so it is not tied to this connection. It is set before the
    // connection exists and switched back at the end, so that later tests see the usual order of
    // FD_READ and FD_CLOSE.
    platform_testing::ReportCloseEarly(true);
    Connect(FD_READ | FD_CLOSE);
    peer::Send(peerFd, "0123456789");
    peer::Close(peerFd);
    peerFd = -1;
    WSANETWORKEVENTS ne{};
    EXPECT_EQ(support::CollectUntil(s, event, FD_CLOSE | FD_READ, ne), FD_CLOSE | FD_READ);
    EXPECT_EQ(ne.iErrorCode[FD_CLOSE_BIT], 0);
    EXPECT_EQ(Receive(4), "0123");
    EXPECT_EQ(Take(), FD_READ) << "bytes remain: FD_READ again";
    EXPECT_EQ(Receive(10), "456789");
    char buffer[8];
    EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 0) << "end of stream";
    platform_testing::ReportCloseEarly(false);
}

// A thread waiting on the event while nothing new happens sleeps in the kernel
// until its time-out, also while bytes wait whose FD_READ was not re-enabled.
TEST_F(EventSelectTest, WaitSleepsWhileNothingNewHappens) {
    Connect(FD_READ | FD_CLOSE);
    peer::Send(peerFd, "waiting");
    // The record is taken but nothing is received, so seven bytes stay readable while FD_READ is
    // not enabled.
    EXPECT_EQ(WaitAndTake(), FD_READ);
    const std::uint64_t before = platform_testing::KernelWaits();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, FALSE, 200, FALSE), WSA_WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    // A wait that kept waking for the unread bytes would enter the kernel again and again within
    // 200 ms; the limit of 3 leaves a little slack over a single sleep.
    EXPECT_LE(platform_testing::KernelWaits() - before, 3u);
}

// What interrupts a waiter on another thread, and what it finds afterwards.
struct Interruption {
    const char* what;
    // Called on the test's thread with the selected socket while the waiter sleeps.
    std::function<void(SOCKET)> act;
    int enumerationError;  // 0: enumeration succeeds and finds nothing
};

TEST_F(EventSelectTest, CloseAndCancelWakeAWaiter) {
    const Interruption cases[] = {
        {"closesocket", [](SOCKET socket) { closesocket(socket); }, WSAENOTSOCK},
        {"cancelled selection", [](SOCKET socket) { WSAEventSelect(socket, nullptr, 0); }, 0},
    };
    for (const Interruption& c : cases) {
        Connect(FD_READ | FD_CLOSE);
        std::atomic<DWORD> outcome{WSA_WAIT_FAILED};
        std::thread waiter([&] { outcome = WSAWaitForMultipleEvents(1, &event, FALSE, 30000, FALSE); });
        ASSERT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(event) == 1; }));
        c.act(s);
        waiter.join();
        EXPECT_EQ(outcome.load(), WSA_WAIT_EVENT_0) << c.what;
        WSANETWORKEVENTS ne{};
        int result = WSAEnumNetworkEvents(s, event, &ne);
        EXPECT_EQ(result == 0 ? 0 : WSAGetLastError(), c.enumerationError) << c.what;
        EXPECT_EQ(ne.lNetworkEvents, 0) << c.what;
        // Both cases must end with the object unsignalled, the one with the failed enumeration
        // included; otherwise each new wait would return at once.
        EXPECT_FALSE(Signalled(event)) << c.what << ": the woken worker must not spin";
        // In the closesocket case act has already closed the socket, so only the cancelled one is
        // still open here.
        if (c.enumerationError == 0) closesocket(s);
        s = 0;
        peer::Close(peerFd);
        peerFd = -1;
    }
}

// An accepted socket starts on its listener's selection. Selected on an event
// of its own, or on none, it leaves a thread waiting for connections asleep;
// closed while still on the listener's event, it wakes that thread as any
// socket does.
TEST_F(EventSelectTest, AcceptedSocketLeavesItsListenersWaiterAlone) {
    enum Leaving { kOwnEvent, kNoEvent, kClosed };
    for (Leaving how : {kOwnEvent, kNoEvent, kClosed}) {
        SCOPED_TRACE(how == kClosed    ? "closed on the listener's event"
                     : how == kNoEvent ? "selected on no event"
                                       : "selected on its own event");
        std::uint16_t port = 0;
        SOCKET listener = support::Listener(port);
        WSAEVENT listening = WSACreateEvent();
        ASSERT_EQ(WSAEventSelect(listener, listening, FD_ACCEPT), 0);
        peerFd = peer::Connect(port);
        // The selection made the listener non-blocking, so an accept that comes too early fails
        // and is tried again. The handle goes into s, where TearDown finds it if a later assertion
        // ends the test.
        ASSERT_TRUE(support::Eventually([&] { return (s = accept(listener, nullptr, nullptr)) != INVALID_SOCKET; }));
        // The arrival of the connection may have signalled this object. Without the reset the
        // waiter could return at once for that old signal and never be seen asleep.
        WSAResetEvent(listening);
        std::atomic<DWORD> outcome{WSA_WAIT_FAILED};
        std::thread waiter([&] { outcome = WSAWaitForMultipleEvents(1, &listening, FALSE, 30000, FALSE); });
        ASSERT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(listening) == 1; }));
        if (how == kClosed) {
            // The socket still has the selection it took over from the listener, so its close
            // signals the listener's event and no WSASetEvent is needed to release the waiter.
            closesocket(s);
            s = 0;
        } else {
            ASSERT_EQ(how == kNoEvent ? WSAEventSelect(s, nullptr, 0)
                                      : WSAEventSelect(s, event, FD_READ | FD_WRITE | FD_CLOSE),
                      0);
            // The zero time-out shows that the object is unsignalled, and the count below shows
            // that the waiter has not returned for some other reason.
            EXPECT_EQ(WSAWaitForMultipleEvents(1, &listening, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
            EXPECT_EQ(platform_testing::WaitingThreads(listening), 1);
            // Nothing has woken the waiter, so it is released by hand; otherwise the join would
            // last until the 30 second time-out.
            WSASetEvent(listening);
        }
        waiter.join();
        EXPECT_EQ(outcome.load(), WSA_WAIT_EVENT_0);
        if (s != 0) closesocket(s);
        s = 0;
        peer::Close(peerFd);
        peerFd = -1;
        closesocket(listener);
        WSACloseEvent(listening);
    }
}

TEST_F(EventSelectTest, ReenablingCallWakesAWaiter) {
    Connect(FD_READ | FD_CLOSE);
    peer::Send(peerFd, "0123456789");
    EXPECT_EQ(WaitAndTake(), FD_READ);
    std::atomic<DWORD> outcome{WSA_WAIT_FAILED};
    std::thread waiter([&] { outcome = WSAWaitForMultipleEvents(1, &event, FALSE, 30000, FALSE); });
    ASSERT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(event) == 1; }));
    // Six of the ten bytes remain, so this recv records FD_READ and signals the object. The waiter
    // wakes although the peer has sent nothing new.
    EXPECT_EQ(Receive(4), "0123");
    waiter.join();
    EXPECT_EQ(outcome.load(), WSA_WAIT_EVENT_0);
    EXPECT_EQ(Take(), FD_READ);

    // Re-enabled with nothing left: the waiter sleeps on until bytes come.
    std::thread later([&] { outcome = WSAWaitForMultipleEvents(1, &event, FALSE, 30000, FALSE); });
    ASSERT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(event) == 1; }));
    EXPECT_EQ(Receive(16), "456789");
    EXPECT_EQ(platform_testing::WaitingThreads(event), 1);
    peer::Send(peerFd, "x");
    later.join();
    EXPECT_EQ(outcome.load(), WSA_WAIT_EVENT_0);
    EXPECT_EQ(Take(), FD_READ);
}

// A manual-reset event releases every thread waiting when it is set, even if
// another thread resets it before the waiter runs again.
TEST_F(EventSelectTest, SetUndoneAtOnceStillReleasesAWaiter) {
    // Whether the waiter runs between the set and the reset depends on scheduling, so the pair is
    // tried three times.
    for (int round = 0; round < 3; ++round) {
        std::atomic<DWORD> outcome{WSA_WAIT_FAILED};
        std::thread waiter([&] { outcome = WSAWaitForMultipleEvents(1, &event, FALSE, support::kLongWait, FALSE); });
        ASSERT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(event) == 1; }));
        WSASetEvent(event);
        // By the time the waiter looks, the object may be unsignalled again. Its release cannot
        // depend on reading the current state; the set has to reach the threads already waiting.
        WSAResetEvent(event);
        waiter.join();
        EXPECT_EQ(outcome.load(), WSA_WAIT_EVENT_0) << "round " << round;
    }
    const std::uint64_t before = platform_testing::KernelWaits();
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &event, FALSE, 100, FALSE), WSA_WAIT_TIMEOUT);
    EXPECT_LE(platform_testing::KernelWaits() - before, 2u) << "the wake-up left nothing behind to spin on";
}

TEST_F(EventSelectTest, BlockingModeIsRefusedWhileSelected) {
    Connect(FD_READ);
    win32::u_long blocking = 0;
    EXPECT_EQ(ioctlsocket(s, FIONBIO, &blocking), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // Cancelling the selection is what lifts the refusal: the same call with the same argument
    // then succeeds.
    ASSERT_EQ(WSAEventSelect(s, nullptr, 0), 0);
    EXPECT_EQ(ioctlsocket(s, FIONBIO, &blocking), 0);
}

TEST_F(EventSelectTest, WaitOnSeveralEvents) {
    // The fixture's event sits at index 2, where the socket can signal it and TearDown closes it.
    // The other two belong to this test.
    WSAEVENT events[3] = {WSACreateEvent(), WSACreateEvent(), event};
    EXPECT_EQ(WSAWaitForMultipleEvents(3, events, FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
    WSASetEvent(events[1]);
    EXPECT_EQ(WSAWaitForMultipleEvents(3, events, FALSE, 0, FALSE), WSA_WAIT_EVENT_0 + 1);
    // A wait for all is not satisfied by events[1] alone, though the wait for any just above was.
    EXPECT_EQ(WSAWaitForMultipleEvents(3, events, TRUE, 20, FALSE), WSA_WAIT_TIMEOUT);
    WSAResetEvent(events[1]);
    Connect(FD_READ);
    peer::Send(peerFd, "x");
    EXPECT_EQ(WSAWaitForMultipleEvents(3, events, FALSE, support::kLongWait, FALSE), WSA_WAIT_EVENT_0 + 2);
    WSASetEvent(events[0]);
    WSASetEvent(events[1]);
    // The FD_READ signal was never enumerated, so index 2 is still set and all three are now
    // signalled. A satisfied wait for all answers WSA_WAIT_EVENT_0.
    EXPECT_EQ(WSAWaitForMultipleEvents(3, events, TRUE, 0, FALSE), WSA_WAIT_EVENT_0);
    // One closed handle fails the whole wait, even though the two others are signalled.
    WSACloseEvent(events[0]);
    EXPECT_EQ(WSAWaitForMultipleEvents(3, events, FALSE, 0, FALSE), WSA_WAIT_FAILED);
    EXPECT_EQ(WSAGetLastError(), WSA_INVALID_HANDLE);
    EXPECT_EQ(WSAWaitForMultipleEvents(0, events, FALSE, 0, FALSE), WSA_WAIT_FAILED);
    EXPECT_EQ(WSAGetLastError(), WSA_INVALID_PARAMETER);
    WSACloseEvent(events[1]);
}

}  // namespace
