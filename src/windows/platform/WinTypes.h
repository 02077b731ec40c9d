// On Windows the platform headers are the system's own; see Win32Api.h.
#pragma once

#include "windows/Win32Api.h"
