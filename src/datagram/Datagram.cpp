#include "datagram/Datagram.h"

#include <cstring>
#include <new>

#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "datagram/DNS.h"

namespace {

DatagramData* BaseData(REALobject object) { return InstanceData<DatagramData>(object, gDatagramClass); }
DDPDatagramData* DDPData(REALobject object) { return InstanceData<DDPDatagramData>(object, gDDPDatagramClass); }

// ---- Datagram ----

void FreeRawBytes(DatagramData* data) {
    delete[] data->rawBytes;
    data->rawBytes = nullptr;
}

void DatagramConstructor(REALobject object) { *BaseData(object) = DatagramData{}; }

void DatagramDestructor(REALobject object) {
    DatagramData* data = BaseData(object);
    FreeRawBytes(data);
    HostReplaceString(&data->dataString, nullptr);
}

int32_t GetLength(REALobject object, uintptr_t) { return BaseData(object)->length; }

// The received bytes become a host string on the first read. When the host
// cannot build one the bytes stay, so a later read can try again.
REALstring GetData(REALobject object, uintptr_t) {
    DatagramData* data = BaseData(object);
    if (!data->dataString && data->rawBytes) {
        data->dataString = HostBuildString(data->rawBytes, static_cast<size_t>(data->length));
        if (data->dataString) FreeRawBytes(data);
    }
    return HostCopyStringRef(data->dataString);
}

// Nil also drops received bytes not yet read, so the datagram is empty.
void SetData(REALobject object, uintptr_t, REALstring value) {
    DatagramData* data = BaseData(object);
    if (value && value == data->dataString) return;
    HostReplaceString(&data->dataString, value);
    FreeRawBytes(data);
    data->length = static_cast<int32_t>(HostStringLength(value));
}

PropertyDefinition gDatagramProperties[] = {
    {nullptr, "Length", "Integer", 0, EntryPoint(&GetLength), nullptr, 0, nullptr, 0, nullptr},
    {nullptr, "Data", "String", 0, EntryPoint(&GetData), EntryPoint(&SetData), 0, nullptr, 0, nullptr},
};

// ---- UDPDatagram ----

void UDPDatagramConstructor(REALobject object) {
    *UDPData(object) = UDPDatagramData{};
    BaseData(object)->kind = DatagramKind::kUDP;
}

void UDPDatagramDestructor(REALobject object) { HostReplaceString(&UDPData(object)->addressText, nullptr); }

// A datagram whose address was never set reads as its sender's dotted text
// (0.0.0.0 for a new one), and keeps that text from then on.
REALstring GetAddress(REALobject object, uintptr_t) {
    UDPDatagramData* data = UDPData(object);
    if (!data->addressText) {
        const char* dotted = DottedAddress(data->ipAddress);
        data->addressText = HostBuildString(dotted, std::strlen(dotted));
    }
    return HostCopyStringRef(data->addressText);
}

void SetAddress(REALobject object, uintptr_t, REALstring value) {
    HostReplaceString(&UDPData(object)->addressText, value);
}

int32_t GetPort(REALobject object, uintptr_t) { return UDPData(object)->port; }

void SetPort(REALobject object, uintptr_t, int32_t value) {
    UDPData(object)->port = static_cast<uint16_t>(value & 0xFFFF);
}

PropertyDefinition gUDPDatagramProperties[] = {
    {nullptr, "Address", "String", 0, EntryPoint(&GetAddress), EntryPoint(&SetAddress), 0, nullptr, 0, nullptr},
    {nullptr, "Port", "Integer", 0, EntryPoint(&GetPort), EntryPoint(&SetPort), 0, nullptr, 0, nullptr},
};

// ---- DDPDatagram ----

void DDPDatagramConstructor(REALobject object) {
    *DDPData(object) = DDPDatagramData{};
    BaseData(object)->kind = DatagramKind::kDDP;
}

void ReleaseDDPAddresses(DDPDatagramData* data) {
    REALobject ddp = data->ddpAddress;
    REALobject nbp = data->nbpAddress;
    data->ddpAddress = nullptr;
    data->nbpAddress = nullptr;
    HostUnlockObject(ddp);
    HostUnlockObject(nbp);
}

void DDPDatagramDestructor(REALobject object) { ReleaseDDPAddresses(DDPData(object)); }

REALobject GetAddressDDP(REALobject object, uintptr_t) {
    REALobject value = DDPData(object)->ddpAddress;
    HostLockObject(value);
    return value;
}

REALobject GetAddressNBP(REALobject object, uintptr_t) {
    REALobject value = DDPData(object)->nbpAddress;
    HostLockObject(value);
    return value;
}

// The new object is locked before the old ones go, so storing the object
// already held cannot free it on the way.
void SetAddressDDP(REALobject object, uintptr_t, REALobject value) {
    DDPDatagramData* data = DDPData(object);
    HostLockObject(value);
    ReleaseDDPAddresses(data);
    data->ddpAddress = value;
}

void SetAddressNBP(REALobject object, uintptr_t, REALobject value) {
    DDPDatagramData* data = DDPData(object);
    HostLockObject(value);
    ReleaseDDPAddresses(data);
    data->nbpAddress = value;
}

PropertyDefinition gDDPDatagramProperties[] = {
    {nullptr, "AddressDDP", "DDPAddress", 0, EntryPoint(&GetAddressDDP), EntryPoint(&SetAddressDDP), 0, nullptr, 0,
     nullptr},
    {nullptr, "AddressNBP", "NBPAddress", 0, EntryPoint(&GetAddressNBP), EntryPoint(&SetAddressNBP), 0, nullptr, 0,
     nullptr},
};

// ---- The pool ----
//
// gPool has gPoolSlots slots, each empty or holding one reference to a
// pooled object. Normally gPoolSlots equals a positive gPoolSize; it is
// larger only after a shrink whose smaller array could not be had, and then
// the slots from gPoolSize on are empty. Script's thread only.

REALclassRef gUDPDatagramClassRef = nullptr;
REALobject* gPool = nullptr;
int32_t gPoolSlots = 0;
int32_t gPoolSize = 0;

int32_t UsedSlots() {
    if (gPoolSize <= 0) return 0;
    return gPoolSlots < gPoolSize ? gPoolSlots : gPoolSize;
}

REALobject* NewSlots(int32_t count) {
    REALobject* slots = new (std::nothrow) REALobject[static_cast<size_t>(count)];
    if (slots) std::memset(slots, 0, sizeof(REALobject) * static_cast<size_t>(count));
    return slots;
}

void ReleaseSlots(int32_t from) {
    for (int32_t i = from; i < gPoolSlots; ++i) {
        REALobject object = gPool[i];
        gPool[i] = nullptr;
        HostUnlockObject(object);
    }
}

void FreePool() {
    if (!gPool) return;
    ReleaseSlots(0);
    delete[] gPool;
    gPool = nullptr;
    gPoolSlots = 0;
}

void FillSlots(int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
        if (!gPool[i]) gPool[i] = NewUDPDatagram();
    }
}

