# Installs the libdrom CMake package so that consumers write find_package(libdrom CONFIG REQUIRED).
include(CMakePackageConfigHelpers)

set(LIBDROM_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libdrom)
install(EXPORT libdromTargets NAMESPACE libdrom:: DESTINATION ${LIBDROM_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/libdromConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/libdromConfig.cmake
                              INSTALL_DESTINATION ${LIBDROM_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/libdromConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/libdromConfig.cmake ${PROJECT_BINARY_DIR}/libdromConfigVersion.cmake
        DESTINATION ${LIBDROM_CMAKE_DIR})
