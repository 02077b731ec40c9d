// The records shared with the host have one layout on every platform the
// plugin builds for: each field at its natural place, addresses and functions
// pointer-sized, counts, flags and versions 32-bit. Compiling this file is
// the check.
#include <cstddef>
#include <cstdint>

#include "PluginInterface.h"

namespace {

// Every layout below is written in these two sizes. On a 32-bit build both are 4 and no padding
// arises; on a 64-bit build P is 8, and the places where a U precedes a P begin to matter.
constexpr size_t P = sizeof(void*);
constexpr size_t U = 4;

// The offset of field `index` when fields of the given sizes follow each
// other, each aligned to its own size; index == count gives the record's size.
template <size_t N>
constexpr size_t NaturalOffset(const size_t (&sizes)[N], size_t index) {
    // Holds the end of the fields placed so far, before the next one is aligned.
    size_t offset = 0;
    size_t widest = 1;
    for (size_t i = 0; i < N; ++i) {
        // Rounds up to the next multiple of the field's size. For {U, P} with P = 8, the second
        // field starts from offset 4: (4 + 7) / 8 * 8 = 8, leaving 4 bytes of padding.
        offset = (offset + sizes[i] - 1) / sizes[i] * sizes[i];
        // Tested after aligning and before adding the size, so the result is where the field
        // starts and not where the previous one ended.
        if (i == index) return offset;
        offset += sizes[i];
        if (sizes[i] > widest) widest = sizes[i];
    }
    // Reached only when index matches no field. The size is rounded up to the widest field so that
    // records in an array stay aligned: {P, U} with P = 8 ends at 12 and takes 16 bytes.
    return (offset + widest - 1) / widest * widest;
}

// The arrays below write P for function pointers as well as data pointers, which holds only if
// these types are that size.
static_assert(sizeof(uintptr_t) == P && sizeof(REALproc) == P && sizeof(REALResolver) == P);
static_assert(sizeof(REAL_DIRECT_ACCESS) == P);

// All four entries are pointer-sized, byteLength included, so the record takes 16 bytes on 32-bit
// and 32 on 64-bit.
constexpr size_t kString[] = {P, P, P, P};
static_assert(offsetof(REALstringLayout, hostWord0) == NaturalOffset(kString, 0));
static_assert(offsetof(REALstringLayout, pascalText) == NaturalOffset(kString, 1));
static_assert(offsetof(REALstringLayout, hostWord2) == NaturalOffset(kString, 2));
static_assert(offsetof(REALstringLayout, byteLength) == NaturalOffset(kString, 3));
static_assert(sizeof(REALstringLayout) == NaturalOffset(kString, 4));

// Entries stand in declaration order, and each index below is a position in this array, so a field
// added or moved needs both changed. With P = 8, flags sits at 24 and getter at 32, after 4 bytes
// of padding.
constexpr size_t kProperty[] = {P, P, P, U, P, P, P, P, U, P};
static_assert(offsetof(PropertyDefinition, group) == NaturalOffset(kProperty, 0));
static_assert(offsetof(PropertyDefinition, name) == NaturalOffset(kProperty, 1));
static_assert(offsetof(PropertyDefinition, type) == NaturalOffset(kProperty, 2));
static_assert(offsetof(PropertyDefinition, flags) == NaturalOffset(kProperty, 3));
static_assert(offsetof(PropertyDefinition, getter) == NaturalOffset(kProperty, 4));
static_assert(offsetof(PropertyDefinition, setter) == NaturalOffset(kProperty, 5));
static_assert(offsetof(PropertyDefinition, param) == NaturalOffset(kProperty, 6));
static_assert(offsetof(PropertyDefinition, editor) == NaturalOffset(kProperty, 7));
static_assert(offsetof(PropertyDefinition, enumCount) == NaturalOffset(kProperty, 8));
static_assert(offsetof(PropertyDefinition, enumEntries) == NaturalOffset(kProperty, 9));
static_assert(sizeof(PropertyDefinition) == NaturalOffset(kProperty, 10));

// Three pointer-sized entries leave no padding: offsets 0, 8 and 16 and a size of 24 when P is 8.
constexpr size_t kMethod[] = {P, P, P};
static_assert(offsetof(MethodDefinition, function) == NaturalOffset(kMethod, 0));
static_assert(offsetof(MethodDefinition, reserved) == NaturalOffset(kMethod, 1));
static_assert(offsetof(MethodDefinition, declaration) == NaturalOffset(kMethod, 2));
static_assert(sizeof(MethodDefinition) == NaturalOffset(kMethod, 3));

// Serves two records, EventDefinition and EventInstanceDefinition, as both are a pair of
// pointer-sized fields.
constexpr size_t kEvent[] = {P, P};
static_assert(offsetof(EventDefinition, declaration) == NaturalOffset(kEvent, 0));
static_assert(offsetof(EventDefinition, hostWord) == NaturalOffset(kEvent, 1));
static_assert(sizeof(EventDefinition) == NaturalOffset(kEvent, 2));
static_assert(offsetof(EventInstanceDefinition, name) == NaturalOffset(kEvent, 0));
static_assert(offsetof(EventInstanceDefinition, function) == NaturalOffset(kEvent, 1));
static_assert(sizeof(EventInstanceDefinition) == NaturalOffset(kEvent, 2));

// The six U entries are version, dataSize and the four counts. Each is followed by a P, so on
// 64-bit each takes up 8 bytes with its padding: propertyCount is at 64 and methods at 72.
constexpr size_t kClass[] = {U, P, P, U, P, P, P, P, U, P, U, P, U, P, U, P, P, P};
static_assert(offsetof(ClassDefinition, version) == NaturalOffset(kClass, 0));
static_assert(offsetof(ClassDefinition, name) == NaturalOffset(kClass, 1));
static_assert(offsetof(ClassDefinition, superName) == NaturalOffset(kClass, 2));
static_assert(offsetof(ClassDefinition, dataSize) == NaturalOffset(kClass, 3));
static_assert(offsetof(ClassDefinition, hostWord) == NaturalOffset(kClass, 4));
static_assert(offsetof(ClassDefinition, constructor) == NaturalOffset(kClass, 5));
static_assert(offsetof(ClassDefinition, destructor) == NaturalOffset(kClass, 6));
static_assert(offsetof(ClassDefinition, properties) == NaturalOffset(kClass, 7));
static_assert(offsetof(ClassDefinition, propertyCount) == NaturalOffset(kClass, 8));
static_assert(offsetof(ClassDefinition, methods) == NaturalOffset(kClass, 9));
static_assert(offsetof(ClassDefinition, methodCount) == NaturalOffset(kClass, 10));
static_assert(offsetof(ClassDefinition, events) == NaturalOffset(kClass, 11));
static_assert(offsetof(ClassDefinition, eventCount) == NaturalOffset(kClass, 12));
static_assert(offsetof(ClassDefinition, eventInstances) == NaturalOffset(kClass, 13));
static_assert(offsetof(ClassDefinition, eventInstanceCount) == NaturalOffset(kClass, 14));
static_assert(offsetof(ClassDefinition, reserved1) == NaturalOffset(kClass, 15));
static_assert(offsetof(ClassDefinition, reserved2) == NaturalOffset(kClass, 16));
static_assert(offsetof(ClassDefinition, reserved3) == NaturalOffset(kClass, 17));
// Index 18 is one past the last entry, which makes NaturalOffset return the whole size.
static_assert(sizeof(ClassDefinition) == NaturalOffset(kClass, 18));

// On 32-bit Windows every field is one 4-byte word.
static_assert(P != 4 || (sizeof(ClassDefinition) == 72 && sizeof(PropertyDefinition) == 40 &&
                         sizeof(MethodDefinition) == 12 && sizeof(REALstringLayout) == 16));
// The padded 32-bit fields fill 8 bytes each here, so the sizes are 18 * 8 = 144 and 10 * 8 = 80.
// Fixed numbers also catch a mistake made alike in a record and in its array.
static_assert(P != 8 || (sizeof(ClassDefinition) == 144 && sizeof(PropertyDefinition) == 80));

}  // namespace
