/*
 * Exposes CStream to the host's scripts as the class TavrelStream. The class definition at the end
 * gives the host Construct, Destruct and the property and method tables; their functions fetch the
 * CStream from the instance's data, convert arguments and results, and leave the storage work to
 * it. Integers of 16 and 32 bits pass through Order16 or Order32, which follow the instance's
 * littleEndian flag. An instance may have no CStream, so the functions check for null before use.
 * Other C++ code creates and reaches such objects through the three functions after the
 * definition.
 */
#include "streams/TavrelStream.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "core/EntryPoint.h"
#include "core/HostServices.h"
#include "core/PluginEntry.h"

namespace {

// Only the script's thread creates streams, so the cache needs no lock.
REALclassRef gTavrelStreamClassRef = nullptr;

TavrelStreamData* DataOf(REALobject instance) { return InstanceData<TavrelStreamData>(instance, gTavrelStreamClass); }

// Null when Construct could not allocate, when ReadSubstream had nothing to copy, or after
// Destruct. The instance itself must not be null; TavrelStreamOf is the variant that accepts that.
CStream* StorageOf(REALobject instance) { return DataOf(instance)->stream; }

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
uint32_t Swap32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }

// CStream stores little-endian, so swapping beforehand gives big-endian: with the flag off, 0x1234
// becomes 0x3412 and is stored as 12 34. A swap undoes itself, so reads and writes share this
// function.
uint16_t Order16(REALobject instance, uint16_t v) { return DataOf(instance)->littleEndian ? v : Swap16(v); }
uint32_t Order32(REALobject instance, uint32_t v) { return DataOf(instance)->littleEndian ? v : Swap32(v); }

REALstring EmptyString() { return HostBuildString("", 0); }

void RaiseOutOfBounds() {
    // On these host versions, and when the exception object cannot be made, the bad request is
    // dropped silently.
    if (gHostVersion <= 3.5f) return;
    REALobject exception = HostPluginNewInstance("OutOfBoundsException");
    if (!exception) return;
    HostRaiseException(exception);
    // Gives up the reference obtained by creating the exception, once it has been raised.
    HostUnlockObject(exception);
}

void Construct(REALobject instance) {
    TavrelStreamData* data = DataOf(instance);
    // A non-null stream may still lack its first block; it then has capacity 0, and a write tries
    // to allocate again.
    data->stream = new (std::nothrow) CStream();
    // New streams, including those made by ReadSubstream, start out big-endian.
    data->littleEndian = false;
}

void Destruct(REALobject instance) {
    TavrelStreamData* data = DataOf(instance);
    if (data->stream) data->stream->Release();
    // Cleared so that a later StorageOf finds no stream instead of a destroyed one.
    data->stream = nullptr;
}

// Properties.

bool GetBOF(REALobject instance, uintptr_t) {
    CStream* s = StorageOf(instance);
    // An empty stream is at its beginning and its end at once; without storage both properties are
    // false.
    return s && s->GetPosition() == 0;
}

bool GetEOF(REALobject instance, uintptr_t) {
    CStream* s = StorageOf(instance);
    return s && s->GetPosition() == s->GetSize();
}

int32_t GetSize(REALobject instance, uintptr_t) {
    CStream* s = StorageOf(instance);
    return s ? static_cast<int32_t>(s->GetSize()) : 0;
}

// A negative size would reach the stream as a huge unsigned request; refuse
// it as Position refuses negatives.
void SetSize(REALobject instance, uintptr_t, int32_t value) {
    CStream* s = StorageOf(instance);
    if (s && value >= 0) s->SetSize(static_cast<uint32_t>(value));
}

int32_t GetPosition(REALobject instance, uintptr_t) {
    CStream* s = StorageOf(instance);
    // -1 tells a missing stream from one that stands at position 0.
    return s ? static_cast<int32_t>(s->GetPosition()) : -1;
}

void SetPosition(REALobject instance, uintptr_t, int32_t value) {
    CStream* s = StorageOf(instance);
    if (!s) return;
    // Checked here because CStream::SetPosition ignores a bad value without a word, and the script
    // should get an exception. A position equal to the size is allowed.
    if (value < 0 || static_cast<uint32_t>(value) > s->GetSize()) {
        RaiseOutOfBounds();
        return;
    }
    s->SetPosition(static_cast<uint32_t>(value));
}

// Reads.

int32_t ReadByte(REALobject instance) {
    CStream* s = StorageOf(instance);
    // The cast to int8_t extends the sign: byte FF reads as -1 here and as 255 in
    // ReadUnsignedByte.
    return s ? static_cast<int8_t>(s->ReadUInt8()) : 0;
}

int32_t ReadUnsignedByte(REALobject instance) {
    CStream* s = StorageOf(instance);
    return s ? s->ReadUInt8() : 0;
}

int32_t ReadShort(REALobject instance) {
    CStream* s = StorageOf(instance);
    // The sign may be taken only after the bytes are in order. With the flag off, FF FE loads as
    // 0xFEFF, is swapped to 0xFFFE and reads as -2.
    return s ? static_cast<int16_t>(Order16(instance, s->ReadUInt16())) : 0;
}

