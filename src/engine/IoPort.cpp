// Connections served through one I/O completion port by kPortThreads threads.
//
// Each attachment is a PortEntry, the completion key of its socket. Its
// operations embed their OVERLAPPED, so a completion names its operation
// without a lookup. An idle connection has one zero-byte receive in flight,
// which holds no buffer. A completion is recorded as the network event it
// stands for, and the owner's serve runs, never on two threads at once for
// one entry: a completion that finds it being served asks for another round.
//
// Lifetime: an entry is counted (refs) by its attachment and by every packet
// still to come for it (operations in flight, a wake posted, a look being
// served); the last to let go frees it. A detached entry's packets change
// nothing and call no one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "engine/IoEngines.h"
#include "tls/TlsSession.h"

using namespace win32;

namespace {

using Clock = std::chrono::steady_clock;

enum class OpKind { kRead, kSend, kConnect };

struct PortOp {
    OVERLAPPED ov{};
    OpKind kind;
};

// Completion keys that are not entries.
constexpr ULONG_PTR kQuitKey = 0;
constexpr ULONG_PTR kLooksChangedKey = 1;
constexpr ULONG_PTR kCloseKey = 2;     // sockets wait in the port's closing list
constexpr ULONG kEntriesPerWait = 16;  // the rest go to the other threads
constexpr size_t kClosingRoom = 256;

}  // namespace

struct PortEntry {
    std::mutex lock;  // guards everything below but refs and wakePosted
    std::condition_variable served;
    IoSocket* io = nullptr;  // null once detached
    SOCKET socket = 0;       // associated with the port, once
    bool serving = false;
    bool again = false;  // something happened during the serve
    int awaiting = 0;    // detaches waiting for the serve to end
    bool readPending = false;
    std::atomic<bool> sendPending{false};  // also read without the lock
    bool connectPending = false;
    LONG events = 0;
    int errors[FD_MAX_EVENTS] = {};
    uint32_t sent = 0;
    std::unique_ptr<char[]> chunk;  // the bytes of the send in flight
    // The list of entries that asked for a look, guarded by the looks' lock
    // (linked through the entries: a look takes no memory).
    Clock::time_point lookAt{};
    bool looking = false;
    PortEntry* lookPrev = nullptr;
    PortEntry* lookNext = nullptr;
    PortOp read{.kind = OpKind::kRead};
    PortOp send{.kind = OpKind::kSend};
    PortOp connect{.kind = OpKind::kConnect};
    std::atomic<int> refs{1};
    std::atomic<bool> wakePosted{false};
};

