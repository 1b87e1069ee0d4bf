# The name of the build that the tools' --version shows beside the version: "git <commit>" for a
# build from a git checkout, "git <commit>, modified" when tracked files differ from that commit
# (untracked files do not count), and nothing for sources that are not a checkout of their own
# (a source archive, also one unpacked inside another project's repository, or no git at all).
#
# Run as a script at every build of the tools (see tools/CMakeLists.txt):
#   cmake -DSOURCE_DIR=<project sources> -DOUTPUT=<file.cpp> [-DGIT=<git>] -P ToolBuildId.cmake
# It writes OUTPUT only when its text changes, so that an unchanged build id rebuilds nothing.

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "ToolBuildId.cmake needs -DSOURCE_DIR=... and -DOUTPUT=...")
endif()

set(build_id "")
# The git that configuring found, else one on the PATH now.
if(GIT AND EXISTS "${GIT}")
  set(git "${GIT}")
else()
  find_program(git NAMES git NO_CACHE)
endif()
if(git)
  # The sources are a checkout of their own when they are the top of the work tree git finds.
  execute_process(COMMAND "${git}" rev-parse --show-prefix WORKING_DIRECTORY "${SOURCE_DIR}"
                  RESULT_VARIABLE failed OUTPUT_VARIABLE prefix ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed AND prefix STREQUAL "")
    execute_process(COMMAND "${git}" rev-parse --short=7 --verify -q HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                    RESULT_VARIABLE failed OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
    set(build_id "git ${commit}")
    # Without the optional lock, so that a build never competes with a git command in the same
    # repository for the index.
    execute_process(COMMAND "${git}" --no-optional-locks status --porcelain --untracked-files=no
                    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE failed OUTPUT_VARIABLE changes ERROR_QUIET)
    if(failed OR NOT changes STREQUAL "")
      string(APPEND build_id ", modified")
    endif()
  endif()
endif()

file(CONFIGURE OUTPUT "${OUTPUT}" @ONLY CONTENT [[
// Written by cmake/ToolBuildId.cmake at build time.
#include "common/ToolVersion.h"

namespace fenwari_tools {

const char* const kBuildId = "@build_id@";

}  // namespace fenwari_tools
]])
