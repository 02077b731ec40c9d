// Linear byte buffer of a TCP endpoint: bytes are appended at the end and
// consumed from the front, the rest moving down to the start of the block.
// No lock of its own; the owning endpoint serialises access.
//
// The capacity bounds what the buffer may hold; memory is taken as bytes
// come. Up to kFloor bytes live inside the object itself, so small traffic
// never allocates and an idle buffer holds nothing more. Beyond that a block
// grows towards the capacity, is kept while the buffer is in use (emptying it
// does not give it back, so a steady stream does not allocate per read), and
// goes back when the owner finds the buffer empty and idle (ReleaseIfEmpty).
#pragma once

#include <cstddef>
#include <cstdint>

// windows.h, when a file includes it first, makes GetFreeSpace a macro (a
// Win16 leftover).
#undef GetFreeSpace

inline constexpr uint8_t kRemoveFromFront = 1;
inline constexpr uint8_t kRemoveFromBack = 2;

class TSBuffer {
public:
    // Bytes held without a block.
    static constexpr uint32_t kFloor = 512;

    // Allocates nothing.
    explicit TSBuffer(uint32_t capacity);
    ~TSBuffer();
    TSBuffer(const TSBuffer&) = delete;
    TSBuffer& operator=(const TSBuffer&) = delete;

    uint32_t GetCapacity() const { return mCapacity; }
    // Sets the capacity, keeping the first min(size, n) bytes. A capacity
    // above the floor is granted only if a block of n bytes can be had now
    // (an empty buffer gives it straight back); false when it cannot, the
    // buffer then left exactly as it was.
    bool SetCapacity(uint32_t n);

    uint32_t GetSize() const { return mSize; }
    // Clamped to the capacity and to the block: bytes beyond GetRoom were
    // never written.
    void SetSize(uint32_t n);
    uint32_t GetFreeSpace() const { return mCapacity - mSize; }

    // The part of the free space that can be written at GetEnd now.
    uint32_t GetRoom() const;
    // Grows the block so that count more bytes fit at GetEnd: to the size
    // needed at least, and inside the capacity to twice the block or the
    // capacity, whichever is less, so that appends do not copy every time.
    // False, with nothing changed, when the block cannot be had or the total
    // would not fit in 32 bits.
    bool Reserve(uint32_t count);
    // An empty buffer gives its block back and keeps only the floor.
    void ReleaseIfEmpty();

    uint8_t* GetData() const { return mData; }
    uint8_t* GetEnd() const { return mData + mSize; }

    // Drops count bytes from the front (kRemoveFromFront) or the back
    // (kRemoveFromBack). A count above the size empties the buffer whatever
    // the mode. False, with nothing changed, for an unknown mode. The block
    // stays.
    bool Remove(uint8_t mode, uint32_t count);

    // Appends count bytes; a capacity too small grows to exactly the size
    // needed. False, with nothing changed, when the total would not fit in
    // 32 bits or the growth fails.
    bool Append(const void* bytes, uint32_t count);

    // Bytes of the blocks every buffer of the process holds, floors aside.
    static size_t BlockBytes();

private:
    uint32_t Storage() const { return mBlockSize > 0 ? mBlockSize : kFloor; }
    // Moves the bytes to a block of n bytes (n above the floor), or to the
    // floor when n is 0; false, unchanged, when the block cannot be had.
    bool Relocate(uint32_t n);

    uint32_t mCapacity;
    uint32_t mSize;
    uint32_t mBlockSize;  // 0: the bytes are in mFloor
    uint8_t* mData;
    uint8_t mFloor[kFloor];
};
