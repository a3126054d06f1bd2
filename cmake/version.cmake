# Run at every build (cmake -P): writes OUT, the header of the build's
# version and commit, and only when its text changes, so that an unchanged
# commit rebuilds nothing. SOURCE_DIR, VERSION and OUT come from the caller.
#   commit: the short hash, "+dirty" when tracked files differ from it;
#   "unknown" when SOURCE_DIR is no git checkout of its own (a tarball).
set(_commit unknown)
find_program(_git git)
if(_git)
  # --no-optional-locks: a build must not take the index lock from a git
  # command that someone runs in the same tree meanwhile.
  set(_cmd ${_git} --no-optional-locks -C ${SOURCE_DIR})
  execute_process(COMMAND ${_cmd} rev-parse --show-toplevel OUTPUT_VARIABLE _top RESULT_VARIABLE _rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" _source)
  if(_rc EQUAL 0)
    file(REAL_PATH "${_top}" _top)
  endif()
  if(_rc EQUAL 0 AND _top STREQUAL _source)
    execute_process(COMMAND ${_cmd} rev-parse --short=7 HEAD OUTPUT_VARIABLE _hash RESULT_VARIABLE _rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_rc EQUAL 0 AND _hash MATCHES "^[0-9a-f]+$")
      set(_commit ${_hash})
      execute_process(COMMAND ${_cmd} status --porcelain --untracked-files=no OUTPUT_VARIABLE _changes
                      RESULT_VARIABLE _rc ERROR_QUIET)
      if(NOT _rc EQUAL 0 OR NOT _changes STREQUAL "")
        string(APPEND _commit "+dirty")
      endif()
    endif()
  endif()
endif()
set(_text "// Written at build time by cmake/version.cmake: do not edit.\n#pragma once\n\n#define CAM_BUILD_VERSION \"${VERSION}\"\n#define CAM_BUILD_COMMIT \"${_commit}\"\n")
set(_old "")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUT} "${_text}")
endif()
