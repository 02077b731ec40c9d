// Linear byte buffer of a TCP endpoint: bytes are appended at the end and
// consumed from the front, the rest moving down to the start of the block.
// No lock of its own; the owning endpoint serialises access.
#pragma once

#include <cstdint>

inline constexpr uint8_t kRemoveFromFront = 1;
inline constexpr uint8_t kRemoveFromBack = 2;

class TSBuffer {
public:
    // A capacity whose block cannot be allocated leaves the buffer without
    // storage (GetCapacity 0); the caller can tell by comparing.
    explicit TSBuffer(uint32_t capacity);
    ~TSBuffer();
    TSBuffer(const TSBuffer&) = delete;
    TSBuffer& operator=(const TSBuffer&) = delete;

    uint32_t GetCapacity() const { return mCapacity; }
    // Replaces the block with one of n bytes, keeping the first min(size, n)
    // bytes. False when the new block cannot be allocated: the buffer is then
    // left exactly as it was, and the caller must not write past GetFreeSpace.
    bool SetCapacity(uint32_t n);

    uint32_t GetSize() const { return mSize; }
    // Clamped to the capacity.
    void SetSize(uint32_t n);
    uint32_t GetFreeSpace() const { return mCapacity - mSize; }

    uint8_t* GetData() const { return mData; }
    uint8_t* GetEnd() const { return mData + mSize; }

    // Drops count bytes from the front (kRemoveFromFront) or the back
    // (kRemoveFromBack). A count above the size empties the buffer whatever
    // the mode. False, with nothing changed, for an unknown mode.
    bool Remove(uint8_t mode, uint32_t count);

    // Appends count bytes, growing the block to exactly the size needed.
    // False, with nothing changed, when the total would not fit in 32 bits or
    // the growth fails.
    bool Append(const void* bytes, uint32_t count);

private:
    uint32_t mCapacity;
    uint32_t mSize;
    uint8_t* mData;
};