namespace {

struct Closing {
    SOCKET socket;
    bool restoreBlocking;
    bool shutDown;
};

struct Port {
    std::mutex lock;  // starting and ending
    HANDLE handle = nullptr;
    // Sockets for the threads to close; one packet stands for all of them.
    // A fixed room, so that closing never needs memory: when it is full,
    // the owner closes its socket itself.
    std::mutex closingLock;
    Closing closing[kClosingRoom];
    size_t closingCount = 0;
    bool closePosted = false;
    std::vector<std::thread> threads;
    std::atomic<int> running{0};
    std::atomic<int> entries{0};   // not yet freed
    std::atomic<int> attached{0};  // of those, not detached
    std::mutex looksLock;
    PortEntry* looks = nullptr;
};

Port& ThePort() {
    static Port* port = new Port;  // outlives threads still running at exit
    return *port;
}

void Unref(PortEntry* entry) {
    if (entry->refs.fetch_sub(1) != 1) return;
    delete entry;
    ThePort().entries.fetch_sub(1);
}

PortOp* OpOf(OVERLAPPED* ov) { return reinterpret_cast<PortOp*>(reinterpret_cast<char*>(ov) - offsetof(PortOp, ov)); }

// A call that posts an operation: 0 when its packet is to come (done at
// once or pending), else the error. Memory that runs out is an error too.
template <class Call>
int Posted(Call call) {
    try {
        if (call()) return 0;
    } catch (...) { return WSA_NOT_ENOUGH_MEMORY; }
    int error = WSAGetLastError();
    return error == WSA_IO_PENDING ? 0 : (error != 0 ? error : WSAEINVAL);
}

// Posts one of the entry's operations: `pending` marks it and the entry is
// counted for its packet, both undone when the call fails at once.
template <class Flag, class Call>
int PostCounted(PortEntry* entry, Flag& pending, Call call) {
    pending = true;
    entry->refs.fetch_add(1);
    int error = Posted(call);
    if (error == 0) return 0;
    pending = false;
    entry->refs.fetch_sub(1);  // the attachment still holds it
    return error;
}

void Record(PortEntry* entry, LONG event, int bit, int error) {
    entry->events |= event;
    entry->errors[bit] = error;
}

void ScheduleLook(PortEntry* entry, uint32_t ms);

// Entered and left with the entry's lock held, which the post itself goes
// without (the owner's lock keeps the socket open meanwhile), so that a
// thread asking about the entry does not wait on the system. 0, or the error
// of a post that failed.
int PostRead(PortEntry* entry, std::unique_lock<std::mutex>& guard) {
    if (entry->readPending || !entry->io || entry->socket == 0) return 0;
    static char nothing;
    WSABUF none{0, &nothing};
    DWORD got = 0;
    DWORD flags = 0;
    SOCKET s = entry->socket;
    entry->read.ov = OVERLAPPED{};
    entry->readPending = true;
    entry->refs.fetch_add(1);
    guard.unlock();
    // The call's error is read before the lock is taken again, which may change it.
    int error = Posted([&] { return WSARecv(s, &none, 1, &got, &flags, &entry->read.ov, nullptr) == 0; });
    guard.lock();
    if (error == 0) return 0;
    entry->readPending = false;
    entry->refs.fetch_sub(1);  // the attachment still holds it
    return error;
}

// A read that could not be posted later on: memory that ran out is tried
// again after a pause, by a serve that receives (and so posts again), as a
// full buffer is; anything else means the connection is gone, which the
// owner learns as from a receive.
void ReadAgain(PortEntry* entry, std::unique_lock<std::mutex>& guard) {
    int error = PostRead(entry, guard);
    if (error == 0 || !entry->io) return;
    if (error == WSA_NOT_ENOUGH_MEMORY) {
        Record(entry, FD_READ, FD_READ_BIT, 0);
        ScheduleLook(entry, kFailedWaitPause);
        return;
    }
    Record(entry, FD_CLOSE, FD_CLOSE_BIT, error);
    PortWake(entry->io);
}

// Under the looks' lock.
void UnlistLook(Port& port, PortEntry* entry) {
    if (!entry->looking) return;
    (entry->lookPrev ? entry->lookPrev->lookNext : port.looks) = entry->lookNext;
    if (entry->lookNext) entry->lookNext->lookPrev = entry->lookPrev;
    entry->lookPrev = entry->lookNext = nullptr;
    entry->looking = false;
}

void ScheduleLook(PortEntry* entry, uint32_t ms) {
    Port& port = ThePort();
    bool sooner = true;
    {
        std::lock_guard<std::mutex> guard(port.looksLock);
        UnlistLook(port, entry);
        entry->lookAt = Clock::now() + std::chrono::milliseconds(ms);
        for (PortEntry* other = port.looks; other; other = other->lookNext) {
            if (other->lookAt <= entry->lookAt) sooner = false;
        }
        entry->lookNext = port.looks;
        if (port.looks) port.looks->lookPrev = entry;
        port.looks = entry;
        entry->looking = true;
    }
    // A thread asleep for longer must count again.
    if (sooner) Posted([&] { return PostQueuedCompletionStatus(port.handle, 0, kLooksChangedKey, nullptr) != FALSE; });
}

void ForgetLook(PortEntry* entry) {
    Port& port = ThePort();
    std::lock_guard<std::mutex> guard(port.looksLock);
    UnlistLook(port, entry);
}

// Runs the owner's serve until nothing new happened meanwhile. Entered with
// the entry's lock held and the entry attached; returns with it held.
void ServeLocked(PortEntry* entry, std::unique_lock<std::mutex>& guard) {
    if (entry->serving) {
        entry->again = true;
        return;
    }
    entry->serving = true;
    IoSocket* io = entry->io;
    for (;;) {
        entry->again = false;
        guard.unlock();
        uint32_t next = ServeOwner(io, true);
        guard.lock();
        if (!entry->io) break;
        if (entry->again) continue;
        if (next != WSA_INFINITE) ScheduleLook(entry, next);
        break;
    }
    entry->serving = false;
    if (entry->awaiting > 0) entry->served.notify_all();
}

int OperationError(PortEntry* entry, const OVERLAPPED_ENTRY& done, DWORD* bytes) {
    *bytes = done.dwNumberOfBytesTransferred;
    if (done.Internal == 0) return 0;
    DWORD flags = 0;
    if (WSAGetOverlappedResult(entry->socket, done.lpOverlapped, bytes, FALSE, &flags)) return 0;
    int error = WSAGetLastError();
    return error != 0 ? error : WSAECONNABORTED;
}

// One packet. What a detached entry's packet says is dropped; one that
// cancellation ended (the owner closed the socket) says nothing.
void Complete(const OVERLAPPED_ENTRY& done) {
    PortEntry* entry = reinterpret_cast<PortEntry*>(done.lpCompletionKey);
    {
        std::unique_lock<std::mutex> guard(entry->lock);
        bool news = false;
        if (!done.lpOverlapped) {
            entry->wakePosted.store(false);  // before the serve: a later wake posts again
            news = true;
        } else {
            PortOp* op = OpOf(done.lpOverlapped);
            DWORD bytes = 0;
            int error = OperationError(entry, done, &bytes);
            bool aborted = error == WSA_OPERATION_ABORTED;
            switch (op->kind) {
                case OpKind::kRead:
                    entry->readPending = false;
                    if (error == 0) {
                        Record(entry, FD_READ, FD_READ_BIT, 0);
                    } else if (!aborted) {
                        Record(entry, FD_CLOSE, FD_CLOSE_BIT, error);
                    }
                    break;
                case OpKind::kSend:
                    entry->sendPending = false;
                    entry->chunk.reset();
                    if (error == 0) entry->sent += bytes;
                    if (!aborted) Record(entry, FD_WRITE, FD_WRITE_BIT, error);
                    break;
                case OpKind::kConnect:
                    // The reads start when the owner takes it (IoTakeEvents),
                    // under its lock on the socket.
                    entry->connectPending = false;
                    if (!aborted) Record(entry, FD_CONNECT, FD_CONNECT_BIT, error);
                    break;
            }
            news = !aborted;
        }
        if (news && entry->io) ServeLocked(entry, guard);
    }
    Unref(entry);
}

DWORD LookTimeout() {
    Port& port = ThePort();
    std::lock_guard<std::mutex> guard(port.looksLock);
    if (!port.looks) return WSA_INFINITE;
    Clock::time_point first = Clock::time_point::max();
    for (PortEntry* entry = port.looks; entry; entry = entry->lookNext) first = std::min(first, entry->lookAt);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
}

void ServeDueLooks() {
    Port& port = ThePort();
    PortEntry* due[kEntriesPerWait];
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(port.looksLock);
        if (!port.looks) return;
        Clock::time_point now = Clock::now();
        for (PortEntry* entry = port.looks; entry && count < kEntriesPerWait;) {
            PortEntry* next = entry->lookNext;
            if (entry->lookAt <= now) {
                entry->refs.fetch_add(1);
                due[count++] = entry;
                UnlistLook(port, entry);
            }
            entry = next;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> guard(due[i]->lock);
            if (due[i]->io) ServeLocked(due[i], guard);
        }
        Unref(due[i]);
    }
}

