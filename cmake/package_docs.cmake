# The files the packages carry beside the program: the manual page and the changelog
# compressed as both distributions expect, and the copyright file. gzip -n leaves out the
# name and time stamp, so the same sources always give the same bytes.

set(KELSTATS_PACKAGE_MAINTAINER "kelstats maintainers <maintainers@kelstats.example>"
    CACHE STRING "Name and address in the .deb's Maintainer, the .rpm's Packager and the changelogs")
set(KELSTATS_LICENSE "No license has been chosen for this project yet"
    CACHE STRING "The license, as the .rpm's License tag and the copyright file state it")
set(KELSTATS_PACKAGE_URL "" CACHE STRING "The project's home page, if it has one")

set(doc_out ${CMAKE_BINARY_DIR}/package-doc)
file(MAKE_DIRECTORY ${doc_out})

configure_file(${PROJECT_SOURCE_DIR}/doc/kel-create-db.8 ${doc_out}/kel-create-db.8 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/doc/copyright.in ${doc_out}/copyright @ONLY)

set(changelog_source ${PROJECT_SOURCE_DIR}/doc/changelog)
set(render_changelog ${PROJECT_SOURCE_DIR}/cmake/render-changelog)
# The .rpm's release number; the changelog's entries name it.
set(CPACK_RPM_PACKAGE_RELEASE 1)

add_custom_command(
    OUTPUT ${doc_out}/kel-create-db.8.gz
    COMMAND gzip -9nf -k ${doc_out}/kel-create-db.8
    DEPENDS ${doc_out}/kel-create-db.8
    COMMENT "Compressing the manual page" VERBATIM)
add_custom_command(
    OUTPUT ${doc_out}/changelog ${doc_out}/changelog.rpm
    COMMAND ${render_changelog} debian ${changelog_source} kel-create-db ${PROJECT_VERSION}
            ${CPACK_RPM_PACKAGE_RELEASE} ${KELSTATS_PACKAGE_MAINTAINER} > ${doc_out}/changelog
    COMMAND ${render_changelog} rpm ${changelog_source} kel-create-db ${PROJECT_VERSION}
            ${CPACK_RPM_PACKAGE_RELEASE} ${KELSTATS_PACKAGE_MAINTAINER} > ${doc_out}/changelog.rpm
    DEPENDS ${changelog_source} ${render_changelog}
    COMMENT "Writing the packages' changelogs from doc/changelog" VERBATIM)
add_custom_command(
    OUTPUT ${doc_out}/changelog.gz
    COMMAND gzip -9nf -k ${doc_out}/changelog
    DEPENDS ${doc_out}/changelog
    VERBATIM)
add_custom_target(package_docs ALL
    DEPENDS ${doc_out}/kel-create-db.8.gz ${doc_out}/changelog.gz ${doc_out}/changelog.rpm)
