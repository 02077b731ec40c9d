// The registry over an in-memory tree. Handles name paths, so a test that
// replaces the tree leaves no handle dangling.
#include <algorithm>
#include <cctype>
#include <cstring>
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

struct Registry {
    std::mutex mutex;
    std::optional<RegistryKey> root;  // empty: made from the live adapters on first use
    std::unordered_map<std::uintptr_t, Path> handles;
    std::uintptr_t next = 0x2004;
};

Registry& State() {
    static Registry* registry = new Registry;  // outlives threads still running at exit
    return *registry;
}

bool SameName(const std::string& a, const char* b) {
    std::size_t length = std::strlen(b);
    if (a.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

RegistryKey& Root(Registry& registry) {
    if (!registry.root) registry.root = platform_testing::BuildAdapterTree(platform_testing::LiveAdapters());
    return *registry.root;
}

const RegistryKey* Resolve(Registry& registry, const Path& path) {
    const RegistryKey* key = &Root(registry);
    for (const std::string& name : path) {
        auto it = std::find_if(key->subkeys.begin(), key->subkeys.end(),
                               [&](const RegistryKey& sub) { return SameName(sub.name, name.c_str()); });
        if (it == key->subkeys.end()) return nullptr;
        key = &*it;
    }
    return key;
}

// The path a handle names; false for an unknown handle.
bool PathOf(Registry& registry, HKEY key, Path& path) {
    if (key == HKEY_LOCAL_MACHINE) {
        path.clear();
        return true;
    }
    auto it = registry.handles.find(reinterpret_cast<std::uintptr_t>(key));
    if (it == registry.handles.end()) return false;
    path = it->second;
    return true;
}

// The key of a handle, or null with `status` set.
const RegistryKey* KeyOf(Registry& registry, HKEY handle, LONG& status) {
    Path path;
    if (!PathOf(registry, handle, path)) {
        status = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    const RegistryKey* key = Resolve(registry, path);
    status = key != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    return key;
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
    detail::Path path;
    if (!detail::PathOf(registry, hKey, path)) return ERROR_INVALID_HANDLE;
    if (lpSubKey != nullptr) detail::AppendSegments(lpSubKey, path);
    if (detail::Resolve(registry, path) == nullptr) return ERROR_FILE_NOT_FOUND;
    std::uintptr_t id = registry.next;
    registry.next += 4;
    registry.handles.emplace(id, std::move(path));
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
    const auto* key = detail::KeyOf(registry, hKey, status);
    if (key == nullptr) return status;
    if (lpClass != nullptr && lpcchClass != nullptr) {
        if (*lpcchClass < 1) return ERROR_MORE_DATA;
        lpClass[0] = '\0';
    }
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
    const auto* key = detail::KeyOf(registry, hKey, status);
    if (key == nullptr) return status;
    if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const std::string& name = key->subkeys[dwIndex].name;
    if (lpName == nullptr || cchName < name.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(lpName, name.c_str(), name.size() + 1);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    Registry& registry = detail::State();
    std::lock_guard lock(registry.mutex);
    LONG status = ERROR_SUCCESS;
    const auto* key = detail::KeyOf(registry, hKey, status);
    if (key == nullptr) return status;
    const char* wanted = lpValueName != nullptr ? lpValueName : "";
    auto it = std::find_if(key->values.begin(), key->values.end(),
                           [&](const auto& value) { return detail::SameName(value.name, wanted); });
    if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
    if (lpType != nullptr) *lpType = it->type;
    const std::size_t size = it->data.size();
    if (lpData == nullptr) {
        detail::Store(lpcbData, size);
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = static_cast<DWORD>(size);
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpData, it->data.data(), size);
    *lpcbData = static_cast<DWORD>(size);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    Registry& registry = detail::State();
    std::lock_guard lock(registry.mutex);
    return registry.handles.erase(reinterpret_cast<std::uintptr_t>(hKey)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace win32

namespace platform_testing {

using win32::detail::Registry;

RegistryValue RegistryValue::String(std::string name, const std::string& text) {
    return RegistryValue{std::move(name), win32::REG_SZ, text + '\0'};
}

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
    registry.root.reset();
}

void UseAdapters(const std::vector<Adapter>& adapters) { ReplaceRegistry(BuildAdapterTree(adapters)); }

std::size_t OpenKeys() {
    Registry& registry = win32::detail::State();
    std::lock_guard lock(registry.mutex);
    return registry.handles.size();
}

}  // namespace platform_testing