void CloseNow(const Closing& c) {
    if (c.restoreBlocking) {
        win32::u_long blocking = 0;
        ioctlsocket(c.socket, FIONBIO, &blocking);
    }
    if (c.shutDown) shutdown(c.socket, SD_BOTH);
    closesocket(c.socket);
}

void CloseWaiting() {
    Port& port = ThePort();
    Closing taken[kClosingRoom];
    size_t count = 0;
    {
        std::lock_guard<std::mutex> guard(port.closingLock);
        count = port.closingCount;
        std::copy(port.closing, port.closing + count, taken);
        port.closingCount = 0;
        port.closePosted = false;
    }
    for (size_t i = 0; i < count; ++i) CloseNow(taken[i]);
}

void RunPortThread(HANDLE handle) {
    OVERLAPPED_ENTRY done[kEntriesPerWait];
    for (bool quit = false; !quit;) {
        ULONG count = 0;
        if (Posted([&] {
                return GetQueuedCompletionStatusEx(handle, done, kEntriesPerWait, &count, LookTimeout(), FALSE) !=
                       FALSE;
            }) != 0) {
            int error = WSAGetLastError();
            if (error != static_cast<int>(WSA_WAIT_TIMEOUT)) {
                // Only a port that is gone fails for good; anything else is
                // tried again after a pause.
                std::this_thread::sleep_for(std::chrono::milliseconds(kFailedWaitPause));
            }
            ServeDueLooks();
            continue;
        }
        int quits = 0;
        for (ULONG i = 0; i < count; ++i) {
            if (done[i].lpCompletionKey == kQuitKey) {
                ++quits;
            } else if (done[i].lpCompletionKey == kCloseKey) {
                CloseWaiting();
            } else if (done[i].lpCompletionKey != kLooksChangedKey) {
                Complete(done[i]);
            }
        }
        // One quit per thread: those taken for the others go back.
        for (int i = 1; i < quits; ++i) {
            Posted([&] { return PostQueuedCompletionStatus(handle, 0, kQuitKey, nullptr) != FALSE; });
        }
        quit = quits > 0;
        if (!quit) ServeDueLooks();
    }
}

