# Run by cpack after it has written the packages (CPACK_POST_BUILD_SCRIPTS).
# For a library in /usr/lib CPack writes a postinst and a postrm that only
# call ldconfig; the package's ldconfig trigger (packaging/debian/triggers)
# does that job, so the scripts are taken out and the package rebuilt with
# dpkg-deb. Anything else in a script is left alone, and so are zips.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(STRINGS "${path}" lines)
    list(FILTER lines EXCLUDE REGEX "^#!|^set -e$|^[ \t]*$|ldconfig|^fi$|^if |^then$")
    if(lines)
      message(FATAL_ERROR "${script} of ${package} does more than call ldconfig: ${lines}")
    endif()
    file(REMOVE "${path}")
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
