// The host-visible binary stream class: typed reads and writes at a movable
// position over a CStream, integers in a selectable byte order.
#pragma once

#include <cstdint>

#include "PluginInterface.h"
#include "streams/CStream.h"

struct TavrelStreamData {
    CStream* stream;    // owned; null only for an empty ReadSubstream result
    bool littleEndian;  // 16- and 32-bit integers; false means big-endian
};

extern ClassDefinition gTavrelStreamClass;

// A new TavrelStream object (empty, position 0, big-endian) with one
// reference owned by the caller, or null when the host cannot make one.
REALobject NewTavrelStream();

// A new TavrelStream object holding a copy of length bytes at position 0;
// null, with nothing left behind, when the object or its block cannot be
// made.
REALobject NewTavrelStreamHolding(const void* bytes, uint32_t length);

// The storage of a TavrelStream object: null for a null object or a stream
// without storage, which counts as empty. Borrowed from the object.
CStream* TavrelStreamOf(REALobject object);
