# Writes VERSION_HEADER with the release number and the source revision of SOURCE_DIR, touching it
# only when the text changes so a rebuild follows a new commit and nothing else.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(rc EQUAL 0 AND NOT revision STREQUAL "")
  set(text "${RELEASE}+${revision}")
else()
  set(text "${RELEASE}")
endif()
set(content "// Generated at build time.\n#pragma once\n#define VELMORANT_VERSION_TEXT \"${text}\"\n")
if(EXISTS ${VERSION_HEADER})
  file(READ ${VERSION_HEADER} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${VERSION_HEADER} "${content}")
endif()
