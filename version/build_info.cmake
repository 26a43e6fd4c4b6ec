# Writes the build's version record (OUT) from the git checkout at SOURCE_DIR.
# Run at every build by the target arkvale_version_build_info_gen; configure_file leaves
# OUT untouched when nothing changed, so nothing recompiles then.
#
# Inputs: OUT, TEMPLATE, SOURCE_DIR, GIT (may be empty), EMPTY (ON: leave every field
# empty), TOOLCHAIN_VERSION_IN, COMPILER_IN, PLATFORM_IN.
foreach(field VERSION VERSION_STRATEGY COMMIT_HASH GIT_BRANCH GIT_TAG COMMIT_TIMESTAMP TOOLCHAIN_VERSION COMPILER PLATFORM)
  set(${field} "")
endforeach()

function(git out)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" ${ARGN}
    OUTPUT_VARIABLE value RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    set(${out} "${value}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(NOT EMPTY AND GIT AND EXISTS "${SOURCE_DIR}/.git")
  git(COMMIT_HASH rev-parse --verify HEAD)
endif()
if(COMMIT_HASH)
  git(VERSION describe --tags)
  if(VERSION)
    set(VERSION_STRATEGY git-describe)
  endif()
  git(GIT_BRANCH symbolic-ref --quiet --short HEAD)
  git(GIT_TAG describe --tags --exact-match)
  git(COMMIT_TIMESTAMP show -s --format=%cI HEAD)
  set(TOOLCHAIN_VERSION "${TOOLCHAIN_VERSION_IN}")
  set(COMPILER "${COMPILER_IN}")
  set(PLATFORM "${PLATFORM_IN}")
endif()

configure_file("${TEMPLATE}" "${OUT}" @ONLY)
