// What event objects and waits cost in descriptors, and the wakes of a thread
// that waits on many events at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PosixPeer.h"
#include "SocketTestSupport.h"

namespace {

using namespace win32;

// Descriptors the process holds, counted by the system.
std::size_t ProcessDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Connections accepted by the stand-in from plain peers, each selected on an
// event object of its own.
class EventCostTest : public support::SocketsTest {
protected:
    void SetUp() override {
        SocketsTest::SetUp();
        baseline = ProcessDescriptors();
        listener = support::Listener(port);
        ASSERT_NE(listener, INVALID_SOCKET);
    }

    void TearDown() override {
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            closesocket(sockets[i]);
            peer::Close(peers[i]);
            WSACloseEvent(events[i]);
        }
        closesocket(listener);
        EXPECT_EQ(platform_testing::LiveSockets(), 0u);
        EXPECT_EQ(platform_testing::LiveEvents(), 0u);
        EXPECT_TRUE(support::Eventually([&] { return ProcessDescriptors() == baseline; }))
            << ProcessDescriptors() << " descriptors, " << baseline << " before";
    }

    void Connect(int count, LONG mask = FD_READ | FD_CLOSE) {
        for (int i = 0; i < count; ++i) {
            peers.push_back(peer::Connect(port));
            SOCKET s = accept(listener, nullptr, nullptr);
            ASSERT_NE(s, INVALID_SOCKET);
            sockets.push_back(s);
            WSAEVENT event = WSACreateEvent();
            ASSERT_NE(event, WSA_INVALID_EVENT);
            events.push_back(event);
            ASSERT_EQ(WSAEventSelect(s, event, mask), 0);
        }
    }

    // The descriptors of the listener and of each connection's two ends, plus `extra`.
    bool Holds(std::size_t extra) const { return ProcessDescriptors() == baseline + 1 + 2 * sockets.size() + extra; }

    std::size_t baseline = 0;
    std::uint16_t port = 0;
    SOCKET listener = INVALID_SOCKET;
    std::vector<int> peers;
    std::vector<SOCKET> sockets;
    std::vector<WSAEVENT> events;
};

// A connection with its event object costs the socket alone; a thread waiting
// on 64 of them adds its one poller (an epoll and its wake-up), however often
// it waits, and nothing remains of it once the objects are closed.
TEST_F(EventCostTest, AnEventObjectCostsNoDescriptorAndAWaitingThreadOnePoller) {
    Connect(static_cast<int>(WSA_MAXIMUM_WAIT_EVENTS) * 2);
    EXPECT_TRUE(support::Eventually([&] { return Holds(0); }))
        << ProcessDescriptors() << " descriptors for " << sockets.size() << " connections";

    constexpr int kServed = 63;
    WSAEVENT stop = WSACreateEvent();
    std::vector<WSAEVENT> waited(events.begin(), events.begin() + kServed);
    waited.push_back(stop);
    std::atomic<int> received{0};
    std::atomic<int> waits{0};
    std::thread server([&] {
        for (;;) {
            const DWORD index = WSAWaitForMultipleEvents(static_cast<DWORD>(waited.size()), waited.data(), FALSE, 30000,
                                                         FALSE);
            waits.fetch_add(1);
            if (index >= static_cast<DWORD>(kServed)) return;  // stopped, failed or timed out
            WSANETWORKEVENTS ne{};
            WSAEnumNetworkEvents(sockets[index], events[index], &ne);
            char byte = 0;
            if ((ne.lNetworkEvents & FD_READ) != 0 && recv(sockets[index], &byte, 1, 0) == 1) received.fetch_add(1);
        }
    });
    ASSERT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(stop) == 1; }));
    EXPECT_TRUE(support::Eventually([&] { return Holds(2); })) << ProcessDescriptors() << " descriptors";
    for (int i = 0; i < kServed; ++i) peer::Send(peers[static_cast<std::size_t>(i)], "x");
    EXPECT_TRUE(support::Eventually([&] { return received.load() == kServed; })) << received.load() << " served";
    EXPECT_GE(waits.load(), 1);
    EXPECT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(stop) == 1 && Holds(2); }))
        << ProcessDescriptors() << " descriptors after " << waits.load() << " waits";
    WSASetEvent(stop);
    server.join();
    WSACloseEvent(stop);
}

