# `cmake --install` gives the library, its headers, QZHypervisor and the package that find_package(QZ) finds.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(package_folder ${CMAKE_INSTALL_LIBDIR}/cmake/QZ)
file(RELATIVE_PATH library_from_program ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(QZHypervisor PROPERTIES INSTALL_RPATH "$ORIGIN/${library_from_program}")

install(TARGETS qz QZHypervisor EXPORT QZTargets)
install(DIRECTORY include/qz TYPE INCLUDE)
install(EXPORT QZTargets NAMESPACE QZ:: DESTINATION ${package_folder})

write_basic_package_version_file(QZConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES cmake/QZConfig.cmake ${PROJECT_BINARY_DIR}/QZConfigVersion.cmake DESTINATION ${package_folder})
