# What `cmake --install` puts in place (with --prefix /usr: the layout of the
# Debian package) and the package itself (`cpack -G DEB`).

# The completion scripts and the man page come from the built program itself,
# so they cannot drift from it. A cross build cannot run it: it ships neither.
if(NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  set(BRINDLE_GENERATED ${CMAKE_BINARY_DIR}/generated)
  set(BRINDLE_COMPLETIONS "")
  foreach(shell bash zsh fish)
    set(out ${BRINDLE_GENERATED}/completion.${shell})
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${BRINDLE_GENERATED}
      COMMAND sh -c "\"$1\" completion $2 > \"$3\"" sh $<TARGET_FILE:brindle> ${shell} ${out}
      DEPENDS brindle
      COMMENT "Generating the ${shell} completion"
      VERBATIM)
    list(APPEND BRINDLE_COMPLETIONS ${out})
  endforeach()
  # The settings keys' part of the page comes from brindle_man_sections, built
  # from the program's own list of keys.
  add_custom_command(
    OUTPUT ${BRINDLE_GENERATED}/brindle.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BRINDLE_GENERATED}
    COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/gen-manpage.sh $<TARGET_FILE:brindle>
            $<TARGET_FILE:brindle_man_sections> ${PROJECT_VERSION} ${BRINDLE_GENERATED}/brindle.1
    # -n: no name or time in the header, so the same page gives the same file.
    COMMAND gzip -9nf ${BRINDLE_GENERATED}/brindle.1
    DEPENDS brindle brindle_man_sections ${CMAKE_SOURCE_DIR}/packaging/gen-manpage.sh
    COMMENT "Generating the man page brindle(1)"
    VERBATIM)
  add_custom_target(brindle_docs ALL DEPENDS ${BRINDLE_COMPLETIONS}
                                             ${BRINDLE_GENERATED}/brindle.1.gz)

  install(FILES ${BRINDLE_GENERATED}/completion.bash
          DESTINATION share/bash-completion/completions RENAME brindle)
  install(FILES ${BRINDLE_GENERATED}/completion.zsh
          DESTINATION share/zsh/vendor-completions RENAME _brindle)
  install(FILES ${BRINDLE_GENERATED}/completion.fish
          DESTINATION share/fish/vendor_completions.d RENAME brindle.fish)
  install(FILES ${BRINDLE_GENERATED}/brindle.1.gz DESTINATION share/man/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
          DESTINATION share/doc/brindle)
endif()

# The component `program` is what running brindle needs, metrics_listen
# included: `cmake --install build --component program` (README, "From source").
install(TARGETS brindle RUNTIME DESTINATION bin COMPONENT program)
if(NOT WIN32)
  # Where src/service/metrics_module_posix.cc looks: lib/brindle beside bin/.
  install(TARGETS brindle_metrics LIBRARY DESTINATION lib/brindle COMPONENT program)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/brindle.service
                ${CMAKE_SOURCE_DIR}/packaging/brindle@.service DESTINATION lib/systemd/system)
endif()
if(TARGET brindle_job_server)
  install(PROGRAMS $<TARGET_FILE:brindle_job_server> DESTINATION bin RENAME brindle-job-server)
  # Stripping (cmake --install --strip, CPACK_STRIP_FILES) reaches install(TARGETS)
  # only, and a target cannot be installed under another name: strip it here.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/brindle-job-server\"
                      RESULT_VARIABLE strip_status)
      if(NOT strip_status EQUAL 0)
        message(FATAL_ERROR \"strip brindle-job-server: \${strip_status}\")
      endif()
    endif()")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brindle)
set(CPACK_PACKAGE_VENDOR brindle)
set(CPACK_PACKAGE_CONTACT "brindle maintainers <brindle@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "job runner agent for a brindle job server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # brindle_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl and libsystemd are opened at run time, which dpkg-shlibdeps cannot
# see; adduser runs in the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcurl4 (>= 7.88), libsystemd0")
# bash-completion loads the installed completion; python3-venv is what the
# python_venv handler runs, bubblewrap its sandbox (venv_sandbox, on in the
# shipped unit); docker.io is the docker handler's engine. A runner with the
# docker handler alone installs without either.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, python3-venv, bubblewrap")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "docker.io")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
