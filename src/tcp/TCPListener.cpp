/*
 * Ties the host's listener class to the networking engine: the tables below name the functions and
 * fields the host uses, and the functions pass the work on. Construction looks up the handlers and
 * fills the request pool; a successful Listen then lets the engine accept connections into pooled
 * requests and queue an event for each. DispatchTCPListener raises those events and puts each
 * request back in the pool, which may grow the pool and accept more of the backlog. The pool is
 * shared with the group thread, so the engine must be shut down before the requests are released.
 */
#include "tcp/TCPListener.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>

#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "core/PluginEntry.h"
#include "tcp/ConnectionRequest.h"
#include "tcp/TCPEvents.h"
#include "tcp/TCPListener_Win32.h"

static_assert(std::is_standard_layout_v<TCPListenerData>, "direct-field properties need offsetof");

namespace {

constexpr uintptr_t kListeningSelector = 1;

// The constructor looks handlers up by position, so a new order here needs the same change there.
EventDefinition gEvents[] = {
    {"Open", 0},  {"Close", 0}, {"NewConnection(req as ConnectionRequest)", 0}, {"Error(errCode as Integer)", 0},
    {"Bound", 0},
};

// The script's thread: only it may ask the host for objects. A request the
// host does not give leaves the pool smaller.
void MakeRequests(TCPListenerData* data, int count) {
    while (data->requestCount < count) {
        REALobject request = NewConnectionRequest();
        if (!request) return;
        RequestData(request)->nextMade = data->madeRequests;
        data->madeRequests = request;
        data->requestCount += 1;
        // Pools the new request under poolLock, which ReturnRequest takes itself: a caller already
        // holding the lock would deadlock.
        ReturnRequest(data, request);
    }
}

// Requests out with an event that is no longer queued were never seen by a
// handler: their connections are closed, not left open with no one to take
// them. The group thread is gone: no lock is needed.
void ReleaseRequests(TCPListenerData* data) {
    while (REALobject request = data->madeRequests) {
        ConnectionRequestData* made = RequestData(request);
        // The link is read before the unlock below, which may free the request.
        data->madeRequests = made->nextMade;
        if (!made->pooled) CloseRequestSocket(made);
        made->nextMade = made->nextFree = nullptr;
        HostUnlockObject(request);
    }
    data->requestCount = 0;
    data->freeRequests = nullptr;
}

void TCPListenerConstructor(REALobject object) {
    TCPListenerData* data = new (ListenerData(object)) TCPListenerData{};
    OpenEventOwner(&data->events, object, kTCPListenerKind, kListenerErrorEvent);
    data->hostObject = object;
    data->onOpen = HostGetEventInstance(object, &gEvents[0]);
    data->onClose = HostGetEventInstance(object, &gEvents[1]);
    data->onNewConnection = HostGetEventInstance(object, &gEvents[2]);
    data->onError = HostGetEventInstance(object, &gEvents[3]);
    data->onBound = HostGetEventInstance(object, &gEvents[4]);
    // Comes after the event owner and onError are set up, because PostListenerError uses both. On
    // failure the object gets no requests and no engine, and Open is not raised.
    if (!StartSockets()) {
        PostListenerError(data, -2);
        return;
    }
    MakeRequests(data, kRequestPoolSize);
    data->pendingAccepts = 0;
    InitListenerEngine(data);
    RaiseEvent(data->onOpen, object);
}

// Close is raised while the listener is still whole. The engine goes next, so that nothing is
// accepted while the events and then the requests are discarded.
void TCPListenerDestructor(REALobject object) {
    TCPListenerData* data = ListenerData(object);
    RaiseEvent(data->onClose, object);
    DestroyListenerEngine(data);
    CloseEventOwner(&data->events);
    ReleaseRequests(data);
    HostReplaceString(&data->localAddress, nullptr);
    data->~TCPListenerData();
}

// Bound is raised before this returns, with Port already holding the port really bound: asked for
// 0, it shows the one the system chose.
bool Listen(TCPListenerData* data, int32_t port) {
    if (!StartListening(data, port)) return false;
    RaiseEvent(data->onBound, data->hostObject);
    return true;
}

REALstring GetLocalAddress(REALobject object, uintptr_t) {
    return HostCopyStringRef(ListenerData(object)->localAddress);
}

void SetLocalAddress(REALobject object, uintptr_t, REALstring value) {
    TCPListenerData* data = ListenerData(object);
    // The address is read only when a socket is bound, so an assignment while listening is
    // ignored.
    if (data->state & kListening) return;
    HostReplaceString(&data->localAddress, value);
}

bool GetListening(REALobject object, uintptr_t selector) {
    return selector == kListeningSelector && (ListenerData(object)->state & kListening) != 0;
}

void SetListening(REALobject object, uintptr_t selector, bool value) {
    if (selector != kListeningSelector) return;
    TCPListenerData* data = ListenerData(object);
    bool listening = (data->state & kListening) != 0;
    // The result is dropped here: a script sees a failure through Error, LastErrorCode or
    // Listening staying False. Unlike the Listen methods, assigning True while already listening
    // does not restart.
    if (value && !listening) Listen(data, data->port);
    if (!value && listening) StopListening(data);
}

bool ListenMethod(REALobject object) {
    TCPListenerData* data = ListenerData(object);
    return Listen(data, data->port);
}

// Port is replaced only once the bind has succeeded. The engine keeps the low 16 bits, so 65616
// binds port 80.
bool ListenOnMethod(REALobject object, int32_t port) { return Listen(ListenerData(object), port); }

void StopMethod(REALobject object) { StopListening(ListenerData(object)); }

#define FIELD(name) offsetof(TCPListenerData, name)

// The host reads and writes direct fields without calling the plugin, so assigning Port while
// listening moves nothing until the next Listen. For Listening, the offset's column carries the
// selector its accessors check.
PropertyDefinition gProperties[] = {
    {nullptr, "Port", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(port), nullptr, 0, nullptr},
    {nullptr, "LocalAddress", "String", 0, EntryPoint(&GetLocalAddress), EntryPoint(&SetLocalAddress), 0, nullptr, 0,
     nullptr},
    {nullptr, "Listening", "Boolean", 0, EntryPoint(&GetListening), EntryPoint(&SetListening), kListeningSelector,
     nullptr, 0, nullptr},
    {nullptr, "UseLocalAddress", "Boolean", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(useLocalAddress), nullptr,
     0, nullptr},
    {nullptr, "LastErrorCode", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(lastErrorCode), nullptr, 0,
     nullptr},
};

#undef FIELD

MethodDefinition gMethods[] = {
    {EntryPoint(&ListenMethod), nullptr, "Listen as Boolean"},
    {EntryPoint(&ListenOnMethod), nullptr, "Listen(port as Integer) as Boolean"},
    {EntryPoint(&StopMethod), nullptr, "Stop"},
};

}  // namespace

