// The registry over an in-memory tree. Handles name paths, so a test that
// replaces the tree leaves no handle dangling.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/PlatformTesting.h"
#include "platform/WinRegistry.h"

namespace win32::detail {
namespace {

using platform_testing::RegistryKey;
using platform_testing::RegistryValue;
using Path = std::vector<std::string>;

// What a handle names. Over the live tree a handle keeps the tree as it was
// when its first ancestor below HKEY_LOCAL_MACHINE was opened, so the keys a
// scan opens from one handle agree with each other, while every open from
// HKEY_LOCAL_MACHINE sees the adapters as they are now.
struct Handle {
    // Name segments below HKEY_LOCAL_MACHINE, empty for the root itself. They are looked up anew
    // on each use, so after the tree is replaced a handle may answer ERROR_FILE_NOT_FOUND while it
    // is still open and still has to be closed.
    Path path;
    // Null for a handle opened over a test's tree, until a call needs the live one. A key opened
    // from this handle copies the pointer and so shares the same tree.
    std::shared_ptr<const RegistryKey> live;
};

struct Registry {
    // Guards all the fields below. Each registry call holds it to its end, because Resolve hands
    // out pointers into `root`.
    std::mutex mutex;
    std::optional<RegistryKey> root;  // a test's own tree; empty: the live adapters
    std::unordered_map<std::uintptr_t, Handle> handles;
    // Values rise by 4 with each open and are not given out again after a close, so a stale handle
    // is answered with ERROR_INVALID_HANDLE instead of naming a newer key.
    std::uintptr_t next = 0x2004;
};

Registry& State() {
    static Registry* registry = new Registry;  // outlives threads still running at exit
    return *registry;
}

// Compares without regard to case, as registry names are matched on Windows. The casts to unsigned
// char matter because tolower is undefined for negative char values.
bool SameName(const std::string& a, const char* b) {
    std::size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Scans the adapters on each call. The result is const and shared, so several handles can hold one
// tree and the last of them frees it.
std::shared_ptr<const RegistryKey> LiveTree() {
    return std::make_shared<const RegistryKey>(platform_testing::BuildAdapterTree(platform_testing::LiveAdapters()));
}

// A handle's view: the test's tree when there is one, else the live tree it holds.
const RegistryKey& Root(Registry& registry, Handle& handle) {
    // A test's tree wins even over a handle that already holds a live one. That live tree stays in
    // the handle and is used again after RestoreLiveRegistry.
    if (registry.root) return *registry.root;
    if (!handle.live) handle.live = LiveTree();
    return *handle.live;
}

// Walks down from the root one segment at a time, and the first subkey whose name matches wins. An
// empty path gives the root. The result points into the test's tree or into `handle.live`, so it
// is good only while the mutex is held and `handle` exists.
const RegistryKey* Resolve(Registry& registry, Handle& handle) {
    const RegistryKey* key = &Root(registry, handle);
    for (const std::string& name : handle.path) {
        auto it = std::find_if(key->subkeys.begin(), key->subkeys.end(),
                               [&](const RegistryKey& sub) { return SameName(sub.name, name.c_str()); });
        if (it == key->subkeys.end()) return nullptr;
        key = &*it;
    }
    return key;
}

// What a handle names; HKEY_LOCAL_MACHINE names the root as it is now. False
// for an unknown handle.
bool HandleOf(Registry& registry, HKEY key, Handle& handle) {
    if (key == HKEY_LOCAL_MACHINE) {
        // Starts without a live tree, so Root scans the adapters afresh for each call made on
        // HKEY_LOCAL_MACHINE itself.
        handle = Handle{};
        return true;
    }
    auto it = registry.handles.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == registry.handles.end()) return false;
    // The scan is kept in the stored record, not just in the caller's copy. Otherwise Root would
    // fill the copy, which ends with the call, and two calls on one handle could see different
    // adapters.
    if (!registry.root && !it->second.live) it->second.live = LiveTree();  // opened over a test's tree
    handle = it->second;
    return true;
}

// The key of a handle, or null with `status` set. `handle` keeps the tree alive.
const RegistryKey* KeyOf(Registry& registry, HKEY key, Handle& handle, LONG& status) {
    if (!HandleOf(registry, key, handle)) {
        status = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    const RegistryKey* found = Resolve(registry, handle);
    // An open handle whose path is missing from the present tree is told apart from a handle that
    // was never given out or is already closed.
    status = found != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    return found;
}

void AppendSegments(const char* text, Path& path) {
    std::string segment;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '\\') {
            segment += *p;
            continue;
        }
        if (!segment.empty()) path.push_back(segment);
        segment.clear();
    }
    if (!segment.empty()) path.push_back(segment);
}

// Most results of the registry calls are optional; a null target means the caller does not want
// this one.
void Store(LPDWORD target, std::size_t value) {
    if (target != nullptr) *target = static_cast<DWORD>(value);
}

}  // namespace
}  // namespace win32::detail

