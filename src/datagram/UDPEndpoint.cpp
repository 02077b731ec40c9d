/*
 * Defines the UDPEndpoint class for the host and moves its datagrams between socket and script.
 * I/O threads only put an endpoint on the ready list; the script's thread polls that list, reads
 * each socket into fetchBuffer and posts a copy as an event, which DispatchUDPEndpoint later hands
 * to the handler. A write that would block goes through the same events and is tried again at
 * dispatch. Open and Close are raised directly by the constructor and destructor, so only those
 * two handlers run outside dispatch.
 */
#include "datagram/UDPEndpoint.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "core/PluginEntry.h"
#include "datagram/Datagram.h"
#include "datagram/UDPEndpoint_Win32.h"

// The property table gives the host byte offsets of fields it reads and writes directly, so moving
// a field is harmless but a member that breaks standard layout is not.
static_assert(std::is_standard_layout_v<UDPEndpointData>, "direct-field properties need offsetof");

namespace {

// Travels in the DontRoute row of gProperties; the two accessors ignore a call that brings another
// value.
constexpr uintptr_t kDontRouteSelector = 1;
constexpr int32_t kNotEnoughMemory = -3211;

// Live endpoints in order of construction; no references held. Only the
// script's thread touches it.
std::vector<REALobject> gUDPEndpointList;
// Counts from constructor to destructor, listed or not; at zero the datagram pool is released.
int32_t gUDPEndpointCount = 0;
// Where the next receive step starts in the list, so that under a shortage
// of event records every endpoint gets its turn.
size_t gNextPollStart = 0;
// Endpoints read at every poll: no I/O thread watches their socket.
int gUnwatched = 0;

// The endpoints with datagrams waiting, first come first read: I/O threads
// append, the script's thread takes them and appends again those it could not
// drain, so under a shortage of event records each gets its turn.
struct ReadyList {
    // Guards head, tail, and the ready and nextReady fields of every endpoint.
    std::mutex lock;
    UDPEndpointData* head = nullptr;
    UDPEndpointData* tail = nullptr;
};

ReadyList& Ready() {
    static ReadyList* list = new ReadyList;  // I/O threads may outlive the statics
    return *list;
}

// The constructor looks these up by index, so the order here and the indexes there must change
// together.
EventDefinition gEvents[] = {
    {"Open", 0},  {"Close", 0}, {"DatagramReceived(data as UDPDatagram)", 0}, {"Error(errCode as Integer)", 0},
    {"Bound", 0},
};

void List(REALobject object) {
    try {
        gUDPEndpointList.push_back(object);
    } catch (...) {
        // Not listed, so not polled: its datagrams wait in the socket.
    }
}

// Finds nothing, and does nothing, for an endpoint that was never listed, as when the sockets
// could not be started.
void Unlist(REALobject object) {
    for (auto it = gUDPEndpointList.begin(); it != gUDPEndpointList.end(); ++it) {
        if (*it == object) {
            gUDPEndpointList.erase(it);
            return;
        }
    }
}

// Allocates at the first call that finds memory and keeps the buffer until the destructor; a
// failure is simply tried again at the next receive.
bool EnsureFetchBuffer(UDPEndpointData* data) {
    if (!data->fetchBuffer) data->fetchBuffer = new (std::nothrow) unsigned char[kFetchBufferSize];
    return data->fetchBuffer != nullptr;
}

void UDPEndpointConstructor(REALobject object) {
    // The empty braces zero the plain fields, and later code relies on it: a null fetchBuffer
    // means not yet allocated, state 0 means closed, socket 0 means none.
    UDPEndpointData* data = new (UDPEndpointDataOf(object)) UDPEndpointData{};
    OpenEventOwner(&data->events, object, kUDPEndpointKind, kUDPErrorEvent);
    gUDPEndpointCount += 1;
    data->hostObject = object;
    data->dontRoute = false;
    data->onOpen = HostGetEventInstance(object, &gEvents[0]);
    data->onClose = HostGetEventInstance(object, &gEvents[1]);
    data->onDatagramReceived = HostGetEventInstance(object, &gEvents[2]);
    data->onError = HostGetEventInstance(object, &gEvents[3]);
    data->onBound = HostGetEventInstance(object, &gEvents[4]);
    if (StartSockets()) {
        EnsureFetchBuffer(data);  // tried again when receiving
        RefillUDPDatagramPool();
        List(object);
    }
    // Raised last, so the handler meets a finished endpoint and may already open it.
    RaiseEvent(data->onOpen, object);
}

void UDPEndpointDestructor(REALobject object) {
    UDPEndpointData* data = UDPEndpointDataOf(object);
    gUDPEndpointCount -= 1;
    Unlist(object);
    // The handler runs while the socket and data are still whole. Discarding comes after it, so a
    // socket the handler opens is closed too.
    RaiseEvent(data->onClose, object);
    DiscardUDPSocket(data);
    // Must follow the discard, which detaches the I/O thread: until then that thread may still use
    // the event object.
    ReleaseUDPEngine(data);
    delete[] data->fetchBuffer;
    data->fetchBuffer = nullptr;
    CloseEventOwner(&data->events);
    HostReplaceString(&data->localAddress, nullptr);
    if (gUDPEndpointCount == 0) ReleaseUDPDatagramPool();
    data->~UDPEndpointData();
}

bool IsBound(const UDPEndpointData* data) { return (data->state & kUDPBound) != 0; }

// ---- Properties ----

REALstring GetLocalAddress(REALobject object, uintptr_t) {
    return HostCopyStringRef(UDPEndpointDataOf(object)->localAddress);
}

// Silently ignored while bound, because the text is read only when a socket is being bound.
void SetLocalAddress(REALobject object, uintptr_t, REALstring value) {
    UDPEndpointData* data = UDPEndpointDataOf(object);
    if (IsBound(data)) return;
    HostReplaceString(&data->localAddress, value);
}

bool GetBound(REALobject object, uintptr_t) { return IsBound(UDPEndpointDataOf(object)); }

// Acts only on a change. After a failed bind the endpoint is open but not bound: true then closes
// the old socket and tries anew, false does nothing.
void SetBound(REALobject object, uintptr_t, bool value) {
    UDPEndpointData* data = UDPEndpointDataOf(object);
    if (value && !IsBound(data)) OpenUDPSocket(data);
    if (!value && IsBound(data)) CloseUDPSocket(data);
}

// True from the posting of a deferred write until its dispatch has tried it again.
bool GetPendingData(REALobject object, uintptr_t) { return UDPEndpointDataOf(object)->pendingWrites > 0; }

// The TTL lives in the socket alone: without one this gives 0 and the setter does nothing, and a
// newly opened socket starts from the system's default. Only the low byte is set, so 300 becomes
// 44.
int32_t GetTTL(REALobject object, uintptr_t) { return GetMulticastTTL(UDPEndpointDataOf(object)); }
void SetTTL(REALobject object, uintptr_t, int32_t value) { SetMulticastTTL(UDPEndpointDataOf(object), value); }

bool GetLoopback(REALobject object, uintptr_t) { return GetMulticastLoopback(UDPEndpointDataOf(object)); }
void SetLoopback(REALobject object, uintptr_t, bool value) { SetMulticastLoopback(UDPEndpointDataOf(object), value); }

bool GetDontRoute(REALobject object, uintptr_t selector) {
    return selector == kDontRouteSelector && UDPEndpointDataOf(object)->dontRoute;
}

void SetDontRoute(REALobject object, uintptr_t selector, bool value) {
    if (selector != kDontRouteSelector) return;
    UDPEndpointData* data = UDPEndpointDataOf(object);
    // Stored before the socket is asked and kept if it refuses, so the getter shows what the
    // script wanted.
    data->dontRoute = value;
    ApplyDontRoute(data);
}

// ---- Methods ----

bool OpenMethod(REALobject object) { return OpenUDPSocket(UDPEndpointDataOf(object)); }

// The port stays in LocalPort even when opening fails, and a later Open without a port uses it.
// Only its low 16 bits reach the bind, so 65537 binds port 1.
bool OpenOnMethod(REALobject object, int32_t port) {
    UDPEndpointData* data = UDPEndpointDataOf(object);
    data->localPort = port;
    return OpenUDPSocket(data);
}

void CloseMethod(REALobject object) { CloseUDPSocket(UDPEndpointDataOf(object)); }

void WriteMethod(REALobject object, REALobject datagram) { SendDatagram(UDPEndpointDataOf(object), datagram); }

bool JoinMethod(REALobject object, REALstring group) { return JoinGroup(UDPEndpointDataOf(object), group); }

void LeaveMethod(REALobject object, REALstring group) { LeaveGroup(UDPEndpointDataOf(object), group); }

#define FIELD(name) offsetof(UDPEndpointData, name)

// The column after the two accessors has two uses: a field offset in the direct-access rows, and
// in the others the selector passed as the accessor's second argument.
PropertyDefinition gProperties[] = {
    {nullptr, "LocalPort", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(localPort), nullptr, 0, nullptr},
    {nullptr, "LocalAddress", "String", 0, EntryPoint(&GetLocalAddress), EntryPoint(&SetLocalAddress), 0, nullptr, 0,
     nullptr},
    {nullptr, "Bound", "Boolean", 0, EntryPoint(&GetBound), EntryPoint(&SetBound), 0, nullptr, 0, nullptr},
    {nullptr, "PendingData", "Boolean", 0, EntryPoint(&GetPendingData), nullptr, 0, nullptr, 0, nullptr},
    {nullptr, "MulticastTTL", "Integer", 0, EntryPoint(&GetTTL), EntryPoint(&SetTTL), 0, nullptr, 0, nullptr},
    {nullptr, "MulticastLoopback", "Boolean", 0, EntryPoint(&GetLoopback), EntryPoint(&SetLoopback), 0, nullptr, 0,
     nullptr},
    {nullptr, "UseLocalAddress", "Boolean", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(useLocalAddress), nullptr,
     0, nullptr},
    {nullptr, "LastErrorCode", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(lastErrorCode), nullptr, 0,
     nullptr},
    {nullptr, "DontRoute", "Boolean", 0, EntryPoint(&GetDontRoute), EntryPoint(&SetDontRoute), kDontRouteSelector,
     nullptr, 0, nullptr},
};

#undef FIELD

MethodDefinition gMethods[] = {
    {EntryPoint(&OpenMethod), nullptr, "Open() as Boolean"},
    {EntryPoint(&OpenOnMethod), nullptr, "Open(inPort as Integer) as Boolean"},
    {EntryPoint(&CloseMethod), nullptr, "Close"},
    {EntryPoint(&WriteMethod), nullptr, "Write(inDatagram as Datagram)"},
    {EntryPoint(&JoinMethod), nullptr, "JoinMulticastGroup(group as String) as Boolean"},
    {EntryPoint(&LeaveMethod), nullptr, "LeaveMulticastGroup(group as String)"},
};

// ---- Receiving ----

// Hands the held datagram to a datagram object in a DatagramReceived record.
// False, and the datagram still held, when no object or no memory for its
// copy can be had.
bool DeliverHeld(UDPEndpointData* data, SocketEvent* record) {
    unsigned char* bytes = nullptr;
    // An empty datagram is valid in UDP: it is delivered with null bytes and length 0.
    if (data->heldLength > 0) {
        bytes = new (std::nothrow) unsigned char[static_cast<size_t>(data->heldLength)];
        if (!bytes) return false;
        std::memcpy(bytes, data->fetchBuffer, static_cast<size_t>(data->heldLength));
    }
    REALobject datagram = TakeUDPDatagram(bytes, data->heldLength, data->heldAddress, data->heldPort);
    if (!datagram) {
        delete[] bytes;
        return false;
    }
    // Cleared only once the object owns the copy; any earlier exit leaves the datagram in
    // fetchBuffer for the next try.
    data->holding = false;
    record->eventCode = kDatagramReceivedEvent;
    record->carriedObject = datagram;  // the reference TakeUDPDatagram gave
    PostEvent(record);
    return true;
}

// With 300 records free the budget is 44, with 1000 it is 64; with 200 it is negative and the
// receive loop does not run.
int ReceiveBudget() { return std::min(FreeEventCount() - kEventsKeptForOthers, kMaxDatagramsPerPoll); }

}  // namespace

