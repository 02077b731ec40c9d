/*
 * Checks completion ports and overlapped socket calls under their Windows names: receives, sends,
 * ConnectEx, cancellation, posted packets and ports shared by threads. In the socket tests an
 * operation is started on a connection tied to the fixture's port, Next takes its packet, and
 * ExpectOutcome compares the packet with what the OVERLAPPED reports. Idle then shows that no
 * further packet was queued. Accept overwrites the fixture's socket and peer, so tests that loop
 * close and reset both between cases. TearDown closes what is left and requires the platform's
 * counts of live objects to be zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Pattern.h"
#include "PosixPeer.h"
#include "SocketTestSupport.h"

namespace {

using namespace win32;
using support::AsAddress;
using support::kLongWait;
using support::LoopbackAddress;

// Not zero, so a key carried through differs from the zeroed entry Next starts with.
constexpr ULONG_PTR kKey = 0x5151;

// A completion port and the sockets of one case; everything is gone at the end.
class CompletionPortTest : public support::SocketsTest {
protected:
    void SetUp() override {
        SocketsTest::SetUp();
        // INVALID_HANDLE_VALUE with no existing port asks for a new port tied to nothing yet.
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_NE(port, nullptr);
    }

    void TearDown() override {
        if (s != 0) closesocket(s);
        if (peerFd >= 0) peer::Close(peerFd);
        if (port != nullptr) { EXPECT_EQ(CloseHandle(port), TRUE); }
        // Read after the closes above, so a count over zero means the test itself left something
        // open.
        EXPECT_EQ(platform_testing::LiveSockets(), 0u);
        EXPECT_EQ(platform_testing::OpenDescriptors(), 0u);
        EXPECT_EQ(platform_testing::LivePorts(), 0u);
    }

    // A stand-in socket accepted from a plain peer, tied to the port.
    void Accept() {
        std::uint16_t listening = 0;
        SOCKET listener = support::Listener(listening);
        ASSERT_NE(listener, INVALID_SOCKET);
        // The kernel completes the connection from the listen backlog, so one thread can connect
        // first and accept afterwards.
        peerFd = peer::Connect(listening);
        s = accept(listener, nullptr, nullptr);
        closesocket(listener);
        ASSERT_NE(s, INVALID_SOCKET);
        // A successful association returns the very port passed in; null would mean failure.
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, kKey, 0), port);
    }

    // The next packet, waited for with a generous deadline.
    OVERLAPPED_ENTRY Next() {
        OVERLAPPED_ENTRY entry{};
        ULONG removed = 0;
        EXPECT_EQ(GetQueuedCompletionStatusEx(port, &entry, 1, &removed, kLongWait, FALSE), TRUE);
        EXPECT_EQ(removed, 1u);
        return entry;
    }

    // Polls with a timeout of 0. The error check tells an empty port from a call that failed
    // otherwise; a packet found here is removed and lost to Next.
    bool Idle() {
        OVERLAPPED_ENTRY entry{};
        ULONG removed = 0;
        return GetQueuedCompletionStatusEx(port, &entry, 1, &removed, 0, FALSE) == FALSE &&
               WSAGetLastError() == static_cast<int>(WAIT_TIMEOUT);
    }

    // Posts a receive of zero bytes; answers the call's error (0 when done at once).
    int ZeroRead(OVERLAPPED& ov) {
        WSABUF none{0, nullptr};
        DWORD flags = 0;
        // Cleared so that one OVERLAPPED can serve again, which means it must not be pending when
        // passed in. The caller keeps it alive until its packet is taken; the WSABUF is needed
        // only during the call.
        ov = OVERLAPPED{};
        return WSARecv(s, &none, 1, nullptr, &flags, &ov, nullptr) == 0 ? 0 : WSAGetLastError();
    }

    // The packet of `ov` carries `status`, and WSAGetOverlappedResult tells the same.
    void ExpectOutcome(const OVERLAPPED_ENTRY& entry, OVERLAPPED& ov, int status, DWORD bytes) {
        EXPECT_EQ(entry.lpOverlapped, &ov);
        EXPECT_EQ(entry.lpCompletionKey, kKey);
        // Internal is expected to hold the Winsock error number itself, such as WSAECONNRESET,
        // with 0 for success.
        EXPECT_EQ(entry.Internal, static_cast<ULONG_PTR>(status));
        EXPECT_EQ(entry.dwNumberOfBytesTransferred, bytes);
        DWORD transferred = 0;
        DWORD flags = 0;
        // Does not wait: the packet has been taken, so the operation must already count as
        // finished.
        const BOOL ok = WSAGetOverlappedResult(s, &ov, &transferred, FALSE, &flags);
        EXPECT_EQ(ok, status == 0 ? TRUE : FALSE);
        // The last error has a meaning only after a failure, so it is not read on success.
        if (status != 0) { EXPECT_EQ(WSAGetLastError(), status); }
        EXPECT_EQ(transferred, bytes);
    }

    // ConnectEx is looked up at run time by its GUID, through a socket; the returned size must be
    // that of one function pointer.
    LPFN_CONNECTEX ConnectExOf(SOCKET socket) {
        LPFN_CONNECTEX function = nullptr;
        DWORD returned = 0;
        GUID id = WSAID_CONNECTEX;
        EXPECT_EQ(WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function,
                           &returned, nullptr, nullptr),
                  0);
        EXPECT_EQ(returned, sizeof function);
        return function;
    }

    HANDLE port = nullptr;
    // 0 means no socket. Tests that close it early put 0 back, or TearDown would close it a second
    // time.
    SOCKET s = 0;
    // -1 means no peer, since 0 can be a real descriptor.
    int peerFd = -1;
};

// peerSide takes the descriptor by reference, so a case that closes it leaves -1 behind and the
// cleanup skips it. bytesStay says that the data must still be readable after the packet.
struct ZeroReadCase {
    const char* what;
    std::function<void(int& peerFd)> peerSide;
    int status;
    bool bytesStay;
};

TEST_F(CompletionPortTest, ZeroReadCompletesWhenTheSocketIsReadable) {
    const ZeroReadCase cases[] = {
        {"bytes arrive", [](int& fd) { peer::Send(fd, "abc"); }, 0, true},
        {"the peer closes", [](int& fd) { peer::Close(std::exchange(fd, -1)); }, 0, false},
        {"the peer resets", [](int& fd) { peer::Reset(std::exchange(fd, -1)); }, WSAECONNRESET, false},
    };
    for (const ZeroReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        Accept();
        OVERLAPPED ov;
        // Nothing has arrived yet, so the receive has to stay pending; only the peer's action
        // below may finish it.
        ASSERT_EQ(ZeroRead(ov), WSA_IO_PENDING);
        DWORD bytes = 0;
        DWORD flags = 0;
        // Asked without waiting, a pending operation answers WSA_IO_INCOMPLETE rather than an
        // outcome.
        EXPECT_EQ(WSAGetOverlappedResult(s, &ov, &bytes, FALSE, &flags), FALSE);
        EXPECT_EQ(WSAGetLastError(), WSA_IO_INCOMPLETE);
        c.peerSide(peerFd);
        // The byte count is 0 in all three cases, even with "abc" waiting: a zero read reports
        // readiness and takes nothing.
        ExpectOutcome(Next(), ov, c.status, 0);
        if (c.bytesStay) {
            char buffer[16];
            EXPECT_EQ(recv(s, buffer, sizeof buffer, 0), 3);
            EXPECT_EQ(std::string(buffer, 3), "abc");
        }
        EXPECT_TRUE(Idle()) << "one packet per receive";
        closesocket(std::exchange(s, 0));
        if (peerFd >= 0) peer::Close(std::exchange(peerFd, -1));
    }
}

TEST_F(CompletionPortTest, ReceiveTakesTheBytesWhetherPostedBeforeOrAfterThem) {
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "posted before" : "posted after");
        Accept();
        if (!before) {
            peer::Send(peerFd, "hello world");
            // Waits for all 11 bytes; with fewer there, the receive could go pending or return a
            // part, and the checks for a finished call would fail.
            ASSERT_TRUE(support::Eventually([&] {
                win32::u_long waiting = 0;
                return ioctlsocket(s, FIONREAD, &waiting) == 0 && waiting == 11;
            }));
        }
        char head[5];
        char tail[32];
        // One receive fills the buffers in turn: 5 bytes, "hello", go to head and the other 6, "
        // world", to tail.
        WSABUF buffers[] = {{sizeof head, head}, {sizeof tail, tail}};
        DWORD bytes = 0;
        DWORD flags = 0;
        OVERLAPPED ov{};
        const int rc = WSARecv(s, buffers, 2, &bytes, &flags, &ov, nullptr);
        if (before) {
            ASSERT_EQ(rc, SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
            // Sent only after the receive is pending, so the bytes must reach buffers that were
            // handed over earlier.
            peer::Send(peerFd, "hello world");
        } else {
            ASSERT_EQ(rc, 0) << "done at once";
            EXPECT_EQ(bytes, 11u);
        }
        ExpectOutcome(Next(), ov, 0, 11);  // a packet also for a receive done at once
        EXPECT_EQ(std::string(head, 5) + std::string(tail, 6), "hello world");
        closesocket(std::exchange(s, 0));
        peer::Close(std::exchange(peerFd, -1));
    }
}

TEST_F(CompletionPortTest, PendingReceivesCompleteInTheOrderPosted) {
    Accept();
    char first[4];
    char second[4];
    WSABUF buffers[] = {{sizeof first, first}, {sizeof second, second}};
    OVERLAPPED ov[2]{};
    for (int i = 0; i < 2; ++i) {
        DWORD flags = 0;
        ASSERT_EQ(WSARecv(s, &buffers[i], 1, nullptr, &flags, &ov[i], nullptr), SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
    // One send of 8 bytes feeds both receives: the first takes "1234", the second "5678", and
    // their packets come in that order.
    peer::Send(peerFd, "12345678");
    ExpectOutcome(Next(), ov[0], 0, 4);
    ExpectOutcome(Next(), ov[1], 0, 4);
    EXPECT_EQ(std::string(first, 4) + std::string(second, 4), "12345678");
}

TEST_F(CompletionPortTest, LargeSendCompletesOnceWithEveryByteInOrder) {
    Accept();
    // 8388608 bytes. The split at a third gives buffers of 2796202 and 5592406 bytes, so the order
    // across the join is tested too.
    constexpr std::size_t kSize = 8u << 20;
    const std::string payload = test_pattern::Pattern(kSize, 7);
    std::string arrived;
    // Reads alongside the send, which may need the peer to drain data before it can finish. Up to
    // the join only EXPECT checks are used: a failed ASSERT would return and destroy a joinable
    // thread, which terminates the program.
    std::thread reader([&] { arrived = peer::Receive(peerFd, kSize, 4096); });
    WSABUF buffers[] = {{static_cast<win32::u_long>(kSize / 3), const_cast<char*>(payload.data())},
                        {static_cast<win32::u_long>(kSize - kSize / 3), const_cast<char*>(payload.data() + kSize / 3)}};
    OVERLAPPED ov{};
    DWORD sent = 0;
    const int rc = WSASend(s, buffers, 2, &sent, 0, &ov, nullptr);
    // Done at once or pending are both fine, as either way exactly one packet follows.
    EXPECT_TRUE(rc == 0 || WSAGetLastError() == WSA_IO_PENDING);
    ExpectOutcome(Next(), ov, 0, static_cast<DWORD>(kSize));
    reader.join();
    EXPECT_EQ(arrived.size(), kSize);
    // Compared as a boolean so that a failure does not print megabytes of payload.
    EXPECT_TRUE(arrived == payload) << "bytes arrived cut or out of order";
    EXPECT_TRUE(Idle()) << "one packet per send";
}

TEST_F(CompletionPortTest, SendToAResetPeerFailsWithoutASignal) {
    Accept();
    OVERLAPPED zero;
    // This pending read is the signal that the reset has arrived: once its packet is taken, the
    // send below cannot run ahead of it.
    ASSERT_EQ(ZeroRead(zero), WSA_IO_PENDING);
    peer::Reset(std::exchange(peerFd, -1));
    ExpectOutcome(Next(), zero, WSAECONNRESET, 0);
    char byte = 'x';
    WSABUF buffer{1, &byte};
    OVERLAPPED ov{};
    DWORD sent = 0;
    // On POSIX systems a write to a broken connection can raise SIGPIPE, which by default ends the
    // process; here an error code has to come back instead.
    EXPECT_EQ(WSASend(s, &buffer, 1, &sent, 0, &ov, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET) << "a failure at once queues nothing";
    EXPECT_TRUE(Idle());
}

// A case with a callError never starts, so its status is not looked at.
struct ConnectCase {
    const char* what;
    bool bind;
    bool listening;
    int callError;  // the call's own failure, 0 when it starts
    int status;     // the packet's
};

TEST_F(CompletionPortTest, ConnectExReportsItsOutcomeThroughThePacket) {
    const ConnectCase cases[] = {
        {"to a listener", true, true, 0, 0},
        {"to a closed port", true, false, 0, WSAECONNREFUSED},
        {"unbound", false, true, WSAEINVAL, 0},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint16_t target = 0;
        // Listen fills in the port through its argument; without a listener the number comes from
        // ClosedPort on the next line.
        int listener = c.listening ? peer::Listen(target) : -1;
        if (!c.listening) target = peer::ClosedPort();
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_NE(s, INVALID_SOCKET);
        if (c.bind) {
            // ConnectEx demands a bound socket. Port 0 lets the system choose one, and the
            // "unbound" case skips this step to get WSAEINVAL.
            sockaddr_in local = LoopbackAddress(0);
            ASSERT_EQ(bind(s, AsAddress(local), sizeof local), 0);
        }
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, kKey, 0), port);
        LPFN_CONNECTEX connectEx = ConnectExOf(s);
        ASSERT_NE(connectEx, nullptr);
        sockaddr_in to = LoopbackAddress(target);
        OVERLAPPED ov{};
        const BOOL started = connectEx(s, AsAddress(to), sizeof to, nullptr, 0, nullptr, &ov);
        // Fetched straight after the call, before another one can replace the last error.
        const int error = started ? 0 : WSAGetLastError();
        if (c.callError != 0) {
            EXPECT_EQ(started, FALSE);
            EXPECT_EQ(error, c.callError);
            EXPECT_TRUE(Idle()) << "a failure at once queues nothing";
        } else {
            // TRUE and WSA_IO_PENDING both mean the attempt has started, so even a refused
            // connection is reported by the packet, not by the call.
            EXPECT_TRUE(started == TRUE || error == WSA_IO_PENDING);
            ExpectOutcome(Next(), ov, c.status, 0);
        }
        if (c.status == 0 && c.callError == 0) {
            // A socket connected by ConnectEx needs this option before getpeername and similar
            // calls treat it as connected.
            EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0), 0);
            sockaddr_in remote{};
            int length = sizeof remote;
            ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&remote), &length), 0);
            EXPECT_EQ(ntohs(remote.sin_port), target);
            // The connection has been waiting in the listener's backlog; taking it lets the test
            // show that bytes really pass.
            peerFd = peer::Accept(listener);
            EXPECT_EQ(send(s, "ping", 4, 0), 4);
            EXPECT_EQ(peer::Drain(peerFd, 4), 4u);
            peer::Close(std::exchange(peerFd, -1));
        }
        if (listener >= 0) peer::Close(listener);
        closesocket(std::exchange(s, 0));
    }
}

TEST_F(CompletionPortTest, CancellingOrClosingAbortsAPendingZeroRead) {
    const std::pair<const char*, std::function<void(SOCKET, OVERLAPPED&)>> cases[] = {
        {"CancelIoEx of it",
         [](SOCKET socket, OVERLAPPED& ov) { EXPECT_EQ(CancelIoEx(reinterpret_cast<HANDLE>(socket), &ov), TRUE); }},
        {"CancelIoEx of all",
         [](SOCKET socket, OVERLAPPED&) { EXPECT_EQ(CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr), TRUE); }},
        {"closesocket", [](SOCKET socket, OVERLAPPED&) { EXPECT_EQ(closesocket(socket), 0); }},
    };
    for (const auto& [what, cancel] : cases) {
        SCOPED_TRACE(what);
        Accept();
        OVERLAPPED ov;
        ASSERT_EQ(ZeroRead(ov), WSA_IO_PENDING);
        // All three ways must end in the same packet: the read's own OVERLAPPED with
        // WSA_OPERATION_ABORTED and no bytes.
        cancel(s, ov);
        ExpectOutcome(Next(), ov, WSA_OPERATION_ABORTED, 0);  // also once the socket is closed
        // A second cancel needs an open socket, so the closesocket case skips it; the other two
        // also close the socket here.
        if (std::string(what) != "closesocket") {
            EXPECT_EQ(CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr), FALSE);
            EXPECT_EQ(WSAGetLastError(), static_cast<int>(ERROR_NOT_FOUND)) << "nothing left to cancel";
            closesocket(s);
        }
        // Both paths have closed the socket by now, so the member is only reset.
        s = 0;
        EXPECT_TRUE(Idle());
        peer::Close(std::exchange(peerFd, -1));
    }
}

// As on Windows: a zero read pending when the reading side shuts down stays
// pending, whatever arrives then, until closesocket aborts it.
TEST_F(CompletionPortTest, ShuttingTheReadingSideDownLeavesAPendingZeroReadToClose) {
    for (int how : {SD_RECEIVE, SD_BOTH}) {
        SCOPED_TRACE(how == SD_RECEIVE ? "SD_RECEIVE" : "SD_BOTH");
        Accept();
        OVERLAPPED ov;
        ASSERT_EQ(ZeroRead(ov), WSA_IO_PENDING);
        ASSERT_EQ(shutdown(s, how), 0);
        peer::Send(peerFd, "late");
        // Neither the shutdown nor the late bytes may have queued a packet.
        EXPECT_TRUE(Idle());
        // The close is what ends the read; its packet is still delivered, although the socket no
        // longer exists.
        EXPECT_EQ(closesocket(std::exchange(s, 0)), 0);
        const OVERLAPPED_ENTRY entry = Next();
        EXPECT_EQ(entry.lpOverlapped, &ov);
        EXPECT_EQ(entry.Internal, static_cast<ULONG_PTR>(WSA_OPERATION_ABORTED));
        EXPECT_TRUE(Idle());
        peer::Close(std::exchange(peerFd, -1));
    }
}

TEST_F(CompletionPortTest, AssociationAndExtensionFailuresAnswerWindowsNumbers) {
    Accept();
    // Accept has already tied the socket to this port, and a repeat fails even with the same port
    // and key.
    EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, kKey, 0), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSA_INVALID_PARAMETER) << "already associated";
    // Closed at once, so that only a stale handle value is left to offer to the port.
    SOCKET gone = socket(AF_INET, SOCK_STREAM, 0);
    closesocket(gone);
    EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(gone), port, kKey, 0), nullptr);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    GUID other = WSAID_CONNECTEX;
    // One flipped bit makes an identifier that differs from ConnectEx's, so the lookup has to
    // refuse it.
    other.Data1 ^= 1;
    void* function = nullptr;
    DWORD returned = 0;
    EXPECT_EQ(WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &other, sizeof other, &function, sizeof function,
                       &returned, nullptr, nullptr),
              SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // The refusal must leave the socket open, since TearDown still closes it.
    EXPECT_EQ(CloseHandle(reinterpret_cast<HANDLE>(s)), FALSE) << "a socket is not a port";
    EXPECT_EQ(WSAGetLastError(), WSA_INVALID_HANDLE);
}

TEST_F(CompletionPortTest, PostedPacketsArriveAsGivenAndAnEmptyPortTimesOut) {
    OVERLAPPED a{};
    OVERLAPPED b{};
    ASSERT_EQ(PostQueuedCompletionStatus(port, 1, 11, &a), TRUE);
    // A null OVERLAPPED is allowed in a posted packet: the port passes the values on without
    // looking at them.
    ASSERT_EQ(PostQueuedCompletionStatus(port, 0, 22, nullptr), TRUE);
    ASSERT_EQ(PostQueuedCompletionStatus(port, 333, 33, &b), TRUE);
    OVERLAPPED_ENTRY entries[8]{};
    ULONG removed = 0;
    // All three packets are queued before this call, so one call with room for 8 must return them
    // together, in the order posted.
    ASSERT_EQ(GetQueuedCompletionStatusEx(port, entries, 8, &removed, kLongWait, FALSE), TRUE);
    ASSERT_EQ(removed, 3u);
    // The fields are key, OVERLAPPED, Internal and bytes, while the post takes bytes before key:
    // posting 333, 33 appears here as {33, &b, 0, 333}.
    const OVERLAPPED_ENTRY expected[] = {{11, &a, 0, 1}, {22, nullptr, 0, 0}, {33, &b, 0, 333}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].lpCompletionKey, expected[i].lpCompletionKey);
        EXPECT_EQ(entries[i].lpOverlapped, expected[i].lpOverlapped);
        EXPECT_EQ(entries[i].Internal, 0u);
        EXPECT_EQ(entries[i].dwNumberOfBytesTransferred, expected[i].dwNumberOfBytesTransferred);
    }
    // 0 only polls and 20 really waits; both must end in the same timeout error.
    for (const DWORD ms : {0u, 20u}) {
        EXPECT_EQ(GetQueuedCompletionStatusEx(port, entries, 8, &removed, ms, FALSE), FALSE);
        EXPECT_EQ(WSAGetLastError(), static_cast<int>(WAIT_TIMEOUT));
    }
}

TEST_F(CompletionPortTest, FourWaitersTakeEachPostedPacketOnce) {
    constexpr ULONG_PTR kPackets = 1000;
    // All bits set, so it cannot equal one of the keys 1 to 1000.
    constexpr ULONG_PTR kStop = ~ULONG_PTR{0};
    // Each thread writes to its own list, so no lock is needed. The outer vector has its full size
    // before the threads start, which keeps their pointers valid.
    std::vector<std::vector<ULONG_PTR>> seen(4);
    std::vector<std::thread> waiters;
    for (auto& mine : seen) {
        waiters.emplace_back([&, mine = &mine] {
            for (;;) {
                OVERLAPPED_ENTRY entries[8];
                ULONG removed = 0;
                // The long timeout lets a waiter end even if its stop never comes, so the join
                // below cannot hang for good.
                if (!GetQueuedCompletionStatusEx(port, entries, 8, &removed, kLongWait, FALSE)) return;
                bool stop = false;
                for (ULONG i = 0; i < removed; ++i) {
                    // One call can take several stops. The first sets the flag and each further
                    // one is posted back for another waiter: a batch with three stops keeps one
                    // and returns two. Otherwise some waiter would be left without one.
                    if (entries[i].lpCompletionKey != kStop) mine->push_back(entries[i].lpCompletionKey);
                    else if (std::exchange(stop, true)) PostQueuedCompletionStatus(port, 0, kStop, nullptr);
                }
                // Checked only after the whole batch, so that keys taken along with a stop are
                // still recorded.
                if (stop) return;
            }
        });
    }
    for (ULONG_PTR key = 1; key <= kPackets; ++key) EXPECT_EQ(PostQueuedCompletionStatus(port, 0, key, nullptr), TRUE);
    // One stop for each waiter, queued behind all the numbered packets.
    for (int i = 0; i < 4; ++i) PostQueuedCompletionStatus(port, 0, kStop, nullptr);
    for (std::thread& t : waiters) t.join();
    std::vector<ULONG_PTR> all;
    for (const auto& mine : seen) all.insert(all.end(), mine.begin(), mine.end());
    // Threads finish in no fixed order, so the keys are sorted; size and position together then
    // expose a lost or doubled one.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kPackets);
    for (ULONG_PTR i = 0; i < kPackets; ++i) ASSERT_EQ(all[i], i + 1);
}

TEST_F(CompletionPortTest, FourWaitersServeTheExchangesOfSeveralSockets) {
    constexpr int kSockets = 8;
    constexpr int kExchanges = 100;
    constexpr ULONG_PTR kStop = ~ULONG_PTR{0};
    // Receive and send have an OVERLAPPED each because both can be pending on one socket at the
    // same time.
    struct Served {
        SOCKET s = 0;
        int peerFd = -1;
        OVERLAPPED zero{};
        OVERLAPPED send{};
        char bytes[16];
    };
    // Sized once and never grown: pending operations hold the addresses of zero and send, and
    // moving the elements would leave them dangling.
    std::vector<Served> served(kSockets);
    std::uint16_t listening = 0;
    SOCKET listener = support::Listener(listening);
    ASSERT_NE(listener, INVALID_SOCKET);
    for (int i = 0; i < kSockets; ++i) {
        served[i].peerFd = peer::Connect(listening);
        served[i].s = accept(listener, nullptr, nullptr);
        ASSERT_NE(served[i].s, INVALID_SOCKET);
        // Non-blocking, so that a recv with nothing to read fails instead of holding up a waiter.
        win32::u_long on = 1;
        ASSERT_EQ(ioctlsocket(served[i].s, FIONBIO, &on), 0);
        // The key is the index into served, which is how a waiter finds the socket a packet
        // belongs to.
        ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(served[i].s), port, static_cast<ULONG_PTR>(i), 0),
                  port);
    }
    closesocket(listener);
    // Done at once counts as success like pending does, since a packet is expected in both cases.
    auto postZero = [](Served& one) {
        WSABUF none{0, nullptr};
        DWORD flags = 0;
        return WSARecv(one.s, &none, 1, nullptr, &flags, &one.zero, nullptr) == 0 ||
               WSAGetLastError() == WSA_IO_PENDING;
    };
    for (Served& one : served) ASSERT_TRUE(postZero(one));
    // Each served socket echoes what comes until its peer closes.
    std::atomic<int> ended{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 4; ++w) {
        waiters.emplace_back([&] {
            for (;;) {
                OVERLAPPED_ENTRY entries[4];
                ULONG removed = 0;
                if (!GetQueuedCompletionStatusEx(port, entries, 4, &removed, kLongWait, FALSE)) return;
                int stops = 0;
                for (ULONG i = 0; i < removed; ++i) {
                    // The first stop is this waiter's own; each further one in the batch goes back
                    // to the port.
                    if (entries[i].lpCompletionKey == kStop && ++stops > 1)
                        PostQueuedCompletionStatus(port, 0, kStop, nullptr);  // another waiter's
                    if (entries[i].lpCompletionKey == kStop) continue;
                    Served& one = served[entries[i].lpCompletionKey];
                    // Packets of both kinds carry the socket's key, so only the OVERLAPPED's
                    // address tells them apart.
                    if (entries[i].lpOverlapped != &one.zero) continue;  // a send's
                    // The packet only says that the socket is readable; recv takes the bytes. 0
                    // means that the peer closed, -1 a failed read or recv.
                    const int got = entries[i].Internal == 0 ? recv(one.s, one.bytes, sizeof one.bytes, 0) : -1;
                    if (got <= 0) {
                        if (got < 0) failures.fetch_add(1);
                        // fetch_add returns the count before adding, so only the thread that sees
                        // 7 reaches 8 and posts the four stops, one per waiter.
                        if (ended.fetch_add(1) + 1 == kSockets)
                            for (int k = 0; k < 4; ++k) PostQueuedCompletionStatus(port, 0, kStop, nullptr);
                        continue;
                    }
                    WSABUF echo{static_cast<win32::u_long>(got), one.bytes};
                    DWORD sent = 0;
                    if (WSASend(one.s, &echo, 1, &sent, 0, &one.send, nullptr) != 0 &&
                        WSAGetLastError() != WSA_IO_PENDING)
                        failures.fetch_add(1);
                    // Posted last: until then no other waiter can receive a read packet for this
                    // socket, so its bytes buffer has one user at a time.
                    if (!postZero(one)) failures.fetch_add(1);
                }
                if (stops > 0) return;
            }
        });
    }
    std::atomic<int> echoed{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < kSockets; ++i) {
        // fd and i are copied into the thread, because the loop changes i while the threads run.
        peers.emplace_back([&, fd = served[i].peerFd, i] {
            for (int n = 0; n < kExchanges; ++n) {
                // Each exchange has its own seed: socket 3 in round 6 uses 3 * 100 + 6 = 306, and
                // no other pair gives that number.
                const std::string ask = test_pattern::Pattern(16, static_cast<std::uint32_t>(i * kExchanges + n));
                peer::Send(fd, ask);
                // The whole echo is awaited before the next request, so a peer has one exchange
                // under way at a time.
                if (peer::Receive(fd, ask.size(), ask.size()) == ask) echoed.fetch_add(1);
            }
            // This close makes the served side's recv return 0, which counts the socket as ended
            // and finally brings the stops.
            peer::Close(fd);
        });
    }
    for (std::thread& t : peers) t.join();
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(echoed.load(), kSockets * kExchanges);
    EXPECT_EQ(ended.load(), kSockets);
    EXPECT_EQ(failures.load(), 0);
    // Closed only after the waiters are joined, as they use these sockets. The fixture does not
    // own them, and TearDown would count them as live.
    for (Served& one : served) closesocket(one.s);
}

TEST_F(CompletionPortTest, ClosingThePortReleasesItsWaiters) {
    std::atomic<int> abandoned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&] {
            OVERLAPPED_ENTRY entry;
            ULONG removed = 0;
            // With no timeout, only closing the port can release the thread, and the error must
            // say that the wait was abandoned.
            if (!GetQueuedCompletionStatusEx(port, &entry, 1, &removed, WSA_INFINITE, FALSE) &&
                WSAGetLastError() == static_cast<int>(ERROR_ABANDONED_WAIT_0))
                abandoned.fetch_add(1);
        });
    }
    // The port is closed only once both threads are counted as waiting; a thread arriving later
    // would not be testing the release of a wait.
    EXPECT_TRUE(support::Eventually([&] { return platform_testing::PortWaiters(port) == 2; }));
    // Set to null so that TearDown does not close the port again.
    EXPECT_EQ(CloseHandle(std::exchange(port, nullptr)), TRUE);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(abandoned.load(), 2);
}

}  // namespace
