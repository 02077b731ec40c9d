/*
 * Defines the host class for a connection that waits to be accepted or refused. The constructor
 * builds the data in the storage the host provides, and both Refuse and the destructor go through
 * CloseRequestSocket to let go of the socket. A listener gets its requests from
 * NewConnectionRequest.
 */
#include "tcp/ConnectionRequest.h"

#include <cstring>
#include <new>

#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "datagram/DNS.h"
#include "tcp/TCPListener_Win32.h"

namespace {

REALclassRef gConnectionRequestClassRef = nullptr;

void ConnectionRequestConstructor(REALobject object) {
    // Value-initialization zeroes the fields, and a socket of 0 means the request owns none.
    ConnectionRequestData* data = new (RequestData(object)) ConnectionRequestData{};
    data->addressKind = kIPv4AddressKind;
}

void ConnectionRequestDestructor(REALobject object) {
    ConnectionRequestData* data = RequestData(object);
    CloseRequestSocket(data);
    // The data was built with placement new, so its destructor has to be called by hand.
    data->~ConnectionRequestData();
}

void RefuseMethod(REALobject object) { CloseRequestSocket(RequestData(object)); }

REALstring AddressMethod(REALobject object) {
    ConnectionRequestData* data = RequestData(object);
    // Only an IPv4 peer has a dotted form; another kind answers null.
    if (data->addressKind != kIPv4AddressKind) return nullptr;
    const char* dotted = DottedAddress(data->peerAddress.load());
    return HostBuildString(dotted, std::strlen(dotted));
}

REALobject DDPAddressMethod(REALobject) { return nullptr; }

MethodDefinition gMethods[] = {
    {EntryPoint(&RefuseMethod), nullptr, "Refuse"},
    {EntryPoint(&AddressMethod), nullptr, "Address() as String"},
    {EntryPoint(&DDPAddressMethod), nullptr, "DDPAddress() as DDPAddress"},
};

}  // namespace

ClassDefinition gConnectionRequestClass = {
    kPluginInterfaceVersion,
    "ConnectionRequest",
    nullptr,
    sizeof(ConnectionRequestData),
    0,
    HostCallable(&ConnectionRequestConstructor),
    HostCallable(&ConnectionRequestDestructor),
    nullptr,
    0,
    gMethods,
    CountOf(gMethods),
    nullptr,
    0,
    nullptr,
    0,
    0,
    0,
    0,
};

ConnectionRequestData* RequestData(REALobject request) {
    return InstanceData<ConnectionRequestData>(request, gConnectionRequestClass);
}

REALobject NewConnectionRequest() {
    // The class reference is shared and passed by address, so the lock covers it along with the
    // creation.
    std::lock_guard<std::mutex> guard(gCreationLock);
    return HostNewInstanceOf("ConnectionRequest", &gConnectionRequestClassRef, false);
}
