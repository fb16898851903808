# The Windows installer (scripts/selloria windows): the program, its DLLs, Qt's plugins and
# texts laid out in one folder, made into Selloria-<version>-setup.exe with NSIS.
add_custom_target(windows_installer
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/windows/make-installer $<TARGET_FILE:selloria>
            ${CMAKE_BINARY_DIR}/installer ${SELLORIA_WINDOWS_PREFIX} ${PROJECT_VERSION}
    DEPENDS selloria
    VERBATIM)
