# The library an embedder links: qelsmtpmail, static by default, shared with -DBUILD_SHARED_LIBS=ON.
# Both are made from the objects of qelsmtpmail_objects and qelmail_rules_objects, which are compiled position-independent (so
# the static archive links into a consumer's shared library) and with hidden visibility: the shared
# library exports CQelSmtpMail (QELMAIL_API in the public header) and nothing else of ours.
option(BUILD_SHARED_LIBS "Build qelsmtpmail as a shared library" OFF)

set_target_properties(qelsmtpmail_objects qelmail_rules_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

add_library(qelsmtpmail $<TARGET_OBJECTS:qelsmtpmail_objects> $<TARGET_OBJECTS:qelmail_rules_objects>)
add_library(qelmail::qelsmtpmail ALIAS qelsmtpmail)
target_include_directories(qelsmtpmail PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The public header names no libcurl, libidn2, OpenSSL, xxHash or GNU SASL type: they are link dependencies only (the exported
# target of the static archive still carries them, as $<LINK_ONLY:...>).
target_link_libraries(qelsmtpmail PRIVATE CURL::libcurl PkgConfig::IDN2 OpenSSL::SSL OpenSSL::Crypto PkgConfig::XXHASH PkgConfig::GSASL)
target_compile_features(qelsmtpmail INTERFACE cxx_std_17)
set_target_properties(qelsmtpmail PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME qelsmtpmail)
