/*
 * Maps socket handles to shared records and counts the descriptors those records own. Lookups copy
 * the shared_ptr under a read lock, so a caller can go on using a record after the table lock is
 * released. Unlisting a handle drops only the table's reference; the descriptor is closed by the
 * record's destructor when the last holder lets go. The descriptor count can therefore stay above
 * the number of listed sockets for a while.
 */
#include "platform/SocketRecord.h"

#include <unistd.h>

#include <shared_mutex>
#include <unordered_map>

#include "platform/Overlapped.h"
#include "platform/PlatformTesting.h"
#include "platform/SocketsStart.h"

namespace win32::detail {
namespace {

// Handles count up in steps of four from here, like Windows handles: never 0,
// never all ones, and never reused unless a test asks for Windows' reuse.
constexpr SOCKET kFirstHandle = 0x104;
constexpr SOCKET kHandleStep = 4;

std::atomic<bool> gReuseHandles{false};

struct SocketTable {
    std::shared_mutex mutex;
    std::unordered_map<SOCKET, SocketPtr> sockets;
    SOCKET next = kFirstHandle;
};

SocketTable& Table() {
    static SocketTable* table = new SocketTable;  // outlives threads still running at exit
    return *table;
}

std::atomic<std::size_t> gDescriptors{0};

}  // namespace

// The record owns the descriptor from here on, and its destructor closes it. Copying is deleted,
// so no second record can close it again.
SocketRecord::SocketRecord(int fileDescriptor, int socketType) : fd(fileDescriptor), type(socketType) {
    gDescriptors.fetch_add(1);
}

SocketRecord::~SocketRecord() {
    ::close(fd);
    gDescriptors.fetch_sub(1);
}

SOCKET AddSocket(const SocketPtr& record) {
    SocketTable& table = Table();
    std::unique_lock lock(table.mutex);
    SOCKET handle = table.next;
    // Reuse picks the lowest free handle: with 0x104 and 0x10C listed, the result is 0x108.
    if (gReuseHandles.load()) {
        handle = kFirstHandle;
        while (table.sockets.count(handle) != 0) handle += kHandleStep;
    } else {
        table.next += kHandleStep;
    }
    // Set before the record is listed, so a thread that finds it in the table sees its handle
    // already filled in.
    record->handle = handle;
    table.sockets.emplace(handle, record);
    return handle;
}

SocketPtr FindSocket(SOCKET s) {
    SocketTable& table = Table();
    std::shared_lock lock(table.mutex);
    auto it = table.sockets.find(s);
    return it == table.sockets.end() ? nullptr : it->second;
}

SocketPtr UseSocket(SOCKET s) {
    if (!SocketsStarted()) return Fail(WSANOTINITIALISED, SocketPtr{});
    SocketPtr record = FindSocket(s);
    if (!record) SetLastError(WSAENOTSOCK);
    return record;
}

SocketPtr TakeSocket(SOCKET s) {
    SocketTable& table = Table();
    std::unique_lock lock(table.mutex);
    auto it = table.sockets.find(s);
    if (it == table.sockets.end()) return nullptr;
    // Moved out before the erase, which destroys the entry. With the exclusive lock held, only one
    // of two concurrent closes of a handle gets the record; the other gets null.
    SocketPtr record = std::move(it->second);
    table.sockets.erase(it);
    return record;
}

void VisitSockets(void (*visit)(const SocketRecord&, void*), void* context) {
    SocketTable& table = Table();
    std::shared_lock lock(table.mutex);
    for (const auto& entry : table.sockets) visit(*entry.second, context);
}

std::size_t SocketCount() {
    SocketTable& table = Table();
    std::shared_lock lock(table.mutex);
    return table.sockets.size();
}

std::size_t DescriptorCount() { return gDescriptors.load(); }

}  // namespace win32::detail

namespace platform_testing {

std::size_t LiveSockets() { return win32::detail::SocketCount(); }

std::size_t OpenDescriptors() { return win32::detail::DescriptorCount(); }

void ReuseHandles(bool on) { win32::detail::gReuseHandles.store(on); }

}  // namespace platform_testing