ClassDefinition gUDPEndpointClass = {
    kPluginInterfaceVersion,
    "UDPEndpoint",
    nullptr,
    sizeof(UDPEndpointData),
    0,
    HostCallable(&UDPEndpointConstructor),
    HostCallable(&UDPEndpointDestructor),
    gProperties,
    CountOf(gProperties),
    gMethods,
    CountOf(gMethods),
    gEvents,
    CountOf(gEvents),
    nullptr,
    0,
    0,
    0,
    0,
};

UDPEndpointData* UDPEndpointDataOf(REALobject endpoint) {
    return InstanceData<UDPEndpointData>(endpoint, gUDPEndpointClass);
}

void CreateUDPEndpointList() {
    gUDPEndpointList.clear();
    gUDPEndpointCount = 0;
    gNextPollStart = 0;
    gUnwatched = 0;
}

int32_t UDPEndpointCount() { return gUDPEndpointCount; }

// A datagram is read only with an event record in hand to carry it, so one
// that cannot be queued stays in the system's buffer for a later poll.
bool ReceiveDatagrams(UDPEndpointData* data) {
    // A closed or unbound endpoint counts as drained, so the poll does not put it back on the
    // ready list.
    if ((data->state & (kUDPOpen | kUDPBound)) != (kUDPOpen | kUDPBound)) return true;
    // Becomes true only when a receive reports that it would block. A spent budget, no free
    // record, no memory or another error leave it false, so the endpoint is polled again.
    bool drained = false;
    if (EnsureFetchBuffer(data)) {
        const int budget = ReceiveBudget();
        for (int taken = 0; taken < budget; ++taken) {
            // Behind whatever the endpoint owes, so its events keep their order.
            SocketEvent* record = AcquireEventFor(&data->events, false);
            if (!record) break;
            // A held datagram goes first and no read happens before it is delivered, since a read
            // would overwrite it in fetchBuffer. On either failure the unused record goes back.
            if ((!data->holding && !ReadDatagram(data, &drained)) || !DeliverHeld(data, record)) {
                ReleaseEvent(record);
                break;
            }
        }
    }
    return drained;
}

