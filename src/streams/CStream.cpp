/*
 * Keeps bytes in one heap block and moves a single position through it. Numbers pass through
 * ReadBytes and WriteBytes as little-endian byte arrays; writes first ask MakeRoom, which turns to
 * Reserve and then Reallocate when the block is too small. Between calls mPosition <= mSize <=
 * mCapacity holds, and the bounds checks and unsigned subtractions rely on it. Sums that could
 * pass 32 bits are formed in 64 bits before they are compared.
 */
#include "streams/CStream.h"

#include <bit>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kInitialCapacity = 1024;

// Shifts pick the bytes by value, so the host's own byte order does not matter: the 16-bit 0x1234
// is stored as 34 12.
template <class T>
void StoreLittle(uint8_t* out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <class T>
T LoadLittle(const uint8_t* in) {
    T value = 0;
    // The byte is widened to T before the shift, because a 64-bit value needs shifts up to 56, too
    // many for an int. 34 12 gives 0x0034 | 0x1200 = 0x1234.
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | static_cast<T>(T(in[i]) << (8 * i)));
    return value;
}

// Zeroes a fresh block, writing only the pages that are not zero already: a
// large block comes as the system's untouched zero pages, which then cost no
// memory until the size exposes them and the script writes there.
void ZeroWhereNeeded(uint8_t* bytes, size_t n) {
    constexpr size_t kPage = 4096;
    while (n > 0) {
        const size_t k = n < kPage ? n : kPage;
        uint8_t any = 0;
        for (size_t i = 0; i < k; ++i) any |= bytes[i];
        if (any != 0) std::memset(bytes, 0, k);
        bytes += k;
        n -= k;
    }
}

}  // namespace

CStream::CStream() : mCapacity(0), mSize(0), mPosition(0), mBuffer(nullptr) { Reallocate(kInitialCapacity, 0); }

CStream::CStream(const void* bytes, uint32_t length) : mCapacity(0), mSize(0), mPosition(0), mBuffer(nullptr) {
    // A length of 0x80000000 or more doubles past 32 bits and is refused. mSize is set last, so
    // callers detect a failure by comparing GetSize with length.
    const uint64_t capacity = 2 * uint64_t{length};
    if (capacity > UINT32_MAX || !Reallocate(static_cast<uint32_t>(capacity), 0)) return;
    if (length > 0) std::memcpy(mBuffer, bytes, length);
    mSize = length;
}

CStream::~CStream() {
    delete[] mBuffer;
    mBuffer = nullptr;
}

bool CStream::Reallocate(uint32_t capacity, uint32_t kept) {
    // Obtained before the old block is touched, so a failure leaves the stream as it was.
    uint8_t* block = new (std::nothrow) uint8_t[capacity];
    if (!block) return false;
    if (kept > 0) std::memcpy(block, mBuffer, kept);
    // Never hand a script stale heap contents through a grown size.
    if (capacity > kept) ZeroWhereNeeded(block + kept, capacity - kept);
    delete[] mBuffer;
    mBuffer = block;
    mCapacity = capacity;
    return true;
}

bool CStream::Reserve(uint32_t n) {
    const uint64_t needed = uint64_t{mSize} + n;
    if (needed < mCapacity) return true;
    const uint64_t doubled = 2 * uint64_t{mSize};
    // With size and capacity 1024 and n = 1, doubling the size gives 2048, enough for 1024 + 1.
    // With size 1000, capacity 1024 and n = 2000, 2000 is less than 3024, so the block becomes 2 *
    // 3000 = 6000.
    const uint64_t capacity = doubled >= uint64_t{mCapacity} + n ? doubled : 2 * needed;
    if (capacity > UINT32_MAX) return false;
    // Carries over the whole old capacity, not just mSize bytes, so data past the size survives.
    // Both formulas above give at least mCapacity, so it fits.
    return Reallocate(static_cast<uint32_t>(capacity), mCapacity);
}

bool CStream::MakeRoom(uint32_t n) {
    // Reserve also replaces a block that would be exactly filled; a write may fill it, so 1024
    // bytes fit a new stream as it is.
    if (mSize == mCapacity || uint64_t{mSize} + n > mCapacity) return Reserve(n);
    return true;
}

void CStream::SetSize(uint32_t n) {
    if (n == mSize) return;
    if (n == 0) {
        if (!Reallocate(kInitialCapacity, 0)) return;
    } else if (n > mSize) {
        if (!Reserve(n)) return;
    } else if (n < mCapacity / 4) {
        // Halves once per call: with capacity 4096, a size of 1000 is below 1024 and leaves a
        // block of 2048. The new size is under a quarter, so it fits in the half.
        const uint32_t half = mCapacity / 2;
        if (!Reallocate(half, half)) return;
    }
    mSize = n;
    mPosition = 0;
}

void CStream::SetPosition(uint32_t p) {
    if (p <= mSize) mPosition = p;
}

