include(${CMAKE_CURRENT_LIST_DIR}/PublicNames.cmake)

# Helpers shared by every folder of the project.

# lumivex_library(<target> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per subsystem folder; all of them end up in libLumivex.so.
function(lumivex_library target)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_link_libraries(${target} PUBLIC ${A_PUBLIC_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY LUMIVEX_PARTS ${target})
endfunction()

# The shared library links every subsystem library whole, so that each exported
# interface is present whether or not another part of the library calls it.
function(lumivex_shared_library)
  get_property(parts GLOBAL PROPERTY LUMIVEX_PARTS)
  set(stub ${CMAKE_BINARY_DIR}/lumivex_shared.cpp)
  # Written only when its text changes, so that an unchanged tree does not relink.
  file(CONFIGURE OUTPUT ${stub} CONTENT "// libLumivex.so is made of the subsystem libraries linked whole.\n")
  add_library(Lumivex SHARED ${stub})
  set_target_properties(Lumivex PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(Lumivex INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/lumivex>)
  # Only what include/ declares (LUMIVEX_API) leaves the library: every part is
  # compiled with hidden visibility.
  # A version script names them once more, so that no template instance of a
  # library whose headers ask for default visibility leaks out either.
  lumivex_public_names(public_names)
  list(JOIN public_names ";\n    " listed)
  set(map ${CMAKE_BINARY_DIR}/lumivex.map)
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global:\n    ${listed};\n  local: *;\n};\n")
  target_link_options(Lumivex PRIVATE -Wl,--version-script=${map})
  set_property(TARGET Lumivex APPEND PROPERTY LINK_DEPENDS ${map})
  if(parts)
    # Each archive once inside --whole-archive, then the parts themselves for their
    # own dependencies. (LINK_LIBRARY:WHOLE_ARCHIVE would list a part twice, and
    # fail, when another part links it: qx_image links qx_core.)
    set(archives)
    foreach(part IN LISTS parts)
      list(APPEND archives "$<TARGET_FILE:${part}>")
    endforeach()
    target_link_libraries(Lumivex PRIVATE -Wl,--whole-archive ${archives} -Wl,--no-whole-archive ${parts})
  endif()
  if(NOT LUMIVEX_SANITIZE AND NOT LUMIVEX_FUZZ AND NOT LUMIVEX_TSAN)
    target_link_options(Lumivex PRIVATE -Wl,--no-undefined)
  endif()
  # Every host loads what the library's NEEDED list names: keep there only the
  # libraries whose symbols the library uses (a dependency's CMake package may
  # bring more, as dlib's does with SQLite).
  target_link_options(Lumivex PRIVATE -Wl,--as-needed)
  # Cheaper loading, same behaviour: the relative relocations (some 6,500 pointers in
  # constant tables and vtables) packed as a bitmap (DT_RELR: 1.3 KB instead of
  # 155 KB for the loader to read; the linker packs them only where the C library
  # supports it), and a hash table with shorter chains for the exported names.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" LUMIVEX_LINKER_PACKS_RELATIVE_RELOCS)
  if(LUMIVEX_LINKER_PACKS_RELATIVE_RELOCS)
    target_link_options(Lumivex PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  target_link_options(Lumivex PRIVATE -Wl,-O1)
endfunction()

# lumivex_test(<name> SOURCES ... DEPS ...)
# One GoogleTest binary per subsystem. Each test suite of the binary is one ctest
# test (named after the suite, run as --gtest_filter=Suite.*): a process per suite
# rather than per test keeps the start-up cost of the sanitised binaries small,
# and `ctest -R` still selects by suite name. The suites are listed from the
# binary when ctest runs, as gtest_discover_tests does; lumivex_split_suites
# names the suites whose tests are ctest tests of their own.
function(lumivex_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    LUMIVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LUMIVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(TEST_NAME ${name})
  set(TEST_BINARY ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(TEST_DIR ${CMAKE_CURRENT_BINARY_DIR})
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  # A suite may take up to 15 minutes; ThreadSanitizer runs the capture
  # sessions' suites some five times slower than ASan does, so up to 45 there.
  set(SUITE_TIMEOUT 900)
  if(LUMIVEX_TSAN)
    set(SUITE_TIMEOUT 2700)
  endif()
  # The suites to split are read from the target when the build is generated
  # (lumivex_split_suites may come after this call).
  set(SPLIT_SUITES "$<TARGET_PROPERTY:${name},LUMIVEX_SPLIT_SUITES>")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake.in ${include_file}.in @ONLY)
  file(GENERATE OUTPUT ${include_file} INPUT ${include_file}.in)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# lumivex_split_suites(<name> <suite>...)
# Each test of the named suites of test binary <name> is a ctest test of its own,
# named Suite.Test (run as --gtest_filter=Suite.Test), with the suite's time
# limit: for suites whose tests take minutes each under the sanitizers on a busy
# machine. `ctest -R '^Suite'` still selects the whole suite.
function(lumivex_split_suites name)
  set_property(TARGET ${name} APPEND PROPERTY LUMIVEX_SPLIT_SUITES ${ARGN})
endfunction()
