# Checks build_info.cmake: an empty record outside a git checkout and with EMPTY=ON.
# Inputs: SCRATCH (a directory to work in), SOURCE_DIR, GIT, TEMPLATE, SCRIPT.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/not-a-checkout")

function(generate out source empty)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DOUT=${out} -DTEMPLATE=${TEMPLATE} -DSOURCE_DIR=${source}
    -DGIT=${GIT} -DEMPTY=${empty} -DTOOLCHAIN_VERSION_IN=1.0 -DCOMPILER_IN=GNU -DPLATFORM_IN=linux/x86_64
    -P ${SCRIPT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "build_info.cmake failed for ${source}")
  endif()
endfunction()

# Counts the fields of a generated record that hold a value.
function(filled_fields out file)
  file(STRINGS "${file}" lines REGEX "R\"arkvale\\(.+\\)arkvale\"")
  list(LENGTH lines n)
  set(${out} ${n} PARENT_SCOPE)
endfunction()

generate("${SCRATCH}/outside.cpp" "${SCRATCH}/not-a-checkout" OFF)
filled_fields(n "${SCRATCH}/outside.cpp")
if(NOT n EQUAL 0)
  message(FATAL_ERROR "outside a git checkout ${n} fields are filled")
endif()

generate("${SCRATCH}/emptied.cpp" "${SOURCE_DIR}" ON)
filled_fields(n "${SCRATCH}/emptied.cpp")
if(NOT n EQUAL 0)
  message(FATAL_ERROR "with EMPTY=ON ${n} fields are filled")
endif()

if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  generate("${SCRATCH}/filled.cpp" "${SOURCE_DIR}" OFF)
  filled_fields(n "${SCRATCH}/filled.cpp")
  if(n LESS 5)
    message(FATAL_ERROR "in the git checkout only ${n} fields are filled")
  endif()
endif()
