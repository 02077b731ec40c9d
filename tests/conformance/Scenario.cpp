// Plain Windows Sockets calls, the ones the plugin makes, with one line per
// observation. Built against the Linux stand-ins and for Windows; the two
// outputs are compared. Values that legitimately differ between runs (handle
// numbers, ports) are never printed as such. All traffic stays on 127.0.0.1.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/WinSock2.h"

using namespace win32;

namespace {

// Each observation is one "key: value" line, so the outputs of two builds can be compared line by
// line. The flush keeps the lines already written if a later call hangs or crashes.
void Out(const std::string& key, const std::string& value) {
    std::printf("%s: %s\n", key.c_str(), value.c_str());
    std::fflush(stdout);
}

std::string Num(long v) { return std::to_string(v); }

// A call's outcome: its result when it succeeded, else "error N".
std::string Outcome(int result) {
    // The last error belongs to the most recent failing call, so callers pass the socket call
    // itself as the argument and nothing can come between the two.
    if (result != SOCKET_ERROR) return "ok";
    return "error " + Num(WSAGetLastError());
}

// Unlike Outcome this keeps the number, so a receive that answers 0, the end of the stream, prints
// "0" and not "ok".
std::string Count(int result) {
    if (result == SOCKET_ERROR) return "error " + Num(WSAGetLastError());
    return Num(result);
}

// Takes both values in host order and converts them here: 0x7F000001 becomes the bytes 127, 0, 0,
// 1. Passing a value that was already converted would swap it back on a little-endian machine.
sockaddr_in Address(win32::u_long hostOrderAddress, u_short port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(hostOrderAddress);
    return a;
}

sockaddr_in Loopback(u_short port) { return Address(0x7F000001, port); }

const sockaddr* Sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// The local port of a bound or connected socket, in host order, or 0 when getsockname fails.
// Scenarios compare these ports and print only the verdict, since the numbers change from run to
// run.
u_short PortOf(SOCKET s) {
    sockaddr_in a;
    int length = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == SOCKET_ERROR) return 0;
    return ntohs(a.sin_port);
}

