// The host-visible ICMP echo class: runs of echo requests to one target,
// driven from TSPoll. Everything here runs on the script's thread.
#pragma once

#include <cstdint>

#include "PluginInterface.h"
#include "core/TavrelSocketEvents.h"
#include "datagram/ICMPPingPacket.h"
#include "platform/WinSock2.h"

class ProbeWindow;

enum ICMPPingEventCode : int32_t {
    kPingSentEvent = 0,
    kPingSuccessfulEvent = 1,
    kPingFailedEvent = 2,
    kPingErrorEvent = 3,
    kPingCompleteEvent = 4,
};

struct ICMPPingData {
    int32_t Timeout;    // ms until an unanswered request has failed
    int32_t Interval;   // ms between requests
    int32_t Count;      // requests of a run; -1 for a continuous run
    int32_t sentCount;  // requests sent in this counted run: the latest one's sequence number
    int32_t slotCount;  // Count as the run started (1 for a continuous run)
    REALobject hostObject;
    int32_t identifier;  // given at construction; its low 16 bits go into every request
    int32_t lastErrorCode;
    bool socketReady;  // socket open and bound, pinger listed
    bool running;
    uint8_t packet[kEchoPacketSize];
    REALstring Target;  // one reference held
    bool continuous;
    // Timer values are ordinary numbers across the wrap, 0 included, so
    // "nothing sent yet" is a flag of its own.
    bool anySent;
    uint32_t lastSendTime;       // scheduled time of the latest request
    int64_t continuousSequence;  // requests of a continuous run, numbering them on the wire
    ProbeWindow* probes;         // owned
    int32_t queuedEvents;        // events of this pinger in the queue
    REALproc onOpen;
    REALproc onClose;
    REALproc onSent;
    REALproc onSuccessful;
    REALproc onFailed;
    REALproc onError;
    REALproc onComplete;
    win32::SOCKET socket;
    win32::u_long targetAddress;  // network order
    EventOwner events;
};

extern ClassDefinition gICMPPingClass;

// The identifier handed out last; 0 at registration.
extern int32_t gLastPingerIdentifier;

ICMPPingData* PingerData(REALobject pinger);

// Registration: the pinger list starts empty and the identifier counter at 0.
void CreatePingerList();

// TSPoll's pinger step: sends what is due, times out, reads replies.
void PollPingers();

// Raises the queued event of a record of kind kICMPPingKind.
void DispatchICMPPing(SocketEvent* record);

// Queues the events of a pinger.
void PostPingEvent(ICMPPingData* data, int32_t eventCode, int32_t id = 0, int32_t time = 0);
// lastErrorCode = code, then Error(code).
void PostPingError(ICMPPingData* data, int32_t code);
// Ends the run with Complete.
void EndPingRun(ICMPPingData* data);
