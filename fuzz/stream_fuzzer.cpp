// Drives random sequences of CStream and TSBuffer operations, next to a
// plain model of their rules, and compares state and bytes after each step.
// Allocation failures are injected too: the model says what a failed
// operation must leave behind (nothing changed).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "AllocationControl.h"
#include "streams/CStream.h"
#include "tcp/TSBuffer.h"

namespace {

// Aborting is what makes the fuzzing engine keep the input. The step number counts from 0 and
// tells which operation of the sequence to stop at when replaying it.
[[noreturn]] void Fail(const char* what, int step) {
    std::fprintf(stderr, "stream_fuzzer: %s (step %d)\n", what, step);
    std::abort();
}

// Keeps memory bounded: operations that would grow past this are skipped.
constexpr uint64_t kMaxBytes = 1 << 20;

// The memory stream as its rules describe it. The whole block is modelled:
// a new block holds the bytes kept from the old one, then zeros.
struct StreamModel {
    // Its length is the capacity, so it also holds the bytes past size, which Check compares as
    // well.
    std::vector<uint8_t> block;
    uint64_t size = 0;
    uint64_t position = 0;
    bool failing = false;  // every allocation of this step fails

    uint64_t capacity() const { return block.size(); }

    // The failure test comes before anything is touched, so a refused block leaves the old one
    // whole. kept may exceed neither the old block's length nor the new capacity, or the copy
    // would overrun; the callers see to that.
    bool NewBlock(uint64_t capacity, uint64_t kept) {
        if (failing) return false;
        std::vector<uint8_t> fresh(capacity, 0);
        std::copy_n(block.begin(), kept, fresh.begin());
        block.swap(fresh);
        return true;
    }
    // n counts on top of size, and an exact fit still grows. With size 0 and capacity 1024, n =
    // 1024 is not below the capacity, so the block becomes 2 * (0 + 1024) = 2048. With size 1000
    // and n = 100, twice the size (2000) covers 1024 + 100, so 2000 is taken.
    bool Reserve(uint64_t n) {
        if (size + n < capacity()) return true;
        uint64_t grown = 2 * size >= capacity() + n ? 2 * size : 2 * (size + n);
        // The new capacity has to fit in 32 bits; a larger one is refused before any memory is
        // taken.
        if (grown > UINT32_MAX) return false;
        return NewBlock(grown, capacity());
    }
    // A full stream goes to Reserve even for n = 0, so writing an empty stream into a full one of
    // 1024 bytes doubles it to 2048. A write that exactly fills a block with room left does not
    // grow it.
    bool RoomFor(uint64_t n) { return (size == capacity() || size + n > capacity()) ? Reserve(n) : true; }
    // Position and size both advance by n, wherever the position stands: with size 10 and position
    // 0, writing 4 bytes replaces bytes 0 to 3 and leaves size 14, position 4. As position never
    // exceeds size, room for size + n is also room for the copy.
    void Write(const uint8_t* bytes, uint64_t n) {
        if (!RoomFor(n)) return;
        std::vector<uint8_t> copy(bytes, bytes + n);  // the source may be this block
        std::copy(copy.begin(), copy.end(), block.begin() + static_cast<ptrdiff_t>(position));
        position += n;
        size += n;
    }
    // All or nothing: a read that would pass size returns nothing and leaves the position where it
    // was.
    std::optional<std::vector<uint8_t>> Read(uint64_t n) {
        if (position == size || position + n > size) return std::nullopt;
        std::vector<uint8_t> out(block.begin() + static_cast<ptrdiff_t>(position),
                                 block.begin() + static_cast<ptrdiff_t>(position + n));
        position += n;
        return out;
    }
    // A change of size rewinds the position to 0, while asking for the present size returns early
    // and keeps it.
    void SetSize(uint64_t n) {
        if (n == size) return;
        bool ok = true;
        if (n == 0) {
            ok = NewBlock(1024, 0);
        } else if (n > size) {
            // Reserve gets the whole new size, not the difference. Going from 100 to 1000 in a
            // block of 1024 tests 100 + 1000, so it grows to 2200 although 1000 bytes would have
            // fitted.
            ok = Reserve(n);
        } else if (n < capacity() / 4) {
            // The block is halved once, however small n is: capacity 4096 and n = 1000 give 2048.
            // n is below a quarter of the capacity, so the bytes that stay in use lie within the
            // half that is kept.
            ok = NewBlock(capacity() / 2, capacity() / 2);
        }
        // Size and position change after the allocation has succeeded, so a failed one leaves both
        // as they were.
        if (!ok) return;
        size = n;
        position = 0;
    }
};

// The block is twice the data: 3000 bytes give a capacity of 6000, and no bytes give a capacity of
// 0. If the allocation fails, the result is an empty stream without a block.
StreamModel ModelFromBytes(const uint8_t* bytes, uint64_t n, bool failing) {
    StreamModel m;
    m.failing = failing;
    if (m.NewBlock(2 * n, 0)) {
        std::copy_n(bytes, n, m.block.begin());
        m.size = n;
    }
    return m;
}

// When the allocation fails, the stream still exists with capacity 0, and a later write can give
// it a block.
StreamModel ModelEmpty(bool failing) {
    StreamModel m;
    m.failing = failing;
    m.NewBlock(1024, 0);
    return m;
}

// The byte buffer: its bytes, its capacity, and the block it holds beyond
// the floor (0 for none), which follows the growth rule exactly.
struct BufferModel {
    std::vector<uint8_t> held;
    uint64_t capacity = 0;
    uint64_t block = 0;

