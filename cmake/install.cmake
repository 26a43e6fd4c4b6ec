# `cmake --install`: the binary and its completion scripts for bash, zsh and fish, which the
# built program writes itself (arkvale completion SHELL).
include(GNUInstallDirs)

set(ARKVALE_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  CACHE STRING "Where the bash completion script is installed (relative to the prefix)")
set(ARKVALE_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions"
  CACHE STRING "Where the zsh completion function is installed (relative to the prefix)")
set(ARKVALE_FISH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d"
  CACHE STRING "Where the fish completion script is installed (relative to the prefix)")

set(arkvale_completion_dir ${CMAKE_BINARY_DIR}/completions)
set(arkvale_completions "")
foreach(shell bash zsh fish)
  set(file ${arkvale_completion_dir}/arkvale.${shell})
  add_custom_command(OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${arkvale_completion_dir}
    COMMAND $<TARGET_FILE:arkvale> completion ${shell} > ${file}
    DEPENDS arkvale
    COMMENT "Completion script for ${shell}"
    VERBATIM)
  list(APPEND arkvale_completions ${file})
endforeach()
add_custom_target(arkvale_completions ALL DEPENDS ${arkvale_completions})

install(TARGETS arkvale RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${arkvale_completion_dir}/arkvale.bash DESTINATION ${ARKVALE_BASH_COMPLETION_DIR} RENAME arkvale)
install(FILES ${arkvale_completion_dir}/arkvale.zsh DESTINATION ${ARKVALE_ZSH_COMPLETION_DIR} RENAME _arkvale)
install(FILES ${arkvale_completion_dir}/arkvale.fish DESTINATION ${ARKVALE_FISH_COMPLETION_DIR} RENAME arkvale.fish)

# The installed tree: the files are there, the binary runs, the scripts load in their shells.
add_test(NAME install_tree
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSCRATCH=${CMAKE_BINARY_DIR}/install-test
    -DBINDIR=${CMAKE_INSTALL_BINDIR} -DBASH_DIR=${ARKVALE_BASH_COMPLETION_DIR} -DZSH_DIR=${ARKVALE_ZSH_COMPLETION_DIR}
    -DFISH_DIR=${ARKVALE_FISH_COMPLETION_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/install_test.cmake)
set_tests_properties(install_tree PROPERTIES LABELS unit)