int32_t ReadUnsignedShort(REALobject instance) {
    CStream* s = StorageOf(instance);
    return s ? Order16(instance, s->ReadUInt16()) : 0;
}

int32_t ReadLong(REALobject instance) {
    CStream* s = StorageOf(instance);
    return s ? static_cast<int32_t>(Order32(instance, s->ReadUInt32())) : 0;
}

float ReadSingle(REALobject instance) {
    CStream* s = StorageOf(instance);
    // Floating-point values do not pass through Order32; they are little-endian whatever the flag
    // says.
    return s ? s->ReadFloat32() : 0.0f;
}

double ReadDouble(REALobject instance) {
    CStream* s = StorageOf(instance);
    return s ? s->ReadFloat64() : 0.0;
}

REALobject ReadSubstream(REALobject instance, int32_t length) {
    CStream* s = StorageOf(instance);
    if (!s) return nullptr;
    // A negative length, taken as unsigned, copies all that is left.
    CStream* copy = s->CopySubstream(static_cast<uint32_t>(length));
    // The copy is made first and belongs to this function until it is stored in the result, hence
    // the Release when no object can be made.
    REALobject result = NewTavrelStream();
    if (!result) {
        if (copy) copy->Release();
        return nullptr;
    }
    TavrelStreamData* data = DataOf(result);
    // Construct already gave the new object an empty stream; it is released before its pointer is
    // replaced. copy may be null, and the script then gets an object without storage, not a null
    // object.
    if (data->stream) data->stream->Release();
    data->stream = copy;
    return result;
}

REALstring ReadString(REALobject instance, int32_t length) {
    CStream* s = StorageOf(instance);
    const uint32_t n = static_cast<uint32_t>(length);
    // All or nothing, unlike ReadSubstream: asking for 5 bytes with 3 left gives an empty string.
    // The subtraction cannot wrap, as the position never passes the size.
    if (!s || n == 0 || n > s->GetSize() - s->GetPosition()) return EmptyString();
    return HostBuildString(s->GetBuffer() + s->GetPosition(), n);
}

REALstring ReadCString(REALobject instance) {
    CStream* s = StorageOf(instance);
    std::unique_ptr<uint8_t[]> copy = s ? s->ReadZeroTerminated() : nullptr;
    if (!copy) return EmptyString();
    // The copy ends at the first zero found, so strlen stops exactly at its terminator.
    return HostBuildString(copy.get(), std::strlen(reinterpret_cast<const char*>(copy.get())));
}

REALstring ReadPString(REALobject instance) {
    CStream* s = StorageOf(instance);
    std::unique_ptr<uint8_t[]> copy = s ? s->ReadLengthPrefixed() : nullptr;
    if (!copy) return EmptyString();
    // Byte 0 is the length, and the text starts after it.
    return HostBuildString(copy.get() + 1, copy[0]);
}

// Writes. The signed and unsigned forms of one width store the same bytes.

void WriteByte(REALobject instance, int32_t value) {
    // Keeps the low 8 bits: -1 and 255 both store FF, and 300 stores 44.
    if (CStream* s = StorageOf(instance)) s->WriteUInt8(static_cast<uint8_t>(value));
}

void WriteShort(REALobject instance, int32_t value) {
    // Cut to 16 bits before ordering, so that the swap works on the bytes that are stored: 0x12345
    // becomes 0x2345, written big-endian as 23 45.
    if (CStream* s = StorageOf(instance)) s->WriteUInt16(Order16(instance, static_cast<uint16_t>(value)));
}

void WriteLong(REALobject instance, int32_t value) {
    if (CStream* s = StorageOf(instance)) s->WriteUInt32(Order32(instance, static_cast<uint32_t>(value)));
}

void WriteSingle(REALobject instance, float value) {
    if (CStream* s = StorageOf(instance)) s->WriteFloat32(value);
}

void WriteDouble(REALobject instance, double value) {
    if (CStream* s = StorageOf(instance)) s->WriteFloat64(value);
}

void WriteSubstream(REALobject instance, REALobject other) {
    CStream* s = StorageOf(instance);
    // The script may pass a null object, which TavrelStreamOf turns into a null source. Passing
    // the stream itself is fine, since WriteStreamData allows for it.
    CStream* source = TavrelStreamOf(other);
    if (s && source) s->WriteStreamData(*source);
}

void WriteString(REALobject instance, REALstring value) {
    // The length comes from the host, so zero bytes inside the string are kept; no length or
    // terminator is stored.
    if (CStream* s = StorageOf(instance)) s->WriteBytes(HostStringBytes(value), HostStringLength(value));
}

void WriteCString(REALobject instance, REALstring value) {
    // The length is found with strlen, so the text is cut at its first zero byte.
    if (CStream* s = StorageOf(instance)) s->WriteZeroTerminated(reinterpret_cast<const char*>(HostStringBytes(value)));
}

void WritePString(REALobject instance, REALstring value) {
    if (CStream* s = StorageOf(instance)) s->WriteLengthPrefixed(HostStringPascal(value));
}

