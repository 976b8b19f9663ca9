# Cross build for the payload computer: 32-bit ARM, Debian's armhf ABI (hard float), against
# the Debian sysroot scripts/build-device makes. Tests run under qemu-user.
# PAYLOAD_DEVICE_CACHE: the folder holding that sysroot (default ~/.cache/payload-armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TRIPLE arm-linux-gnueabihf)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PAYLOAD_DEVICE_SYSROOT)
if(NOT PAYLOAD_DEVICE_SYSROOT)
  if(DEFINED ENV{PAYLOAD_DEVICE_CACHE})
    set(PAYLOAD_DEVICE_SYSROOT $ENV{PAYLOAD_DEVICE_CACHE}/sysroot)
  else()
    set(PAYLOAD_DEVICE_SYSROOT $ENV{HOME}/.cache/payload-armhf/sysroot)
  endif()
endif()
if(NOT EXISTS ${PAYLOAD_DEVICE_SYSROOT}/usr/lib/${TRIPLE})
  message(FATAL_ERROR "No armhf sysroot at ${PAYLOAD_DEVICE_SYSROOT}: run scripts/build-device sysroot")
endif()
set(PAYLOAD_DEVICE_SYSROOT ${PAYLOAD_DEVICE_SYSROOT} CACHE PATH "The armhf sysroot")

set(CMAKE_C_COMPILER ${TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TRIPLE}-g++)
set(CMAKE_SYSROOT ${PAYLOAD_DEVICE_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${TRIPLE})

# Files past 2 GiB (recordings) and directories with 64-bit inode numbers (readdir fails
# with EOVERFLOW without it): large-file support in every target.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# -Wno-psabi: GCC notes that the argument passing of some types changed in GCC 7.1; everything
# here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only into the sysroot, and prefixes what it reports with it.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${CMAKE_SYSROOT}/usr/lib/${TRIPLE}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})

# Test programs (and gtest's discovery) run under qemu-user, libraries from the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L ${CMAKE_SYSROOT})
