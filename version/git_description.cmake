# Writes OUTPUT, a header defining VELLUMIN_GIT_DESCRIPTION: DESCRIPTION when given, else what
# `git describe --always --dirty` says of SOURCE_DIR, else, for sources unpacked from
# `git archive`, the description or commit that the archive wrote into version/archive.txt, else
# "" (a source tree that is neither, or no git). The file is rewritten only when its text
# changes, so that an unchanged checkout rebuilds nothing.
if(NOT DEFINED DESCRIPTION OR DESCRIPTION STREQUAL "")
  set(DESCRIPTION "")
  find_program(GIT git)
  if(GIT)
    # Only the project's own checkout counts, not a repository that happens to hold the sources.
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
      OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" source)
    endif()
    if(rc EQUAL 0 AND top STREQUAL source)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty
        OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
      if(rc EQUAL 0)
        set(DESCRIPTION "${described}")
      endif()
    endif()
  endif()
endif()
if(DESCRIPTION STREQUAL "" AND EXISTS "${SOURCE_DIR}/version/archive.txt")
  file(STRINGS "${SOURCE_DIR}/version/archive.txt" lines REGEX "^(describe|commit)=")
  foreach(line IN LISTS lines)
    # A placeholder left as it stands is no answer (the file of a checkout).
    if(DESCRIPTION STREQUAL "" AND line MATCHES "^(describe|commit)=([^$].*)$")
      set(DESCRIPTION "${CMAKE_MATCH_2}")
    endif()
  endforeach()
endif()
string(REPLACE "\\" "\\\\" DESCRIPTION "${DESCRIPTION}")
string(REPLACE "\"" "\\\"" DESCRIPTION "${DESCRIPTION}")
set(text "// Generated at build time by version/git_description.cmake.\n#define VELLUMIN_GIT_DESCRIPTION \"${DESCRIPTION}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