// A null second entry point makes a property read-only. LittleEndian has no functions: the host
// accesses the field at the given offset, so its type must go on matching the declared Boolean.
PropertyDefinition gTavrelStreamProperties[] = {
    {nullptr, "BOF", "Boolean", 0, EntryPoint(&GetBOF), nullptr, 0, nullptr, 0, nullptr},
    {nullptr, "EOF", "Boolean", 0, EntryPoint(&GetEOF), nullptr, 0, nullptr, 0, nullptr},
    {nullptr, "Size", "Integer", 0, EntryPoint(&GetSize), EntryPoint(&SetSize), 0, nullptr, 0, nullptr},
    {nullptr, "Position", "Integer", 0, EntryPoint(&GetPosition), EntryPoint(&SetPosition), 0, nullptr, 0, nullptr},
    {nullptr, "LittleEndian", "Boolean", 0, REAL_DIRECT_ACCESS, REAL_DIRECT_ACCESS,
     offsetof(TavrelStreamData, littleEndian), nullptr, 0, nullptr},
};

// The compiler does not compare these declarations with the C++ functions; change both together.
// The instance comes first in each function and is not part of the text.
MethodDefinition gTavrelStreamMethods[] = {
    {EntryPoint(&ReadByte), nullptr, "ReadByte() as Integer"},
    {EntryPoint(&ReadUnsignedByte), nullptr, "ReadUnsignedByte() as Integer"},
    {EntryPoint(&ReadShort), nullptr, "ReadShort() as Integer"},
    {EntryPoint(&ReadUnsignedShort), nullptr, "ReadUnsignedShort() as Integer"},
    {EntryPoint(&ReadLong), nullptr, "ReadLong() as Integer"},
    {EntryPoint(&ReadSingle), nullptr, "ReadSingle() as Single"},
    {EntryPoint(&ReadDouble), nullptr, "ReadDouble() as Double"},
    {EntryPoint(&ReadSubstream), nullptr, "ReadSubstream(length as Integer) as TavrelStream"},
    {EntryPoint(&ReadString), nullptr, "ReadString(length as Integer) as String"},
    {EntryPoint(&ReadCString), nullptr, "ReadCString() as String"},
    {EntryPoint(&ReadPString), nullptr, "ReadPString() as String"},
    {EntryPoint(&WriteByte), nullptr, "WriteByte(value as Integer)"},
    {EntryPoint(&WriteByte), nullptr, "WriteUnsignedByte(value as Integer)"},
    {EntryPoint(&WriteShort), nullptr, "WriteShort(value as Integer)"},
    {EntryPoint(&WriteShort), nullptr, "WriteUnsignedShort(value as Integer)"},
    {EntryPoint(&WriteLong), nullptr, "WriteLong(value as Integer)"},
    {EntryPoint(&WriteSingle), nullptr, "WriteSingle(value as Single)"},
    {EntryPoint(&WriteDouble), nullptr, "WriteDouble(value as Double)"},
    {EntryPoint(&WriteSubstream), nullptr, "WriteSubstream(stream as TavrelStream)"},
    {EntryPoint(&WriteString), nullptr, "WriteString(value as String)"},
    {EntryPoint(&WriteCString), nullptr, "WriteCString(value as String)"},
    {EntryPoint(&WritePString), nullptr, "WritePString(value as String)"},
};

// The class definition repeats these counts as plain numbers; adding an entry without updating
// them there and here stops the build.
static_assert(sizeof(gTavrelStreamProperties) / sizeof(gTavrelStreamProperties[0]) == 5);
static_assert(sizeof(gTavrelStreamMethods) / sizeof(gTavrelStreamMethods[0]) == 22);

}  // namespace

ClassDefinition gTavrelStreamClass = {
    kPluginInterfaceVersion,
    "TavrelStream",
    nullptr,
    sizeof(TavrelStreamData),
    0,
    HostCallable(&Construct),
    HostCallable(&Destruct),
    gTavrelStreamProperties,
    5,
    gTavrelStreamMethods,
    22,
    nullptr,
    0,
    nullptr,
    0,
    0,
    0,
    0,
};

REALobject NewTavrelStream() { return HostNewInstanceOf("TavrelStream", &gTavrelStreamClassRef, true); }

REALobject NewTavrelStreamHolding(const void* bytes, uint32_t length) {
    REALobject object = NewTavrelStream();
    CStream* s = TavrelStreamOf(object);
    if (s && length > 0) {
        // SetSize leaves the position at 0, ready for reading, and may replace the block, so
        // GetBuffer is called only afterwards.
        s->SetSize(length);
        if (s->GetSize() == length) std::memcpy(s->GetBuffer(), bytes, length);
    }
    // The caller gets either an object with all the bytes or null; a partly prepared object is
    // given back to the host.
    if (object && (!s || s->GetSize() != length)) {
        HostUnlockObject(object);
        return nullptr;
    }
    return object;
}

// The pointer is borrowed: the object keeps its reference and drops it in Destruct.
CStream* TavrelStreamOf(REALobject object) { return object ? StorageOf(object) : nullptr; }