namespace win32 {

using detail::Registry;

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD /*ulOptions*/, REGSAM /*samDesired*/, PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    Registry& registry = detail::State();
    std::lock_guard lock(registry.mutex);
    // A copy of the parent's record, so adding segments below leaves the parent handle as it was.
    detail::Handle handle;
    if (!detail::HandleOf(registry, hKey, handle)) return ERROR_INVALID_HANDLE;
    if (lpSubKey != nullptr) detail::AppendSegments(lpSubKey, handle.path);
    // Must come before the handle is stored: besides checking that the key exists, it makes Root
    // take the live tree into `handle` for an open from HKEY_LOCAL_MACHINE. Keys opened from the
    // new handle then inherit that tree.
    if (detail::Resolve(registry, handle) == nullptr) return ERROR_FILE_NOT_FOUND;
    std::uintptr_t id = registry.next;
    registry.next += 4;
    registry.handles.emplace(id, std::move(handle));
    *phkResult = reinterpret_cast<HKEY>(id);
    return ERROR_SUCCESS;
}

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                      LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen,
                      LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime) {
    if (lpReserved != nullptr) return ERROR_INVALID_PARAMETER;
    Registry& registry = detail::State();
    std::lock_guard lock(registry.mutex);
    LONG status = ERROR_SUCCESS;
    detail::Handle handle;
    const auto* key = detail::KeyOf(registry, hKey, handle, status);
    if (key == nullptr) return status;
    if (lpClass != nullptr && lpcchClass != nullptr) {
        // The class is reported as empty, but its terminating NUL still needs room for one
        // character.
        if (*lpcchClass < 1) return ERROR_MORE_DATA;
        lpClass[0] = '\0';
    }
    // Name lengths leave out the terminating NUL, so a buffer for RegEnumKeyA needs one character
    // more than the longest subkey name. Data sizes are the raw stored bytes, with the NULs they
    // contain.
    std::size_t maxSubKey = 0, maxName = 0, maxData = 0;
    for (const auto& sub : key->subkeys) maxSubKey = std::max(maxSubKey, sub.name.size());
    for (const auto& value : key->values) {
        maxName = std::max(maxName, value.name.size());
        maxData = std::max(maxData, value.data.size());
    }
    detail::Store(lpcchClass, 0);
    detail::Store(lpcSubKeys, key->subkeys.size());
    detail::Store(lpcbMaxSubKeyLen, maxSubKey);
    detail::Store(lpcbMaxClassLen, 0);
    detail::Store(lpcValues, key->values.size());
    detail::Store(lpcbMaxValueNameLen, maxName);
    detail::Store(lpcbMaxValueLen, maxData);
    detail::Store(lpcbSecurityDescriptor, 0);
    if (lpftLastWriteTime != nullptr) *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

LONG RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName) {
    Registry& registry = detail::State();
    std::lock_guard lock(registry.mutex);
    LONG status = ERROR_SUCCESS;
    detail::Handle handle;
    const auto* key = detail::KeyOf(registry, hKey, handle, status);
    if (key == nullptr) return status;
    // The index is a position in the present tree. A caller counts up from 0 until this answer;
    // replacing the tree between two calls can shift what an index means.
    if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& name = key->subkeys[dwIndex].name;
    // The NUL counts as well: a name of 9 characters needs cchName of at least 10. Nothing is
    // written when the room is too small.
    if (lpName == nullptr || cchName < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    // Data without a size is refused, since the room could not be checked. A size without data is
    // allowed and asks how much room is needed.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    Registry& registry = detail::State();
    std::lock_guard lock(registry.mutex);
    LONG status = ERROR_SUCCESS;
    detail::Handle handle;
    const auto* key = detail::KeyOf(registry, hKey, handle, status);
    if (key == nullptr) return status;
    const char* wanted = lpValueName != nullptr ? lpValueName : "";
    auto it = std::find_if(key->values.begin(), key->values.end(),
                           [&](const auto& value) { return detail::SameName(value.name, wanted); });
    if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
    // Set before the size is checked, so the type is known after a size query and after
    // ERROR_MORE_DATA too.
    if (lpType != nullptr) *lpType = it->type;
    const std::size_t size = it->data.size();
    if (lpData == nullptr) {
        detail::Store(lpcbData, size);
        return ERROR_SUCCESS;
    }
    // The needed size is handed back with the error and the buffer stays untouched, so the caller
    // can grow it and ask again.
    if (*lpcbData < size) {
        *lpcbData = static_cast<DWORD>(size);
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpData, it->data.data(), size);
    *lpcbData = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
    // The predefined key has no record in `handles`, so closing it has nothing to release and
    // succeeds any number of times.
    if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    Registry& registry = detail::State();
    std::lock_guard lock(registry.mutex);
    // Erasing the record also drops its share of the live tree. A second close of the same handle
    // finds nothing and fails.
    return registry.handles.erase(reinterpret_cast<std::uintptr_t>(hKey)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace win32

namespace platform_testing {

using win32::detail::Registry;

// The NUL is added as a character so that it becomes part of the data: "abc" is stored as 4 bytes.
RegistryValue RegistryValue::String(std::string name, const std::string& text) {
    return RegistryValue{std::move(name), win32::REG_SZ, text + '\0'};
}

// Each text gets its own NUL and one more ends the list: "a" and "bc" become 6 bytes. An empty
// list is a single NUL.
RegistryValue RegistryValue::MultiString(std::string name, const std::vector<std::string>& texts) {
    std::string data;
    for (const std::string& text : texts) data += text + '\0';
    data += '\0';
    return RegistryValue{std::move(name), win32::REG_MULTI_SZ, data};
}

void ReplaceRegistry(const RegistryKey& root) {
    Registry& registry = win32::detail::State();
    std::lock_guard lock(registry.mutex);
    registry.root = root;
}

void RestoreLiveRegistry() {
    Registry& registry = win32::detail::State();
    std::lock_guard lock(registry.mutex);
    // Handles that hold a live tree go back to it; those opened over the test's tree scan the
    // adapters on their next use.
    registry.root.reset();
}

void UseAdapters(const std::vector<Adapter>& adapters) { ReplaceRegistry(BuildAdapterTree(adapters)); }

std::size_t OpenKeys() {
    Registry& registry = win32::detail::State();
    std::lock_guard lock(registry.mutex);
    return registry.handles.size();
}

}  // namespace platform_testing
