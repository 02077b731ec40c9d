/*
 * Gives the host's scripts one TCP connection as an object: the tables near the end tie event,
 * property and method names to the free functions above them, which fetch the instance data from
 * the object and work on it. Written bytes go into the output buffer under outputLock and on to
 * SendData; reads take bytes from the input buffer under inputLock and may then ask ReceiveData
 * for more. I/O threads share those buffers and the state bits, so neither is touched without its
 * lock or an atomic operation. What happens on the connection comes back as queued records, which
 * DispatchTCPEndpoint turns into script events.
 */
#include "tcp/TCPEndpoint.h"

#include <cstddef>
#include <new>
#include <type_traits>

#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "core/PluginEntry.h"
#include "streams/CStream.h"
#include "streams/TavrelStream.h"
#include "tcp/TCPEndpoint_Win32.h"
#include "tcp/TCPEvents.h"
#include "tcp/TlsLink.h"

// LocalPort, LastErrorCode and the two Use flags are reached by the host at a byte offset, without
// any function here running, so the struct must stay a layout for which offsetof is defined.
static_assert(std::is_standard_layout_v<TCPEndpointData>, "direct-field properties need offsetof");

namespace {

// Keeps the endpoint alive through a call that raises Disconnected at once:
// a handler may drop the script's last reference to it.
class Hold {
public:
    explicit Hold(REALobject object) : mObject(object) { HostLockObject(object); }
    ~Hold() { HostUnlockObject(mObject); }
    // A copy would unlock the object a second time for a single lock.
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    REALobject mObject;
};

// True when at least one of the bits is set, not only when all are: state 0x5 tested against 0x6
// answers true, because 0x4 is in both.
bool HasState(const TCPEndpointData* data, uint32_t bits) { return (data->state.load() & bits) != 0; }

// Readable only while connected, as Read and the stream reads require.
// An encrypted endpoint is connected for the script once its handshake is
// done: before, nothing is read and a write is dropped.
bool Readable(const TCPEndpointData* data) {
    // The buffer is null when the constructor could not allocate it. TakeString and TakeStream use
    // the pointer without a test, so their callers have to make this one first.
    return PlaintextOpen(data) && !HasState(data, kDestroying) && data->inputBuffer;
}

bool Writable(const TCPEndpointData* data) {
    return PlaintextOpen(data) && !HasState(data, kDestroying) && data->outputBuffer;
}

// The caller has checked Writable. The lock covers only the append: SendData may take outputLock
// itself, and a std::mutex must not be locked twice by one thread.
void AppendOutput(TCPEndpointData* data, const void* bytes, uint32_t count) {
    bool appended;
    {
        std::unique_lock<std::mutex> guard(data->outputLock);
        // Bytes that would outgrow the buffer send a deferred Write's first,
        // so the capacity grows only as it would with every send at once.
        if (data->sendDeferred.load() && count > data->outputBuffer->GetFreeSpace()) {
            // SendDeferredOutput takes outputLock, and if it finds the connection lost it ends it
            // under both buffer locks, so this one has to be free. With 384 bytes of space left
            // and a deferred send marked, a write of 1000 bytes comes through here and one of 300
            // does not.
            guard.unlock();
            SendDeferredOutput(data);
            guard.lock();
        }
        appended = data->outputBuffer->Append(bytes, count);
    }
    if (!appended) {
        // No send is started for bytes that did not go in; the script hears of it through an Error
        // event.
        PostEndpointError(data, -3211);
        return;
    }
    SendData(data);
}

// A count above the bytes held, as an unsigned number, takes them all (so a
// negative count reads everything).
REALstring TakeString(TCPEndpointData* data, uint32_t count, bool consume) {
    REALstring result = nullptr;
    bool receive = false;
    {
        std::lock_guard<std::mutex> guard(data->inputLock);
        TSBuffer* buffer = data->inputBuffer;
        uint32_t held = buffer->GetSize();
        if (held == 0) return nullptr;
        // With 10 bytes held, a count of 4 gives 4, while -1 arrives as 4294967295 and gives 10.
        uint32_t k = count > held ? held : count;
        result = HostBuildString(buffer->GetData(), k);
        // Lookahead stops here with the bytes still in the buffer. So does a read whose string
        // could not be built, which means a later read can still get them.
        if (!result || !consume) return result;
        buffer->Remove(kRemoveFromFront, k);
        // Asked under the lock because inputDrained belongs to it, but acted on after the block,
        // since ReceiveData takes inputLock again for a plain endpoint.
        receive = ReadMustReceiveLocked(data);
    }
    if (receive) ReceiveData(data);
    return result;
}

// A new stream object holding the first count bytes of the input buffer,
// which are consumed; nil and the buffer unchanged when none can be made.
REALobject TakeStream(TCPEndpointData* data, uint32_t count) {
    REALobject stream = nullptr;
    bool receive = false;
    {
        std::lock_guard<std::mutex> guard(data->inputLock);
        TSBuffer* buffer = data->inputBuffer;
        uint32_t held = buffer->GetSize();
        if (held == 0) return nullptr;
        uint32_t k = count > held ? held : count;
        // The stream gets its bytes before they are removed below, because the pointer is into the
        // buffer itself.
        stream = NewTavrelStreamHolding(buffer->GetData(), k);
        if (!stream) return nullptr;
        buffer->Remove(kRemoveFromFront, k);
        receive = ReadMustReceiveLocked(data);
    }
    if (receive) ReceiveData(data);
    return stream;
}

// Constructor and destructor.

// The buffer takes its memory as bytes come; only the object itself can fail.
TSBuffer* CreateBuffer(TCPEndpointData* data) {
    // The nothrow form answers null instead of throwing, so an endpoint can exist without a
    // buffer; that is why the functions below test the pointers.
    TSBuffer* buffer = new (std::nothrow) TSBuffer(kDefaultBufferCapacity);
    // Raised directly rather than queued, so onError and hostObject must be set before a buffer is
    // created.
    if (!buffer) RaiseEventWithCode(data->onError, data->hostObject, -3211);
    return buffer;
}

void TCPEndpointConstructor(REALobject object);
void TCPEndpointDestructor(REALobject object);

// The constructor picks these rows by index, 0 to 6, so a row moved or inserted here must be
// matched there.
EventDefinition gEvents[] = {
    {"Open", 0},          {"Close", 0},        {"Connected", 0},
    {"DataAvailable", 0}, {"SendComplete", 0}, {"Error(errCode as Integer)", 0},
    {"Disconnected", 0},
};

void TCPEndpointConstructor(REALobject object) {
    // The host provides the memory. Building the struct in place starts its mutexes and atomics
    // properly and sets the plain fields, pointers among them, to zero.
    TCPEndpointData* data = new (EndpointData(object)) TCPEndpointData{};
    OpenEventOwner(&data->events, object, kTCPEndpointKind, kTCPErrorEvent);
    data->onOpen = HostGetEventInstance(object, &gEvents[0]);
    data->onClose = HostGetEventInstance(object, &gEvents[1]);
    data->onConnected = HostGetEventInstance(object, &gEvents[2]);
    data->onDataAvailable = HostGetEventInstance(object, &gEvents[3]);
    data->onSendComplete = HostGetEventInstance(object, &gEvents[4]);
    data->onError = HostGetEventInstance(object, &gEvents[5]);
    data->onDisconnected = HostGetEventInstance(object, &gEvents[6]);
    // Has to precede the two CreateBuffer calls, which raise Error on this object when they fail.
    data->hostObject = object;
    data->inputBuffer = CreateBuffer(data);
    data->outputBuffer = CreateBuffer(data);
    data->useOrderlyRelease = true;
    data->state = 0;
    if (StartSockets()) {
        // Only fills in the callbacks through which the engine serves this endpoint; the endpoint
        // is attached to the engine later, when a connection starts.
        InitEndpointEngine(data);
    } else {
        PostEndpointError(data, -2);
    }
    // Raised last, so that an Open handler finds the other handlers, the buffers and the engine
    // callbacks already set up.
    RaiseEvent(data->onOpen, object);
}

void TCPEndpointDestructor(REALobject object) {
    TCPEndpointData* data = EndpointData(object);
    SendDeferredOutput(data);  // what was written goes, as its Write would have sent it
    // From here Readable and Writable answer false, Connect and Accept refuse, and queued events
    // are no longer raised. The mark must follow the deferred send, because SendOutputLocked does
    // nothing once it is set.
    data->state.fetch_or(kDestroying);
    // The Close handler runs while the buffers and strings still exist, so what was received can
    // still be fetched with ReadAll.
    RaiseEvent(data->onClose, object);
    // Takes the socket from its I/O thread and closes it. This must come before the deletes, as
    // that thread uses both buffers and the session, and ending an encrypted connection may still
    // send through the session.
    DestroyEndpointEngine(data);
    delete data->inputBuffer;
    data->inputBuffer = nullptr;
    delete data->outputBuffer;
    data->outputBuffer = nullptr;
    delete data->tls;
    data->tls = nullptr;
    // Comes after the engine's teardown, so that events posted up to that point are dealt with as
    // well.
    CloseEventOwner(&data->events);
    HostReplaceString(&data->remoteAddress, nullptr);
    HostReplaceString(&data->address, nullptr);
    HostReplaceString(&data->localAddress, nullptr);
    // Matches the placement new of the constructor: the members are destroyed, but the memory is
    // the host's and is not freed here.
    data->~TCPEndpointData();
}

// Properties.

REALstring GetAddress(REALobject object, uintptr_t) { return HostCopyStringRef(EndpointData(object)->address); }
// Read when the next Connect starts; a connection already open keeps its peer.
void SetAddress(REALobject object, uintptr_t, REALstring value) {
    HostReplaceString(&EndpointData(object)->address, value);
}

int32_t GetPort(REALobject object, uintptr_t) { return EndpointData(object)->port; }
// Connect refuses 0 with an Error and uses the low 16 bits of other values, so 65616 means port
// 80.
void SetPort(REALobject object, uintptr_t, int32_t value) { EndpointData(object)->port = value; }

REALstring GetLocalAddress(REALobject object, uintptr_t) {
    return HostCopyStringRef(EndpointData(object)->localAddress);
}
void SetLocalAddress(REALobject object, uintptr_t, REALstring value) {
    TCPEndpointData* data = EndpointData(object);
    // AcceptRequest sets kBound, and the end of the connection clears it; until then the setting
    // cannot be changed.
    if (HasState(data, kBound)) return;
    HostReplaceString(&data->localAddress, value);
}

REALstring GetRemoteAddress(REALobject object, uintptr_t) {
    return HostCopyStringRef(EndpointData(object)->remoteAddress);
}

REALstring GetLookahead(REALobject object, uintptr_t) {
    TCPEndpointData* data = EndpointData(object);
    if (!data->inputBuffer) return nullptr;
    // UINT32_MAX is never below the bytes held, so this takes them all, and false leaves them in
    // place. No connection is needed: bytes left by a peer that closed can be seen until the next
    // connection empties the buffer.
    return TakeString(data, UINT32_MAX, false);
}

bool GetConnected(REALobject object, uintptr_t) { return PlaintextOpen(EndpointData(object)); }
void SetConnected(REALobject object, uintptr_t, bool value) {
    Hold hold(object);
    TCPEndpointData* data = EndpointData(object);
    // Tests the transport's own bit, unlike the getter. An encrypted endpoint in its handshake
    // reads as not connected, yet setting false must close it and setting true must not start
    // over.
    bool connected = HasState(data, kConnected);
    if (value && !connected) ConnectEndpoint(data);
    if (!value && connected) CloseEndpoint(data);
}

// The order carries meaning: input comes first, output second, each as capacity, size, available.
// GetBufferProperty relies on the ranges and on the distance of 3 between the halves.
enum BufferSelector : uintptr_t {
    kInputCapacity = 0,
    kInputSize = 1,
    kInputAvailable = 2,
    kOutputCapacity = 3,
    kOutputSize = 4,
    kOutputAvailable = 5,
};

int32_t BufferFigure(TSBuffer* buffer, std::mutex& lock, uintptr_t which) {
    if (!buffer) return 0;
    // I/O threads fill and drain the buffers, so a figure is true for the moment it was taken and
    // may be old by the time the script uses it.
    std::lock_guard<std::mutex> guard(lock);
    switch (which) {
        case 0: return static_cast<int32_t>(buffer->GetCapacity());
        case 1: return static_cast<int32_t>(buffer->GetSize());
        default: return static_cast<int32_t>(buffer->GetFreeSpace());
    }
}

int32_t GetBufferProperty(REALobject object, uintptr_t selector) {
    TCPEndpointData* data = EndpointData(object);
    if (selector <= kInputAvailable) return BufferFigure(data->inputBuffer, data->inputLock, selector);
    if (selector <= kOutputAvailable) {
        SendDeferredOutput(data);  // the figures of a buffer sent at once
        // Subtracting 3 maps the output selectors onto the input ones: kOutputSize is 4, and 4 - 3
        // = 1 selects the size.
        return BufferFigure(data->outputBuffer, data->outputLock, selector - kOutputCapacity);
    }
    return 0;
}

void SetBufferProperty(REALobject object, uintptr_t selector, int32_t value) {
    TCPEndpointData* data = EndpointData(object);
    uint32_t capacity = static_cast<uint32_t>(value);
    // A block that cannot be had leaves the buffer as it was.
    bool resized = true;
    if (selector == kInputCapacity && data->inputBuffer) {
        {
            // The inner block releases the lock before ReceiveData, which takes it again for a
            // plain endpoint.
            std::lock_guard<std::mutex> guard(data->inputLock);
            resized = data->inputBuffer->SetCapacity(capacity);
        }
        // Bytes held back in the socket by a full buffer can come in now.
        ReceiveData(data);
    } else if (selector == kOutputCapacity && data->outputBuffer) {
        SendDeferredOutput(data);  // a smaller capacity must not cut bytes already written
        // Locked only after the deferred send, which takes the same lock.
        std::lock_guard<std::mutex> guard(data->outputLock);
        resized = data->outputBuffer->SetCapacity(capacity);
    }
    if (!resized) PostEndpointError(data, -3211);
}

// Methods.

bool ConnectMethod(REALobject object) {
    Hold hold(object);
    // True says that the connect was started, not that it succeeded; the outcome arrives later as
    // Connected or Error.
    return ConnectEndpoint(EndpointData(object));
}

bool AcceptMethod(REALobject object, REALobject request) {
    Hold hold(object);
    // The request gives up its socket only after the settings have been accepted and the engine is
    // ready. When either fails, the request still owns it.
    return AcceptRequest(EndpointData(object), request);
}

void CloseMethod(REALobject object) {
    Hold hold(object);
    // On a connected endpoint Disconnected is raised before this returns, not queued, so script
    // code in the handler runs inside the call.
    CloseEndpoint(EndpointData(object));
}

void WriteMethod(REALobject object, REALstring text) {
    TCPEndpointData* data = EndpointData(object);
    if (!Writable(data)) return;
    uint32_t length = HostStringLength(text);
    if (length == 0) return;
    // This needs no Hold: a connection found lost while sending has its Disconnected queued, so no
    // handler runs during the call.
    AppendOutput(data, HostStringBytes(text), length);
}

REALstring ReadMethod(REALobject object, int32_t count) {
    TCPEndpointData* data = EndpointData(object);
    if (!Readable(data) || count == 0) return nullptr;
    return TakeString(data, static_cast<uint32_t>(count), true);
}

REALstring ReadAllMethod(REALobject object) {
    TCPEndpointData* data = EndpointData(object);
    // Asks only for the buffer, not for a connection as Read does, so a script can still collect
    // the last bytes after the peer has closed.
    if (!data->inputBuffer) return nullptr;
    return TakeString(data, UINT32_MAX, true);
}

void WriteStreamMethod(REALobject object, REALobject stream) {
    TCPEndpointData* data = EndpointData(object);
    if (!stream || !Writable(data)) return;
    CStream* bytes = TavrelStreamOf(stream);
    if (!bytes || bytes->GetSize() == 0) return;
    // The stream's whole content goes out as one append, and nothing here removes it from the
    // stream.
    AppendOutput(data, bytes->GetBuffer(), bytes->GetSize());
}

REALobject ReadStreamMethod(REALobject object, int32_t count) {
    TCPEndpointData* data = EndpointData(object);
    if (!Readable(data) || count == 0) return nullptr;
    return TakeStream(data, static_cast<uint32_t>(count));
}

REALobject ReadAllStreamMethod(REALobject object) {
    TCPEndpointData* data = EndpointData(object);
    // Unlike ReadAll, this needs the connection to be open still.
    if (!Readable(data)) return nullptr;
    return TakeStream(data, UINT32_MAX);
}

#define FIELD(name) offsetof(TCPEndpointData, name)

// The seventh column has two uses: a field's byte offset in the rows with REAL_DIRECT_ACCESS, and
// the BufferSelector value passed to the accessors in the buffer rows. A null setter makes the
// property read-only.
PropertyDefinition gProperties[] = {
    {nullptr, "Address", "String", 0, EntryPoint(&GetAddress), EntryPoint(&SetAddress), 0, nullptr, 0, nullptr},
    {nullptr, "Port", "Integer", 0, EntryPoint(&GetPort), EntryPoint(&SetPort), 0, nullptr, 0, nullptr},
    {nullptr, "LocalAddress", "String", 0, EntryPoint(&GetLocalAddress), EntryPoint(&SetLocalAddress), 0, nullptr, 0,
     nullptr},
    {nullptr, "LocalPort", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(localPort), nullptr, 0, nullptr},
    {nullptr, "RemoteAddress", "String", 0, EntryPoint(&GetRemoteAddress), nullptr, 0, nullptr, 0, nullptr},
    {nullptr, "Lookahead", "String", 0, EntryPoint(&GetLookahead), nullptr, 0, nullptr, 0, nullptr},
    {nullptr, "LastErrorCode", "Integer", 0, REAL_DIRECT_ACCESS, nullptr, FIELD(lastErrorCode), nullptr, 0, nullptr},
    {nullptr, "Connected", "Boolean", 0, EntryPoint(&GetConnected), EntryPoint(&SetConnected), 0, nullptr, 0, nullptr},
    {nullptr, "UseOrderlyRelease", "Boolean", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(useOrderlyRelease),
     nullptr, 0, nullptr},
    {nullptr, "UseLocalAddress", "Boolean", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(useLocalAddress), nullptr,
     0, nullptr},
    {nullptr, "InputBufferCapacity", "Integer", 0, EntryPoint(&GetBufferProperty), EntryPoint(&SetBufferProperty),
     kInputCapacity, nullptr, 0, nullptr},
    {nullptr, "InputBufferSize", "Integer", 0, EntryPoint(&GetBufferProperty), nullptr, kInputSize, nullptr, 0,
     nullptr},
    {nullptr, "InputBufferAvailable", "Integer", 0, EntryPoint(&GetBufferProperty), nullptr, kInputAvailable, nullptr,
     0, nullptr},
    {nullptr, "OutputBufferCapacity", "Integer", 0, EntryPoint(&GetBufferProperty), EntryPoint(&SetBufferProperty),
     kOutputCapacity, nullptr, 0, nullptr},
    {nullptr, "OutputBufferSize", "Integer", 0, EntryPoint(&GetBufferProperty), nullptr, kOutputSize, nullptr, 0,
     nullptr},
    {nullptr, "OutputBufferAvailable", "Integer", 0, EntryPoint(&GetBufferProperty), nullptr, kOutputAvailable, nullptr,
     0, nullptr},
};

#undef FIELD

// Open and Connect share one function, as do Close and Disconnect, so a change to either function
// affects both names.
MethodDefinition gMethods[] = {
    {EntryPoint(&ConnectMethod), nullptr, "Open() as Boolean"},
    {EntryPoint(&ConnectMethod), nullptr, "Connect() as Boolean"},
    {EntryPoint(&AcceptMethod), nullptr, "Accept(req as ConnectionRequest) as Boolean"},
    {EntryPoint(&CloseMethod), nullptr, "Close"},
    {EntryPoint(&CloseMethod), nullptr, "Disconnect"},
    {EntryPoint(&WriteMethod), nullptr, "Write(data as String)"},
    {EntryPoint(&ReadMethod), nullptr, "Read(count as Integer) as String"},
    {EntryPoint(&ReadAllMethod), nullptr, "ReadAll() as String"},
    {EntryPoint(&WriteStreamMethod), nullptr, "WriteStream(stream as TavrelStream)"},
    {EntryPoint(&ReadStreamMethod), nullptr, "ReadStream(count as Integer) as TavrelStream"},
    {EntryPoint(&ReadAllStreamMethod), nullptr, "ReadAllStream() as TavrelStream"},
};

}  // namespace

