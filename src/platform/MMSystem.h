// Windows multimedia timer: milliseconds since the system started, wrapping at 32 bits.
#pragma once

#include "platform/WinTypes.h"

namespace win32 {

DWORD timeGetTime();

}  // namespace win32
