# Installation in three components:
#   library   the library, its public headers and the platform headers, the CMake package
#             (fenwari::fenwari, fenwari::platform) and fenwari.pc
#   standins  the stand-ins of the IPC runtime and the trace library with their headers
#             (fenwari::runtime_standin, fenwari::trace_standin, fenwari::with_standins) and
#             fenwari-standins.pc
#   tools     fenwari-panel, fenwari-ctl and fenwari-monitor (when they are built)
# Included when FENWARI_INSTALL is on, as it is by default unless the project is built inside
# another one with add_subdirectory.
# A controller build installs only the library; a program here installs the first two:
#   cmake --install build --prefix DIR --component library
#   cmake --install build --prefix DIR --component standins
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(FENWARI_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fenwari)

set_target_properties(fenwari_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(fenwari_runtime_standin PROPERTIES EXPORT_NAME runtime_standin)
set_target_properties(fenwari_trace_standin PROPERTIES EXPORT_NAME trace_standin)
set_target_properties(fenwari_with_standins PROPERTIES EXPORT_NAME with_standins)

# The library.
install(TARGETS fenwari fenwari_platform EXPORT fenwari-targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/fenwari ${PROJECT_SOURCE_DIR}/platform/ostrel
                  ${PROJECT_SOURCE_DIR}/platform/trace
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/fenwari/Version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fenwari
        COMPONENT library)
install(EXPORT fenwari-targets NAMESPACE fenwari:: DESTINATION ${FENWARI_PACKAGE_DIR} COMPONENT library)
# The licence, Apache License 2.0, and the notice that it asks to pass on, beside every
# installation of the library.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT library)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/fenwari-config.cmake.in
                              ${PROJECT_BINARY_DIR}/fenwari-config.cmake INSTALL_DESTINATION ${FENWARI_PACKAGE_DIR})
# The version is the interface version, which client and server must share: the package answers
# only a request for its own version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/fenwari-config-version.cmake.in ${PROJECT_BINARY_DIR}/fenwari-config-version.cmake
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fenwari-config.cmake ${PROJECT_BINARY_DIR}/fenwari-config-version.cmake
        DESTINATION ${FENWARI_PACKAGE_DIR} COMPONENT library)

# The stand-ins.
install(TARGETS fenwari_runtime_standin fenwari_trace_standin fenwari_with_standins fenwari_locks
        EXPORT fenwari-standins-targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT standins
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT standins
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT standins
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/standin/runtime/include/ostrel_standin
                  ${PROJECT_SOURCE_DIR}/standin/trace/include/trace_standin
                  ${PROJECT_SOURCE_DIR}/standin/locks/include/fenwari_locks
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT standins FILES_MATCHING PATTERN "*.h")
install(EXPORT fenwari-standins-targets NAMESPACE fenwari:: DESTINATION ${FENWARI_PACKAGE_DIR}
        COMPONENT standins)

# pkg-config files, relative to where they are installed so that any install prefix works.
set(FENWARI_PC_THREADS "")
if(NOT WIN32)
  set(FENWARI_PC_THREADS " -pthread")
endif()
file(RELATIVE_PATH FENWARI_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" FENWARI_PC_TO_PREFIX "${FENWARI_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/fenwari.pc.in ${PROJECT_BINARY_DIR}/fenwari.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/fenwari-standins.pc.in ${PROJECT_BINARY_DIR}/fenwari-standins.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/fenwari.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)
install(FILES ${PROJECT_BINARY_DIR}/fenwari-standins.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT standins)