    // What can be held before a new block is needed. It is separate from capacity, which may be
    // larger or smaller than this.
    uint64_t storage() const { return block > 0 ? block : TSBuffer::kFloor; }
    bool NeedsBlock(uint64_t more) const { return held.size() + more > storage(); }
    // The block Reserve takes for `more` bytes it does not have room for.
    uint64_t GrownBlock(uint64_t more) const {
        // Storage doubles but stops at the capacity; past the capacity the block is exactly what
        // is needed. With storage 20000, 19000 held and 2000 more, 21000 are needed: capacity
        // 50000 gives a block of 40000, capacity 30000 gives 30000, and capacity 20000 gives
        // 21000.
        const uint64_t needed = held.size() + more;
        return needed <= capacity ? std::max(needed, std::min(2 * storage(), capacity)) : needed;
    }
    void ReleaseIfEmpty() {
        if (held.empty()) block = 0;
    }
};

struct Slot {
    // Each slot owns its stream and gives it up through Release; no two slots share one.
    CStream* stream = nullptr;
    StreamModel model;
};

void Check(const Slot& slot, int step) {
    const CStream* s = slot.stream;
    const StreamModel& m = slot.model;
    if (s->GetSize() != m.size) Fail("size", step);
    if (s->GetPosition() != m.position) Fail("position", step);
    if (s->GetCapacity() != m.capacity()) Fail("capacity", step);
    if (!(s->GetPosition() <= s->GetSize() && s->GetSize() <= s->GetCapacity())) Fail("invariant", step);
    // The whole capacity is compared, so leftovers past size must match too. A stream without a
    // block is skipped, as there is nothing to point at.
    if (m.capacity() > 0 && std::memcmp(s->GetBuffer(), m.block.data(), m.block.size()) != 0) Fail("bytes", step);
}

void Check(const TSBuffer& b, const BufferModel& m, int step) {
    if (b.GetCapacity() != m.capacity) Fail("buffer capacity", step);
    if (b.GetSize() != m.held.size()) Fail("buffer size", step);
    if (b.GetSize() > b.GetCapacity() || b.GetFreeSpace() != b.GetCapacity() - b.GetSize())
        Fail("buffer invariant", step);
    if (b.GetEnd() != b.GetData() + b.GetSize()) Fail("buffer end", step);
    if (!m.held.empty() && std::memcmp(b.GetData(), m.held.data(), m.held.size()) != 0) Fail("buffer bytes", step);
    // A capacity below the floor limits the room, even though the storage is larger.
    if (b.GetRoom() != std::min(m.storage(), m.capacity) - m.held.size()) Fail("buffer room", step);
    // This is asked of the class, not of b, so the comparison relies on a run having a single
    // TSBuffer.
    if (TSBuffer::BlockBytes() != m.block) Fail("buffer block", step);
}

// Sizes from small to the 32-bit edge; the large ones are always refused, so
// they never allocate.
uint32_t PickSize(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return in.ConsumeIntegralInRange<uint32_t>(0, 64);
        case 1: return in.ConsumeIntegralInRange<uint32_t>(0, 5000);
        // From 0x80000000 up, Reserve would need at least 2 * 0x80000000 = 4294967296 bytes, one
        // more than UINT32_MAX, which is why the model refuses these sizes.
        case 2: return in.ConsumeIntegralInRange<uint32_t>(0x80000000u, 0xFFFFFFFFu);
        default: return in.ConsumeIntegral<uint16_t>();
    }
}