SOCKET Tcp() { return socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
SOCKET Udp() { return socket(AF_INET, SOCK_DGRAM, 0); }

// A listening socket on 127.0.0.1 and a port the system chose.
SOCKET Listening(u_short& port) {
    SOCKET s = Tcp();
    // Port 0 asks the system for a free one; the number exists only after bind, which is why
    // PortOf comes last.
    sockaddr_in a = Loopback(0);
    bind(s, Sa(a), sizeof a);
    listen(s, 8);
    port = PortOf(s);
    return s;
}

// A connected pair made with blocking calls.
void Pair(SOCKET& client, SOCKET& server) {
    u_short port = 0;
    SOCKET l = Listening(port);
    client = Tcp();
    sockaddr_in a = Loopback(port);
    // This returns before accept is called, because the listener's backlog holds the finished
    // connection. That is what lets one thread make both ends.
    connect(client, Sa(a), sizeof a);
    server = accept(l, nullptr, nullptr);
    // The accepted socket is independent of its listener, so closing the listener leaves the pair
    // connected.
    closesocket(l);
}

// A port with nothing listening: bound once, then given back.
u_short ClosedPort() {
    SOCKET s = Tcp();
    sockaddr_in a = Loopback(0);
    bind(s, Sa(a), sizeof a);
    // Must be read before closesocket, after which the handle no longer names a socket.
    u_short port = PortOf(s);
    closesocket(s);
    return port;
}

// Indexed by the FD_*_BIT numbers, from FD_READ_BIT at 0 to FD_CLOSE_BIT at 5, so the order of the
// names must not change.
const char* const kEventNames[] = {"FD_READ", "FD_WRITE", "FD_OOB", "FD_ACCEPT", "FD_CONNECT", "FD_CLOSE"};

// The network events recorded for a socket until all of `want` were seen or
// the deadline passed, as "FD_CONNECT(0) FD_WRITE"; error codes are shown for
// FD_CONNECT and FD_CLOSE, and for the others when not 0. With `want` 0 it
// waits `quietMs` once and shows whatever was recorded, or "none".
std::string Collect(SOCKET s, WSAEVENT event, long want, DWORD quietMs = 200) {
    // Events are gathered over several wakeups, because each WSAEnumNetworkEvents call clears what
    // it reports: FD_CONNECT may come in one round and FD_WRITE in the next.
    long seen = 0;
    int codes[FD_MAX_EVENTS] = {};
    // An event that never comes costs ten seconds and then shows up as a missing name, instead of
    // hanging the run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        DWORD wait = quietMs;
        if (want != 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            // Clamped because a negative remainder cast to DWORD would become a wait of weeks: -3
            // would turn into 4294967293 milliseconds.
            wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        }
        DWORD r = WSAWaitForMultipleEvents(1, &event, FALSE, wait, FALSE);
        if (r == WSA_WAIT_EVENT_0) {
            WSANETWORKEVENTS ne;
            std::memset(&ne, 0, sizeof ne);
            // Passing the event also resets it together with the record, so the next wait wakes
            // only for something new. This consumes the events, so a later Collect does not see
            // them again.
            if (WSAEnumNetworkEvents(s, event, &ne) == SOCKET_ERROR) return "enum error " + Num(WSAGetLastError());
            // An error code means something only when its event bit is set, so the other entries
            // are left alone.
            for (int bit = 0; bit <= FD_CLOSE_BIT; ++bit)
                if (ne.lNetworkEvents & (1L << bit)) codes[bit] = ne.iErrorCode[bit];
            seen |= ne.lNetworkEvents;
        }
        // Extra events do not delay the end. With FD_CONNECT (0x10) and FD_WRITE (0x02) wanted,
        // seeing 0x10 goes round again and 0x12 stops. A `want` of 0 leaves after a single wait.
        if (want == 0 || (seen & want) == want || std::chrono::steady_clock::now() >= deadline) break;
    }
    std::string text;
    // Names come out in bit order, not in order of arrival, which keeps the line the same between
    // runs: FD_WRITE, bit 1, stands before FD_CONNECT, bit 4.
    for (int bit = 0; bit <= FD_CLOSE_BIT; ++bit) {
        if (!(seen & (1L << bit))) continue;
        text += (text.empty() ? "" : " ") + std::string(kEventNames[bit]);
        if (bit == FD_CONNECT_BIT || bit == FD_CLOSE_BIT || codes[bit] != 0) text += "(" + Num(codes[bit]) + ")";
    }
    return text.empty() ? "none" : text;
}

// Drops the bytes and shows only the count or the error. On a blocking socket it waits until there
// is something to report.
std::string Recv(SOCKET s, size_t n) {
    std::vector<char> buffer(n);
    return Count(recv(s, buffer.data(), static_cast<int>(n), 0));
}

// Receives until the socket would block or ends; answers the byte count and how it stopped.
std::string Drain(SOCKET s, long& total) {
    // `total` is added to and never reset, so a caller can drain in several rounds and still have
    // the full sum. The socket must be non-blocking, or the last recv would wait instead of
    // reporting that nothing is there.
    std::vector<char> buffer(65536);
    for (;;) {
        int n = recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n > 0) {
            total += n;
            continue;
        }
        return n == 0 ? "end" : "error " + Num(WSAGetLastError());
    }
}