ClassDefinition gTCPListenerClass = {
    kPluginInterfaceVersion,
    "TCPListener",
    nullptr,
    sizeof(TCPListenerData),
    0,
    HostCallable(&TCPListenerConstructor),
    HostCallable(&TCPListenerDestructor),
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

TCPListenerData* ListenerData(REALobject listener) {
    return InstanceData<TCPListenerData>(listener, gTCPListenerClass);
}

void DispatchTCPListener(SocketEvent* record) {
    REALobject object = record->object;
    TCPListenerData* data = ListenerData(object);
    switch (record->eventCode) {
        case kNewConnectionEvent: {
            REALobject request = record->carriedObject;
            if (REALproc handler = data->onNewConnection) {
                reinterpret_cast<void (*)(REALobject, REALobject)>(handler)(object, request);
            }
            // Runs with or without a handler; a socket still in the request is closed here, so a
            // handler must take the connection before it returns.
            ReturnRequest(data, request);
            // The count is a target, not an addition: with 16 made, it asks for 32 in all, or
            // kMostRequests if that is less. Growing first lets the drain below use the new
            // requests.
            if (TakeRequestShortage(data)) MakeRequests(data, std::min(2 * data->requestCount, kMostRequests));
            // A request is free again: offer what waits in the backlog.
            if (HasPendingAccepts(data)) AcceptPending(data);
            break;
        }
        // The handler gets the code queued with this event; LastErrorCode may already hold a later
        // one.
        case kListenerErrorEvent: RaiseEventWithCode(data->onError, object, record->value1); break;
        default: break;
    }
}