// When the smaller array cannot be had the larger one stays, its tail empty.
void ShrinkPool(int32_t n) {
    if (gPool) {
        ReleaseSlots(n);
        if (REALobject* slots = NewSlots(n)) {
            std::memcpy(slots, gPool, sizeof(REALobject) * static_cast<size_t>(n));
            delete[] gPool;
            gPool = slots;
            gPoolSlots = n;
        }
    }
    gPoolSize = n;
}

// When the larger array cannot be had the pool stays as it was.
void GrowPool(int32_t n) {
    if (n > kMaxDatagramPoolSize) n = kMaxDatagramPoolSize;
    if (n <= gPoolSize) return;
    REALobject* slots = NewSlots(n);
    if (!slots) return;
    // Without an array no slot is kept; with one, the first gPoolSize are.
    const int32_t kept = UsedSlots();
    if (gPool) std::memcpy(slots, gPool, sizeof(REALobject) * static_cast<size_t>(kept));
    ReleaseSlots(kept);
    delete[] gPool;
    gPool = slots;
    gPoolSlots = n;
    FillSlots(kept, n);
    gPoolSize = n;
}

int32_t GetDDPDatagramPoolSize() { return 0; }

MethodDefinition gPoolMethods[] = {
    {EntryPoint(&GetUDPDatagramPoolSize), nullptr, "GetUDPDatagramPoolSize() as Integer"},
    {EntryPoint(&SetUDPDatagramPoolSize), nullptr, "SetUDPDatagramPoolSize(poolSize as Integer)"},
    {EntryPoint(&GetDDPDatagramPoolSize), nullptr, "GetDDPDatagramPoolSize() as Integer"},
    // There is no DDP pool here: the size given resizes the UDP pool.
    {EntryPoint(&SetUDPDatagramPoolSize), nullptr, "SetDDPDatagramPoolSize(poolSize as Integer)"},
};

}  // namespace

ClassDefinition gDatagramClass = {
    kPluginInterfaceVersion,
    "Datagram",
    nullptr,
    sizeof(DatagramData),
    0,
    HostCallable(&DatagramConstructor),
    HostCallable(&DatagramDestructor),
    gDatagramProperties,
    CountOf(gDatagramProperties),
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0,
    0,
    0,
    0,
};

