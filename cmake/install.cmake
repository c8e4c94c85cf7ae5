# The installed tree, and the build tree's copy of the programs' data.
#
#   bin/velmora-host, bin/velmora-phone        the programs (RPATH $ORIGIN/../lib/velmora)
#   lib/velmora/                               the plug-in and the host libraries (RPATH $ORIGIN),
#                                              and the KDE Connect module the SDK opens
#   share/velmora/res/                         the pop-up layouts
#   share/velmora/velmora-host.properties      the host's logging configuration
#   share/velmora/examples/                    the bundled tour and its images
#   share/man/man1/                            velmora-host(1), velmora-phone(1)
#
# The programs find everything relative to their own folder, never through a path of the
# source or build tree, so a copied or moved installation keeps working. The build tree
# has the same data folder (share/velmora beside bin/), filled at build time.

set(VELMORA_INSTALL_BINDIR bin)
set(VELMORA_INSTALL_LIBDIR lib/velmora)
set(VELMORA_INSTALL_DATADIR share/velmora)

file(GLOB_RECURSE VELMORA_RES_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/res/*)
set(VELMORA_PROPERTIES ${PROJECT_SOURCE_DIR}/host/app/velmora-host.properties)
set(VELMORA_DATA_STAMP ${PROJECT_BINARY_DIR}/share/velmora.stamp)
add_custom_command(OUTPUT ${VELMORA_DATA_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELMORA_DATA_DIR}/res
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/res ${VELMORA_DATA_DIR}/res
  COMMAND ${CMAKE_COMMAND} -E copy ${VELMORA_PROPERTIES} ${VELMORA_DATA_DIR}/velmora-host.properties
  COMMAND ${CMAKE_COMMAND} -E touch ${VELMORA_DATA_STAMP}
  DEPENDS ${VELMORA_RES_FILES} ${VELMORA_PROPERTIES}
  COMMENT "Copying the layouts and the logging configuration to ${VELMORA_DATA_DIR}")
add_custom_target(velmora-data ALL DEPENDS ${VELMORA_DATA_STAMP})
add_dependencies(velmora-host velmora-data)

set(VELMORA_INSTALLED_LIBRARIES Velmora TarnPluginsManager winapi DuiLib hostlog Util IPCMessage
    FarlinkSDK FarlinkKdeConnect TarnTipsSDK TandrelUtil VelmoraHostCommon)
set_target_properties(velmora-host velmora-phone PROPERTIES INSTALL_RPATH "$ORIGIN/../${VELMORA_INSTALL_LIBDIR}")
set_target_properties(${VELMORA_INSTALLED_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS velmora-host velmora-phone RUNTIME DESTINATION ${VELMORA_INSTALL_BINDIR})
install(TARGETS ${VELMORA_INSTALLED_LIBRARIES} LIBRARY DESTINATION ${VELMORA_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/res DESTINATION ${VELMORA_INSTALL_DATADIR})
install(FILES ${VELMORA_PROPERTIES} DESTINATION ${VELMORA_INSTALL_DATADIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/tour.jsonl DESTINATION ${VELMORA_INSTALL_DATADIR}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/images DESTINATION ${VELMORA_INSTALL_DATADIR}/examples)
# The man pages: their options and commands parts are made from the programs' --help (the
# same option and command tables print both), so an option cannot be left out of its page.
# Not in the fuzzing build, which is never installed.
if(NOT VELMORA_FUZZ)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(VELMORA_MAN_DIR ${PROJECT_BINARY_DIR}/share/man/man1)
  set(VELMORA_MAN_PAGES)
  foreach(page velmora-host velmora-phone)
    add_custom_command(OUTPUT ${VELMORA_MAN_DIR}/${page}.1
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMORA_MAN_DIR}
      COMMAND ${CMAKE_COMMAND} -E env VELMORA_SANITIZE=${VELMORA_SANITIZE}
              ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/docs/man/make_page.py
              $<TARGET_FILE_DIR:velmora-host> ${PROJECT_SOURCE_DIR}/docs/man/${page}.1.in ${VELMORA_MAN_DIR}/${page}.1
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/make_page.py ${PROJECT_SOURCE_DIR}/docs/man/${page}.1.in
              velmora-host velmora-phone
      COMMENT "Making the man page ${page}(1) from the programs' usage")
    list(APPEND VELMORA_MAN_PAGES ${VELMORA_MAN_DIR}/${page}.1)
  endforeach()
  add_custom_target(velmora-man-pages ALL DEPENDS ${VELMORA_MAN_PAGES})
  install(FILES ${VELMORA_MAN_PAGES} DESTINATION share/man/man1)
endif()

# Both programs answer --version with the project's version.
target_compile_definitions(velmora-host PRIVATE VELMORA_VERSION="${PROJECT_VERSION}")
target_compile_definitions(velmora-phone PRIVATE VELMORA_VERSION="${PROJECT_VERSION}")
