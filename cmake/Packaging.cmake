# cpack -G DEB: one Debian package with everything cmake --install puts in, under /usr. Its
# dependencies come from dpkg-shlibdeps (libidn2-0, libssl3, libc6, ...), and libcurl4 is named: the
# program loads it when it first calls it (src/cli/delivery/libcurl_on_demand.cpp), so no ELF
# dependency shows it. Building against the library also needs the development files of libcurl
# and libidn2, suggested.
set(CPACK_PACKAGE_NAME qelmail)
set(CPACK_PACKAGE_VENDOR "qelmail")
set(CPACK_PACKAGE_CONTACT "qelmail developers <qelmail@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send mail through an SMTP server; C++ mail class CQelSmtpMail")
set(CPACK_PACKAGE_DESCRIPTION "qelmail composes one MIME message and submits it to an SMTP server over TLS.
The package also holds the library libqelsmtpmail with its header <qelmail/QelSmtpMail.h>, a CMake
package (find_package(qelmail)) and a pkg-config file (qelsmtpmail).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libcurl4-openssl-dev | libcurl-dev, libidn2-dev")
set(CPACK_GENERATOR DEB)
include(CPack)