class Run {
public:
    // The first streams are made with allocation working; failures start with Step. The buffer's
    // capacity of 0 matches a fresh BufferModel.
    explicit Run(FuzzedDataProvider& in) : in_(in), buffer_(0) {
        for (Slot& slot : slots_) {
            slot.stream = new CStream();
            slot.model = ModelEmpty(false);
        }
    }
    ~Run() {
        for (Slot& slot : slots_) slot.stream->Release();
    }

    // Runs one operation on the real object and on its model, then compares everything. Operations
    // 0 to 19 act on the chosen slot, 20 to 28 on the buffer; about one step in sixteen runs with
    // failing allocations.
    void Step(int step) {
        const bool failing = in_.ConsumeIntegralInRange(0, 15) == 0;
        Slot& slot = slots_[in_.ConsumeIntegralInRange(0, 2)];
        slot.model.failing = failing;
        const uint8_t op = in_.ConsumeIntegralInRange<uint8_t>(0, 28);
        {
            // Lives until the inner block closes, so the checks below run after the injected
            // failure has ended.
            std::optional<alloc::ScopedFailure> fail;
            if (failing) fail.emplace();
            if (op < 20) StreamOp(op, slot, step);
            else BufferOp(op, failing, step);
        }
        // Also needed after operation 19, which may have put a new model into the slot with the
        // flag still set.
        slot.model.failing = false;
        // All slots are checked, not just the chosen one, since an operation may replace or
        // disturb another stream.
        for (const Slot& s : slots_) Check(s, step);
        Check(buffer_, bufferModel_, step);
    }

private:
    bool TooBig(const Slot& slot, uint64_t more) const { return slot.model.size + more > kMaxBytes; }

    template <class T>
    void ExpectRead(Slot& slot, T got, uint64_t n, int step) {
        // The real read has already happened as the caller's argument; now the model makes the
        // same one. Its bytes are joined lowest first, so 34 12 gives 0x1234. A refused read
        // leaves expected at 0, so the stream must return zero then. Floats are compared as bits,
        // because a NaN does not equal itself.
        std::optional<std::vector<uint8_t>> want = slot.model.Read(n);
        uint64_t bits = 0;
        if constexpr (sizeof(T) == 8) bits = std::bit_cast<uint64_t>(got);
        else if constexpr (sizeof(T) == 4) bits = std::bit_cast<uint32_t>(got);
        else bits = static_cast<uint64_t>(got);
        uint64_t expected = 0;
        if (want)
            for (size_t i = 0; i < want->size(); ++i) expected |= uint64_t{(*want)[i]} << (8 * i);
        if (bits != expected) Fail("read value", step);
    }

    template <class T>
    void WriteValue(Slot& slot, T value) {
        uint8_t bytes[sizeof(T)];
        // Lowest byte first, the order ExpectRead assumes: 0x1234 is stored as 34 12. Floats
        // arrive here as their raw bits.
        for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        slot.model.Write(bytes, sizeof(T));
    }

