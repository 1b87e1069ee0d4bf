# The HTML reference of the public API: cmake --build BUILD --target docs writes BUILD/docs/html
# (the target is fenwari_docs when the project is built inside another one).
#
# Included by the top CMakeLists.txt, this file configures the Doxyfile and adds the docs target.
# The target always exists: it runs this same file as a script (cmake -P), which looks for doxygen
# when the reference is built, so that a doxygen installed after configuring is found without
# configuring again, and a missing one fails the build with a message saying so.
#
# The script stages the public headers of the source tree, the generated fenwari/Version.h and the
# test kit's headers into one tree, BUILD/docs/include/fenwari, before running doxygen on it: the
# reference then shows one fenwari folder, as a program includes the headers, in place of one
# folder per tree they come from.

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
set(stage ${FENWARI_DOCS_STAGE}/fenwari)
file(REMOVE_RECURSE ${FENWARI_DOCS_STAGE} ${FENWARI_DOCS_OUTPUT}/html)
file(MAKE_DIRECTORY ${stage}/testing)
file(GLOB headers ${FENWARI_SOURCE_DIR}/include/fenwari/*.h)
file(GLOB kit_headers ${FENWARI_SOURCE_DIR}/testing/include/fenwari/testing/*.h)
file(COPY ${headers} ${FENWARI_BINARY_DIR}/include/fenwari/Version.h DESTINATION ${stage})
file(COPY ${kit_headers} DESTINATION ${stage}/testing)

execute_process(COMMAND ${doxygen} ${FENWARI_BINARY_DIR}/Doxyfile WORKING_DIRECTORY ${FENWARI_BINARY_DIR}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "doxygen failed (${result}): see its warnings above. They name the staged copies in "
                      "${FENWARI_DOCS_STAGE}, whose lines are those of the headers in include/fenwari and "
                      "testing/include/fenwari/testing.")
endif()
