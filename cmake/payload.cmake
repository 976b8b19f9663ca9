# Shared build helpers. Components add themselves by having a CMakeLists.txt in their folder;
# nobody edits a parent list to register a child.

include(GoogleTest)

# PC builds link the software stand-ins for the payload's hardware (the USB bus) into the
# programs; a device build turns this off and the programs talk to the kernel and the vendor SDK.
option(PAYLOAD_STANDINS "Link the software stand-ins for the payload's hardware into the programs" ON)

# The sanitizers' suppressions: lsan.supp, given to every sanitizer run, and in suppressions/ the
# ones compiled into a test program (a program has one list of each kind), which a test names among
# its sources as ${PAYLOAD_SUPPRESSIONS}/<name>.cpp.
set(PAYLOAD_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/suppressions)

# Designated initializers leave fields out on purpose.
set(PAYLOAD_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Adds every immediate subfolder of DIR that has a CMakeLists.txt, in name order.
macro(add_present_subdirectories dir)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY ${dir}/${_child} AND EXISTS ${dir}/${_child}/CMakeLists.txt
       AND NOT _child MATCHES "^(build|\\.)")
      add_subdirectory(${dir}/${_child})
    endif()
  endforeach()
endmacro()

# Applies the project's warning set to a target of our own code.
function(payload_warnings target)
  target_compile_options(${target} PRIVATE ${PAYLOAD_WARNINGS})
endfunction()

# Every test that a sanitizer preset must run is also built by this target, so the asan and
# tsan runs build only what they test.
if(NOT TARGET sanitizer-tests)
  add_custom_target(sanitizer-tests)
endif()

# ccache caches a compile that uses a precompiled header only with this sloppiness.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(PAYLOAD_PCH_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
                           ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# Options of the test programs' own code. Where the build optimises, they are compiled at -O1:
