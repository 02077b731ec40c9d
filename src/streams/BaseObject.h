// Base of the plugin's heap objects whose life ends by dropping a reference.
// The count is the object's first field and nothing else is added: no
// virtual table, so Release reaches the whole object through Derived.
#pragma once

#include <cstdint>

template <class Derived>
class BaseObject {
public:
    BaseObject(const BaseObject&) = delete;
    BaseObject& operator=(const BaseObject&) = delete;

    // The count left: 0 when this call destroyed the object. A dead object
    // (count 0) is left alone, which only guards against misuse.
    uint32_t Release() {
        if (mRefCount == 0) return 0;
        if (--mRefCount > 0) return mRefCount;
        delete static_cast<Derived*>(this);
        return 0;
    }

    uint32_t GetRefCount() const { return mRefCount; }

protected:
    BaseObject() : mRefCount(1) {}
    // Runs after the derived clean-up and before the memory is returned.
    ~BaseObject() { mRefCount = 0; }

private:
    uint32_t mRefCount;
};
