# pv_add_sim_gtest(<target> SOURCES <files...> [LIBS <libs...>])
#
# Builds a GoogleTest executable linked with the simulated reader (pvsim),
# gtest_main and LIBS, and registers each of its tests with ctest. The tests
# run under the umockdev preload, as umockdev-wrapper runs a program, so that
# the test process can own a testbed and reach the simulated readers through
# unmodified libusb and libudev. Test listing runs under the same launcher; it
# needs no testbed.
include_guard(GLOBAL)
find_package(GTest REQUIRED)
include(GoogleTest)

# The launcher a process needs to own a testbed or to see one.
set(PV_SIM_PRELOAD "libumockdev-preload.so.0" CACHE INTERNAL "umockdev preload library")
set(PV_SIM_LAUNCHER ${CMAKE_COMMAND} -E env "LD_PRELOAD=${PV_SIM_PRELOAD}")
if(PV_SANITIZE STREQUAL "address")
  # The preload comes before the ASan runtime in the load order; that is fine here.
  list(APPEND PV_SIM_LAUNCHER "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1")
elseif(PV_SANITIZE STREQUAL "thread")
  # GLib, umockdev and libudev are not instrumented; see the file.
  list(APPEND PV_SIM_LAUNCHER "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
endif()
set(PV_SIM_LAUNCHER "${PV_SIM_LAUNCHER}" CACHE INTERNAL "command prefix that runs a program under the umockdev preload")

function(pv_add_sim_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBS")
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "pv_add_sim_gtest(${target}): SOURCES is required")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE pvsim ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  # gtest_discover_tests runs the listing and each test through this launcher.
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${PV_SIM_LAUNCHER}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