// Under the port's lock: the port and its threads, if they are not there.
int StartLocked(Port& port) {
    if (port.handle) return 0;
    // What a port needs is the system's resources: without them, memory ran out.
    port.handle = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (!port.handle) return WSA_NOT_ENOUGH_MEMORY;
    try {
        port.threads.reserve(kPortThreads);
        for (int i = 0; i < kPortThreads; ++i) {
            HANDLE handle = port.handle;
            port.threads.emplace_back([handle] {
                RunPortThread(handle);
                // The thread may have driven TLS sessions: OpenSSL's state
                // for it goes with it.
                tavrel::tls::ReleaseThreadState();
            });
            port.running.fetch_add(1);
        }
    } catch (...) {
        // Out of threads (in a 32-bit process, of address space for a
        // stack): fewer serve, unless none could start.
        if (port.threads.empty()) {
            CloseHandle(port.handle);
            port.handle = nullptr;
            return WSA_NOT_ENOUGH_MEMORY;
        }
    }
    return 0;
}

PortEntry* EntryOf(const IoSocket* io) { return io->attached ? io->entry : nullptr; }

// The extension function the system's TCP provider answers for.
LPFN_CONNECTEX ConnectFunction(SOCKET s) {
    static std::atomic<LPFN_CONNECTEX> cached{nullptr};
    LPFN_CONNECTEX function = cached.load();
    if (function) return function;
    GUID id = WSAID_CONNECTEX;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &returned, nullptr,
                 nullptr) != 0) {
        return nullptr;
    }
    cached.store(function);
    return function;
}

int Associate(PortEntry* entry, SOCKET s) {
    if (!CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), ThePort().handle, reinterpret_cast<ULONG_PTR>(entry), 0)) {
        int error = WSAGetLastError();
        return error != 0 ? error : WSAEINVAL;
    }
    return 0;
}

}  // namespace

int PortAttach(IoSocket* io) {
    if (io->attached) return 0;
    Port& port = ThePort();
    {
        std::lock_guard<std::mutex> guard(port.lock);
        if (int error = StartLocked(port); error != 0) return error;
    }
    PortEntry* entry = new (std::nothrow) PortEntry;
    if (!entry) return WSA_NOT_ENOUGH_MEMORY;
    port.entries.fetch_add(1);
    port.attached.fetch_add(1);
    {
        std::lock_guard<std::mutex> guard(entry->lock);
        entry->io = io;
    }
    io->entry = entry;
    io->attached = true;
    return 0;
}

void PortDetach(IoSocket* io) {
    PortEntry* entry = EntryOf(io);
    if (!entry) return;
    {
        std::unique_lock<std::mutex> guard(entry->lock);
        entry->io = nullptr;
        ++entry->awaiting;
        entry->served.wait(guard, [&] { return !entry->serving; });
        --entry->awaiting;
    }
    ForgetLook(entry);
    io->entry = nullptr;
    io->attached = false;
    ThePort().attached.fetch_sub(1);
    Unref(entry);
}

void PortWake(IoSocket* io) {
    PortEntry* entry = EntryOf(io);
    if (!entry || entry->wakePosted.exchange(true)) return;
    PostCounted(entry, entry->wakePosted, [&] {
        return PostQueuedCompletionStatus(ThePort().handle, 0, reinterpret_cast<ULONG_PTR>(entry), nullptr) != FALSE;
    });
}

int PortThreadCount() { return ThePort().running.load(); }

namespace {

// False when no port thread can take the socket (no port, the room full).
bool CloseLater(const Closing& c) {
    Port& port = ThePort();
    std::lock_guard<std::mutex> guard(port.lock);  // the port stays meanwhile
    if (!port.handle) return false;
    bool post = false;
    {
        std::lock_guard<std::mutex> closing(port.closingLock);
        if (port.closingCount == kClosingRoom) return false;
        port.closing[port.closingCount++] = c;
        post = !port.closePosted;
        port.closePosted = true;
    }
    if (post && Posted([&] { return PostQueuedCompletionStatus(port.handle, 0, kCloseKey, nullptr) != FALSE; }) != 0) {
        CloseWaiting();  // no thread will: this one closes what waits, its own included
    }
    return true;
}

}  // namespace

