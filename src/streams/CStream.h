// Growable in-memory block of bytes with one position shared by reads and
// writes. Multi-byte values are stored little-endian. No errors are
// reported: a read that does not fit yields 0 or nothing and leaves the
// position; a write whose block cannot be allocated, or whose capacity would
// not fit in 32 bits, has no effect at all.
#pragma once

#include <cstdint>
#include <memory>

#include "streams/BaseObject.h"

class CStream : public BaseObject<CStream> {
public:
    // Empty, with a block of 1024 bytes.
    CStream();
    // A copy of length bytes, in a block of twice that size, position 0.
    // When that block cannot be had the stream is empty and has no block.
    CStream(const void* bytes, uint32_t length);

    // Borrowed; valid until the next SetSize, Reserve or write.
    uint8_t* GetBuffer() const { return mBuffer; }
    uint32_t GetSize() const { return mSize; }
    uint32_t GetPosition() const { return mPosition; }
    uint32_t GetCapacity() const { return mCapacity; }

    // Growing exposes bytes that were never written; they read as zero or as
    // what an earlier write left there. The position goes to 0 whenever the
    // size changes. Check GetSize afterwards: a refused growth keeps the
    // stream as it was.
    void SetSize(uint32_t n);
    // Ignored beyond the size; the size itself is a valid position.
    void SetPosition(uint32_t p);
    // Makes room for n more bytes. False when nothing could be reserved.
    bool Reserve(uint32_t n);

    uint8_t ReadUInt8();
    uint16_t ReadUInt16();
    uint32_t ReadUInt32();
    float ReadFloat32();
    double ReadFloat64();

    void WriteUInt8(uint8_t value);
    void WriteUInt16(uint16_t value);
    void WriteUInt32(uint32_t value);
    void WriteFloat32(float value);
    void WriteFloat64(double value);

    // The bytes up to the next zero byte of the data, with a terminator; the
    // terminator is consumed. Null when there is none.
    std::unique_ptr<uint8_t[]> ReadZeroTerminated();
    // A length byte L and the L bytes after it; null when they do not fit.
    std::unique_ptr<uint8_t[]> ReadLengthPrefixed();
    // text's bytes and its terminating zero.
    void WriteZeroTerminated(const char* text);
    // The length byte block[0] and the bytes it counts.
    void WriteLengthPrefixed(const uint8_t* block);
    // n bytes from outside the stream, with the room-making rule of every
    // write.
    void WriteBytes(const void* bytes, uint32_t n);
    // All data bytes of other as they were before the write; other may be
    // this stream.
    void WriteStreamData(const CStream& other);
    // A new stream with up to count bytes from the position, which stays.
    // Null when nothing is left, count is 0, or the copy cannot be made.
    // The caller releases it.
    CStream* CopySubstream(uint32_t count) const;

private:
    friend class BaseObject<CStream>;
    ~CStream();

    // Replaces the block by one of capacity bytes holding the first kept
    // bytes of the old one; the rest reads as zero. False on failure.
    bool Reallocate(uint32_t capacity, uint32_t kept);
    bool MakeRoom(uint32_t n);
    bool ReadBytes(void* out, uint32_t n);

    uint32_t mCapacity;
    uint32_t mSize;
    uint32_t mPosition;
    uint8_t* mBuffer;
};
