# What users read about the programs, made at build time from each program's own --help so that nothing is
# written twice: a manual page by help2man (build/man/man1/PROGRAM.1), with the sections no help holds
# (ENVIRONMENT, FILES, EXAMPLES, SEE ALSO) from tools/man/PROGRAM.h2m, and a bash completion of its commands,
# options, operands and option values (build/bash-completion/completions/PROGRAM). Both are installed. Without
# help2man the build goes on without manual pages; scripts/setup installs it.
set(LX_PROGRAMS lxcomm-host lxcomm-peer lxregsvr lxcreate)
# The NAME line of each manual page.
set(LX_DESCRIPTION_lxcomm-host "run the CommunicationManager component on the message files of a folder")
set(LX_DESCRIPTION_lxcomm-peer "the counterpart of a CommunicationManager host: send, follow and stream messages")
set(LX_DESCRIPTION_lxregsvr "register a component module in the registry store, or remove its registration")
set(LX_DESCRIPTION_lxcreate "create a registered component by its program identifier, as a host would")

find_program(LX_HELP2MAN help2man)
if(LX_HELP2MAN)
  set(LX_MANUAL_PAGES ON)
else()
  set(LX_MANUAL_PAGES OFF)
  message(STATUS "help2man not found: the programs' manual pages are not made (bash scripts/setup installs it)")
endif()

set(LX_MAN_DIR ${PROJECT_BINARY_DIR}/man/man1)
set(LX_COMPLETION_DIR ${PROJECT_BINARY_DIR}/bash-completion/completions)
set(LX_PROGRAM_HELP_FILES "")
foreach(program IN LISTS LX_PROGRAMS)
  add_custom_command(OUTPUT ${LX_COMPLETION_DIR}/${program}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DNAME=${program}
            -DOUTPUT=${LX_COMPLETION_DIR}/${program} -P ${PROJECT_SOURCE_DIR}/cmake/MakeCompletion.cmake
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/MakeCompletion.cmake ${PROJECT_SOURCE_DIR}/cmake/completion.bash.in
    COMMENT "Bash completion of ${program} from its --help"
    VERBATIM)
  list(APPEND LX_PROGRAM_HELP_FILES ${LX_COMPLETION_DIR}/${program})
  install(FILES ${LX_COMPLETION_DIR}/${program} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    COMPONENT tools)
  if(LX_MANUAL_PAGES)
    add_custom_command(OUTPUT ${LX_MAN_DIR}/${program}.1
      COMMAND ${CMAKE_COMMAND} -E make_directory ${LX_MAN_DIR}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${LX_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${program}>
              -DVERSION=${PROJECT_VERSION} "-DDESCRIPTION=${LX_DESCRIPTION_${program}}"
              -DINCLUDE=${PROJECT_SOURCE_DIR}/tools/man/${program}.h2m
              -DOUTPUT=${LX_MAN_DIR}/${program}.1 -P ${PROJECT_SOURCE_DIR}/cmake/MakeManualPage.cmake
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/MakeManualPage.cmake ${PROJECT_SOURCE_DIR}/tools/man/${program}.h2m
      COMMENT "Manual page of ${program} from its --help"
      VERBATIM)
    # Installed compressed, as Debian wants manual pages; man reads either.
    add_custom_command(OUTPUT ${LX_MAN_DIR}/${program}.1.gz
      COMMAND sh -c "gzip -9n < \"$1\" > \"$1.gz\"" sh ${LX_MAN_DIR}/${program}.1
      DEPENDS ${LX_MAN_DIR}/${program}.1
      VERBATIM)
    list(APPEND LX_PROGRAM_HELP_FILES ${LX_MAN_DIR}/${program}.1 ${LX_MAN_DIR}/${program}.1.gz)
    install(FILES ${LX_MAN_DIR}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endforeach()
add_custom_target(program-help ALL DEPENDS ${LX_PROGRAM_HELP_FILES})