# the code they test keeps the build's level, and theirs compiles in about two thirds of the time.
function(payload_test_compile_options target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  # GCC 12 at -O2 reports std::string's operator+ on a literal as an out-of-bounds memcpy (a
  # known false positive of its -Warray-bounds and -Wstringop-overflow); tests build texts so.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
  endif()
endfunction()

# Gives a test program the options every test program shares, and the precompiled Google Test
# and standard headers, built once per build tree by an executable that has the same flags as
# the test programs (a header precompiled with other code generation options is not used).
function(payload_test_build_options target)
  payload_test_compile_options(${target})
  # Some libraries' flags bring -pthread (so _REENTRANT), and a header precompiled without it is
  # not used: every test program and the header get it.
  target_compile_options(${target} PRIVATE -pthread)
  if(NOT TARGET payload_test_pch)
    add_executable(payload_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/testing/test_pch.cpp)
    target_link_libraries(payload_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
    payload_warnings(payload_test_pch)
    payload_test_compile_options(payload_test_pch)
    target_compile_options(payload_test_pch PRIVATE -pthread)
    target_precompile_headers(payload_test_pch PRIVATE
      <gmock/gmock.h> <gtest/gtest.h>
      <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstring> <filesystem> <fstream>
      <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
      <thread> <vector>)
    if(PAYLOAD_PCH_LAUNCHER)
      set_target_properties(payload_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${PAYLOAD_PCH_LAUNCHER}")
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM payload_test_pch)
  if(PAYLOAD_PCH_LAUNCHER)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${PAYLOAD_PCH_LAUNCHER}")
  endif()
endfunction()

# The device build's tests run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR): the programs
# they start (test helpers, GStreamer's plugin scanner) run through binfmt_misc and find the
# sysroot through QEMU_LD_PREFIX; GStreamer looks for plugins in the sysroot and keeps a
# registry of its own. PAYLOAD_TEST_EMULATOR tells a test what it runs under, and
# PAYLOAD_TEST_TIME_SCALE the deadlines a test scales itself (testkit::Scaled) as the time-outs
# here; the stand-in sensor is paced as much slower (PAYLOAD_STANDIN_PACE), so the emulated
# pipelines it feeds are served frames at a rate they keep up with.
set(PAYLOAD_TEST_ENVIRONMENT "")
set(PAYLOAD_TEST_TIME_SCALE 1)
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(PAYLOAD_TEST_TIME_SCALE 4)
  set(_gst ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  list(APPEND PAYLOAD_TEST_ENVIRONMENT
       PAYLOAD_TEST_EMULATOR=qemu-user
       QEMU_LD_PREFIX=${CMAKE_SYSROOT}
       GST_PLUGIN_SYSTEM_PATH_1_0=${_gst}/gstreamer-1.0
       GST_PLUGIN_SCANNER_1_0=${_gst}/gstreamer1.0/gstreamer-1.0/gst-plugin-scanner
       GST_REGISTRY_1_0=${CMAKE_BINARY_DIR}/gstreamer-registry-armhf.bin)
  list(APPEND PAYLOAD_TEST_ENVIRONMENT PAYLOAD_TEST_TIME_SCALE=${PAYLOAD_TEST_TIME_SCALE}
       PAYLOAD_STANDIN_PACE=${PAYLOAD_TEST_TIME_SCALE})
elseif(PAYLOAD_SANITIZE MATCHES "^(address|thread)$")
  # Instrumented code on a busy machine: the deadlines inside the tests stretch with the time-outs.
  set(PAYLOAD_TEST_TIME_SCALE 3)
  list(APPEND PAYLOAD_TEST_ENVIRONMENT PAYLOAD_TEST_TIME_SCALE=${PAYLOAD_TEST_TIME_SCALE})
endif()

# payload_test(NAME n LABEL component SOURCES ... [LIBS ...] [SANITIZE] [TIMEOUT s] [COST s])
# A Google Test program registered with CTest, one CTest test per test case, labelled with its
# component. SANITIZE adds the label "sanitize" and puts it in the sanitizer-tests target. COST,
# the seconds its longest case takes, lets CTest start such cases first on a fresh build, so
# that none begins last and holds up the run (later runs use the times CTest measured).
function(payload_test)
  cmake_parse_arguments(T "SANITIZE" "NAME;LABEL;TIMEOUT;WORKING_DIRECTORY;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT TARGET GTest::gtest)
    return()  # the Windows build has no Google Test
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Instrumented or emulated code runs several times slower: a busy machine must not turn that
  # into time-outs.
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${PAYLOAD_TEST_TIME_SCALE}")
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  payload_warnings(${T_NAME})
  payload_test_build_options(${T_NAME})
  set(labels ${T_LABEL} ${T_LABELS})
  if(T_SANITIZE)
    list(APPEND labels sanitize)
    add_dependencies(sanitizer-tests ${T_NAME})
  endif()
  # Under the emulator the test list is read when the tests run, not once per link.
  set(discovery POST_BUILD)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(discovery PRE_TEST)
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    DISCOVERY_MODE ${discovery}
    DISCOVERY_TIMEOUT 300
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The labels are set by a script of their own, read by CTest after the discovered tests: the
  # discovery passes its properties on as a flat list, which splits a list of labels and loses
  # the second label (sanitize, e2e's component) and every property after it.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  set(env ${PAYLOAD_TEST_ENVIRONMENT})
  if(PAYLOAD_SANITIZE STREQUAL "address")
    list(APPEND env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
  endif()
  set(extra "")
  if(env)
    set(extra " ENVIRONMENT \"${env}\"")
  endif()
  if(T_COST)
    string(APPEND extra " COST ${T_COST}")
  endif()
  file(WRITE ${label_script}
       "if(DEFINED ${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${labels}\"${extra})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# payload_benchmark(NAME n SOURCES ... [LIBS ...]): a Google Benchmark program (built only when
# the library is present); benchmarks are run by hand, never by ctest.
function(payload_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  payload_warnings(${B_NAME})
endfunction()

# payload_qt_test(NAME n LABEL component SOURCES ... [LIBS ...] [NETNS] [SANITIZE] [TIMEOUT s])
# A QtTest program registered as one CTest test, run on the offscreen platform. NETNS runs it
# in a network and mount namespace of its own (loopback only) where it may start an OpenSSH
# server; that needs root, and the test is skipped without it. SANITIZE as for payload_test.
function(payload_qt_test)
  cmake_parse_arguments(T "NETNS;SANITIZE" "NAME;LABEL;TIMEOUT;COST" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  find_package(Qt5 COMPONENTS Test REQUIRED)
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES AUTOMOC ON)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt5::Test Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE PAYLOAD_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  payload_warnings(${T_NAME})
  payload_test_compile_options(${T_NAME})
  if(WIN32)
    return()  # run under Wine by scripts/build-windows, with the peers it sets up
  endif()
  set(command $<TARGET_FILE:${T_NAME}>)
  if(T_NETNS)
    set(command ${PROJECT_SOURCE_DIR}/tests/peers/sshdevice/run_in_netns.sh ${command})
  endif()
  add_test(NAME ${T_NAME} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(env "QT_QPA_PLATFORM=offscreen" ${PAYLOAD_TEST_ENVIRONMENT})
  if(PAYLOAD_SANITIZE STREQUAL "address")
    list(APPEND env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp")
  endif()
  set(labels ${T_LABEL})
  if(T_SANITIZE)
    list(APPEND labels sanitize)
    add_dependencies(sanitizer-tests ${T_NAME})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
                       ENVIRONMENT "${env}")
  if(T_COST)
    set_tests_properties(${T_NAME} PROPERTIES COST ${T_COST})
  endif()
endfunction()
