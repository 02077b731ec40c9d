# Cross build for 32-bit Windows with Debian's MinGW-w64, posix threading
# flavour (the win32 flavour has no std::thread or std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TAVREL_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVREL_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${TAVREL_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump of the cross toolchain")

# The libraries the suite links (libffi, Lua, GoogleTest), built for this
# target by scripts/mingw-deps.
if(NOT TAVREL_MINGW_DEPS)
  if(DEFINED ENV{TAVREL_MINGW_DEPS})
    set(TAVREL_MINGW_DEPS $ENV{TAVREL_MINGW_DEPS})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(TAVREL_MINGW_DEPS $ENV{XDG_CACHE_HOME}/tavrelsockets/mingw-i686)
  else()
    set(TAVREL_MINGW_DEPS $ENV{HOME}/.cache/tavrelsockets/mingw-i686)
  endif()
endif()
set(TAVREL_MINGW_DEPS ${TAVREL_MINGW_DEPS} CACHE PATH "Libraries built for the Windows suite (scripts/mingw-deps)")

set(CMAKE_FIND_ROOT_PATH /usr/${TAVREL_MINGW_PREFIX} ${TAVREL_MINGW_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${TAVREL_MINGW_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The programs need no runtime DLLs beside them: the C++ runtime and
# winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# ctest runs the programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)
