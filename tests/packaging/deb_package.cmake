# Packs the built programs with CPack, checks the package's layout and maintainer scripts, then
# signs it (scripts/sign-files) and checks that dpkg-deb still reads and unpacks it, that apt and
# dpkg would install it and that lintian finds nothing but the overridden tags; apt refuses the
# programs' appended form, which is why packages differ.
include(${CMAKE_CURRENT_LIST_DIR}/run_command.cmake)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run(${CPACK} -G DEB --config ${BUILD}/CPackConfig.cmake -B ${WORK})
file(GLOB package ${WORK}/*.deb)
list(LENGTH package count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} packages in ${WORK}")
endif()

run(dpkg-deb --contents ${package})
foreach(entry "./usr/lib/kestovane/kvx-agent" "./usr/lib/kestovane/kvx-consent-helper"
              "./usr/lib/kestovane/onnxruntime/libonnxruntime.so"
              "./usr/share/doc/kestovane-agent/onnxruntime/ThirdPartyNotices.txt"
              "./lib/systemd/system/kestovane.service" "./etc/logrotate.d/kestovane-agent"
              "./usr/share/doc/kestovane-agent/copyright" "./usr/share/doc/kestovane-agent/changelog.gz"
              "./usr/share/lintian/overrides/kestovane-agent")
  string(FIND "${out}" " ${entry}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${entry}:\n${out}")
  endif()
endforeach()
if(NOT out MATCHES "-rwxr-xr-x root/root [^\n]* ./usr/lib/kestovane/kvx-agent\n")
  message(FATAL_ERROR "kvx-agent is not an executable of root's:\n${out}")
endif()
# The commands on the administrator's and every user's PATH are links to the programs.
foreach(link "./usr/sbin/kvx-agent -> ../lib/kestovane/kvx-agent"
             "./usr/bin/kvx-consent-helper -> ../lib/kestovane/kvx-consent-helper")
  string(FIND "${out}" " ${link}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks the link ${link}:\n${out}")
  endif()
endforeach()

# The programs' appended form, made by signing a copy that is not an ar archive (the signature
# itself does not matter to apt): apt reads every member header and refuses the trailing bytes.
set(appended ${WORK}/appended.deb)
# (no semicolons: the command passes through a CMake list)
run(sh -c "(printf X && tail -c +2 \"$1\") > \"$2.x\" && \"$3\" \"$4/signer.key\" \"$4/signer.crt\" \"$2.x\" && (cat \"$1\" && tail -c +$(( $(stat -c %s \"$1\") + 1 )) \"$2.x\") > \"$2\""
    sh ${package} ${appended} ${SIGN_FILES} ${PKI})
execute_process(COMMAND apt-get install -s --no-install-recommends ${appended}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "Invalid archive member header")
  message(FATAL_ERROR "apt-get accepted a package with an appended signature (${rc}):\n${out}${err}")
endif()

run(${SIGN_FILES} ${PKI}/signer.key ${PKI}/signer.crt ${package})
run(ar t ${package})
if(NOT out MATCHES "\n_kvxsig\n$")
  message(FATAL_ERROR "the signed package does not end in its _kvxsig member:\n${out}")
endif()

# Both installers take the signed package; neither changes the system here.
run(apt-get install -s --no-install-recommends ${package})
if(NOT out MATCHES "Inst kestovane-agent ")
  message(FATAL_ERROR "apt-get -s would not install the package:\n${out}")
endif()
run(dpkg --dry-run -i ${package})

# lintian on the signed package: any tag up to pedantic that no override in the package covers
# fails (among them a licence file beside the copyright file and the compilers' .comment sections,
# both informational: --fail-on counts only the tags that lintian shows, hence --display-info).
# The spelling check of the programs' strings, half of lintian's time, is left out: the engine's
# strings are its makers'.
# The sanitized build leaves _FORTIFY_SOURCE out, since the sanitizers check what it checks more
# closely; lintian's tag for that is no fault of the package that ships.
set(suppressed)
if(SANITIZED)
  set(suppressed --suppress-tags hardening-no-fortify-functions)
endif()
execute_process(COMMAND lintian --display-info --pedantic --fail-on error,warning,info,pedantic --dont-check-part binaries/spelling
                        ${suppressed} ${package}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lintian (${rc}):\n${out}${err}")
endif()

run(dpkg-deb --info ${package})
foreach(field "Package: kestovane-agent" "Version: ${VERSION}" "Depends: " "Recommends: logrotate" "conffiles"
              "postinst" "prerm" "postrm")
  string(FIND "${out}" "${field}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "dpkg-deb --info lacks ${field}:\n${out}")
  endif()
endforeach()
if(NOT out MATCHES "Depends: [^\n]*libcurl4" OR NOT out MATCHES "Depends: [^\n]*libicu[0-9]")
  message(FATAL_ERROR "the package does not depend on the libraries it loads at run time:\n${out}")
endif()
# Botan is Debian's shared library, so its package is a dependency as dpkg-shlibdeps writes it; apt
# installs the releases.
if(NOT out MATCHES "Depends: [^\n]*libbotan-2-[0-9]+ \\(>= [^)]+\\)" OR NOT out MATCHES "Depends: ([^\n]*, )?apt(,|\n)")
  message(FATAL_ERROR "the package does not depend on the shared Botan and on apt:\n${out}")
endif()
run(dpkg-deb -e ${package} ${WORK}/control)
file(READ ${WORK}/control/postinst postinst)
if(NOT postinst MATCHES "deb-systemd-helper enable 'kestovane.service'"
   OR NOT postinst MATCHES "deb-systemd-invoke \\$_dh_action 'kestovane.service'")
  message(FATAL_ERROR "postinst does not enable and start the service through deb-systemd-helper and -invoke:\n${postinst}")
endif()
file(READ ${WORK}/control/conffiles conffiles)
if(NOT conffiles STREQUAL "/etc/logrotate.d/kestovane-agent\n")
  message(FATAL_ERROR "the conffiles are not the logrotate file alone:\n${conffiles}")
endif()
# dpkg keeps a conffile's sum itself: md5sums lists the other files only.
file(READ ${WORK}/control/md5sums md5sums)
if(md5sums MATCHES "  etc/logrotate.d/kestovane-agent\n" OR NOT md5sums MATCHES "  usr/lib/kestovane/kvx-agent\n")
  message(FATAL_ERROR "md5sums lists the conffile or lacks the programs:\n${md5sums}")
endif()
run(dpkg-deb -x ${package} ${WORK}/root)
foreach(file usr/lib/kestovane/kvx-agent usr/lib/kestovane/kvx-consent-helper lib/systemd/system/kestovane.service
             usr/sbin/kvx-agent usr/bin/kvx-consent-helper)
  if(NOT EXISTS ${WORK}/root/${file})
    message(FATAL_ERROR "dpkg-deb -x did not unpack ${file}")
  endif()
endforeach()
# The unit's documentation is a file that the package ships.
file(STRINGS ${WORK}/root/lib/systemd/system/kestovane.service documentation REGEX "^Documentation=")
if(NOT documentation MATCHES "^Documentation=file://(/[^ ]+)$" OR NOT EXISTS ${WORK}/root${CMAKE_MATCH_1})
  message(FATAL_ERROR "the unit's documentation is not a file in the package: '${documentation}'")
endif()
# The changelog names the version packed, and its gzip header no file name or time (gzip -9n):
# magic, deflate, no flags, time 0, best compression.
set(changelog ${WORK}/root/usr/share/doc/kestovane-agent/changelog.gz)
file(READ ${changelog} header HEX LIMIT 9)
if(NOT header STREQUAL "1f8b08000000000002")
  message(FATAL_ERROR "changelog.gz is not gzip -9n output: ${header}")
endif()
run(gzip -dc ${changelog})
if(NOT out MATCHES "^kestovane-agent \\(${VERSION}\\) ")
  message(FATAL_ERROR "the changelog's entry is not for ${VERSION}:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK})