    void StreamOp(uint8_t op, Slot& slot, int step) {
        CStream* s = slot.stream;
        StreamModel& m = slot.model;
        // Near the limit a write becomes an 8-byte read, so the step still does something. 8 is
        // the widest of the five writes.
        if (op <= 4 && TooBig(slot, 8)) op = 9;
        switch (op) {
            case 0: {
                const auto v = in_.ConsumeIntegral<uint8_t>();
                s->WriteUInt8(v);
                WriteValue(slot, v);
                break;
            }
            case 1: {
                const auto v = in_.ConsumeIntegral<uint16_t>();
                s->WriteUInt16(v);
                WriteValue(slot, v);
                break;
            }
            case 2: {
                const auto v = in_.ConsumeIntegral<uint32_t>();
                s->WriteUInt32(v);
                WriteValue(slot, v);
                break;
            }
            case 3: {
                const auto v = in_.ConsumeIntegral<uint32_t>();
                s->WriteFloat32(std::bit_cast<float>(v));
                WriteValue(slot, v);
                break;
            }
            case 4: {
                const auto v = in_.ConsumeIntegral<uint64_t>();
                s->WriteFloat64(std::bit_cast<double>(v));
                WriteValue(slot, v);
                break;
            }
            case 5: ExpectRead(slot, s->ReadUInt8(), 1, step); break;
            case 6: ExpectRead(slot, s->ReadUInt16(), 2, step); break;
            case 7: ExpectRead(slot, s->ReadUInt32(), 4, step); break;
            case 8: ExpectRead(slot, s->ReadFloat32(), 4, step); break;
            case 9: ExpectRead(slot, s->ReadFloat64(), 8, step); break;
            case 10: {
                const uint32_t n = PickSize(in_);
                // Sizes from 0x80000000 pass the limit on purpose: both sides must refuse them and
                // stay unchanged.
                if (n < 0x80000000u && TooBig(slot, n)) break;
                s->SetSize(n);
                m.SetSize(n);
                break;
            }
            case 11: {
                // Half of the positions fall at the end or one or two bytes past it. The end
                // itself is accepted; beyond it the old position must stay.
                const uint32_t p = in_.ConsumeBool()
                                       ? static_cast<uint32_t>(m.size) + in_.ConsumeIntegralInRange(0u, 2u)
                                       : PickSize(in_);
                s->SetPosition(p);
                if (p <= m.size) m.position = p;
                break;
            }
            case 12: {
                const uint32_t n = PickSize(in_);
                if (n < 0x80000000u && TooBig(slot, n)) break;
                const bool got = s->Reserve(n);
                if (got != m.Reserve(n)) Fail("reserve result", step);
                break;
            }
            case 13: ZeroTerminatedRead(slot, step); break;
            case 14: LengthPrefixedRead(slot, step); break;
            case 15: {
                std::vector<uint8_t> text = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange(0, 300));
                text.push_back(0);
                // The input may contain zeros of its own, and the string ends at the first: a, b,
                // 0, c counts as 3 bytes with its terminator.
                const size_t n = std::strlen(reinterpret_cast<const char*>(text.data())) + 1;
                if (TooBig(slot, n)) break;
                s->WriteZeroTerminated(reinterpret_cast<const char*>(text.data()));
                m.Write(text.data(), n);
                break;
            }
            case 16: {
                std::vector<uint8_t> block = in_.ConsumeBytes<uint8_t>(256);
                // Near the end of the input fewer bytes may come back. A length byte of 255 needs
                // all 256, so the rest is filled with zeros.
                block.resize(256, 0);
                s->WriteLengthPrefixed(block.data());
                m.Write(block.data(), uint64_t{block[0]} + 1);
                break;
            }
            case 17: {
                Slot& other = slots_[in_.ConsumeIntegralInRange(0, 2)];
                if (TooBig(slot, other.model.size)) break;
                // Everything from 0 to the size is written, whatever the other stream's position.
                // The copy is taken first because other may be this same slot, whose block Write
                // can replace.
                const std::vector<uint8_t> source(other.model.block.begin(),
                                                  other.model.block.begin() + static_cast<ptrdiff_t>(other.model.size));
                s->WriteStreamData(*other.stream);
                m.Write(source.data(), source.size());
                break;
            }
            case 18: Substream(slot, step); break;
            case 19: {
                if (in_.ConsumeBool()) {
                    s->Release();
                    slot.stream = new CStream();
                    // m refers to the model being replaced; its flag is read before the
                    // assignment, so the new model sees the same failure as the new stream.
                    slot.model = ModelEmpty(m.failing);
                } else {
                    std::vector<uint8_t> bytes = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange(0, 3000));
                    s->Release();
                    slot.stream = new CStream(bytes.data(), static_cast<uint32_t>(bytes.size()));
                    slot.model = ModelFromBytes(bytes.data(), bytes.size(), m.failing);
                }
                break;
            }
        }
    }

    void ZeroTerminatedRead(Slot& slot, int step) {
        StreamModel& m = slot.model;
        std::unique_ptr<uint8_t[]> got = slot.stream->ReadZeroTerminated();
        std::optional<std::vector<uint8_t>> want;
        if (m.position < m.size) {
            auto begin = m.block.begin() + static_cast<ptrdiff_t>(m.position);
            auto end = m.block.begin() + static_cast<ptrdiff_t>(m.size);
            auto zero = std::find(begin, end, 0);
            // The terminator must lie before size; a zero in the unused rest of the block does not
            // count. The result needs memory of its own, so a failed allocation gives null and
            // leaves the position alone.
            if (zero != end && !m.failing) {
                want.emplace(begin, zero + 1);
                m.position += want->size();
            }
        }
        if (bool(got) != bool(want)) Fail("zero-terminated presence", step);
        if (want && std::memcmp(got.get(), want->data(), want->size()) != 0) Fail("zero-terminated bytes", step);
    }

    void LengthPrefixedRead(Slot& slot, int step) {
        StreamModel& m = slot.model;
        std::unique_ptr<uint8_t[]> got = slot.stream->ReadLengthPrefixed();
        std::optional<std::vector<uint8_t>> want;
        if (m.position < m.size) {
            // The length byte is part of the result: a prefix of 3 returns 4 bytes and moves the
            // position by 4. If fewer remain, the result is null and nothing moves.
            const uint64_t total = uint64_t{m.block[m.position]} + 1;
            if (m.position + total <= m.size && !m.failing) {
                auto begin = m.block.begin() + static_cast<ptrdiff_t>(m.position);
                want.emplace(begin, begin + static_cast<ptrdiff_t>(total));
                m.position += total;
            }
        }
        if (bool(got) != bool(want)) Fail("length-prefixed presence", step);
        if (want && std::memcmp(got.get(), want->data(), want->size()) != 0) Fail("length-prefixed bytes", step);
    }

    void Substream(Slot& slot, int step) {
        StreamModel& m = slot.model;
        const uint32_t count = PickSize(in_);
        CStream* copy = slot.stream->CopySubstream(count);
        // A count beyond the end is cut to what remains. The source's position does not move,
        // which the check after the step confirms.
        const uint64_t n = std::min<uint64_t>(count, m.size - m.position);
        const bool expected = n > 0 && !m.failing;
        if (bool(copy) != expected) Fail("substream presence", step);
        if (!copy) return;
        Slot& target = slots_[in_.ConsumeIntegralInRange(0, 2)];
        // Built before the target is replaced, since m may be the target's own model. The copy
        // starts at position 0 with a capacity of 2 * n; failing is false because a copy exists
        // only when allocation worked.
        StreamModel made = ModelFromBytes(m.block.data() + m.position, n, false);
        target.stream->Release();  // may be the source itself: copy first, then replace
        target.stream = copy;
        target.model = made;
    }

    void BufferOp(uint8_t op, bool failing, int step) {
        BufferModel& m = bufferModel_;
        switch (op) {
            case 20:
            case 21: {
                const uint32_t n = in_.ConsumeIntegralInRange<uint32_t>(0, 70000);
                const bool ok = buffer_.SetCapacity(n);
                // A capacity above the floor takes a new block of exactly n bytes, even when
                // shrinking, so it can fail; the same capacity or one within the floor cannot.
                const bool want = n == m.capacity || n <= TSBuffer::kFloor || !failing;
                if (ok != want) Fail("buffer capacity result", step);
                if (want && n != m.capacity) {
                    m.capacity = n;
                    if (m.held.size() > n) m.held.resize(n);
                    m.block = n > TSBuffer::kFloor ? n : 0;
                    // An empty buffer gives the new block back at once, so the capacity rises
                    // while the block stays 0.
                    m.ReleaseIfEmpty();
                }
                break;
            }
            case 22: {
                const uint32_t n = in_.ConsumeIntegral<uint32_t>();
                buffer_.SetSize(n);
                // Bytes exposed by a larger size were never written; only
                // check them once the model knows them, so reveal as zeros.
                if (n > m.held.size()) {
                    // SetSize takes no memory: the new size stops at the capacity or the storage,
                    // whichever is smaller.
                    const uint64_t grown = std::min<uint64_t>({n, m.capacity, m.storage()});
                    if (grown > m.held.size()) std::memset(buffer_.GetData() + m.held.size(), 0, grown - m.held.size());
                    m.held.resize(grown, 0);
                } else {
                    m.held.resize(n);
                }
                break;
            }
            case 23:
            case 24: {
                const uint8_t mode = in_.ConsumeIntegralInRange<uint8_t>(0, 3);
                const uint32_t count = in_.ConsumeBool() ? in_.ConsumeIntegral<uint32_t>()
                                                         : in_.ConsumeIntegralInRange<uint32_t>(0, 100);
                const bool ok = buffer_.Remove(mode, count);
                bool want = true;
                // The count is tested before the mode. With 10 bytes held, removing 11 empties the
                // buffer and succeeds in every mode; removing 10 in an unknown mode fails and
                // changes nothing. Emptying it this way keeps the block.
                if (count > m.held.size()) m.held.clear();
                else if (mode == kRemoveFromFront) m.held.erase(m.held.begin(), m.held.begin() + count);
                else if (mode == kRemoveFromBack) m.held.resize(m.held.size() - count);
                else want = false;
                if (ok != want) Fail("buffer remove result", step);
                break;
            }
            case 25:
            case 26: {
                if (m.held.size() > kMaxBytes) break;
                std::vector<uint8_t> bytes = in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange(0, 5000));
                const bool ok = buffer_.Append(bytes.data(), static_cast<uint32_t>(bytes.size()));
                // Worked out from the model before it changes, since both this and GrownBlock
                // depend on the bytes held so far.
                const bool grows = m.NeedsBlock(bytes.size());
                const bool want = bytes.empty() || !grows || !failing;
                if (ok != want) Fail("buffer append result", step);
                if (want && !bytes.empty()) {
                    if (grows) m.block = m.GrownBlock(bytes.size());
                    // An append may go past the capacity, which then rises to the new size.
                    m.capacity = std::max<uint64_t>(m.capacity, m.held.size() + bytes.size());
                    m.held.insert(m.held.end(), bytes.begin(), bytes.end());
                }
                break;
            }
            case 27: {
                // A receive straight into the free space, room reserved first.
                if (m.held.size() > kMaxBytes) break;
                // Kept within the free space, so the capacity stays as it is, unlike with an
                // append.
                const uint32_t k = std::min<uint32_t>(buffer_.GetFreeSpace(),
                                                      in_.ConsumeIntegralInRange<uint32_t>(0, 3000));
                const uint8_t fill = in_.ConsumeIntegral<uint8_t>();
                const bool ok = buffer_.Reserve(k);
                const bool grows = m.NeedsBlock(k);
                if (ok != (!grows || !failing)) Fail("buffer reserve result", step);
                if (!ok) break;
                if (grows) m.block = m.GrownBlock(k);
                // Checked before the fill below, which would otherwise write past the storage.
                // GetEnd is asked after Reserve, as a new block may have moved the bytes.
                if (buffer_.GetRoom() < k) Fail("buffer reserved room", step);
                if (k > 0) std::memset(buffer_.GetEnd(), fill, k);
                buffer_.SetSize(buffer_.GetSize() + k);
                m.held.insert(m.held.end(), k, fill);
                break;
            }
            case 28:
                buffer_.ReleaseIfEmpty();
                m.ReleaseIfEmpty();
                break;
        }
    }

    // Held by reference, so the provider must outlive the run.
    FuzzedDataProvider& in_;
    Slot slots_[3];
    TSBuffer buffer_;
    BufferModel bufferModel_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Run run(in);
    // Stops when the input runs out: an empty provider returns the low end of each range, which
    // would repeat operation 0 with failing allocations. The cap of 200 steps bounds the time
    // spent on long inputs.
    for (int step = 0; step < 200 && in.remaining_bytes() > 0; ++step) run.Step(step);
    return 0;
}
