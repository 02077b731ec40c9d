/*
 * Keeps the process-wide started flag and each thread's last socket error. A successful WSAStartup
 * sets the flag, which other socket calls query through SocketsStarted before they do any work.
 * WSAStartup returns its error directly and leaves the thread's error alone, while WSACleanup
 * reports through Fail. Tests can plan start-up failures, count calls and reset the state.
 */
#include "platform/SocketsStart.h"

#include <atomic>
#include <cstring>

#include "platform/PlatformTesting.h"
#include "platform/WinSock2.h"

namespace {

std::atomic<bool> gStarted{false};
std::atomic<int> gStartupCalls{0};
std::atomic<int> gFailNext{0};
std::atomic<int> gFailEvery{0};
thread_local int tLastError = 0;

constexpr win32::WORD kHighestVersion = win32::MAKEWORD(2, 2);

int InjectedFailure() {
    // A standing failure wins and leaves a planned single one in place. The exchange hands the
    // single one to exactly one caller and clears it in the same step.
    if (int every = gFailEvery.load(); every != 0) return every;
    return gFailNext.exchange(0);
}

void FillData(win32::WORD requested, win32::WSADATA* data) {
    std::memset(data, 0, sizeof *data);
    // The low byte is the major version and the high byte the minor: a request for 2.3 is answered
    // with 2.2, one for 1.1 stays 1.1.
    bool above = win32::LOBYTE(requested) > 2 || (win32::LOBYTE(requested) == 2 && win32::HIBYTE(requested) > 2);
    data->wVersion = above ? kHighestVersion : requested;
    data->wHighVersion = kHighestVersion;
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
}

}  // namespace

namespace win32 {

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    // Counted before any check, so failed calls are included.
    gStartupCalls.fetch_add(1);
    if (int error = InjectedFailure(); error != 0) return error;
    if (LOBYTE(wVersionRequested) < 1 || (LOBYTE(wVersionRequested) == 1 && HIBYTE(wVersionRequested) < 1))
        return WSAVERNOTSUPPORTED;
    if (lpWSAData == nullptr) return WSAEFAULT;
    FillData(wVersionRequested, lpWSAData);
    gStarted.store(true);
    return 0;
}

// The stand-in keeps the sockets layer up once started; cleanup only checks the state.
int WSACleanup() {
    if (!gStarted.load()) return detail::Fail(WSANOTINITIALISED, SOCKET_ERROR);
    return 0;
}

int WSAGetLastError() { return tLastError; }

void WSASetLastError(int iError) { tLastError = iError; }

}  // namespace win32

namespace win32::detail {

bool SocketsStarted() { return gStarted.load(); }

void SetLastError(int error) { tLastError = error; }

}  // namespace win32::detail

namespace platform_testing {

void FailNextStartup(int error) { gFailNext.store(error); }

void FailEveryStartup(int error) { gFailEvery.store(error); }

void ResetStartup() {
    gFailNext.store(0);
    gFailEvery.store(0);
    gStartupCalls.store(0);
    gStarted.store(false);
}

int StartupCalls() { return gStartupCalls.load(); }

}  // namespace platform_testing
