# What an installation holds, and the .deb and .rpm packages built from the same rules.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/package_docs.cmake)

# The command operators type is kel-create-db; the build keeps the target's own name.
install(PROGRAMS $<TARGET_FILE:kel_create_db> DESTINATION ${CMAKE_INSTALL_SBINDIR}
        RENAME kel-create-db)
install(FILES ${doc_out}/kel-create-db.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/completion/kel-create-db.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kel-create-db)
# The default SQLite database lives in /var/kel whatever the prefix (the path is fixed in the
# program), and the program does not create the directory: without it the first run fails.
install(DIRECTORY DESTINATION /var/kel)
# Debian wants both in the package's own doc directory; the .rpm carries the same files.
install(FILES ${doc_out}/changelog.gz ${doc_out}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kel-create-db)

set(CPACK_PACKAGE_NAME kel-create-db)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KELSTATS_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "kelstats")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Create, upgrade, check and repair the kelstats statistics database")
file(READ ${PROJECT_SOURCE_DIR}/doc/package-description CPACK_PACKAGE_DESCRIPTION)
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR})
# Each package's own tools strip the program after copying out its debug information: CPack's
# own stripping would leave nothing to copy.
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELSTATS_PACKAGE_MAINTAINER})
# libpq and Connector/C are opened at run time, not linked, so no library scan finds them:
# they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpq5, libmariadb3")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
if(KELSTATS_PACKAGE_URL)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KELSTATS_PACKAGE_URL})
    set(CPACK_RPM_PACKAGE_URL ${KELSTATS_PACKAGE_URL})
endif()

set(CPACK_RPM_PACKAGE_LICENSE ${KELSTATS_LICENSE})
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Base")
# CPack has no variable for the Packager tag, and the RPM build file it writes defines macros
# only after the preamble, too late for rpmbuild's %packager; the tag rides on the line after
# the Vendor's.
set(CPACK_RPM_PACKAGE_VENDOR "${CPACK_PACKAGE_VENDOR}\nPackager:       ${KELSTATS_PACKAGE_MAINTAINER}")
set(CPACK_RPM_CHANGELOG_FILE ${doc_out}/changelog.rpm)
# What the tool opens is the library by its soname, so that is what it requires: any
# package that provides libpq.so.5 or libmariadb.so.3 serves, whatever its name.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_RPM_PACKAGE_REQUIRES "libpq.so.5()(64bit), libmariadb.so.3()(64bit)")
else()
    set(CPACK_RPM_PACKAGE_REQUIRES "libpq.so.5, libmariadb.so.3")
endif()
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_DEBUGINFO_PACKAGE ON)
set(CPACK_RPM_BUILD_SOURCE_DIRS_PREFIX ${KELSTATS_DEBUG_SOURCE_PREFIX})
set(CPACK_BUILD_SOURCE_DIRS ${debug_source_link})
# Directories every system already owns stay out of the package.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/sbin /usr/share/man /usr/share/man/man8 /usr/share/bash-completion
    /usr/share/bash-completion/completions /usr/share/doc /var)

include(CPack)
