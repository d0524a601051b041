# `cmake --install`: the shared library, the public headers (under include/lumivex),
# the data files the library reads at run time, a CMake package
# (find_package(Lumivex) gives Lumivex::Lumivex) and a pkg-config file (lumivex).
include(CMakePackageConfigHelpers)

install(TARGETS Lumivex EXPORT LumivexTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumivex)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumivex
        FILES_MATCHING PATTERN "*.h")
# The "High Accuracy" configuration's landmark model, packed at build time from
# libdlib-data's model; hosts hand its path to VuzaDozuru_SDK_SetDataFile.
install(FILES ${LUMIVEX_LANDMARK_MODEL} DESTINATION ${CMAKE_INSTALL_DATADIR}/lumivex)

install(EXPORT LumivexTargets NAMESPACE Lumivex:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lumivex)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/install/LumivexConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/LumivexConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lumivex
                              PATH_VARS CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/LumivexConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/LumivexConfig.cmake ${CMAKE_BINARY_DIR}/LumivexConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lumivex)

# The .pc file finds its prefix from where it lies, so an install to any prefix works.
file(RELATIVE_PATH LUMIVEX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/lumivex.pc.in ${CMAKE_BINARY_DIR}/lumivex.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lumivex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
