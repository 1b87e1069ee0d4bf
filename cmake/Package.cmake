# The binary package: what `cmake --install` puts in a prefix, in one archive made by CPack.
#   cmake --build BUILD --target package        (or: cd BUILD && cpack)
# Included with Install.cmake, when FENWARI_INSTALL is on.
# A Windows build makes BUILD/fenwari-<version>-windows-x86_64.zip, which runs on a Windows
# without the cross compiler: the compiler's runtime DLLs are installed beside the programs. A
# build for Linux makes BUILD/fenwari-<version>-linux-<processor>.tar.gz.
include(GNUInstallDirs)

# The library, the stand-ins and the tools all import the C++ runtime, the GCC support library and
# the threads library as DLLs. They stay DLLs rather than being linked in statically: the library
# and the stand-ins hand std::string, std::shared_ptr and exceptions to each other and to the
# programs, so they must share one copy of the runtime. They belong to the library component,
# since fenwari.dll alone needs them, and come with the notices their licences ask for.
set(FENWARI_RUNTIME_DLLS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(notices "")
  foreach(dll IN LISTS FENWARI_RUNTIME_DLLS)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE path
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    # The compiler prints the bare name of a file it does not have.
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      message(WARNING "${CMAKE_CXX_COMPILER} has no ${dll}: the installed programs will not find it")
      continue()
    endif()
    file(REAL_PATH "${path}" path)
    install(FILES ${path} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
    # The licence of a DLL from a Debian package is in the package's copyright file.
    execute_process(COMMAND dpkg-query -S ${path} OUTPUT_VARIABLE owner ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    if(owner AND EXISTS /usr/share/doc/${owner}/copyright)
      list(APPEND notices ${owner})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES notices)
  foreach(owner IN LISTS notices)
    install(FILES /usr/share/doc/${owner}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}/runtime
            RENAME ${owner}-copyright.txt COMPONENT library)
  endforeach()
endif()

# The licence, its notice and the README: at the top of a Windows installation, where its user
# looks first; in the documentation folder of a Linux one.
if(WIN32)
  set(FENWARI_TOP_DOCS_DIR .)
else()
  set(FENWARI_TOP_DOCS_DIR ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${FENWARI_TOP_DOCS_DIR} COMPONENT library)
# The guides in docs/ beside it, where the README's links find them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${FENWARI_TOP_DOCS_DIR}/docs COMPONENT library
        FILES_MATCHING PATTERN "*.md")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "C++17 interface library of a printer controller's peripherals service, with stand-ins and tools")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" processor)
if(WIN32)
  set(CPACK_SYSTEM_NAME windows-${processor})
  set(CPACK_GENERATOR ZIP)
else()
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${processor}" CPACK_SYSTEM_NAME)
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
# Unpacked, the archive is one folder of that name.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# A source package leaves out the repository and the build folders.
set(CPACK_SOURCE_GENERATOR TGZ)
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" source_dir "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${source_dir}/\\\\.git/" "^${source_dir}/build[^/]*/")
include(CPack)
