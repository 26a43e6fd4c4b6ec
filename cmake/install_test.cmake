# Installs the build into SCRATCH and checks the installed tree.
# Inputs: BUILD_DIR, SCRATCH, BINDIR, BASH_DIR, ZSH_DIR, FISH_DIR (relative to the prefix).
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${SCRATCH}"
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()

function(check cmd what)
  execute_process(COMMAND ${cmd} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}): ${out}${err}")
  endif()
endfunction()

set(bin "${SCRATCH}/${BINDIR}/arkvale")
check("${bin}" "the installed binary" version --short)
foreach(file "${SCRATCH}/${BASH_DIR}/arkvale" "${SCRATCH}/${ZSH_DIR}/_arkvale" "${SCRATCH}/${FISH_DIR}/arkvale.fish")
  file(SIZE "${file}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "${file} is empty")
  endif()
endforeach()
# Each script loads in its shell and registers a completion for arkvale.
find_program(BASH bash)
if(BASH)
  check("${BASH}" "the bash completion script" -c "source '${SCRATCH}/${BASH_DIR}/arkvale' && complete -p arkvale")
endif()
find_program(ZSH zsh)
if(ZSH)
  check("${ZSH}" "the zsh completion function" -f -c
    "fpath=('${SCRATCH}/${ZSH_DIR}' $fpath); autoload -U compinit; compinit -u -d '${SCRATCH}/zcompdump'; (( $+_comps[arkvale] ))")
endif()
find_program(FISH fish)
if(FISH)
  check("${FISH}" "the fish completion script" --no-config -c
    "source '${SCRATCH}/${FISH_DIR}/arkvale.fish'; complete -c arkvale | string length -q")
endif()
