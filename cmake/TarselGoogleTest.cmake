# GoogleTest for the test suite. Native builds use the packaged libraries; the Windows
# cross build compiles the sources that Debian's libgtest-dev installs in /usr/src, with
# the cross compiler, so the tests and the framework share one runtime.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(TARSEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
      "GoogleTest sources to build for the cross target")
  if(NOT EXISTS ${TARSEL_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${TARSEL_GOOGLETEST_SOURCE}: "
                        "install libgtest-dev (scripts/install-deps.sh does)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(${TARSEL_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # The framework's own sources are not held to our warning flags.
  foreach(target gtest gtest_main gmock gmock_main)
    set_target_properties(${target} PROPERTIES CXX_CLANG_TIDY "" COMPILE_WARNING_AS_ERROR OFF)
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)
