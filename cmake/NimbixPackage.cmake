# Debian packages from the install rules (cpack -G DEB in the build tree):
#   nimbix      the runtime component: libNimbix.so.MAJOR, the tools, their private libraries,
#               the man pages; depends on the Debian runtime libraries they link, as
#               dpkg-shlibdeps finds them.
#   nimbix-dev  the dev component: headers, libNimbix.so, the CMake package, nimbix.pc and the
#               examples; depends on the same version of nimbix.
set(CPACK_PACKAGE_NAME nimbix)
set(CPACK_PACKAGE_VENDOR ${NIMBIX_MAKER_DOMAIN})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library of the Nimbix cloud verdict service")
set(CPACK_PACKAGE_CONTACT "Nimbix developers <nimbix@${NIMBIX_MAKER_DOMAIN}>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME nimbix)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# The tools find libNimbix.so.MAJOR and their private folder through $ORIGIN; dpkg-shlibdeps
# looks for them inside the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_INSTALL_LIBDIR} ${NIMBIX_INSTALL_PRIVATE_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Nimbix: libNimbix.so, the nimbix and nimbix-cloud tools and their network libraries")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME nimbix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "nimbix (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "Nimbix development files: headers, CMake package, pkg-config file and C examples")
include(CPack)
