/*
 * Holds bytes in a fixed in-object array until they outgrow it, then in one heap block. Relocate
 * is the only place that switches storage, and SetCapacity, Reserve and ReleaseIfEmpty all go
 * through it. Append reserves first, then copies and counts. The size stays within both the
 * capacity and the storage, which the unsigned subtractions here rely on. A process-wide atomic
 * counter follows the heap bytes.
 */
#include "tcp/TSBuffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace {

std::atomic<size_t> gBlockBytes{0};

}  // namespace

TSBuffer::TSBuffer(uint32_t capacity) : mCapacity(capacity), mSize(0), mBlockSize(0), mData(mFloor) {}

TSBuffer::~TSBuffer() {
    if (mBlockSize > 0) {
        delete[] mData;
        gBlockBytes.fetch_sub(mBlockSize, std::memory_order_relaxed);
    }
}

size_t TSBuffer::BlockBytes() { return gBlockBytes.load(std::memory_order_relaxed); }

bool TSBuffer::Relocate(uint32_t n) {
    uint8_t* block = mFloor;
    if (n > 0) {
        block = new (std::nothrow) uint8_t[n];
        if (!block) return false;
        gBlockBytes.fetch_add(n, std::memory_order_relaxed);
    }
    // Copies mSize bytes without checking n, so a caller that shrinks must cut mSize first.
    // Already in the floor with n 0, nothing moves.
    if (block != mData && mSize > 0) std::memcpy(block, mData, mSize);
    if (mBlockSize > 0) {
        delete[] mData;
        gBlockBytes.fetch_sub(mBlockSize, std::memory_order_relaxed);
    }
    mData = block;
    mBlockSize = n;
    return true;
}

bool TSBuffer::SetCapacity(uint32_t n) {
    if (n == mCapacity) return true;
    const uint32_t size = mSize;
    mSize = std::min(size, n);
    if (n > kFloor) {
        // The capacity must be there when the bytes come: its block is had
        // now, even by a buffer that then gives it back.
        if (!Relocate(n)) {
            mSize = size;
            return false;
        }
    } else {
        Relocate(0);  // the bytes kept fit in the floor; nothing to allocate
    }
    mCapacity = n;
    ReleaseIfEmpty();
    return true;
}

void TSBuffer::SetSize(uint32_t n) { mSize = std::min({n, mCapacity, Storage()}); }

uint32_t TSBuffer::GetRoom() const { return std::min(Storage(), mCapacity) - mSize; }

bool TSBuffer::Reserve(uint32_t count) {
    if (count <= Storage() - mSize) return true;
    if (count > UINT32_MAX - mSize) return false;
    // With 500 bytes in the floor and a capacity of 4096, 100 more need 600 and get 1024; a
    // capacity of 800 would give 800.
    const uint32_t needed = mSize + count;
    uint32_t n = needed;
    if (needed <= mCapacity) {
        const uint64_t doubled = 2 * static_cast<uint64_t>(Storage());
        n = std::max(needed, static_cast<uint32_t>(std::min<uint64_t>(doubled, mCapacity)));
    }
    return Relocate(n);  // above the floor: needed exceeds the storage
}

void TSBuffer::ReleaseIfEmpty() {
    if (mSize == 0 && mBlockSize > 0) Relocate(0);
}

bool TSBuffer::Remove(uint8_t mode, uint32_t count) {
    if (count > mSize) {
        mSize = 0;
        return true;
    }
    if (mode == kRemoveFromFront) {
        const uint32_t left = mSize - count;
        // The ranges may overlap, hence memmove: dropping 100 of 300 bytes moves 200 down by 100.
        if (left > 0 && count > 0) std::memmove(mData, mData + count, left);
        mSize = left;
        return true;
    }
    if (mode == kRemoveFromBack) {
        mSize -= count;
        return true;
    }
    return false;
}

bool TSBuffer::Append(const void* bytes, uint32_t count) {
    if (count == 0) return true;
    if (!Reserve(count)) return false;
    std::memcpy(GetEnd(), bytes, count);
    mSize += count;
    // Without this, GetFreeSpace would wrap below zero.
    mCapacity = std::max(mCapacity, mSize);
    return true;
}
