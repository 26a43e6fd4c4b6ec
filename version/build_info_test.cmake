# Checks build_info.cmake on scratch checkouts: the version it records at a tag, past a
# tag, without a tag, with uncommitted changes, outside a git checkout (an exported source
# tree) and with EMPTY=ON.
# Inputs: SCRATCH (a directory to work in), SOURCE_DIR, GIT, TEMPLATE, SCRIPT.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/not-a-checkout")

function(generate out source empty)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DOUT=${out} -DTEMPLATE=${TEMPLATE} -DSOURCE_DIR=${source}
    -DGIT=${GIT} -DEMPTY=${empty} -DPROJECT_VERSION_IN=0.3.1 -DTOOLCHAIN_VERSION_IN=1.0 -DCOMPILER_IN=GNU
    -DPLATFORM_IN=linux/x86_64 -P ${SCRIPT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "build_info.cmake failed for ${source}")
  endif()
endfunction()

# The value of one field of a generated record.
function(field out file name)
  file(READ "${file}" text)
  if(NOT text MATCHES "\\.${name} = R\"arkvale\\(([^)]*)\\)arkvale\"")
    message(FATAL_ERROR "no field ${name} in ${file}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# Counts the fields of a generated record that hold a value.
function(filled_fields out file)
  file(STRINGS "${file}" lines REGEX "R\"arkvale\\(.+\\)arkvale\"")
  list(LENGTH lines n)
  set(${out} ${n} PARENT_SCOPE)
endfunction()

function(expect_version source expected)
  generate("${SCRATCH}/out.cpp" "${source}" OFF)
  field(version "${SCRATCH}/out.cpp" Version)
  if(NOT version MATCHES "${expected}")
    message(FATAL_ERROR "version \"${version}\" does not match \"${expected}\" (${source})")
  endif()
endfunction()

# An exported tree without git: the project's version alone, and the build's own fields.
generate("${SCRATCH}/outside.cpp" "${SCRATCH}/not-a-checkout" OFF)
field(version "${SCRATCH}/outside.cpp" Version)
field(hash "${SCRATCH}/outside.cpp" CommitHash)
field(compiler "${SCRATCH}/outside.cpp" Compiler)
if(NOT version STREQUAL "0.3.1" OR NOT hash STREQUAL "" OR NOT compiler STREQUAL "GNU")
  message(FATAL_ERROR "outside a git checkout: version \"${version}\", hash \"${hash}\", compiler \"${compiler}\"")
endif()

generate("${SCRATCH}/emptied.cpp" "${SOURCE_DIR}" ON)
filled_fields(n "${SCRATCH}/emptied.cpp")
if(NOT n EQUAL 0)
  message(FATAL_ERROR "with EMPTY=ON ${n} fields are filled")
endif()

if(NOT GIT)
  return()
endif()

set(repo "${SCRATCH}/repo")
file(MAKE_DIRECTORY "${repo}")
function(run)
  execute_process(COMMAND "${GIT}" -C "${repo}" -c user.name=t -c user.email=t@t ${ARGN}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN}: ${err}")
  endif()
endfunction()
run(init -q)
file(WRITE "${repo}/f" "1\n")
run(add f)
run(commit -q -m one)
expect_version("${repo}" "^0\\.3\\.1\\+g[0-9a-f]+$")          # no tag yet
run(tag v0.3.1)
expect_version("${repo}" "^0\\.3\\.1$")                        # at the tag
file(WRITE "${repo}/f" "2\n")
expect_version("${repo}" "^0\\.3\\.1\\+dirty$")                # at the tag, changed
run(commit -q -a -m two)
expect_version("${repo}" "^0\\.3\\.1\\+1\\.g[0-9a-f]+$")       # one commit past it
file(WRITE "${repo}/f" "3\n")
expect_version("${repo}" "^0\\.3\\.1\\+1\\.g[0-9a-f]+\\.dirty$")