void MarkReady(UDPEndpointData* data) {
    ReadyList& list = Ready();
    std::lock_guard<std::mutex> guard(list.lock);
    // One link per endpoint means it can be in the list only once; further signals before the next
    // poll change nothing.
    if (data->ready) return;
    data->ready = true;
    data->nextReady = nullptr;
    if (list.tail) list.tail->nextReady = data;
    else list.head = data;
    list.tail = data;
}

// Call it after the I/O thread is detached, or a late signal could link the endpoint again.
void ForgetReady(UDPEndpointData* data) {
    ReadyList& list = Ready();
    std::lock_guard<std::mutex> guard(list.lock);
    if (!data->ready) return;
    data->ready = false;
    UDPEndpointData* previous = nullptr;
    for (UDPEndpointData* at = list.head; at; previous = at, at = at->nextReady) {
        if (at != data) continue;
        if (previous) previous->nextReady = at->nextReady;
        else list.head = at->nextReady;
        // Removing C from A, B, C makes B the tail; removing the only entry leaves head and tail
        // both null.
        if (list.tail == at) list.tail = previous;
        break;
    }
    data->nextReady = nullptr;
}

// Takes 1 when a socket gets no I/O thread and -1 when that socket is given up; at zero the poll
// skips walking the whole list.
void CountUnwatched(int change) { gUnwatched += change; }

