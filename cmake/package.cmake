# What makes the installed tree a desktop program, and the Debian package of it.
#
#   lib/systemd/user/velmora.service           the systemd user unit (share/systemd/user
#                                              outside /usr, where systemd --user looks)
#   SYSCONF/xdg/autostart/velmora.desktop      the XDG autostart entry for sessions without
#                                              systemd (SYSCONF: /etc for the prefix /usr,
#                                              else PREFIX/etc)
#   lib/firewalld/services/velmora.xml         firewalld's service for the KDE Connect port
#   SYSCONF/ufw/applications.d/velmora         ufw's application profile for it
#   share/doc/velmora/                         copyright, changelog (.gz in the package)
#
# The unit and the entry name the installed velmora-host by its absolute path, so they are
# written at install time, when the prefix (cmake --install --prefix, or the package's
# /usr) is known.
#
# cpack -G DEB (scripts/package) builds velmora_VERSION_ARCH.deb from these install rules:
# its dependencies come from the programs' and libraries' shared libraries
# (dpkg-shlibdeps), files are stripped, manual pages and the changelog compressed.

set(VELMORA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
install(CODE "set(VELMORA_PACKAGING_DIR \"${VELMORA_PACKAGING_DIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_session_files.cmake)

string(TIMESTAMP VELMORA_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(VELMORA_VERSION ${PROJECT_VERSION})
configure_file(${VELMORA_PACKAGING_DIR}/changelog ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
install(FILES ${VELMORA_PACKAGING_DIR}/copyright ${PROJECT_BINARY_DIR}/packaging/changelog
        DESTINATION share/doc/velmora)

set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Velmora developers")
set(CPACK_PACKAGE_CONTACT "Velmora developers <velmora@users.noreply.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "phone notifications as desktop pop-ups, over KDE Connect")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # velmora_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary first and indents these lines; an empty line parts paragraphs.
set(CPACK_PACKAGE_DESCRIPTION
    "Velmora shows the notifications of an Android phone running the KDE Connect
app as small pop-ups at the bottom right of an X11 desktop. Dismissing a
pop-up, pressing one of its actions or typing a reply goes back to the phone;
verification codes land on the clipboard.

The package holds the live host (velmora-host), which loads the Velmora
plug-in, a phone simulator (velmora-phone), a systemd user unit and an XDG
autostart entry to start the host at login, and firewalld and ufw files for
the KDE Connect port (TCP and UDP 1716).")
# Files in /etc are the administrator's: dpkg keeps their changes on upgrade.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles
     "/etc/xdg/autostart/velmora.desktop\n/etc/ufw/applications.d/velmora\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# After the staging install, before the archive: Debian's compression and modes.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_tidy.cmake)
set(CPACK_GENERATOR DEB)
include(CPack)
