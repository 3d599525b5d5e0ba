# Release builds carry full debug information; the packages strip it from the program and
# ship it apart, in kel-create-db-dbgsym (.deb) and kel-create-db-debuginfo (.rpm), both
# found by the program's build id.
string(APPEND CMAKE_C_FLAGS_RELEASE " -g")
string(APPEND CMAKE_CXX_FLAGS_RELEASE " -g")
add_link_options(-Wl,--build-id=sha1)

# rpmbuild's debugedit rewrites the source paths in the debug information in place, so the
# path it replaces may not be shorter than the one it writes; a checkout can sit anywhere.
# The compiler therefore records the sources under a link in the build directory whose name
# is padded to the length needed, and the .rpm's debug package copies them from there.
set(KELSTATS_DEBUG_SOURCE_PREFIX /usr/src/debug/kel-create-db-${PROJECT_VERSION})
set(debug_source_link ${CMAKE_BINARY_DIR}/debug-source)
string(LENGTH "${KELSTATS_DEBUG_SOURCE_PREFIX}/src_0" needed)
string(LENGTH "${debug_source_link}" have)
if(have LESS needed)
    math(EXPR missing "${needed} - ${have}")
    string(REPEAT "_" ${missing} padding)
    string(APPEND debug_source_link ${padding})
endif()
file(CREATE_LINK ${PROJECT_SOURCE_DIR} ${debug_source_link} SYMBOLIC)
# When the build directory is inside the source tree, so is the link, and the assembler, which
# gets the same maps, would map the compiler's already mapped paths once more; the identity
# map, given last and so tried first, stops that.
add_compile_options(-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=${debug_source_link}
                    -fdebug-prefix-map=${debug_source_link}=${debug_source_link})
