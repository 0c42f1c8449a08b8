# cmake --install: the program and its manual pages (qelmail(1), qelmail-config(5)), the library, the public headers of
# include/qelmail (the internals in src/lib are not installed) and their documentation (api.md), the CMake package (find_package(qelmail CONFIG) gives the imported
# target qelmail::qelsmtpmail) and the pkg-config file qelsmtpmail.pc.
include(CMakePackageConfigHelpers)

set(QELMAIL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qelmail)
set(QELMAIL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS qelmail RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/qelmail.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/qelmail-config.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(TARGETS qelsmtpmail EXPORT qelmailTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/qelmail DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES docs/api.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT qelmailTargets NAMESPACE qelmail:: DESTINATION ${QELMAIL_CMAKE_DIR})
configure_package_config_file(cmake/qelmailConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qelmailConfig.cmake
  INSTALL_DESTINATION ${QELMAIL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qelmailConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qelmailConfig.cmake ${PROJECT_BINARY_DIR}/qelmailConfigVersion.cmake
  DESTINATION ${QELMAIL_CMAKE_DIR})

# The .pc file finds its prefix from where it lies (${pcfiledir}), so one file serves any
# --prefix and the Debian package alike.
file(RELATIVE_PATH QELMAIL_PC_TO_PREFIX /prefix/${QELMAIL_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" QELMAIL_PC_TO_PREFIX "${QELMAIL_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QELMAIL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QELMAIL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# libcurl, libidn2, libssl, libcrypto, libxxhash and libgsasl are private to the shared library. The static
# archive needs them in every link, and Debian's libcurl.pc cannot be linked --static (its private
# libraries have no -dev files), so there they are plain requirements.
if(BUILD_SHARED_LIBS)
  set(QELMAIL_PC_REQUIRES "Requires.private: libcurl libidn2 libssl libcrypto libxxhash libgsasl")
else()
  set(QELMAIL_PC_REQUIRES "Requires: libcurl libidn2 libssl libcrypto libxxhash libgsasl")
endif()
configure_file(cmake/qelsmtpmail.pc.in ${PROJECT_BINARY_DIR}/qelsmtpmail.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qelsmtpmail.pc DESTINATION ${QELMAIL_PKGCONFIG_DIR})
