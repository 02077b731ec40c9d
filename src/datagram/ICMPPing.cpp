#include "datagram/ICMPPing.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "core/PluginEntry.h"
#include "datagram/DNS.h"
#include "datagram/ICMPPingProbes.h"
#include "datagram/ICMPPing_Win32.h"
#include "platform/MMSystem.h"

static_assert(std::is_standard_layout_v<ICMPPingData>, "direct-field properties need offsetof");

int32_t gLastPingerIdentifier = 0;

namespace {

constexpr int32_t kBadAddress = -3150;
constexpr int32_t kNotEnoughMemory = -3211;
constexpr int32_t kAddressInUse = -3247;
constexpr int32_t kContinuousCount = -1;
constexpr int32_t kContinuousId = 1;  // every request of a continuous run reports as 1

// Pingers whose socket is ready, in order of construction; no references held.
std::vector<REALobject> gPingerList;

// Every request brings two events or more, and TSPoll raises one per call,
// so at Interval 0 a run would fill the event pool that every class shares
// and make the other classes owe their events. While this many events of
// pingers are queued or owed, no pinger sends its next request; the
// schedule catches up one request per poll once they have been raised.
constexpr int kQueuedPingEventLimit = kEventPoolSize / 2;
int gQueuedPingEvents = 0;

bool Backlogged() { return gQueuedPingEvents >= kQueuedPingEventLimit; }

void ForgetQueuedEvents(ICMPPingData* data) {
    gQueuedPingEvents -= data->queuedEvents;
    data->queuedEvents = 0;
}

EventDefinition gEvents[] = {
    {"Open", 0},
    {"Close", 0},
    {"Sent(id as Integer)", 0},
    {"Successful(id as Integer, time as Integer)", 0},
    {"Failed(id as Integer)", 0},
    {"Error(errCode as Integer)", 0},
    {"Complete", 0},
};

uint16_t WireIdentifier(int32_t identifier) { return static_cast<uint16_t>(identifier); }

bool IdentifierInUse(int32_t identifier) {
    for (REALobject pinger : gPingerList) {
        if (WireIdentifier(PingerData(pinger)->identifier) == WireIdentifier(identifier)) return true;
    }
    return false;
}

// The counter goes on for the life of the process; past 65535 pingers the
// 16 bits that reach the wire skip 0 and any a live pinger still uses, so
// no two live pingers can take each other's replies.
bool NextIdentifier(int32_t* identifier) {
    uint32_t candidate = static_cast<uint32_t>(gLastPingerIdentifier);
    for (int tries = 0; tries <= 0xFFFF; ++tries) {
        candidate = candidate == static_cast<uint32_t>(INT32_MAX) ? 1 : candidate + 1;
        const int32_t value = static_cast<int32_t>(candidate);
        if (WireIdentifier(value) == 0 || IdentifierInUse(value)) continue;
        gLastPingerIdentifier = value;
        *identifier = value;
        return true;
    }
    return false;
}

void ForgetPinger(REALobject object) {
    for (size_t i = 0; i < gPingerList.size(); ++i) {
        if (gPingerList[i] != object) continue;
        gPingerList.erase(gPingerList.begin() + static_cast<ptrdiff_t>(i));
        return;
    }
}

void ICMPPingConstructor(REALobject object) {
    ICMPPingData* data = new (PingerData(object)) ICMPPingData{};
    data->hostObject = object;
    OpenEventOwner(&data->events, object, kICMPPingKind, kPingErrorEvent);
    REALproc* handlers[] = {&data->onOpen,   &data->onClose, &data->onSent,    &data->onSuccessful,
                            &data->onFailed, &data->onError, &data->onComplete};
    for (size_t i = 0; i < std::size(handlers); ++i) *handlers[i] = HostGetEventInstance(object, &gEvents[i]);
    if (!StartSockets() || !OpenPingerSocket(data)) return;
    if (!NextIdentifier(&data->identifier)) {
        data->socketReady = false;
        PostPingError(data, kAddressInUse);
        return;
    }
    try {
        gPingerList.push_back(object);
        ClaimPingerReplies(data);
    } catch (const std::bad_alloc&) {
        data->socketReady = false;
        PostPingError(data, kNotEnoughMemory);
    }
}

void ICMPPingDestructor(REALobject object) {
    ICMPPingData* data = PingerData(object);
    if (data->socketReady) ForgetPinger(object);
    ClosePingerSocket(data);
    delete data->probes;
    data->probes = nullptr;
    HostReplaceString(&data->Target, nullptr);
    CloseEventOwner(&data->events);
    ForgetQueuedEvents(data);
    data->~ICMPPingData();
}

REALstring GetTarget(REALobject object, uintptr_t) { return HostCopyStringRef(PingerData(object)->Target); }

void SetTarget(REALobject object, uintptr_t, REALstring value) {
    HostReplaceString(&PingerData(object)->Target, value);
}

void StartMethod(REALobject object) {
    ICMPPingData* data = PingerData(object);
    if (!data->socketReady) return;
    // A target that cannot be resolved leaves targetAddress INADDR_NONE.
    if (!NameToIPv4(HostStringText(data->Target), &data->targetAddress)) {
        PostPingError(data, kBadAddress);
        return;
    }
    delete data->probes;
    data->continuous = data->Count == kContinuousCount;
    // A Count below -1 asks for nothing to send, as 0 does, so its run ends too.
    data->slotCount = data->continuous ? 1 : std::max<int32_t>(data->Count, 0);
    data->probes = new (std::nothrow) ProbeWindow(data->continuous);
    if (!data->probes) {
        data->running = false;
        PostPingError(data, kNotEnoughMemory);
        return;
    }
    data->anySent = false;
    data->lastSendTime = 0;
    data->sentCount = 0;
    data->continuousSequence = 0;
    data->running = true;
}

void StopMethod(REALobject object) {
    ICMPPingData* data = PingerData(object);
    data->running = false;
    PurgeEvents(&data->events);
    ForgetQueuedEvents(data);
}

#define FIELD(name) offsetof(ICMPPingData, name)

PropertyDefinition gProperties[] = {
    {nullptr, "Timeout", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(Timeout), nullptr, 0, nullptr},
    {nullptr, "Count", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(Count), nullptr, 0, nullptr},
    {nullptr, "Interval", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(Interval), nullptr, 0, nullptr},
    {nullptr, "Target", "String", 0, EntryPoint(&GetTarget), EntryPoint(&SetTarget), 0, nullptr, 0, nullptr},
    {nullptr, "LastErrorCode", "Integer", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS, FIELD(lastErrorCode), nullptr, 0,
     nullptr},
};

#undef FIELD

MethodDefinition gMethods[] = {
    {EntryPoint(&StartMethod), nullptr, "Start()"},
    {EntryPoint(&StopMethod), nullptr, "Stop()"},
};

// Records the request just sent; one pushed out of the window unanswered
// has failed.
bool NoteSent(ICMPPingData* data, uint32_t now) {
    int64_t dropped = 0;
    if (!data->probes->Add(now, &dropped)) {
        PostPingError(data, kNotEnoughMemory);
        EndPingRun(data);
        return false;
    }
    if (dropped) PostPingEvent(data, kPingFailedEvent, static_cast<int32_t>(dropped));
    return true;
}

bool Due(const ICMPPingData* data, uint32_t now) {
    return (!data->anySent || MoreThan(now, data->lastSendTime, data->Interval)) && !Backlogged();
}

void Schedule(ICMPPingData* data, uint32_t now) {
    data->lastSendTime = data->anySent ? data->lastSendTime + Milliseconds(data->Interval) : now;
    data->anySent = true;
}

// One request out at a time; the next follows the answer or the time-out of
// the one before, once Interval has passed since its scheduled time.
void PollContinuous(ICMPPingData* data, uint32_t now) {
    ProbeWindow& probes = *data->probes;
    ProbeSlot* current = probes.Find(probes.Newest());
    if (!current || current->state != ProbeState::kSent) {
        if (!Due(data, now)) return;
        Schedule(data, now);
        data->continuousSequence += 1;
        SendEchoRequest(data, data->continuousSequence);
        if (!data->running) return;  // the send failed: Complete is raised, nothing follows
        if (!NoteSent(data, now)) return;
        PostPingEvent(data, kPingSentEvent, kContinuousId);
    } else if (MoreThan(now, current->sentTime, data->Timeout)) {
        current->state = ProbeState::kFailed;
        PostPingEvent(data, kPingFailedEvent, kContinuousId);
    }
}

bool LastResolved(ICMPPingData* data) {
    if (data->slotCount == 0) return true;  // nothing to send: done at once
    ProbeSlot* last = data->probes->Find(data->sentCount);
    return last && last->state != ProbeState::kSent;
}

void PollCounted(ICMPPingData* data, uint32_t now) {
    if (data->sentCount < data->slotCount) {
        if (Due(data, now)) {
            Schedule(data, now);
            data->sentCount += 1;
            SendEchoRequest(data, data->sentCount);
            if (!data->running) return;  // the send failed: Complete is raised, nothing follows
            if (!NoteSent(data, now)) return;
            PostPingEvent(data, kPingSentEvent, data->sentCount);
        }
    } else if (data->sentCount == data->slotCount && LastResolved(data)) {
        EndPingRun(data);
    }
    // Nothing follows Complete, not even the failure of an earlier request.
    if (!data->running) return;
    data->probes->ExpireWaiting(now, data->Timeout, [data](int64_t number) {
        PostPingEvent(data, kPingFailedEvent, static_cast<int32_t>(number));
    });
}

void AcceptDatagram(ICMPPingData* data, const uint8_t* datagram, int n) {
    ProbeWindow& probes = *data->probes;
    // A continuous run counts only the request out now.
    const int64_t number = AnsweredRequest(probes, datagram, static_cast<size_t>(n), data->identifier,
                                           data->continuous);
    ProbeSlot* slot = probes.Find(number);
    if (!slot) return;
    const uint32_t t = win32::timeGetTime();
    slot->replyTime = t;
    slot->state = ProbeState::kAnswered;
    const int32_t id = data->continuous ? kContinuousId : static_cast<int32_t>(number);
    PostPingEvent(data, kPingSuccessfulEvent, id, static_cast<int32_t>(t - slot->sentTime));
}

// A receive on the shared socket failed: every run it served ends.
void FailRunningPingers(int error) {
    for (size_t i = 0; i < gPingerList.size(); ++i) {
        ICMPPingData* data = PingerData(gPingerList[i]);
        if (!data->running) continue;
        PostPingError(data, error);
        EndPingRun(data);
    }
}

using Handler2 = void (*)(REALobject, int32_t, int32_t);

}  // namespace