// The size given here is what the host sets aside for each object, and the constructor builds its
// TCPEndpointData in that space.
ClassDefinition gTCPEndpointClass = {
    kPluginInterfaceVersion,
    "TCPEndpoint",
    "Object",
    sizeof(TCPEndpointData),
    0,
    HostCallable(&TCPEndpointConstructor),
    HostCallable(&TCPEndpointDestructor),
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

TCPEndpointData* EndpointData(REALobject endpoint) {
    return InstanceData<TCPEndpointData>(endpoint, gTCPEndpointClass);
}

bool DispatchTCPEndpoint(SocketEvent* record) {
    REALobject object = record->object;
    TCPEndpointData* data = EndpointData(object);
    // A record still queued when the destructor begins is dropped, as its handler would meet an
    // endpoint being taken apart.
    if (HasState(data, kDestroying)) return false;
    // Stores an error held from an I/O thread first, so that the handler raised below reads it in
    // LastErrorCode.
    TakeWorkerError(data);
    switch (record->eventCode) {
        case kTCPConnectedEvent: RaiseEvent(data->onConnected, object); return true;
        case kTCPDataAvailableEvent:
            // Cleared before the handler runs: bytes arriving meanwhile may queue another event,
            // and clearing afterwards would wipe out that event's mark.
            data->state.fetch_and(~kDataAvailablePending);
            RaiseEvent(data->onDataAvailable, object);
            return true;
        case kTCPSendCompleteEvent:
            // The same order matters here, since a handler that writes the next piece may see that
            // send complete before it returns.
            data->state.fetch_and(~kSendCompletePending);
            RaiseEvent(data->onSendComplete, object);
            return true;
        case kTCPDisconnectedEvent:
            // The address is cleared only after this, so the handler can still ask RemoteAddress
            // who has gone.
            RaiseEvent(data->onDisconnected, object);
            // Only the connection that ended loses its address: the endpoint may
            // have taken a new one since, or in the handler.
            if (static_cast<uint32_t>(record->value1) == data->connection.load()) {
                // Reached when, say, the record carries 3 and the count is still 3. If the handler
                // connected again, the count is 4 and the new peer's address stays.
                HostReplaceString(&data->remoteAddress, nullptr);
            }
            return true;
        // The code travels in the record, so each handler call gets the code of its own error even
        // if LastErrorCode has changed since.
        case kTCPErrorEvent: RaiseEventWithCode(data->onError, object, record->value1); return true;
        default: return false;
    }
}
