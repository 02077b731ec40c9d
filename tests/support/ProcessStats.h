// What the process holds, read from /proc: resident memory and threads, and
// whether a sanitizer runs, under which resident growth means nothing (freed
// memory stays quarantined, shadow memory grows beside it).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <fstream>

namespace process_stats {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Resident memory of the process; -1 when /proc cannot tell.
inline long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    if (!(statm >> size >> resident)) return -1;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Threads of the process as they are now; -1 when /proc cannot tell.
inline int ThreadCount() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
    return count;
}

}  // namespace process_stats
