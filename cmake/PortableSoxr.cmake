# libsoxr for the portable build, linked statically: Debian ships it as a shared library only,
# built with OpenMP (libsoxr0 depends on libgomp1), which the tool has no use for (it resamples
# one stereo stream in small blocks) and which would bring libgomp with it. So it is built here,
# without OpenMP, from the source of the machine's own Debian release, which
# `scripts/debian-source libsoxr DIR` brings with apt (scripts/install-deps.sh does, into the
# default folder below). Defines sonwick_soxr.
set(SONWICK_SOXR_SOURCE "/var/lib/brivane-sonwick/sources/libsoxr" CACHE PATH
    "The source of libsoxr for the portable build (scripts/debian-source libsoxr DIR)")
if(NOT EXISTS ${SONWICK_SOXR_SOURCE}/CMakeLists.txt OR NOT EXISTS ${SONWICK_SOXR_SOURCE}/src/soxr.h)
  message(FATAL_ERROR "no libsoxr source at ${SONWICK_SOXR_SOURCE}: bring it with "
                      "'scripts/debian-source libsoxr ${SONWICK_SOXR_SOURCE}' (scripts/install-deps.sh does), "
                      "or name another with -DSONWICK_SOXR_SOURCE=DIR")
endif()

include(ExternalProject)
set(soxr_prefix ${CMAKE_BINARY_DIR}/soxr)
set(soxr_library ${soxr_prefix}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}soxr${CMAKE_STATIC_LIBRARY_SUFFIX})
# Only the library: no libsamplerate-like bindings, tests or examples; no developer trace, which
# reads an environment variable and writes on standard error, where the tool's callers expect
# the tool's own lines only. Built with the hardening of the rest of the program.
ExternalProject_Add(soxr_static
  SOURCE_DIR ${SONWICK_SOXR_SOURCE}
  BINARY_DIR ${CMAKE_BINARY_DIR}/soxr-build
  INSTALL_DIR ${soxr_prefix}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
             -DLIB_INSTALL_DIR=<INSTALL_DIR>/lib
             -DINCLUDE_INSTALL_DIR=<INSTALL_DIR>/include
             -DBUILD_SHARED_LIBS=OFF
             -DWITH_OPENMP=OFF
             -DWITH_LSR_BINDINGS=OFF
             -DBUILD_TESTS=OFF
             -DBUILD_EXAMPLES=OFF
             -DWITH_DEV_TRACE=OFF
             -DWITH_DEV_GPROF=OFF
             -DCMAKE_POSITION_INDEPENDENT_CODE=ON
             "-DCMAKE_C_FLAGS=${SONWICK_HARDENING_C_FLAGS}"
  BUILD_BYPRODUCTS ${soxr_library})

file(MAKE_DIRECTORY ${soxr_prefix}/include)
add_library(sonwick_soxr STATIC IMPORTED GLOBAL)
set_target_properties(sonwick_soxr PROPERTIES IMPORTED_LOCATION ${soxr_library}
                                              INTERFACE_INCLUDE_DIRECTORIES ${soxr_prefix}/include
                                              INTERFACE_LINK_LIBRARIES m)
add_dependencies(sonwick_soxr soxr_static)


# Its Debian version, for the archive's README (and so for whoever must find its source).
file(STRINGS ${SONWICK_SOXR_SOURCE}/debian/changelog soxr_changelog_head LIMIT_COUNT 1)
string(REGEX MATCH "\\(([^)]+)\\)" soxr_version "${soxr_changelog_head}")
set(SONWICK_SOXR_VERSION "${CMAKE_MATCH_1}" CACHE INTERNAL "The Debian version of the libsoxr source built in")