// Polls until at least n bytes wait to be read on s, for ten seconds at most.
void AwaitPending(SOCKET s, win32::u_long n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // FIONREAD only counts the waiting bytes and leaves them unread, which the reset scenario
    // relies on. A failing call or the deadline ends the wait without a report.
    win32::u_long pending = 0;
    while (ioctlsocket(s, FIONREAD, &pending) != SOCKET_ERROR && pending < n &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- Scenarios ----

void Startup() {
    // Has to be the first socket call of the process: once WSAStartup has succeeded, this case can
    // no longer be observed.
    Out("startup.socket before WSAStartup",
        socket(AF_INET, SOCK_STREAM, 0) == INVALID_SOCKET ? "error " + Num(WSAGetLastError()) : "a socket");
    WSADATA data;
    // MAKEWORD puts the major version in the low byte, so the line below prints LOBYTE first. The
    // library stays started for the scenarios that follow.
    Out("startup.WSAStartup(2.0)", Num(WSAStartup(MAKEWORD(2, 0), &data)));
    Out("startup.version", Num(LOBYTE(data.wVersion)) + "." + Num(HIBYTE(data.wVersion)));
}

void Handles() {
    SOCKET a = Tcp();
    Out("handles.new socket", a != INVALID_SOCKET && a != 0 ? "valid" : "invalid");
    closesocket(a);
    SOCKET b = Tcp();
    Out("handles.next socket after a close", b == a ? "the same handle" : "another handle");
    // Tried only when the numbers differ; if the handle was reused, closing `a` would close the
    // new socket `b`.
    if (b != a) Out("handles.closesocket of the closed handle", Outcome(closesocket(a)));
    closesocket(b);
    Out("handles.closesocket twice", Outcome(closesocket(b)));
    char byte = 0;
    Out("handles.send on handle 0", Count(send(0, &byte, 1, 0)));
    int one = 1;
    // No socket has been created since `b` was closed, so its number cannot have been given to
    // another one.
    Out("handles.setsockopt on a closed handle",
        Outcome(setsockopt(b, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one)));
    // Raw sockets usually need administrator rights, so this line depends on the account that runs
    // the program.
    Out("handles.raw ICMP socket",
        socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) == INVALID_SOCKET ? "error " + Num(WSAGetLastError()) : "a socket");
}

void Calls() {
    SOCKET s = Tcp();
    sockaddr_in name;
    int length = sizeof name;
    Out("calls.getsockname unbound", Outcome(getsockname(s, reinterpret_cast<sockaddr*>(&name), &length)));
    // The length is both input and output, so it is set again before every call that uses it.
    length = sizeof name;
    Out("calls.getpeername unconnected", Outcome(getpeername(s, reinterpret_cast<sockaddr*>(&name), &length)));
    char byte = 'x';
    Out("calls.send unconnected", Count(send(s, &byte, 1, 0)));
    Out("calls.recv unconnected", Count(recv(s, &byte, 1, 0)));
    Out("calls.shutdown unconnected", Outcome(shutdown(s, SD_BOTH)));
    Out("calls.listen unbound", Outcome(listen(s, 4)));
    closesocket(s);

    u_short port = 0;
    SOCKET l = Listening(port);
    Out("calls.listening port", port > 0 ? "chosen" : "none");
    SOCKET other = Tcp();
    sockaddr_in taken = Loopback(port);
    Out("calls.bind to a port in use", Outcome(bind(other, Sa(taken), sizeof taken)));
    sockaddr_in any = Loopback(0);
    // Run in a statement of its own because the operands of + may be evaluated in either order,
    // and the two binds must happen in sequence. The failed bind above left the socket unbound, so
    // this is its first successful one.
    std::string first = Outcome(bind(other, Sa(any), sizeof any));
    Out("calls.bind twice", first + ", " + Outcome(bind(other, Sa(any), sizeof any)));
    closesocket(other);
    int reuse = 1;
    other = Tcp();
    // The option must be set before bind to have an effect, and the previous socket was already
    // bound, hence a new one.
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    Out("calls.bind to a listening port with SO_REUSEADDR", Outcome(bind(other, Sa(taken), sizeof taken)));
    closesocket(other);
    SOCKET u1 = Udp(), u2 = Udp();
    setsockopt(u1, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    setsockopt(u2, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof reuse);
    bind(u1, Sa(any), sizeof any);
    // The system picks the port for u1; reading it back lets u2 ask for exactly the same one.
    sockaddr_in shared = Loopback(PortOf(u1));
    Out("calls.two UDP binds to one port with SO_REUSEADDR", Outcome(bind(u2, Sa(shared), sizeof shared)));
    closesocket(u1);
    closesocket(u2);
    other = Tcp();
    sockaddr_in foreign = Address(0xC0000201, 0);  // 192.0.2.1: bound only, never sent to
    Out("calls.bind to an address not of this machine", Outcome(bind(other, Sa(foreign), sizeof foreign)));
    closesocket(other);
    win32::u_long on = 1;
    // Without this the accept below would block forever, since nobody connects.
    ioctlsocket(l, FIONBIO, &on);
    Out("calls.accept with nothing pending",
        accept(l, nullptr, nullptr) == INVALID_SOCKET ? "error " + Num(WSAGetLastError()) : "a socket");
    closesocket(l);

    SOCKET c = Tcp();
    sockaddr_in refused = Loopback(ClosedPort());
    Out("calls.blocking connect to a closed port", Outcome(connect(c, Sa(refused), sizeof refused)));
    closesocket(c);

    SOCKET client, server;
    Pair(client, server);
    sockaddr_in peer;
    length = sizeof peer;
    getpeername(server, reinterpret_cast<sockaddr*>(&peer), &length);
    // inet_ntoa answers a buffer that the library reuses, so the text is copied into a string at
    // once.
    Out("calls.getpeername of an accepted socket",
        std::string(inet_ntoa(peer.sin_addr)) +
            (ntohs(peer.sin_port) == PortOf(client) ? ":the client's port" : ":another port"));
    // An accepted socket keeps its listener's port as the local one, so this is the very address
    // the client is already connected to.
    sockaddr_in again = Loopback(PortOf(server));
    Out("calls.connect when connected", Outcome(connect(client, Sa(again), sizeof again)));
    Out("calls.shutdown SD_SEND", Outcome(shutdown(client, SD_SEND)));
    Out("calls.send after SD_SEND", Count(send(client, &byte, 1, 0)));
    ioctlsocket(server, FIONBIO, &on);
    Out("calls.recv after the peer's SD_SEND", Recv(server, 16));
    // Starts at a value the call should not produce, so a call that succeeds without writing its
    // result prints 99 and not a believable 0. The -1 for SO_ERROR serves the same purpose.
    win32::u_long pending = 99;
    std::string outcome = Outcome(ioctlsocket(server, FIONREAD, &pending));
    Out("calls.FIONREAD", outcome + " " + Num(static_cast<long>(pending)));
    int type = 0;
    int typeLength = sizeof type;
    outcome = Outcome(getsockopt(server, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &typeLength));
    Out("calls.SO_TYPE", outcome + " " + Num(type) + " length " + Num(typeLength));
    int error = -1;
    int errorLength = sizeof error;
    outcome = Outcome(getsockopt(server, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &errorLength));
    Out("calls.SO_ERROR", outcome + " " + Num(error));
    Out("calls.unknown option",
        Outcome(getsockopt(server, SOL_SOCKET, 0x7777, reinterpret_cast<char*>(&error), &errorLength)));
    closesocket(client);
    closesocket(server);
}

void ConnectOutcomes() {
    u_short port = 0;
    SOCKET l = Listening(port);
    SOCKET c = Tcp();
    WSAEVENT e = WSACreateEvent();
    // Selecting events also makes the socket non-blocking, so the connect below returns at once
    // and its result comes as FD_CONNECT.
    Out("connect.WSAEventSelect", Outcome(WSAEventSelect(c, e, FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE)));
    win32::u_long off = 0;
    Out("connect.FIONBIO 0 while selected", Outcome(ioctlsocket(c, FIONBIO, &off)));
    sockaddr_in a = Loopback(port);
    Out("connect.non-blocking connect", Outcome(connect(c, Sa(a), sizeof a)));
    Out("connect.events", Collect(c, e, FD_CONNECT | FD_WRITE));
    // The expected events were consumed by the line above, so this shows whether anything more is
    // recorded during 200 quiet milliseconds.
    Out("connect.after them", Collect(c, e, 0));
    // Prints the raw result of a wait that does not pause; 258 is WSA_WAIT_TIMEOUT, meaning the
    // event is not signalled.
    Out("connect.wait with nothing recorded", Num(static_cast<long>(WSAWaitForMultipleEvents(1, &e, FALSE, 0, FALSE))));
    Out("connect.connect again", Outcome(connect(c, Sa(a), sizeof a)));
    // Cancelling does not make the socket blocking again; Windows accepts FIONBIO 0 only after the
    // cancel, hence the same call is tried before and after it.
    Out("connect.cancel the selection", Outcome(WSAEventSelect(c, nullptr, 0)));
    Out("connect.FIONBIO 0 after the cancel", Outcome(ioctlsocket(c, FIONBIO, &off)));
    closesocket(c);
    closesocket(l);

    SOCKET r = Tcp();
    // The event can serve a second socket because the first selection was cancelled and its socket
    // closed.
    WSAEventSelect(r, e, FD_CONNECT | FD_WRITE | FD_CLOSE);
    sockaddr_in closed = Loopback(ClosedPort());
    Out("connect.non-blocking connect to a closed port", Outcome(connect(r, Sa(closed), sizeof closed)));
    // A refusal also arrives as FD_CONNECT, with the reason as its code, for example 10061 for
    // WSAECONNREFUSED.
    Out("connect.refused events", Collect(r, e, FD_CONNECT));
    closesocket(r);
    WSACloseEvent(e);
}

void Recording() {
    u_short port = 0;
    SOCKET l = Listening(port);
    WSAEVENT le = WSACreateEvent();
    WSAEventSelect(l, le, FD_ACCEPT);
    SOCKET c1 = Tcp(), c2 = Tcp();
    sockaddr_in a = Loopback(port);
    connect(c1, Sa(a), sizeof a);
    Out("record.FD_ACCEPT", Collect(l, le, FD_ACCEPT));
    // The first FD_ACCEPT has been consumed and accept has not been called, so the next line shows
    // whether a second connection is recorded on its own. Winsock records FD_ACCEPT again only
    // after an accept.
    connect(c2, Sa(a), sizeof a);
    Out("record.second connection before accept", Collect(l, le, 0));
    SOCKET s1 = accept(l, nullptr, nullptr);
    Out("record.after accept with one still pending", Collect(l, le, FD_ACCEPT));
    SOCKET s2 = accept(l, nullptr, nullptr);
    Out("record.after the last accept", Collect(l, le, 0));
    closesocket(s2);
    closesocket(c2);

    WSAEVENT se = WSACreateEvent();
    // An accepted socket inherits the listener's event selection, so it needs its own event and
    // mask before its data events can be observed.
    WSAEventSelect(s1, se, FD_READ | FD_WRITE | FD_CLOSE);
    Out("record.accepted socket selected", Collect(s1, se, FD_WRITE));
    send(c1, "0123456789", 10, 0);
    Out("record.FD_READ", Collect(s1, se, FD_READ));
    // No receive comes between the two sends. Winsock records FD_READ again only after a receive,
    // so the next line is expected to be quiet although 13 bytes now wait.
    send(c1, "abc", 3, 0);
    Out("record.more data before a receive", Collect(s1, se, 0));
    // Takes 5 of the 10 + 3 bytes. The 8 left over make Winsock record FD_READ again, which the
    // next line waits for; the receive after that empties the socket.
    Out("record.recv 5 of 13", Recv(s1, 5));
    Out("record.after a receive that left data", Collect(s1, se, FD_READ));
    Out("record.recv the rest", Recv(s1, 100));
    Out("record.after a receive that took everything", Collect(s1, se, 0));
    Out("record.recv with nothing there", Recv(s1, 100));

    // Fill the send buffer until it refuses, then let the peer read it all.
    std::vector<char> block(65536, 'z');
    long sent = 0;
    int result = 0;
    // The bound caps the attempt at 4096 blocks of 65536 bytes, 256 MiB, so a stack that never
    // refuses still ends the loop. s1 is non-blocking, so a full buffer gives an error instead of
    // a wait.
    for (int i = 0; i < 4096; ++i) {
        result = send(s1, block.data(), static_cast<int>(block.size()), 0);
        if (result == SOCKET_ERROR) break;
        // A send may take only part of the block, so the accepted bytes are summed, not the
        // blocks.
        sent += result;
    }
    Out("record.send until full", result == SOCKET_ERROR ? "error " + Num(WSAGetLastError()) : "never full");
    Out("record.while full", Collect(s1, se, 0));
    long received = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<char> sink(65536);
    // c1 is a blocking socket, so the loop must stop at exactly the number of bytes sent; one more
    // recv would wait for data that is not coming.
    while (received < sent && std::chrono::steady_clock::now() < deadline) {
        int n = recv(c1, sink.data(), static_cast<int>(sink.size()), 0);
        if (n <= 0) break;
        received += n;
    }
    Out("record.peer read everything", received == sent ? "yes" : "no");
    // The refused send armed FD_WRITE again, and the peer's reading has now made the room that
    // triggers it.
    Out("record.FD_WRITE after room again", Collect(s1, se, FD_WRITE));
    closesocket(s1);
    closesocket(c1);
    closesocket(l);
    WSACloseEvent(le);
    WSACloseEvent(se);
}

// Closes a connection in four ways and shows what the other end sees. One event serves all four,
// which works because each part closes its `c` before the next pair is selected.
void Closing() {
    // A graceful close with nothing unread.
    SOCKET c, s;
    Pair(c, s);
    WSAEVENT e = WSACreateEvent();
    WSAEventSelect(c, e, FD_READ | FD_CLOSE);
    closesocket(s);
    Out("close.graceful, nothing unread", Collect(c, e, FD_CLOSE));
    Out("close.recv after it", Recv(c, 16));
    closesocket(c);

    // A graceful close with bytes still unread.
    Pair(c, s);
    WSAEventSelect(c, e, FD_READ | FD_CLOSE);
    std::vector<char> bytes(100000, 'q');
    long sent = 0;
    while (sent < static_cast<long>(bytes.size())) {
        int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size()) - static_cast<int>(sent), 0);
        if (n <= 0) break;
        sent += n;
    }
    closesocket(s);
    Out("close.with 100000 bytes unread", Collect(c, e, FD_READ));
    // Asked before any receive, to show whether FD_CLOSE is held back while bytes are still
    // waiting.
    Out("close.recorded next, before reading", Collect(c, e, 0));
    long total = 0;
    std::string how = Drain(c, total);
    // Drain may stop at a moment with nothing yet received; it resumes on FD_READ.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string events;
    while (how != "end" && std::chrono::steady_clock::now() < deadline) {
        std::string got = Collect(c, e, 0, 100);
        // Collect consumes what it reports, so an FD_CLOSE met here is saved; otherwise the later
        // Collect would wait ten seconds for an event that does not come twice. From "FD_READ
        // FD_CLOSE(0)" only "FD_CLOSE(0)" is kept.
        if (got.find("FD_CLOSE") != std::string::npos) events = got.substr(got.find("FD_CLOSE"));
        how = Drain(c, total);
    }
    Out("close.read after the close", Num(total) + " bytes, then " + how);
    if (events.empty()) events = Collect(c, e, FD_CLOSE);
    // Cuts off an FD_READ in front, because whether one is recorded beside the close depends on
    // timing. Without any FD_CLOSE the whole text is printed.
    Out("close.FD_CLOSE once all was read",
        events.substr(events.find("FD_CLOSE") == std::string::npos ? 0 : events.find("FD_CLOSE")));
    closesocket(c);

    // A reset the plain way: the peer closes with a linger time of 0.
    Pair(c, s);
    WSAEventSelect(c, e, FD_READ | FD_CLOSE);
    // Has the layout of the Winsock linger structure, two 16-bit fields. Switched on with 0
    // seconds, it makes closesocket drop the connection with a reset.
    struct {
        u_short onoff;
        u_short seconds;
    } linger = {1, 0};
    const int kLinger = 0x0080;  // SO_LINGER, which the plugin never sets
    Out("close.SO_LINGER 0",
        Outcome(setsockopt(s, SOL_SOCKET, kLinger, reinterpret_cast<const char*>(&linger), sizeof linger)));
    closesocket(s);
    Out("close.reset by a linger of 0", Collect(c, e, FD_CLOSE));
    Out("close.recv after that reset", Recv(c, 16));
    closesocket(c);

    // A reset: the peer closes with data it never read.
    Pair(c, s);
    WSAEventSelect(c, e, FD_READ | FD_CLOSE);
    send(c, "unread", 6, 0);
    AwaitPending(s, 6);  // the bytes must reach the peer before its close for it to reset
    closesocket(s);
    Out("close.reset by unread data", Collect(c, e, FD_CLOSE));
    Out("close.recv after that reset by unread data", Recv(c, 16));
    char byte = 'x';
    Out("close.send after a reset", Count(send(c, &byte, 1, 0)));
    closesocket(c);
    WSACloseEvent(e);
}

