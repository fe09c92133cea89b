# Shared helpers: warnings, library targets with install rules, and test executables.

function(libdrom_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion
                                           -Wno-sign-conversion)
endfunction()

# x86-64's base instruction set has no fused multiply-add; elsewhere (arm64) GCC would fuse
# a*b+c by default, and the libraries would round differently from one machine to another.
function(libdrom_set_float_rules target)
  target_compile_options(${target} PRIVATE -ffp-contract=off)
endfunction()

# libdrom_add_library(<short-name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates libdrom-<short-name>, its alias libdrom::<short-name> and its install rules, and adds
# the module's tests/ and python/ folders when those parts are built.
function(libdrom_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target libdrom-${name})
  add_library(${target} ${ARG_SOURCES})
  add_library(libdrom::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name} OUTPUT_NAME drom-${name}
                                             VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                             INSTALL_RPATH "$ORIGIN")
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                                              $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # Calls inside a library stay direct (and inlinable) instead of going through the PLT.
  target_compile_options(${target} PRIVATE -fno-semantic-interposition -fvisibility-inlines-hidden)
  libdrom_set_warnings(${target})
  libdrom_set_float_rules(${target})
  install(TARGETS ${target} EXPORT libdromTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  if(LIBDROM_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  if(LIBDROM_BUILD_PYTHON AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/python/CMakeLists.txt)
    add_subdirectory(${CMAKE_CURRENT_SOURCE_DIR}/python)
  endif()
endfunction()

# libdrom_add_test(<name> SOURCES ... DEPS ...): a GoogleTest executable registered with ctest.
function(libdrom_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  libdrom_set_warnings(${name})
  libdrom_set_float_rules(${name})
  # Under an emulator (the arm64 cross build) the long randomised cases run several times slower.
  set(timeout 120)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(timeout 600)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout})
endfunction()

# libdrom_add_scalar_draws_tests(<test executable> <gtest filter>): the filtered tests once more
# with LIBDROM_SCALAR_DRAWS=1, so that seeded results are checked on the one-at-a-time draws too.
function(libdrom_add_scalar_draws_tests name filter)
  set(timeout 120)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(timeout 600)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "ScalarDraws/" TEST_FILTER "${filter}"
                       DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "LIBDROM_SCALAR_DRAWS=1" TIMEOUT ${timeout})
endfunction()
