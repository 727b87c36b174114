# CPack's post-build step for each Debian package it made: DEBIAN/md5sums without the conffiles
# listed in CPACK_KVX_CONFFILES. The control member is packed again as CPack packs it (names "./x",
# owner root) but dated SOURCE_DATE_EPOCH, gzip without a name or time, and the archive is put
# together again in CPack's member form with the same date, so that the package stays reproducible.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(work ${package}.control)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  execute_process(
    COMMAND sh -c [=[
set -e
: "${SOURCE_DATE_EPOCH:?is not set}"
cd "$1"
ar x "$2" debian-binary control.tar.gz data.tar.gz
mkdir control
tar -xzf control.tar.gz -C control
# md5sums names a file by its path without the leading slash: after the sum and two blanks.
awk 'NR == FNR { conffile[$0] = 1; next } !(("/" substr($0, 35)) in conffile)' "$3" control/md5sums > md5sums
mv md5sums control/md5sums
(cd control && tar --format=gnu --sort=name --owner=root:0 --group=root:0 --mtime="@$SOURCE_DATE_EPOCH" \
   --transform='s,^,./,' -cf ../control.tar -- *)
gzip -9nf control.tar
# name, date, owner, group, mode, size, end: 60 bytes; each member padded to an even length.
{
  printf '!<arch>\n'
  for member in debian-binary control.tar.gz data.tar.gz; do
    size=$(stat -c %s "$member")
    printf '%-16s%-12s%-6s%-6s%-8s%-10s`\n' "$member" "$SOURCE_DATE_EPOCH" 0 0 100644 "$size"
    cat "$member"
    if [ $((size % 2)) -ne 0 ]; then printf '\n'; fi
  done
} > "$2"
]=] sh ${work} ${package} ${CPACK_KVX_CONFFILES}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "packing ${package} again without the conffiles' sums failed: ${err}")
  endif()
  file(REMOVE_RECURSE ${work})
endforeach()