// No script code runs while receiving, so the endpoints cannot go under it
// (a closing one leaves the ready list on the script's thread). An endpoint
// taken off the list is marked not ready before it is read, so a datagram
// that comes meanwhile puts it back; one not drained goes back at the end.
void PollUDPEndpoints() {
    if (gUnwatched > 0 && !gUDPEndpointList.empty()) {
        // Each poll starts one place further: with three endpoints and start 1 the order is 1, 2,
        // 0.
        const size_t start = gNextPollStart++ % gUDPEndpointList.size();
        for (size_t i = 0; i < gUDPEndpointList.size(); ++i) {
            UDPEndpointData* data = UDPEndpointDataOf(gUDPEndpointList[(start + i) % gUDPEndpointList.size()]);
            if (!data->watched) ReceiveDatagrams(data);
        }
    }
    ReadyList& list = Ready();
    UDPEndpointData* taken = nullptr;
    {
        std::lock_guard<std::mutex> guard(list.lock);
        // The whole chain is taken at once, so endpoints put back below join a new list and wait
        // for the next poll; otherwise a flooded socket could keep this loop going.
        taken = std::exchange(list.head, nullptr);
        list.tail = nullptr;
    }
    while (taken) {
        UDPEndpointData* data = taken;
        {
            std::lock_guard<std::mutex> guard(list.lock);
            // The link is read before ready is cleared, under one lock: while ready is true
            // MarkReady leaves the link alone, and afterwards it may overwrite it at once.
            taken = std::exchange(data->nextReady, nullptr);
            data->ready = false;
        }
        if (!ReceiveDatagrams(data)) MarkReady(data);
    }
}

