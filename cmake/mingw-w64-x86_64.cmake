# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, for std::thread).
# PAYLOAD_WINDOWS_PREFIX: where scripts/build-windows installed Qt 5, OpenSSL, zlib and libssh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TRIPLE}-windres)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PAYLOAD_WINDOWS_PREFIX)
if(NOT PAYLOAD_WINDOWS_PREFIX AND DEFINED ENV{PAYLOAD_WINDOWS_PREFIX})
  set(PAYLOAD_WINDOWS_PREFIX $ENV{PAYLOAD_WINDOWS_PREFIX})
endif()

# Ours first: the libraries built from source win over any the cross compiler's folder holds.
set(CMAKE_FIND_ROOT_PATH ${PAYLOAD_WINDOWS_PREFIX} ${PAYLOAD_WINDOWS_PREFIX}/qt5 /usr/${TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the cross libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${PAYLOAD_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