ClassDefinition gICMPPingClass = {
    kPluginInterfaceVersion,
    "ICMPPing",
    nullptr,
    sizeof(ICMPPingData),
    0,
    HostCallable(&ICMPPingConstructor),
    HostCallable(&ICMPPingDestructor),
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

ICMPPingData* PingerData(REALobject pinger) { return InstanceData<ICMPPingData>(pinger, gICMPPingClass); }

void CreatePingerList() {
    gPingerList.clear();
    gLastPingerIdentifier = 0;
}

void PollPingers() {
    if (gPingerList.empty()) return;  // every TSPoll comes here: no clock read for nothing
    const uint32_t now = win32::timeGetTime();
    bool anyRunning = false;
    for (size_t i = 0; i < gPingerList.size(); ++i) {
        ICMPPingData* data = PingerData(gPingerList[i]);
        if (!data->running) continue;
        anyRunning = true;
        if (data->continuous) {
            PollContinuous(data, now);
        } else {
            PollCounted(data, now);
        }
        // Every pinger reads from one socket: the replies to what just went
        // out are read before the next pinger sends, so that however many
        // pingers send in one poll, the socket never holds more than a few.
        if (RepliesMayWait()) ReceiveEchoReplies(&AcceptDatagram, &FailRunningPingers);
    }
    // Otherwise only what the I/O thread saw come is read: idle runs cost no receive.
    if (anyRunning && RepliesReadable()) ReceiveEchoReplies(&AcceptDatagram, &FailRunningPingers);
}

// An event whose handler the script does not have is not posted, but for
// Complete, which ends the run the counters describe.
void PostPingEvent(ICMPPingData* data, int32_t eventCode, int32_t id, int32_t time) {
    const REALproc handlers[] = {data->onSent, data->onSuccessful, data->onFailed, data->onError};
    if (eventCode >= kPingSentEvent && eventCode <= kPingErrorEvent && !handlers[eventCode]) return;
    if (!PostOwnerEvent(&data->events, EventArgs{eventCode, 0, id, time, nullptr, false})) return;
    data->queuedEvents += 1;
    gQueuedPingEvents += 1;
}

void PostPingError(ICMPPingData* data, int32_t code) {
    data->lastErrorCode = code;
    PostPingEvent(data, kPingErrorEvent, code);
}

void EndPingRun(ICMPPingData* data) {
    PostPingEvent(data, kPingCompleteEvent);
    data->running = false;
}

void DispatchICMPPing(SocketEvent* record) {
    REALobject object = record->object;
    ICMPPingData* data = PingerData(object);
    // An error that stands in for events lost for want of memory was not counted.
    if (data->queuedEvents > 0) {
        data->queuedEvents -= 1;
        gQueuedPingEvents -= 1;
    }
    switch (record->eventCode) {
        case kPingSentEvent: RaiseEventWithCode(data->onSent, object, record->value2); break;
        case kPingSuccessfulEvent:
            if (data->onSuccessful) {
                reinterpret_cast<Handler2>(data->onSuccessful)(object, record->value2, record->value3);
            }
            break;
        case kPingFailedEvent: RaiseEventWithCode(data->onFailed, object, record->value2); break;
        case kPingErrorEvent: RaiseEventWithCode(data->onError, object, record->value2); break;
        case kPingCompleteEvent: RaiseEvent(data->onComplete, object); break;
        default: break;
    }
}