// One packet taken from a completion port within `ms`, or what came instead.
std::string Take(HANDLE port, DWORD ms) {
    // Asks for one packet at most. On a timeout the last error is WAIT_TIMEOUT, which is told
    // apart from a real failure.
    OVERLAPPED_ENTRY entry{};
    ULONG taken = 0;
    if (GetQueuedCompletionStatusEx(port, &entry, 1, &taken, ms, FALSE))
        return Num(static_cast<long>(taken)) + " packet for key " + Num(static_cast<long>(entry.lpCompletionKey));
    return WSAGetLastError() == static_cast<int>(WAIT_TIMEOUT) ? "no packet" : "error " + Num(WSAGetLastError());
}

void Ports() {
    // A zero read waits on a connection: shutting both directions down leaves
    // it pending, and only closesocket ends it.
    SOCKET c, s;
    Pair(c, s);
    // The key 7 comes back with each packet, so a completed read prints "1 packet for key 7". With
    // no existing port given, the call creates one and ties the socket to it.
    HANDLE port = CreateIoCompletionPort(reinterpret_cast<HANDLE>(c), nullptr, 7, 0);
    Out("port.associated", port != nullptr ? "yes" : "error " + Num(WSAGetLastError()));
    static char nothing;
    WSABUF none{0, &nothing};
    DWORD got = 0;
    DWORD flags = 0;
    // The system uses this structure until the read completes, so it must not go out of scope
    // before the packet is taken.
    OVERLAPPED ov{};
    int posted = WSARecv(c, &none, 1, &got, &flags, &ov, nullptr);
    // A read that is waiting also reports an error here: 997, WSA_IO_PENDING, is the normal answer
    // when nothing has arrived.
    Out("port.zero read with nothing to read", posted == 0 ? "done at once" : "error " + Num(WSAGetLastError()));
    Out("port.shutdown SD_BOTH", Outcome(shutdown(c, SD_BOTH)));
    // The short wait is for a packet that should not come; the one after closesocket allows five
    // seconds for one that should.
    Out("port.the zero read after it", Take(port, 300));
    closesocket(c);
    Out("port.the zero read after closesocket", Take(port, 5000));
    CloseHandle(port);
    closesocket(s);
}

