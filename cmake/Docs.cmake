# The HTML reference of the public API: cmake --build BUILD --target docs writes BUILD/docs/html
# (the target is fenwari_docs when the project is built inside another one).
#
# Included by the top CMakeLists.txt, this file configures the Doxyfile and adds the docs target.
# The target always exists: it runs this same file as a script (cmake -P), which looks for doxygen
# when the reference is built, so that a doxygen installed after configuring is found without
# configuring again, and a missing one fails the build with a message saying so.
#
# The script stages every header that the package installs into one tree, BUILD/docs/include, laid
# out as an installation lays them out (cmake/Install.cmake, testing/CMakeLists.txt): fenwari/ with
# the generated Version.h, fenwari/detail/ and fenwari/testing/, the platform's ostrel/ and trace/,
# and the stand-ins' ostrel_standin/, trace_standin/ and fenwari_locks/. The reference then names
# each header as a program includes it, in place of the source tree's folders.
# scripts/check-docs.sh installs the build and checks that every installed header has its page.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  # Built inside another project, the target takes a name that cannot clash with that project's.
  set(FENWARI_DOCS_TARGET docs)
  if(NOT PROJECT_IS_TOP_LEVEL)
    set(FENWARI_DOCS_TARGET fenwari_docs)
  endif()
  find_package(Doxygen QUIET)
  if(DOXYGEN_FOUND)
    message(STATUS "API reference: target ${FENWARI_DOCS_TARGET}, with doxygen ${DOXYGEN_VERSION}"
                   " (${DOXYGEN_EXECUTABLE})")
    set(FENWARI_DOXYGEN_HINT ${DOXYGEN_EXECUTABLE})
  else()
    message(STATUS "API reference: doxygen not found; the ${FENWARI_DOCS_TARGET} target looks for it again "
                   "when built")
    set(FENWARI_DOXYGEN_HINT "")
  endif()

  set(FENWARI_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/docs)
  set(FENWARI_DOCS_STAGE ${FENWARI_DOCS_OUTPUT}/include)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(${FENWARI_DOCS_TARGET}
    COMMAND ${CMAKE_COMMAND} -DFENWARI_SOURCE_DIR=${PROJECT_SOURCE_DIR} -DFENWARI_BINARY_DIR=${PROJECT_BINARY_DIR}
            -DFENWARI_DOCS_OUTPUT=${FENWARI_DOCS_OUTPUT} -DFENWARI_DOCS_STAGE=${FENWARI_DOCS_STAGE}
            -DFENWARI_DOXYGEN_HINT=${FENWARI_DOXYGEN_HINT}
            -P ${CMAKE_CURRENT_LIST_FILE}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "The API reference in docs/html"
    VERBATIM)

  # The text forms of the enumerations as the library gives them, which scripts/check-docs.sh
  # holds the enumerator pages against: built with the reference.
  add_executable(fenwari_docs_text_forms EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/docs/TextForms.cpp)
  target_link_libraries(fenwari_docs_text_forms PRIVATE fenwari_with_standins)
  set_target_properties(fenwari_docs_text_forms PROPERTIES OUTPUT_NAME text-forms
                        RUNTIME_OUTPUT_DIRECTORY ${FENWARI_DOCS_OUTPUT})
  add_dependencies(${FENWARI_DOCS_TARGET} fenwari_docs_text_forms)
  return()
endif()

# Script mode: find doxygen, stage the headers, run doxygen on the configured Doxyfile.
set(hints "")
if(FENWARI_DOXYGEN_HINT)
  get_filename_component(hints ${FENWARI_DOXYGEN_HINT} DIRECTORY)
endif()
find_program(doxygen NAMES doxygen HINTS ${hints} NO_CACHE)
if(NOT doxygen)
  message(FATAL_ERROR "The docs target needs doxygen, which is not on the PATH: install it (Debian package "
                      "doxygen) and build the target again.")
endif()

# Both trees are made afresh, so that no page or copy of a removed header outlives it.
set(stage ${FENWARI_DOCS_STAGE})
file(REMOVE_RECURSE ${FENWARI_DOCS_STAGE} ${FENWARI_DOCS_OUTPUT}/html)
# Each folder of headers with the folder it is installed as.
set(folders
    include/fenwari fenwari
    include/fenwari/detail fenwari/detail
    testing/include/fenwari/testing fenwari/testing
    platform/ostrel ostrel
    platform/trace trace
    standin/runtime/include/ostrel_standin ostrel_standin
    standin/trace/include/trace_standin trace_standin
    standin/locks/include/fenwari_locks fenwari_locks)
while(folders)
  list(POP_FRONT folders from to)
  file(GLOB headers ${FENWARI_SOURCE_DIR}/${from}/*.h)
  file(MAKE_DIRECTORY ${stage}/${to})
  file(COPY ${headers} DESTINATION ${stage}/${to})
endwhile()
file(COPY ${FENWARI_BINARY_DIR}/include/fenwari/Version.h DESTINATION ${stage}/fenwari)

execute_process(COMMAND ${doxygen} ${FENWARI_BINARY_DIR}/Doxyfile WORKING_DIRECTORY ${FENWARI_BINARY_DIR}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "doxygen failed (${result}): see its warnings above. They name the staged copies in "
                      "${FENWARI_DOCS_STAGE}, whose lines are those of the headers in the source tree (the "
                      "folders listed in cmake/Docs.cmake).")
endif()
