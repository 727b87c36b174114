# The Debian package: the two programs and the inference engine in /usr/lib/kestovane, linked from
# /usr/sbin and /usr/bin, the unit in /lib/systemd/system, a logrotate conffile for the logs, the
# README, the copyright file and changelog, and
# maintainer scripts that enable the service on its first installation, (re)start it unless an
# administrator disabled or masked it, and purge its data. With KVX_CODE_SIGNING_KEY and
# KVX_CODE_SIGNING_CERT the installed programs and the engine are signed (scripts/sign-files),
# after stripping.
set(KVX_CODE_SIGNING_KEY "" CACHE FILEPATH "Private key that signs the installed programs and engine (none: unsigned)")
set(KVX_CODE_SIGNING_CERT "" CACHE FILEPATH "PEM certificate (then any intermediates) of that key")

# Absolute: the unit starts /usr/lib/kestovane/kvx-agent whatever the install prefix.
install(TARGETS kvx-agent kvx-consent-helper RUNTIME DESTINATION /usr/lib/kestovane)
# The commands where their users look: the agent's on root's PATH, the consent helper on everyone's.
# Links, relative within /usr, so the programs themselves stay in the folder the integrity check
# covers.
foreach(link "sbin/kvx-agent" "bin/kvx-consent-helper")
  get_filename_component(program ${link} NAME)
  get_filename_component(folder ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/${folder})
  file(CREATE_LINK ../lib/kestovane/${program} ${PROJECT_BINARY_DIR}/packaging/${link} SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${link} DESTINATION /usr/${folder})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/kestovane.service DESTINATION /lib/systemd/system)
# The inference engine, from the integrity-checked npm package that scripts/deps.sh unpacks, goes
# where KVX_ONNXRUNTIME_LIBRARY points by default.
set(KVX_ONNXRUNTIME_DIST "/usr/local/share/kestovane/onnxruntime-0.4.9" CACHE PATH
    "The unpacked ONNX Runtime npm package whose Linux x64 library the Debian package ships")
if(NOT EXISTS "${KVX_ONNXRUNTIME_DIST}/Plugins/Linux/x64/libonnxruntime.so")
  message(FATAL_ERROR "KVX_ONNXRUNTIME_DIST holds no Plugins/Linux/x64/libonnxruntime.so (run scripts/deps.sh): '${KVX_ONNXRUNTIME_DIST}'")
endif()
install(FILES ${KVX_ONNXRUNTIME_DIST}/Plugins/Linux/x64/libonnxruntime.so DESTINATION /usr/lib/kestovane/onnxruntime)
# An agent built to load its engine elsewhere would load one the shipped-files check never saw.
if(NOT KVX_ONNXRUNTIME_LIBRARY STREQUAL "/usr/lib/kestovane/onnxruntime/libonnxruntime.so")
  install(CODE "message(FATAL_ERROR \"a package loads its engine from /usr/lib/kestovane/onnxruntime/libonnxruntime.so, \"
                                    \"not KVX_ONNXRUNTIME_LIBRARY '${KVX_ONNXRUNTIME_LIBRARY}'\")")
endif()
# Its own licence is in the copyright file; the notices name its components' authors.
install(FILES ${KVX_ONNXRUNTIME_DIST}/ThirdPartyNotices.txt DESTINATION /usr/share/doc/kestovane-agent/onnxruntime)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/logrotate/kestovane-agent DESTINATION /etc/logrotate.d)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION /usr/share/doc/kestovane-agent)
# The unit's documentation.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION /usr/share/doc/kestovane-agent)
# The lintian tags that the design brings, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides DESTINATION /usr/share/lintian/overrides
        RENAME kestovane-agent)
# The package is dated by SOURCE_DATE_EPOCH where the builder sets it, else by the last commit (by
# the configure time outside a git checkout), so that the same sources give the same bytes: the
# changelog's new entry, and at cpack time every file and member of the package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  endif()
endif()
string(TIMESTAMP KVX_PACKAGE_EPOCH "%s" UTC)
string(TIMESTAMP KVX_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/cpack_project.cmake "set(ENV{SOURCE_DATE_EPOCH} ${KVX_PACKAGE_EPOCH})\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_project.cmake)
# A native package's changelog: the project's entries up to the version built; gzip -n keeps the
# file's name and time out of it.
include(${PROJECT_SOURCE_DIR}/cmake/changelog.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
kvx_write_changelog(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${KVX_AGENT_VERSION} "${KVX_PACKAGE_DATE}"
                    ${PROJECT_BINARY_DIR}/packaging/changelog)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
                   COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/packaging/changelog
                   DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(kvx_package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION /usr/share/doc/kestovane-agent)
# The compilers' version notes (.comment) are of no use in an installed program, as dh_strip
# judges; they go before the files are signed. The engine keeps its code.
install(CODE "
  foreach(file kvx-agent kvx-consent-helper onnxruntime/libonnxruntime.so)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment \$ENV{DESTDIR}/usr/lib/kestovane/\${file}
                    RESULT_VARIABLE removed)
    if(NOT removed EQUAL 0)
      message(FATAL_ERROR \"removing the .comment section of \${file} failed\")
    endif()
  endforeach()")
if(NOT KVX_CODE_SIGNING_KEY STREQUAL "" OR NOT KVX_CODE_SIGNING_CERT STREQUAL "")
  if(NOT EXISTS "${KVX_CODE_SIGNING_KEY}" OR NOT EXISTS "${KVX_CODE_SIGNING_CERT}")
    message(FATAL_ERROR "KVX_CODE_SIGNING_KEY and KVX_CODE_SIGNING_CERT must both name readable files")
  endif()
  install(CODE "
    set(folder \"\$ENV{DESTDIR}/usr/lib/kestovane\")
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/sign-files ${KVX_CODE_SIGNING_KEY} ${KVX_CODE_SIGNING_CERT}
                            \${folder}/kvx-agent \${folder}/kvx-consent-helper \${folder}/onnxruntime/libonnxruntime.so
                    RESULT_VARIABLE signed)
    if(NOT signed EQUAL 0)
      message(FATAL_ERROR \"signing the programs failed\")
    endif()")
endif()


set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestovane-agent)
set(CPACK_PACKAGE_VERSION ${KVX_AGENT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestovane <support@kestovane.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestovane PC-health agent")
file(READ ${PROJECT_SOURCE_DIR}/packaging/debian/description CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl and ICU are loaded at run time, so the shared-library scan does not see them.
pkg_check_modules(KVX_PACKAGE_ICU REQUIRED icu-uc)
string(REGEX MATCH "^[0-9]+" icu_major "${KVX_PACKAGE_ICU_VERSION}")
# apt-get installs the releases, and apt is required but not essential.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, apt, libcurl4, libicu${icu_major}")
# The logs grow by megabytes a day without rotation; the agent runs without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
# deb-systemd-helper and deb-systemd-invoke come from init-system-helpers, which is essential.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# cpack lists every file in DEBIAN/md5sums; dpkg keeps a conffile's sum itself, so the conffiles
# come out of it, as dh_md5sums leaves them.
set(CPACK_KVX_CONFFILES ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_conffile_md5sums.cmake)
include(CPack)