ClassDefinition gUDPDatagramClass = {
    kPluginInterfaceVersion,
    "UDPDatagram",
    "Datagram",
    sizeof(UDPDatagramData),
    0,
    HostCallable(&UDPDatagramConstructor),
    HostCallable(&UDPDatagramDestructor),
    gUDPDatagramProperties,
    CountOf(gUDPDatagramProperties),
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0,
    0,
    0,
    0,
};

ClassDefinition gDDPDatagramClass = {
    kPluginInterfaceVersion,
    "DDPDatagram",
    "Datagram",
    sizeof(DDPDatagramData),
    0,
    HostCallable(&DDPDatagramConstructor),
    HostCallable(&DDPDatagramDestructor),
    gDDPDatagramProperties,
    CountOf(gDDPDatagramProperties),
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0,
    0,
    0,
    0,
};

// A pool left from an earlier registration in the same process holds
// objects of a host that has ended: it is forgotten, not released.
void RegisterDatagramClasses() {
    delete[] gPool;
    gPool = nullptr;
    gPoolSlots = 0;
    gPoolSize = 0;
    gUDPDatagramClassRef = nullptr;
    HostRegisterClass(&gDatagramClass);
    HostRegisterClass(&gUDPDatagramClass);
    HostRegisterClass(&gDDPDatagramClass);
    for (MethodDefinition& method : gPoolMethods) HostRegisterMethod(&method);
}

UDPDatagramData* UDPData(REALobject datagram) { return InstanceData<UDPDatagramData>(datagram, gUDPDatagramClass); }

REALobject NewUDPDatagram() {
    std::lock_guard<std::mutex> guard(gCreationLock);
    return HostNewInstanceOf("UDPDatagram", &gUDPDatagramClassRef, false);
}

REALobject TakePooledUDPDatagram() {
    int32_t used = UsedSlots();
    for (int32_t i = 0; i < used; ++i) {
        if (REALobject object = gPool[i]) {
            gPool[i] = nullptr;
            return object;
        }
    }
    return NewUDPDatagram();
}

void FillUDPDatagram(REALobject datagram, unsigned char* bytes, int32_t count, uint32_t address, uint16_t port) {
    DatagramData* data = BaseData(datagram);
    FreeRawBytes(data);
    HostReplaceString(&data->dataString, nullptr);
    data->rawBytes = bytes;
    data->length = count;
    UDPDatagramData* udp = UDPData(datagram);
    HostReplaceString(&udp->addressText, nullptr);
    udp->ipAddress = address;
    udp->port = port;
    udp->received = true;
}

REALobject TakeUDPDatagram(unsigned char* bytes, int32_t count, uint32_t address, uint16_t port) {
    REALobject datagram = TakePooledUDPDatagram();
    if (datagram) FillUDPDatagram(datagram, bytes, count, address, port);
    return datagram;
}

void RefillUDPDatagramPool() {
    if (gPoolSize <= 0) return;
    if (!gPool) {
        gPool = NewSlots(gPoolSize);
        if (!gPool) return;  // tried again at the next refill
        gPoolSlots = gPoolSize;
    }
    FillSlots(0, UsedSlots());
}

void ReleaseUDPDatagramPool() {
    if (gPoolSize > 0) FreePool();
}

int32_t GetUDPDatagramPoolSize() { return gPoolSize; }

void SetUDPDatagramPoolSize(int32_t poolSize) {
    if (poolSize <= 0) {
        FreePool();
        gPoolSize = poolSize;
    } else if (poolSize < gPoolSize) {
        ShrinkPool(poolSize);
    } else if (poolSize > gPoolSize) {
        GrowPool(poolSize);
    }
}

const unsigned char* GetDatagramBytes(REALobject datagram) {
    DatagramData* data = BaseData(datagram);
    if (data->rawBytes) return data->rawBytes;
    // The string's own bytes serve: nothing changes them while Write sends.
    if (data->dataString) return HostStringBytes(data->dataString);
    return nullptr;
}

int32_t GetDatagramLength(REALobject datagram) {
    DatagramData* data = BaseData(datagram);
    if (data->length == 0 && data->dataString) data->length = static_cast<int32_t>(HostStringLength(data->dataString));
    return data->length;
}

DatagramKind GetDatagramKind(REALobject datagram) { return BaseData(datagram)->kind; }

REALobject PooledUDPDatagram(int32_t index) {
    if (index < 0 || index >= gPoolSlots) return nullptr;
    return gPool[index];
}
