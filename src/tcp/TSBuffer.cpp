#include "tcp/TSBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

TSBuffer::TSBuffer(uint32_t capacity) : mCapacity(0), mSize(0), mData(nullptr) { SetCapacity(capacity); }

TSBuffer::~TSBuffer() {
    delete[] mData;
    mData = nullptr;
}

bool TSBuffer::SetCapacity(uint32_t n) {
    if (n == mCapacity) return true;
    uint8_t* block = nullptr;
    if (n > 0) {
        block = new (std::nothrow) uint8_t[n];
        if (!block) return false;
    }
    const uint32_t kept = std::min(mSize, n);
    if (mData && kept > 0) std::memcpy(block, mData, kept);
    delete[] mData;
    mData = block;
    mCapacity = n;
    mSize = kept;
    return true;
}

void TSBuffer::SetSize(uint32_t n) { mSize = std::min(n, mCapacity); }

bool TSBuffer::Remove(uint8_t mode, uint32_t count) {
    if (count > mSize) {
        mSize = 0;
        return true;
    }
    if (mode == kRemoveFromFront) {
        const uint32_t left = mSize - count;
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
    if (count > UINT32_MAX - mSize) return false;
    const uint32_t needed = mSize + count;
    if (needed > mCapacity && !SetCapacity(needed)) return false;
    std::memcpy(GetEnd(), bytes, count);
    SetSize(needed);
    return true;
}
