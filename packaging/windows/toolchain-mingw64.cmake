# Cross-building for 64-bit Windows with Debian's MinGW-w64 (GCC, posix threads: Qt needs them).
# SELLORIA_WINDOWS_PREFIX names the folder the Windows dependencies are installed in
# (scripts/windows-deps); the compilers' own sysroot is searched as well.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SELLORIA_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${SELLORIA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SELLORIA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SELLORIA_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${SELLORIA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${SELLORIA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT SELLORIA_WINDOWS_PREFIX AND DEFINED ENV{SELLORIA_WINDOWS_PREFIX})
    set(SELLORIA_WINDOWS_PREFIX "$ENV{SELLORIA_WINDOWS_PREFIX}")
endif()
# try_compile projects read this file again: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SELLORIA_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${SELLORIA_MINGW_TRIPLE})
if(SELLORIA_WINDOWS_PREFIX)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${SELLORIA_WINDOWS_PREFIX}")
    list(APPEND CMAKE_PREFIX_PATH "${SELLORIA_WINDOWS_PREFIX}")
    # pkg-config must see the Windows libraries' .pc files only, never the host's.
    set(ENV{PKG_CONFIG_LIBDIR} "${SELLORIA_WINDOWS_PREFIX}/lib/pkgconfig:${SELLORIA_WINDOWS_PREFIX}/share/pkgconfig:/usr/${SELLORIA_MINGW_TRIPLE}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
