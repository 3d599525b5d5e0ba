# What an installation holds, and the .deb and .rpm packages built from the same rules.
include(GNUInstallDirs)

configure_file(${PROJECT_SOURCE_DIR}/doc/kel-create-db.8 ${CMAKE_BINARY_DIR}/kel-create-db.8 @ONLY)

# The command operators type is kel-create-db; the build keeps the target's own name.
install(PROGRAMS $<TARGET_FILE:kel_create_db> DESTINATION ${CMAKE_INSTALL_SBINDIR}
        RENAME kel-create-db)
install(FILES ${CMAKE_BINARY_DIR}/kel-create-db.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/completion/kel-create-db.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kel-create-db)

set(CPACK_PACKAGE_NAME kel-create-db)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kelstats maintainers <kelstats@localhost>")
set(CPACK_PACKAGE_VENDOR "kelstats")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Create, upgrade, check and repair the kelstats statistics database")
set(CPACK_PACKAGE_DESCRIPTION
    "kel-create-db builds and upgrades the database of the per-user resource-accounting \
service on SQLite, MySQL/MariaDB or PostgreSQL, checks it, and keeps the server identifier \
of the database and of the configuration file in step.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR})

# libpq and Connector/C are opened at run time, not linked, so no library scan finds them:
# they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5, libmariadb3")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Base")
set(CPACK_RPM_PACKAGE_REQUIRES "libpq, mariadb-connector-c")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# Directories every system already owns stay out of the package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/sbin /usr/share/man /usr/share/man/man8 /usr/share/bash-completion
    /usr/share/bash-completion/completions)

include(CPack)
