# What `cmake --install` and the Debian packages ship.
#
#   runtime: libNimbix.so.MAJOR(.MINOR.PATCH), the tools, the network library and the upload
#            meter (in the private folder LIBDIR/nimbix, which the installed nimbix finds from
#            its own folder), the man pages, the README and
#            the documents of docs/.
#   dev:     the headers, libNimbix.so, the CMake package (Nimbix::Nimbix), nimbix.pc and the
#            example programs.
#
# Not shipped: the per-layer static archives (private to the build), the development key file
# (it holds the service's secret keys), the companion stand-ins and the product tree (test
# fixtures that imitate a host product, not something a host installs).
include(CMakePackageConfigHelpers)

set(NIMBIX_INSTALL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/nimbix)
set(NIMBIX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Nimbix)
set(NIMBIX_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/nimbix)

# Paths between installed folders, so that an installed tree works wherever it is unpacked.
file(RELATIVE_PATH _nimbix_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH _nimbix_bin_to_private /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${NIMBIX_INSTALL_PRIVATE_LIBDIR})
file(RELATIVE_PATH _nimbix_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)

install(TARGETS Nimbix EXPORT NimbixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/nimbix/nimbix.h
              ${PROJECT_BINARY_DIR}/include/nimbix/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nimbix COMPONENT dev)

# find_package(Nimbix CONFIG): the imported target Nimbix::Nimbix. Any release with the same
# major number keeps the export list, as the soname says.
install(EXPORT NimbixTargets NAMESPACE Nimbix:: DESTINATION ${NIMBIX_INSTALL_CMAKEDIR}
        COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/NimbixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/NimbixConfig.cmake INSTALL_DESTINATION ${NIMBIX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NimbixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/NimbixConfig.cmake ${PROJECT_BINARY_DIR}/NimbixConfigVersion.cmake
        DESTINATION ${NIMBIX_INSTALL_CMAKEDIR} COMPONENT dev)

# pkg-config: the prefix is found from the .pc file's own folder, so `--prefix` at install
# time and an unpacked package both work.
# Folders given as absolute paths stay as they are.
string(REGEX REPLACE "/$" "" NIMBIX_PC_PREFIX "\${pcfiledir}/${_nimbix_pc_to_prefix}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(NIMBIX_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(NIMBIX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(NIMBIX_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/nimbix.pc.in ${PROJECT_BINARY_DIR}/nimbix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/nimbix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${NIMBIX_INSTALL_DOCDIR}
        COMPONENT runtime)
# The documents the README links to, so that its links work in the installed copy too.
file(GLOB _nimbix_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${_nimbix_docs} DESTINATION ${NIMBIX_INSTALL_DOCDIR}/docs COMPONENT runtime)

if(TARGET nimbix_cli)
  # The installed tool finds libNimbix.so and its private folder relative to itself.
  set_target_properties(nimbix_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_nimbix_bin_to_lib}")
  target_compile_definitions(nimbix_cli PRIVATE
    NIMBIX_CLI_PRIVATE_LIBDIR="${_nimbix_bin_to_private}")
  install(TARGETS nimbix_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(TARGETS nimbixmeter LIBRARY DESTINATION ${NIMBIX_INSTALL_PRIVATE_LIBDIR}
          COMPONENT runtime)
endif()
if(TARGET nimbixnet)
  install(TARGETS nimbixnet LIBRARY DESTINATION ${NIMBIX_INSTALL_PRIVATE_LIBDIR}
          COMPONENT runtime)
endif()
if(TARGET nimbix-cloud)
  install(TARGETS nimbix-cloud RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
# The man pages are written in man format in docs/man and installed as they are.
foreach(tool nimbix nimbix-cloud)
  if(TARGET ${tool} OR (tool STREQUAL "nimbix" AND TARGET nimbix_cli))
    install(FILES ${PROJECT_SOURCE_DIR}/docs/man/${tool}.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/apk_facts.c
              ${PROJECT_SOURCE_DIR}/examples/query_files.c ${PROJECT_SOURCE_DIR}/examples/example_text.h
        DESTINATION ${NIMBIX_INSTALL_DOCDIR}/examples COMPONENT dev)
