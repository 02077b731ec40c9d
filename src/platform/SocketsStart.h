// Internal: start-up state and the per-thread last error of the socket stand-in.
#pragma once

namespace win32::detail {

bool SocketsStarted();
// Sets the thread's last error and answers `result`, for one-line failure returns.
template <typename T>
T Fail(int error, T result);
void SetLastError(int error);

template <typename T>
T Fail(int error, T result) {
    SetLastError(error);
    return result;
}

}  // namespace win32::detail