void IoCloseSocket(SOCKET s, bool restoreBlocking, bool shutDown, bool later) {
    const Closing c{s, restoreBlocking, shutDown};
    if (!later || !CloseLater(c)) CloseNow(c);
}

void EndIdlePort() {
    Port& port = ThePort();
    std::lock_guard<std::mutex> guard(port.lock);
    if (!port.handle) return;
    // Sockets still to be closed go first: their cancelled operations are
    // among those waited for below.
    CloseWaiting();
    // Detached records wait only for their cancelled operations' packets.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (port.entries.load() != port.attached.load() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (port.entries.load() != 0) return;
    for (size_t i = 0; i < port.threads.size(); ++i) PostQueuedCompletionStatus(port.handle, 0, kQuitKey, nullptr);
    for (std::thread& thread : port.threads) thread.join();
    port.threads.clear();
    port.running.store(0);
    CloseHandle(port.handle);
    port.handle = nullptr;
}

int IoStartStream(IoSocket* io, SOCKET s, bool announce) {
    PortEntry* entry = EntryOf(io);
    if (!entry) return WSAENOTSOCK;
    // An accepted socket inherits its listener's selection: it must go, or
    // its events would be recorded for the listener.
    if (WSAEventSelect(s, WSA_INVALID_EVENT, 0) != 0) return WSAGetLastError();
    if (int error = Associate(entry, s); error != 0) return error;
    std::unique_lock<std::mutex> guard(entry->lock);
    entry->socket = s;
    return announce ? PostRead(entry, guard) : 0;
}

int IoConnect(IoSocket* io, SOCKET s, const sockaddr* to, int length) {
    PortEntry* entry = EntryOf(io);
    if (!entry) return WSAENOTSOCK;
    LPFN_CONNECTEX connectEx = ConnectFunction(s);
    if (!connectEx) return WSAGetLastError();
    if (int error = Associate(entry, s); error != 0) return error;
    std::lock_guard<std::mutex> guard(entry->lock);
    entry->socket = s;
    entry->connect.ov = OVERLAPPED{};
    return PostCounted(entry, entry->connectPending,
                       [&] { return connectEx(s, to, length, nullptr, 0, nullptr, &entry->connect.ov) != FALSE; });
}

void IoReadAgain(IoSocket* io) {
    PortEntry* entry = EntryOf(io);
    if (!entry) return;
    std::unique_lock<std::mutex> guard(entry->lock);
    ReadAgain(entry, guard);
}

int IoSendRest(IoSocket* io, const char* bytes, uint32_t length) {
    PortEntry* entry = EntryOf(io);
    if (!entry) return WSAENOTSOCK;
    std::lock_guard<std::mutex> guard(entry->lock);
    if (entry->sendPending || length == 0) return 0;
    uint32_t take = std::min(length, kPortSendChunk);
    entry->chunk.reset(new (std::nothrow) char[take]);
    if (!entry->chunk) return WSA_NOT_ENOUGH_MEMORY;
    std::memcpy(entry->chunk.get(), bytes, take);
    WSABUF buffer{take, entry->chunk.get()};
    DWORD sent = 0;
    entry->send.ov = OVERLAPPED{};
    int error = PostCounted(entry, entry->sendPending, [&] {
        return WSASend(entry->socket, &buffer, 1, &sent, 0, &entry->send.ov, nullptr) == 0;
    });
    if (error != 0) entry->chunk.reset();
    return error;
}

bool IoSending(const IoSocket* io) {
    PortEntry* entry = EntryOf(io);
    return entry && entry->sendPending.load();
}

bool IoTakeEvents(IoSocket* io, WSANETWORKEVENTS* events, uint32_t* sent) {
    *events = WSANETWORKEVENTS{};
    *sent = 0;
    PortEntry* entry = EntryOf(io);
    if (!entry) return false;
    std::unique_lock<std::mutex> guard(entry->lock);
    if ((entry->events & FD_CONNECT) && entry->errors[FD_CONNECT_BIT] == 0) {
        // Connected: without this the socket answers no getpeername nor
        // shutdown; and from now on its reads are announced.
        setsockopt(entry->socket, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
        ReadAgain(entry, guard);
    }
    events->lNetworkEvents = entry->events;
    std::memcpy(events->iErrorCode, entry->errors, sizeof events->iErrorCode);
    *sent = entry->sent;
    entry->events = 0;
    std::memset(entry->errors, 0, sizeof entry->errors);
    entry->sent = 0;
    return events->lNetworkEvents != 0 || *sent != 0;
}
