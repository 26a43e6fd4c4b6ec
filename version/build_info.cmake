# Writes the build's version record (OUT).
# Run at every build by the target arkvale_version_build_info_gen; configure_file leaves
# OUT untouched when nothing changed, so nothing recompiles then.
#
# The version is the project's own (PROJECT_VERSION_IN, from project(VERSION) of the top
# CMakeLists.txt), so that every build - from a tag, past a tag, from a tree without git -
# carries a semantic version that constraints can be checked against. From a git checkout
# the version gains build metadata, which never changes precedence:
#   at a tag, clean              0.1.0
#   3 commits past the last tag  0.1.0+3.g645a5d9
#   no tag reachable             0.1.0+g645a5d9
#   uncommitted changes          ... + ".dirty" (0.1.0+dirty at a tag)
#
# Inputs: OUT, TEMPLATE, SOURCE_DIR, GIT (may be empty), EMPTY (ON: leave every field
# empty), PROJECT_VERSION_IN, TOOLCHAIN_VERSION_IN, COMPILER_IN, PLATFORM_IN.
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

if(NOT EMPTY)
  set(VERSION "${PROJECT_VERSION_IN}")
  set(VERSION_STRATEGY "project")
  set(TOOLCHAIN_VERSION "${TOOLCHAIN_VERSION_IN}")
  set(COMPILER "${COMPILER_IN}")
  set(PLATFORM "${PLATFORM_IN}")
  if(GIT AND EXISTS "${SOURCE_DIR}/.git")
    git(COMMIT_HASH rev-parse --verify HEAD)
  endif()
endif()

if(COMMIT_HASH)
  set(VERSION_STRATEGY "project+git")
  git(GIT_BRANCH symbolic-ref --quiet --short HEAD)
  git(GIT_TAG describe --tags --exact-match)
  git(COMMIT_TIMESTAMP show -s --format=%cI HEAD)
  git(short_hash rev-parse --short=7 HEAD)

  set(metadata "")
  # "<tag>-<distance>-g<hash>" when a tag is reachable.
  git(described describe --tags --long --abbrev=7)
  if(described MATCHES "-([0-9]+)-g[0-9a-f]+$")
    if(NOT CMAKE_MATCH_1 EQUAL 0)
      list(APPEND metadata "${CMAKE_MATCH_1}" "g${short_hash}")
    endif()
  else()
    list(APPEND metadata "g${short_hash}")
  endif()
  # Changes to tracked files; untracked files do not make a build dirty.
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" diff-index --quiet HEAD --
    RESULT_VARIABLE dirty OUTPUT_QUIET ERROR_QUIET)
  if(dirty EQUAL 1)
    list(APPEND metadata "dirty")
  endif()
  if(metadata)
    list(JOIN metadata "." metadata)
    string(APPEND VERSION "+${metadata}")
  endif()

  # A tag on this very commit that names another version is a release mistake worth seeing.
  if(GIT_TAG MATCHES "^v?([0-9]+\\.[0-9]+\\.[0-9]+)$" AND NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION_IN)
    message(WARNING "tag ${GIT_TAG} does not match the project version ${PROJECT_VERSION_IN}")
  endif()
endif()

configure_file("${TEMPLATE}" "${OUT}" @ONLY)