// LastErrorCode changes at once, with or without a handler; the event is queued only if there is
// one.
void PostUDPError(UDPEndpointData* data, int32_t code) {
    data->lastErrorCode = code;
    if (data->onError) PostCodeEvent(&data->events, kUDPErrorEvent, code);
}

void PostDeferredWrite(UDPEndpointData* data, REALobject datagram) {
    HostLockObject(datagram);  // the event's own reference
    if (!PostOwnerEvent(&data->events, EventArgs{kDeferredWriteEvent, 0, 0, 0, datagram, false})) {
        data->lastErrorCode = kNotEnoughMemory;
        return;
    }
    // Counted only once the event is accepted, because the dispatcher takes one off for each such
    // event.
    data->pendingWrites += 1;
}

void DispatchUDPEndpoint(SocketEvent* record) {
    REALobject object = record->object;
    UDPEndpointData* data = UDPEndpointDataOf(object);
    switch (record->eventCode) {
        case kDatagramReceivedEvent: {
            if (REALproc handler = data->onDatagramReceived) {
                reinterpret_cast<void (*)(REALobject, REALobject)>(handler)(object, record->carriedObject);
            }
            REALobject datagram = record->carriedObject;
            // The record lets go of the object before the reference is dropped, so it is not left
            // pointing at a datagram that may be gone.
            record->carriedObject = nullptr;
            HostUnlockObject(datagram);
            break;
        }
        case kUDPErrorEvent: RaiseEventWithCode(data->onError, object, record->value1); break;
        case kDeferredWriteEvent: {
            REALobject datagram = record->carriedObject;
            record->carriedObject = nullptr;
            // If the socket would still block, this posts a new deferred write with its own
            // reference. The count then goes from 1 to 2 and back to 1, so PendingData stays true
            // throughout. If the endpoint was closed meanwhile, the datagram is dropped and the
            // count still falls.
            if (datagram) SendDatagram(data, datagram);
            HostUnlockObject(datagram);
            data->pendingWrites -= 1;
            break;
        }
        default: break;
    }
}