void Datagrams() {
    SOCKET a = Udp(), b = Udp();
    sockaddr_in any = Loopback(0);
    bind(a, Sa(any), sizeof any);
    bind(b, Sa(any), sizeof any);
    WSAEVENT e = WSACreateEvent();
    // Also makes `b` non-blocking, without which the first recvfrom below would wait forever.
    WSAEventSelect(b, e, FD_READ | FD_WRITE);
    Out("udp.selected", Collect(b, e, FD_WRITE));
    char buffer[64];
    sockaddr_in from;
    int fromLength = sizeof from;
    Out("udp.recvfrom with nothing there",
        Count(recvfrom(b, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength)));
    sockaddr_in to = Loopback(PortOf(b));
    Out("udp.sendto", Count(sendto(a, "datagram one", 12, 0, Sa(to), sizeof to)));
    sendto(a, "datagram two is longer", 22, 0, Sa(to), sizeof to);
    Out("udp.FD_READ", Collect(b, e, FD_READ));
    fromLength = sizeof from;
    std::string count = Count(recvfrom(b, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength));
    Out("udp.recvfrom", count + " from " + inet_ntoa(from.sin_addr) +
                            (ntohs(from.sin_port) == PortOf(a) ? ":the sender's port" : ":another port") + " length " +
                            Num(fromLength));
    // The second datagram is still queued, and the receive just made allows FD_READ to be recorded
    // for it.
    Out("udp.after a receive that left a datagram", Collect(b, e, FD_READ));
    // Cleared so that the eight characters printed below can come only from the next receive.
    std::memset(buffer, 0, sizeof buffer);
    fromLength = sizeof from;
    // Offers 8 bytes for a datagram of 22. Winsock fills them with "datagram", fails with 10040,
    // WSAEMSGSIZE, and discards the rest, which the receive after it makes visible.
    int n = recvfrom(b, buffer, 8, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    Out("udp.recvfrom into a short buffer", Count(n) + " \"" + std::string(buffer, 8) + "\"");
    Out("udp.the rest of it", Count(recvfrom(b, buffer, sizeof buffer, 0, nullptr, nullptr)));
    int one = 1;
    Out("udp.SO_BROADCAST", Outcome(setsockopt(a, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), 4)));
    unsigned char ttl = 0;
    // The length tells the library how large the variable is and comes back as what was written,
    // so the same option is read once with 1 byte and once with 4.
    int ttlLength = 1;
    std::string outcome = Outcome(
        getsockopt(a, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&ttl), &ttlLength));
    Out("udp.IP_MULTICAST_TTL in one byte", outcome + " " + Num(ttl) + " length " + Num(ttlLength));
    int ttl4 = 0;
    ttlLength = 4;
    outcome = Outcome(getsockopt(a, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<char*>(&ttl4), &ttlLength));
    Out("udp.IP_MULTICAST_TTL in four bytes", outcome + " " + Num(ttl4) + " length " + Num(ttlLength));
    unsigned char loop = 0;
    int loopLength = 1;
    outcome = Outcome(getsockopt(a, IPPROTO_IP, IP_MULTICAST_LOOP, reinterpret_cast<char*>(&loop), &loopLength));
    Out("udp.IP_MULTICAST_LOOP in one byte", outcome + " " + Num(loop) + " length " + Num(loopLength));
    closesocket(a);
    closesocket(b);
    WSACloseEvent(e);
}

