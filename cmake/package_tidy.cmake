# Run by CPack after the staging install, before the package is made
# (CPACK_PRE_BUILD_SCRIPTS): what Debian asks of the files that the install rules leave.
# Manual pages (whatever pages the build made) and the changelog are compressed with
# gzip -9n, and the libraries in the package's private folder are not executable.
find_program(GZIP gzip REQUIRED)
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE files RELATIVE "${stage}" "${stage}/*")
foreach(file IN LISTS files)
  if(file MATCHES "^usr/share/man/man[1-9]/[^/]+\\.[1-9]$" OR file STREQUAL "usr/share/doc/velmora/changelog")
    execute_process(COMMAND ${GZIP} -9nf "${stage}/${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip ${stage}/${file} failed")
    endif()
  elseif(file MATCHES "^usr/lib/velmora/[^/]+\\.so$")
    file(CHMOD "${stage}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