// Waiting on many events, the lowest index signalled is answered, also when
// sockets signalled them; closing one socket wakes the waiter with its index.
TEST_F(EventCostTest, ManyEventsAnswerTheLowestSignalledAndACloseWakes) {
    Connect(static_cast<int>(WSA_MAXIMUM_WAIT_EVENTS));
    const DWORD count = WSA_MAXIMUM_WAIT_EVENTS;
    EXPECT_EQ(WSAWaitForMultipleEvents(count, events.data(), FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
    peer::Send(peers[40], "x");
    peer::Send(peers[9], "y");
    ASSERT_TRUE(support::Eventually([&] {
        return WSAWaitForMultipleEvents(1, &events[40], FALSE, 0, FALSE) == WSA_WAIT_EVENT_0 &&
               WSAWaitForMultipleEvents(1, &events[9], FALSE, 0, FALSE) == WSA_WAIT_EVENT_0;
    }));
    EXPECT_EQ(WSAWaitForMultipleEvents(count, events.data(), FALSE, 0, FALSE), WSA_WAIT_EVENT_0 + 9);
    WSASetEvent(events[3]);
    EXPECT_EQ(WSAWaitForMultipleEvents(count, events.data(), FALSE, 0, FALSE), WSA_WAIT_EVENT_0 + 3);
    for (std::size_t i : {3u, 9u, 40u}) WSAResetEvent(events[i]);
    EXPECT_EQ(WSAWaitForMultipleEvents(count, events.data(), FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);

    std::atomic<DWORD> outcome{WSA_WAIT_FAILED};
    std::thread waiter([&] { outcome = WSAWaitForMultipleEvents(count, events.data(), FALSE, 30000, FALSE); });
    ASSERT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(events[50]) == 1; }));
    closesocket(sockets[50]);
    waiter.join();
    EXPECT_EQ(outcome.load(), WSA_WAIT_EVENT_0 + 50);
    sockets[50] = INVALID_SOCKET;
}

// A socket selected on an event while a thread already waits on it wakes that
// thread when its bytes come, whether the thread had no socket to watch or had
// watched one before; and two threads waiting on one event are both woken by
// its socket.
TEST_F(EventCostTest, SocketsSelectedDuringAWaitAndSharedWaitsWake) {
    Connect(1, 0);
    ASSERT_EQ(WSAEventSelect(sockets[0], nullptr, 0), 0);
    std::atomic<DWORD> outcome{WSA_WAIT_FAILED};
    std::thread waiter([&] { outcome = WSAWaitForMultipleEvents(1, &events[0], FALSE, 30000, FALSE); });
    ASSERT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(events[0]) == 1; }));
    ASSERT_EQ(WSAEventSelect(sockets[0], events[0], FD_READ), 0);
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &events[0], FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
    EXPECT_EQ(platform_testing::WaitingThreads(events[0]), 1);
    peer::Send(peers[0], "x");
    waiter.join();
    EXPECT_EQ(outcome.load(), WSA_WAIT_EVENT_0);
    WSANETWORKEVENTS ne{};
    ASSERT_EQ(WSAEnumNetworkEvents(sockets[0], events[0], &ne), 0);
    EXPECT_EQ(ne.lNetworkEvents, FD_READ);
    char byte = 0;
    ASSERT_EQ(recv(sockets[0], &byte, 1, 0), 1);

    // This thread's poller holds the socket now; with the selection cancelled and
    // made again while the thread waits, the socket reaches it there.
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &events[0], FALSE, 0, FALSE), WSA_WAIT_TIMEOUT);
    ASSERT_EQ(WSAEventSelect(sockets[0], nullptr, 0), 0);
    std::thread selector([&] {
        ASSERT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(events[0]) == 1; }));
        ASSERT_EQ(WSAEventSelect(sockets[0], events[0], FD_READ), 0);
        peer::Send(peers[0], "z");
    });
    EXPECT_EQ(WSAWaitForMultipleEvents(1, &events[0], FALSE, 30000, FALSE), WSA_WAIT_EVENT_0);
    selector.join();
    ASSERT_EQ(WSAEnumNetworkEvents(sockets[0], events[0], &ne), 0);
    EXPECT_EQ(ne.lNetworkEvents, FD_READ);
    ASSERT_EQ(recv(sockets[0], &byte, 1, 0), 1);

    std::atomic<DWORD> first{WSA_WAIT_FAILED};
    std::atomic<DWORD> second{WSA_WAIT_FAILED};
    std::thread one([&] { first = WSAWaitForMultipleEvents(1, &events[0], FALSE, 30000, FALSE); });
    std::thread two([&] { second = WSAWaitForMultipleEvents(1, &events[0], FALSE, 30000, FALSE); });
    ASSERT_TRUE(support::Eventually([&] { return platform_testing::WaitingThreads(events[0]) == 2; }));
    peer::Send(peers[0], "y");
    one.join();
    two.join();
    EXPECT_EQ(first.load(), WSA_WAIT_EVENT_0);
    EXPECT_EQ(second.load(), WSA_WAIT_EVENT_0);
}

}  // namespace