void Names() {
    // Covers one to five parts, hexadecimal, octal, stray spaces and empty parts. With fewer than
    // four parts the last one fills the remaining bytes: "127.1" is 7f000001 and "10.1.2" is
    // 0a010002.
    const char* forms[] = {"127.0.0.1",  "1.2.3.4",    "127.1",    "10.1.2",    "0x7f.0.0.1", "0177.0.0.1",
                           "1.2.3.0x10", "4294967295", "",         "256.1.1.1", "1.2.3.4.5",  "abc",
                           "1.2.3.",     " 1.2.3.4",   "1.2.3.4 ", "1..2.3",    "0x",         "255.255.255.255"};
    for (const char* form : forms) {
        win32::u_long v = inet_addr(form);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(ntohl(v)));
        Out(std::string("names.inet_addr \"") + form + "\"", v == INADDR_NONE ? "INADDR_NONE" : hex);
    }
    in_addr a;
    a.s_addr = htonl(0x0A000102);
    Out("names.inet_ntoa", inet_ntoa(a));
    // The library owns the returned structure and may overwrite it on the next lookup, so each
    // result is printed before another call is made.
    hostent* h = gethostbyname("127.0.0.2");
    Out("names.gethostbyname of a dotted address",
        h ? std::string(inet_ntoa(*reinterpret_cast<in_addr*>(h->h_addr_list[0]))) + " name " + h->h_name
          : "error " + Num(WSAGetLastError()));
    h = gethostbyname("localhost");
    Out("names.gethostbyname localhost",
        h ? std::string(inet_ntoa(*reinterpret_cast<in_addr*>(h->h_addr_list[0]))) + " length " + Num(h->h_length)
          : "error " + Num(WSAGetLastError()));
    in_addr loop;
    loop.s_addr = htonl(0x7F000001);
    // Takes the address as four raw bytes in network order, not as text, which is why it goes
    // through htonl first.
    h = gethostbyaddr(reinterpret_cast<const char*>(&loop), 4, AF_INET);
    Out("names.gethostbyaddr 127.0.0.1", h ? std::string(h->h_name) : "error " + Num(WSAGetLastError()));
}

}  // namespace

int main() {
    // Must come before the first output, since the buffering of a stream can be set only before it
    // is used.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Runs first because it is the one that calls WSAStartup, which the other scenarios need. The
    // closing "end" line shows that the run got through all of them.
    Startup();
    Handles();
    Calls();
    ConnectOutcomes();
    Recording();
    Closing();
    Ports();
    Datagrams();
    Names();
    Out("end", "done");
    return 0;
}
