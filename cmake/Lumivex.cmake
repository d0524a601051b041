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
  file(WRITE ${stub} "// libLumivex.so is made of the subsystem libraries linked whole.\n")
  add_library(Lumivex SHARED ${stub})
  set_target_properties(Lumivex PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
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
  if(NOT LUMIVEX_SANITIZE AND NOT LUMIVEX_FUZZ)
    target_link_options(Lumivex PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# lumivex_test(<name> SOURCES ... DEPS ...)
# One GoogleTest binary per subsystem, each test registered with ctest.
function(lumivex_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    LUMIVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" LUMIVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES TIMEOUT 900)
endfunction()