bool CStream::ReadBytes(void* out, uint32_t n) {
    // At the end even a read of 0 bytes fails. At position 2 of 5, n = 3 fits and n = 4 does not.
    if (mPosition == mSize || uint64_t{mPosition} + n > mSize) return false;
    std::memcpy(out, mBuffer + mPosition, n);
    mPosition += n;
    return true;
}

void CStream::WriteBytes(const void* bytes, uint32_t n) {
    // May free the old block, so bytes must not point into this stream's own buffer;
    // WriteStreamData handles that case.
    if (!MakeRoom(n)) return;
    if (n > 0) std::memcpy(mBuffer + mPosition, bytes, n);
    mPosition += n;
    mSize += n;
}

uint8_t CStream::ReadUInt8() {
    uint8_t b[1];
    // A failed read and a stored zero look alike; only the position, which stays on failure, tells
    // them apart.
    return ReadBytes(b, 1) ? b[0] : 0;
}

uint16_t CStream::ReadUInt16() {
    uint8_t b[2];
    return ReadBytes(b, 2) ? LoadLittle<uint16_t>(b) : 0;
}

uint32_t CStream::ReadUInt32() {
    uint8_t b[4];
    return ReadBytes(b, 4) ? LoadLittle<uint32_t>(b) : 0;
}

float CStream::ReadFloat32() {
    uint8_t b[4];
    return ReadBytes(b, 4) ? std::bit_cast<float>(LoadLittle<uint32_t>(b)) : 0.0f;
}

double CStream::ReadFloat64() {
    uint8_t b[8];
    return ReadBytes(b, 8) ? std::bit_cast<double>(LoadLittle<uint64_t>(b)) : 0.0;
}

void CStream::WriteUInt8(uint8_t value) { WriteBytes(&value, 1); }

void CStream::WriteUInt16(uint16_t value) {
    uint8_t b[2];
    StoreLittle(b, value);
    WriteBytes(b, 2);
}

void CStream::WriteUInt32(uint32_t value) {
    uint8_t b[4];
    StoreLittle(b, value);
    WriteBytes(b, 4);
}

void CStream::WriteFloat32(float value) {
    uint8_t b[4];
    StoreLittle(b, std::bit_cast<uint32_t>(value));
    WriteBytes(b, 4);
}

void CStream::WriteFloat64(double value) {
    uint8_t b[8];
    StoreLittle(b, std::bit_cast<uint64_t>(value));
    WriteBytes(b, 8);
}

std::unique_ptr<uint8_t[]> CStream::ReadZeroTerminated() {
    if (mPosition == mSize) return nullptr;
    const uint8_t* start = mBuffer + mPosition;
    // The search stops at mSize, so a zero left over in the spare capacity is not taken for a
    // terminator.
    const void* zero = std::memchr(start, 0, mSize - mPosition);
    if (!zero) return nullptr;
    const uint32_t length = static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - start);
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size_t{length} + 1]);
    if (!copy) return nullptr;
    std::memcpy(copy.get(), start, size_t{length} + 1);
    mPosition += length + 1;
    return copy;
}

std::unique_ptr<uint8_t[]> CStream::ReadLengthPrefixed() {
    if (mPosition == mSize) return nullptr;
    // Counts the length byte too: a length of 3 copies 4 bytes, and a length of 0 yields a
    // one-byte block, not null.
    const uint32_t total = uint32_t{mBuffer[mPosition]} + 1;
    if (uint64_t{mPosition} + total > mSize) return nullptr;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[total]);
    if (!copy) return nullptr;
    std::memcpy(copy.get(), mBuffer + mPosition, total);
    mPosition += total;
    return copy;
}

void CStream::WriteZeroTerminated(const char* text) {
    const size_t length = text ? std::strlen(text) : 0;
    // The terminator must still fit in a 32-bit count, or length + 1 would wrap to 0.
    if (length >= UINT32_MAX) return;
    if (!text) text = "";
    WriteBytes(text, static_cast<uint32_t>(length) + 1);
}

void CStream::WriteLengthPrefixed(const uint8_t* block) {
    static const uint8_t kEmpty[1] = {0};
    if (!block) block = kEmpty;
    WriteBytes(block, uint32_t{block[0]} + 1);
}

void CStream::WriteStreamData(const CStream& other) {
    const uint32_t n = other.mSize;
    if (!MakeRoom(n)) return;
    // Read other's block only now: growing may have replaced it when other is
    // this stream, and memmove copes with the overlap of a self-write.
    if (n > 0) std::memmove(mBuffer + mPosition, other.mBuffer, n);
    mPosition += n;
    mSize += n;
}

CStream* CStream::CopySubstream(uint32_t count) const {
    const uint32_t left = mSize - mPosition;
    const uint32_t n = count < left ? count : left;
    if (n == 0) return nullptr;
    CStream* copy = new (std::nothrow) CStream(mBuffer + mPosition, n);
    // The constructor cannot report a failed allocation; it shows as a size other than n, which is
    // above 0 here.
    if (copy && copy->GetSize() != n) {
        copy->Release();
        return nullptr;
    }
    return copy;
}
