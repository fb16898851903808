# The Debian package (cpack in the build folder, or scripts/selloria package): the program in
# /usr/bin, stripped, with its desktop entry, icon, AppStream data, copyright and changelog,
# and the user timer that revokes expired links (/usr/lib/systemd/user).
include(GNUInstallDirs)

set(SELLORIA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(SELLORIA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/selloria)

# The resident office opens the office suite's UNO libraries from its program folder.
set_target_properties(selloria PROPERTIES INSTALL_RPATH ${OFFICE_PROGRAM_DIR})
install(TARGETS selloria RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(SELLORIA_APP_ID example.selloria.selloria)
install(FILES ${SELLORIA_PACKAGING_DIR}/${SELLORIA_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/src/app/resources/selloria.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(${SELLORIA_PACKAGING_DIR}/${SELLORIA_APP_ID}.metainfo.xml
               ${CMAKE_BINARY_DIR}/packaging/${SELLORIA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${SELLORIA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${SELLORIA_PACKAGING_DIR}/copyright DESTINATION ${SELLORIA_DOC_DIR})
# Debian wants the changelog and the manual page compressed at most, without a time stamp.
foreach(document changelog selloria.1)
    configure_file(${SELLORIA_PACKAGING_DIR}/${document} ${CMAKE_BINARY_DIR}/packaging/${document}
                   @ONLY)
    execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/packaging/${document})
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${SELLORIA_DOC_DIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/selloria.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The daily revocation of expired links runs for every user (enabled for all through the
# timers.target.wants link, as `systemctl --global enable` would make it).
set(SELLORIA_USER_UNIT_DIR lib/systemd/user)
install(FILES ${SELLORIA_PACKAGING_DIR}/selloria-vencidos.service
              ${SELLORIA_PACKAGING_DIR}/selloria-vencidos.timer
        DESTINATION ${SELLORIA_USER_UNIT_DIR})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/timers.target.wants)
file(CREATE_LINK ../selloria-vencidos.timer
     ${CMAKE_BINARY_DIR}/packaging/timers.target.wants/selloria-vencidos.timer SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/timers.target.wants/selloria-vencidos.timer
        DESTINATION ${SELLORIA_USER_UNIT_DIR}/timers.target.wants)
install(FILES ${SELLORIA_PACKAGING_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME selloria)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME selloria)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "Selloria <equipo@selloria.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION editors)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://selloria.example/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Word documents as protected, verifiable PDF files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Selloria turns a Word document into a password-protected PDF (AES-256)
with a watermark on every page and a QR code on the first one. The QR code
leads to a copy of the same protected PDF in the issuer's Google Drive.")
# The libraries from dpkg-shlibdeps; beside them what the program runs or draws with: the
# office suite (its UNO runtime for the resident office), the Qt platform and image plugins,
# the toolkit's Spanish texts, and the fonts the documents and the window ask for. Writer's full
# package comes first: the -nogui one lacks the interface descriptions the office reads even
# headless (the window of a document's comments), and aborts without them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libreoffice-writer | libreoffice-writer-nogui, libqt6svg6, qt6-translations-l10n, \
fonts-dejavu-core, fonts-liberation, fonts-crosextra-carlito, fonts-crosextra-caladea")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, xdg-user-dirs, xdg-utils")
include(CPack)
