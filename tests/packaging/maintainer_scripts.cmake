# The package's maintainer scripts as dpkg calls them: an argument they do not know fails them, as
# Debian's templates do, and a purge removes the data and platform folders, but empties and leaves
# in place one that is a mount point. The purge runs in a mount namespace of its own with a fresh
# /var/lib, so nothing of the machine's is touched.
foreach(script postinst prerm postrm)
  execute_process(COMMAND sh ${SCRIPTS}/${script} no-such-argument RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err STREQUAL "${script} called with unknown argument `no-such-argument'\n")
    message(FATAL_ERROR "${script} no-such-argument exited ${rc}:\n${out}${err}")
  endif()
endforeach()

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  if(DEFINED ENV{CI})
    message(FATAL_ERROR "the purge needs root for its mount namespace")
  endif()
  message(STATUS "skipped: the purge needs root for its mount namespace")
  return()
endif()

# The data folder a volume of its own, with files, a hidden file and a folder in it; the platform
# folder a plain folder. Prints what is left of each after the purge.
set(purge [=[
set -e
mount -t tmpfs tmpfs /var/lib
mkdir -p /var/lib/Kestovane /var/lib/kestovane-platform/keys
mount -t tmpfs tmpfs /var/lib/Kestovane
mkdir -p /var/lib/Kestovane/logs /var/lib/Kestovane/device
touch /var/lib/Kestovane/logs/errors.log /var/lib/Kestovane/.floor /var/lib/kestovane-platform/keys/device.tpmkey
sh "$1" purge
echo "exit $?"
if mountpoint -q /var/lib/Kestovane; then echo "data: mount point"; fi
echo "data: $(ls -A /var/lib/Kestovane | tr '\n' ' ')"
if [ -e /var/lib/kestovane-platform ]; then echo "platform: left"; fi
]=])
execute_process(COMMAND unshare --mount --propagation private sh -c "${purge}" sh ${SCRIPTS}/postrm
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "exit 0\ndata: mount point\ndata: \n")
  message(FATAL_ERROR "postrm purge over a mounted data folder (${rc}):\n${out}${err}")
endif()
