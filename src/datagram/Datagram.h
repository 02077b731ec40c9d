// The datagram classes (Datagram, UDPDatagram, DDPDatagram) and the pool of
// pre-created UDPDatagram objects that the UDP receive step draws from.
// Everything here runs on the script's thread, so the pool has no lock; only
// the creation of an object takes gCreationLock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PluginInterface.h"

extern ClassDefinition gDatagramClass;
extern ClassDefinition gUDPDatagramClass;
extern ClassDefinition gDDPDatagramClass;

// Which class an object with a DatagramData block is: the subclass
// constructors, which run after the base's, set it.
enum class DatagramKind : int32_t {
    kPlain = 0,
    kUDP = 1,
    kDDP = 2,
};

// A received payload stays in rawBytes until the script first reads Data;
// then dataString holds it and rawBytes is gone. Setting Data drops rawBytes.
struct DatagramData {
    unsigned char* rawBytes;  // owned, or null
    REALstring dataString;    // one reference held, or null
    int32_t length;
    DatagramKind kind;
};

struct UDPDatagramData {
    REALstring addressText;  // one reference held, or null
    uint16_t port;
    uint32_t ipAddress;  // network byte order; the sender of a received datagram
    bool received;       // came from a socket, so ipAddress names a real sender
};

// At most one of the two is set.
struct DDPDatagramData {
    REALobject ddpAddress;  // one reference held, or null
    REALobject nbpAddress;  // one reference held, or null
};

inline constexpr int32_t kMaxDatagramPoolSize = 1024;

// Registers Datagram, UDPDatagram, DDPDatagram, then the four pool-size
// global methods, in that order. Leaves the pool empty.
void RegisterDatagramClasses();

// Called at the end of every TSPoll and by the UDPEndpoint constructor.
void RefillUDPDatagramPool();
// Called when the last UDPEndpoint is destroyed; the size stays.
void ReleaseUDPDatagramPool();

// A new UDPDatagram holding one reference for the caller, or null.
REALobject NewUDPDatagram();
// The first pooled object, or a new one when the pool has none; null when
// none can be had. The caller gets the object's one reference.
REALobject TakePooledUDPDatagram();
// Hands a received payload to a datagram: bytes (owned, from new[]) pass to it.
void FillUDPDatagram(REALobject datagram, unsigned char* bytes, int32_t count, uint32_t address, uint16_t port);
// Both of the above; null (and bytes still the caller's) when no object
// could be had.
REALobject TakeUDPDatagram(unsigned char* bytes, int32_t count, uint32_t address, uint16_t port);

// What Write sends. The bytes stay the datagram's; null when it holds none.
const unsigned char* GetDatagramBytes(REALobject datagram);
int32_t GetDatagramLength(REALobject datagram);
DatagramKind GetDatagramKind(REALobject datagram);
// Only for a UDPDatagram.
UDPDatagramData* UDPData(REALobject datagram);

// The global methods, also for tests.
int32_t GetUDPDatagramPoolSize();
void SetUDPDatagramPoolSize(int32_t poolSize);

// For tests: the object in a pool slot (no reference added), or null.
REALobject PooledUDPDatagram(int32_t index);
