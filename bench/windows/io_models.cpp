// A standalone 32-bit Windows echo server in two I/O models, to measure one
// against the other under Wine (scripts/io-models-wine builds and drives it):
//
//   io_models.exe groups CLIENTS
//       WSAEventSelect groups: a listener thread accepts (blocking accept) and
//       hands each socket to a group of at most 63 sockets; each group has a
//       thread waiting with WSAWaitForMultipleEvents on its sockets' events
//       (FD_READ | FD_WRITE | FD_CLOSE) and a wake event, and per wake serves
//       every signalled socket: the wait reports only the lowest, so the scan
//       resumes after each one found, to the end, and later sockets do not
//       starve. Sockets are non-blocking (WSAEventSelect makes them so); what
//       is read is echoed, what a send leaves waits for FD_WRITE.
//
//   io_models.exe iocp CLIENTS [WORKERS]
//       One I/O completion port, WORKERS threads (default 4) dequeuing with
//       GetQueuedCompletionStatusEx (up to 64 completions a call), and a plain
//       accept thread (blocking accept; no AcceptEx) that associates each
//       socket with the port and posts its first receive. Per connection one
//       overlapped WSARecv is in flight; its completion posts an overlapped
//       WSASend of what came, whose completion posts the next WSARecv.
//       Requests embed their OVERLAPPED, as libuv's do, and are found back
//       from it with CONTAINING_RECORD.
//
// It listens on 127.0.0.1 on a port of the system's choice and prints
// "port N" once listening. It ends once CLIENTS connections have closed (or
// after 600 s), and prints its figures: the model, connections accepted and
// closed, bytes echoed, its threads (its own, and all the process has by a
// Toolhelp snapshot, taken before its threads end) and the peak working set
// (GetProcessMemoryInfo).
//
// Build (MinGW-w64 i686, as the project's windows-i686 preset):
//   i686-w64-mingw32-g++-posix -O2 -static -o io_models.exe io_models.cpp -lws2_32 -lpsapi
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <psapi.h>
#include <tlhelp32.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kGroupSockets = 63;  // with the wake event, WSA_MAXIMUM_WAIT_EVENTS
constexpr int kBuffer = 4096;
constexpr DWORD kMostSeconds = 600;

std::atomic<long> accepted{0};
std::atomic<long> closed{0};
std::atomic<long long> echoed{0};
std::atomic<long> ownThreads{1};  // main
long expected = 0;
HANDLE finished = nullptr;  // set once `expected` connections have closed

void Fail(const char* what) {
    std::fprintf(stderr, "io_models: %s failed: %d\n", what, WSAGetLastError());
    std::fflush(stderr);
    std::exit(1);
}

void Closed() {
    if (closed.fetch_add(1) + 1 >= expected) SetEvent(finished);
}

SOCKET Listen(int* port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) Fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind");
    if (listen(s, SOMAXCONN) != 0) Fail("listen");
    int length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return s;
}

// ---- WSAEventSelect groups ----

struct GroupSocket {
    SOCKET s = INVALID_SOCKET;
    char pending[kBuffer];  // read, not yet sent
    int from = 0, to = 0;
};

struct Group {
    HANDLE wake = nullptr;
    std::mutex lock;
    std::vector<SOCKET> arriving;  // handed over by the listener
    std::atomic<int> taken{0};     // sockets the group has or is handed; the listener's count
};

