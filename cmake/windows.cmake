# The Windows build: reflasher, its test programs and the portable pieces they link, cross-built
# with cmake/mingw-w64-x86_64.cmake against the libraries of scripts/build-windows.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
include(CTest)
include(cmake/payload.cmake)

foreach(dir common protocols/wf libs/qssh reflasher)
  add_subdirectory(${dir})
endforeach()
