#!/usr/bin/env python3
"""same_package.py EPOCH PACKAGE PACKAGE: two signed packages of one commit, built apart, are the
same but for their signatures: the package's own (its last member _kvxsig) and those appended to
the programs and the engine inside. Every member and file is dated EPOCH (SOURCE_DATE_EPOCH)."""
import gzip
import io
import sys
import tarfile

MARKER = b"~Module signature appended~\n"
TRAILER = 12  # algorithm, hash, id type, signer and key id lengths, 3 pad bytes, signature length


def ar_members(path):
    """The members of an ar archive: (name, date, owner, group, mode, data)."""
    data = open(path, "rb").read()
    if not data.startswith(b"!<arch>\n"):
        sys.exit(f"{path}: not an ar archive")
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        name = header[0:16].decode().rstrip()
        members.append((name, header[16:28], header[28:34], header[34:40], header[40:48],
                        data[at + 60:at + 60 + size]))
        at += 60 + size + size % 2
    return members


def unsigned(content):
    """A program's bytes without its appended signature, and whether it had one."""
    if not content.endswith(MARKER):
        return content, False
    length = int.from_bytes(content[-len(MARKER) - 4:-len(MARKER)], "big")
    return content[:-len(MARKER) - TRAILER - length], True


def files(tar_gz):
    """Each entry of a tar member: its metadata and its content without a signature."""
    entries, signed = [], []
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(tar_gz))) as tar:
        for entry in tar:
            content = b""
            if entry.isfile():
                content, had_signature = unsigned(tar.extractfile(entry).read())
                if had_signature:
                    signed.append(entry.name)
            entries.append(((entry.name, entry.type, entry.mode, entry.uid, entry.gid, entry.uname,
                             entry.gname, entry.mtime, entry.linkname), content))
    return entries, signed


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    epoch, first, second = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    faults = []
    packages = []
    for path in (first, second):
        members = ar_members(path)
        if not members or members[-1][0] != "_kvxsig":
            sys.exit(f"{path}: not signed (no last _kvxsig member)")
        packages.append(members[:-1])
    a, b = packages
    if [m[:5] for m in a] != [m[:5] for m in b]:
        faults.append(f"the archives' members differ: {[m[:5] for m in a]} and {[m[:5] for m in b]}")
    for member in a:
        if int(member[1]) != epoch:
            faults.append(f"member {member[0]} is dated {int(member[1])}, not {epoch}")
    named = {m[0]: m[5] for m in b}
    if named.get("debian-binary") != a[0][5]:
        faults.append("member debian-binary differs")
    # gzip's header holds a date of its own.
    for member in a[1:]:
        if named.get(member[0], b"")[:10] != member[5][:10]:
            faults.append(f"the gzip headers of member {member[0]} differ")
    (data_a, signed_a), (data_b, signed_b) = files(a[-1][5]), files(b[-1][5])
    if not signed_a or signed_a != signed_b:
        faults.append(f"the signed files differ: {signed_a} and {signed_b}")
    # md5sums sums the signed files as they are, signature and all.
    sums_of_signed = tuple(f"  {name[2:]}\n".encode() for name in signed_a)
    (control_a, _), (control_b, _) = files(a[1][5]), files(named.get("control.tar.gz", a[1][5]))
    for side in (control_a, control_b):
        for i, (meta, content) in enumerate(side):
            if meta[0] == "./md5sums":
                lines = content.splitlines(keepends=True)
                side[i] = (meta, b"".join(line for line in lines if not line.endswith(sums_of_signed)))
    for what, entries_a, entries_b in (("control", control_a, control_b), ("data", data_a, data_b)):
        if [e[0] for e in entries_a] != [e[0] for e in entries_b]:
            faults.append(f"the {what} files' names, modes, owners or dates differ")
        for (meta, content_a), (_, content_b) in zip(entries_a, entries_b):
            if meta[7] != epoch:
                faults.append(f"{meta[0]} is dated {meta[7]}, not {epoch}")
            if content_a != content_b:
                faults.append(f"{what} file {meta[0]} differs")
    if faults:
        print("\n".join(faults))
        sys.exit(1)
    print(f"same package but for its signatures ({len(data_a)} files, signed: {', '.join(signed_a)})")


if __name__ == "__main__":
    main()