// Sends what is pending; false when the connection failed.
bool Flush(GroupSocket& c) {
    while (c.from < c.to) {
        int sent = send(c.s, c.pending + c.from, c.to - c.from, 0);
        if (sent == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK;
        c.from += sent;
        echoed += sent;
    }
    c.from = c.to = 0;
    return true;
}

// Reads and echoes; false when the connection ended.
bool ReadSome(GroupSocket& c) {
    while (c.to == 0) {  // nothing left unsent: read more
        int got = recv(c.s, c.pending, kBuffer, 0);
        if (got == 0) return false;
        if (got == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK;
        c.to = got;
        if (!Flush(c)) return false;
        if (got < kBuffer) break;  // drained, most likely; FD_READ comes again if not
    }
    return true;
}

// One socket of the group, signalled: false when it is to be closed.
bool ServeGroupSocket(GroupSocket& c, WSAEVENT event) {
    WSANETWORKEVENTS happened{};
    if (WSAEnumNetworkEvents(c.s, event, &happened) != 0) return false;
    const long seen = happened.lNetworkEvents;
    const bool waiting = c.to != 0;  // a send left some: reads wait for FD_WRITE
    if ((seen & FD_WRITE) && !Flush(c)) return false;
    // Read on FD_READ, and after FD_WRITE drained what a send had left: the
    // FD_READ that came meanwhile was not followed by a recv, so no other comes.
    if (((seen & FD_READ) || (waiting && c.to == 0)) && !ReadSome(c)) return false;
    if (seen & FD_CLOSE) {
        ReadSome(c);  // what came before the close
        return false;
    }
    return true;
}

void RunGroup(Group* group) {
    WSAEVENT handles[kGroupSockets + 1];
    GroupSocket* sockets[kGroupSockets + 1] = {};
    int count = 1;
    handles[0] = group->wake;
    for (;;) {
        DWORD result = WSAWaitForMultipleEvents(static_cast<DWORD>(count), handles, FALSE, WSA_INFINITE, FALSE);
        if (result == WSA_WAIT_FAILED) Fail("WSAWaitForMultipleEvents");
        int first = static_cast<int>(result - WSA_WAIT_EVENT_0);
        if (first < 0 || first >= count) continue;
        bool signalled[kGroupSockets + 1] = {};
        signalled[first] = true;
        // The wait reports the lowest signalled event only: look on after it.
        for (int from = first + 1; from < count;) {
            DWORD more = WSAWaitForMultipleEvents(static_cast<DWORD>(count - from), handles + from, FALSE, 0, FALSE);
            if (more < WSA_WAIT_EVENT_0 || more >= WSA_WAIT_EVENT_0 + static_cast<DWORD>(count - from)) break;
            int at = from + static_cast<int>(more - WSA_WAIT_EVENT_0);
            signalled[at] = true;
            from = at + 1;
        }
        // Serve from the last down, so that removing one (the last moves into
        // its place) leaves the ones still to serve where they were.
        for (int i = count - 1; i >= 1; --i) {
            if (!signalled[i]) continue;
            if (ServeGroupSocket(*sockets[i], handles[i])) continue;
            closesocket(sockets[i]->s);
            WSACloseEvent(handles[i]);
            delete sockets[i];
            --count;
            handles[i] = handles[count];
            sockets[i] = sockets[count];
            signalled[i] = false;  // what moved here was served already, or was not signalled
            --group->taken;
            Closed();
        }
        if (signalled[0]) {
            WSAResetEvent(group->wake);
            std::vector<SOCKET> arriving;
            {
                std::lock_guard<std::mutex> guard(group->lock);
                arriving.swap(group->arriving);
            }
            for (SOCKET s : arriving) {
                WSAEVENT event = WSACreateEvent();
                if (event == WSA_INVALID_EVENT) Fail("WSACreateEvent");
                if (WSAEventSelect(s, event, FD_READ | FD_WRITE | FD_CLOSE) != 0) Fail("WSAEventSelect");
                auto* c = new GroupSocket;
                c->s = s;
                handles[count] = event;
                sockets[count] = c;
                ++count;
            }
        }
    }
}

void RunGroups(SOCKET listening) {
    std::vector<Group*> groups;
    for (;;) {
        SOCKET s = accept(listening, nullptr, nullptr);
        if (s == INVALID_SOCKET) Fail("accept");
        ++accepted;
        Group* group = nullptr;
        for (Group* g : groups) {
            if (g->taken < kGroupSockets) {
                group = g;
                break;
            }
        }
        if (!group) {
            group = new Group;
            group->wake = WSACreateEvent();
            groups.push_back(group);
            ++ownThreads;
            std::thread(RunGroup, group).detach();
        }
        ++group->taken;
        {
            std::lock_guard<std::mutex> guard(group->lock);
            group->arriving.push_back(s);
        }
        WSASetEvent(group->wake);
    }
}

// ---- I/O completion port ----

struct Connection;

// A request embeds its OVERLAPPED: the completion gives it back.
struct Request {
    OVERLAPPED overlapped;
    enum Kind { Receive, Send } kind;
    Connection* connection;
};

struct Connection {
    SOCKET s = INVALID_SOCKET;
    Request receive{{}, Request::Receive, nullptr};
    Request send{{}, Request::Send, nullptr};
    char buffer[kBuffer];
    DWORD from = 0, to = 0;  // of buffer, being sent
};

void CloseConnection(Connection* c) {
    closesocket(c->s);
    delete c;
    Closed();
}

void PostReceive(Connection* c) {
    std::memset(&c->receive.overlapped, 0, sizeof c->receive.overlapped);
    WSABUF buffer{kBuffer, c->buffer};
    DWORD flags = 0;
    if (WSARecv(c->s, &buffer, 1, nullptr, &flags, &c->receive.overlapped, nullptr) != 0 &&
        WSAGetLastError() != WSA_IO_PENDING)
        CloseConnection(c);
}

void PostSend(Connection* c) {
    std::memset(&c->send.overlapped, 0, sizeof c->send.overlapped);
    WSABUF buffer{c->to - c->from, c->buffer + c->from};
    if (WSASend(c->s, &buffer, 1, nullptr, 0, &c->send.overlapped, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING)
        CloseConnection(c);
}

void RunWorker(HANDLE port) {
    OVERLAPPED_ENTRY entries[64];
    for (;;) {
        ULONG n = 0;
        if (!GetQueuedCompletionStatusEx(port, entries, 64, &n, INFINITE, FALSE)) Fail("GetQueuedCompletionStatusEx");
        for (ULONG i = 0; i < n; ++i) {
            if (!entries[i].lpOverlapped) return;  // told to quit
            Request* request = CONTAINING_RECORD(entries[i].lpOverlapped, Request, overlapped);
            Connection* c = request->connection;
            // The status of the I/O is in Internal (an NTSTATUS); 0 is success.
            bool ok = entries[i].lpOverlapped->Internal == 0;
            DWORD bytes = entries[i].dwNumberOfBytesTransferred;
            if (request->kind == Request::Receive) {
                if (!ok || bytes == 0) {
                    CloseConnection(c);
                    continue;
                }
                c->from = 0;
                c->to = bytes;
                PostSend(c);
            } else {
                if (!ok) {
                    CloseConnection(c);
                    continue;
                }
                echoed += bytes;
                c->from += bytes;
                if (c->from < c->to) {
                    PostSend(c);
                } else {
                    PostReceive(c);
                }
            }
        }
    }
}

void RunIocp(SOCKET listening, int workers) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, static_cast<DWORD>(workers));
    if (!port) Fail("CreateIoCompletionPort");
    for (int i = 0; i < workers; ++i) {
        ++ownThreads;
        std::thread(RunWorker, port).detach();
    }
    for (;;) {
        SOCKET s = accept(listening, nullptr, nullptr);
        if (s == INVALID_SOCKET) Fail("accept");
        ++accepted;
        auto* c = new Connection;
        c->s = s;
        c->receive.connection = c->send.connection = c;
        if (!CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 0, 0)) Fail("CreateIoCompletionPort (socket)");
        PostReceive(c);
    }
}

long ProcessThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    long n = 0;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++n;
    }
    CloseHandle(snapshot);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string model = argc > 1 ? argv[1] : "";
    if ((model != "groups" && model != "iocp") || argc < 3) {
        std::fprintf(stderr, "usage: io_models.exe groups|iocp CLIENTS [WORKERS]\n");
        return 2;
    }
    expected = std::atol(argv[2]);
    const int workers = argc > 3 ? std::atoi(argv[3]) : 4;
    if (expected <= 0 || workers <= 0) {
        std::fprintf(stderr, "io_models: CLIENTS and WORKERS are at least 1\n");
        return 2;
    }
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) Fail("WSAStartup");
    finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int port = 0;
    SOCKET listening = Listen(&port);
    ++ownThreads;  // the one accepting
    if (model == "groups") {
        std::thread(RunGroups, listening).detach();
    } else {
        std::thread(RunIocp, listening, workers).detach();
    }
    std::printf("port %d\n", port);
    std::fflush(stdout);
    const bool ended = WaitForSingleObject(finished, kMostSeconds * 1000) == WAIT_OBJECT_0;
    const long threads = ProcessThreads();
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    const bool haveMemory = GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory) != 0;
    if (model == "iocp") {
        std::printf("model iocp, %d workers\n", workers);
    } else {
        std::printf("model groups\n");
    }
    std::printf("connections accepted %ld, closed %ld%s\n", accepted.load(), closed.load(),
                ended ? "" : " (gave up waiting)");
    std::printf("bytes echoed %lld\n", echoed.load());
    std::printf("threads own %ld, process %ld\n", ownThreads.load(), threads);
    if (haveMemory) {
        std::printf("peak working set %lu KiB, working set %lu KiB\n",
                    static_cast<unsigned long>(memory.PeakWorkingSetSize / 1024),
                    static_cast<unsigned long>(memory.WorkingSetSize / 1024));
    } else {
        std::printf("peak working set unknown (GetProcessMemoryInfo failed: %lu)\n", GetLastError());
    }
    std::fflush(stdout);
    // Threads blocked in accept or in waits: ending the process ends them.
    ExitProcess(ended ? 0 : 1);
}
