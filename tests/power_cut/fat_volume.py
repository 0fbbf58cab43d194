#!/usr/bin/env python3
"""Reads the files of a FAT32 image's root folder as a reader of the drive
would, without mounting it: the power-cut suite's replay on FAT checks each
of a run's thousand-odd writes this way on the host, which is far cheaper
than a mount in the emulated machine.

A file whose cluster chain leaves the volume, runs into a free cluster,
ends before its size or shares a cluster with another file is reported as
broken, with the reason: a reader would get an error or another file's
bytes.

    fat_volume.py IMAGE        lists the root folder: name, size, sha256 or
                               the reason it cannot be read
    fat_volume.py check IMAGE SUMS EARLIER LABEL MARK
                               the check of one state, as the test machine's
                               checks.sh makes it of a mounted file system:
                               SUMS is a JSON file of the sha256 of each
                               chunk, "expected.rar" and "earlier.rar";
                               MARK "run" while the run is not done; says
                               "QJ write LABEL: STATE ..." and a line "QJ
                               write LABEL: VIOLATION ..." for each fault
    fat_volume.py serve IMAGE SUMS EARLIER REQUESTS ANSWERS
                               the same check after each write of a replay,
                               asked for on the pipe REQUESTS (see serve)
"""
import array
import hashlib
import json
import os
import re
import struct
import subprocess
import sys

END_OF_CHAIN = 0x0FFFFFF8
FREE = 0
DELETED = 0xE5
LONG_NAME = 0x0F
VOLUME_LABEL = 0x08
DIRECTORY = 0x10


class Volume:
    """A FAT32 image. `remembered` is what an earlier look at the same image
    found (`memory()`), and `written` the byte range (start, end) changed
    since: what that write cannot have changed is not read again."""

    def __init__(self, path, remembered=None, written=None):
        with open(path, "rb") as f:
            self.image = f.read(1 << 16)
            self.descriptor = os.dup(f.fileno())
        (sector, self.cluster_sectors, reserved, fats) = struct.unpack_from(
            "<HBHB", self.image, 11)
        total = struct.unpack_from("<I", self.image, 32)[0]
        fat_sectors, _, _, self.root = struct.unpack_from("<IHHI", self.image, 36)
        self.cluster_size = sector * self.cluster_sectors
        self.data_start = (reserved + fats * fat_sectors) * sector
        self.clusters = (total - reserved - fats * fat_sectors) // self.cluster_sectors + 2
        self.fat_start = reserved * sector
        self.fat = None
        # Chains depend on the tables alone; a digest on its clusters alone.
        self.chains, self.digests = {}, {}
        if remembered is not None and written is not None:
            if written[0] >= self.data_start:
                self.chains = remembered["chains"]
            self.digests = {key: digest for key, digest in remembered["digests"].items()
                            if not self.overlaps(key[0], written)}

    def overlaps(self, runs, written):
        return any(written[0] < self.data_start + (first - 2 + count) * self.cluster_size
                   and self.data_start + (first - 2) * self.cluster_size < written[1]
                   for first, count in runs)

    def memory(self):
        return {"chains": self.chains, "digests": self.digests}

    def touches_tables_or_folder(self, written):
        return written[0] < self.data_start or self.overlaps(self.folder_runs, written)

    def chain(self, first, limit):
        """The chain that starts at cluster `first`, at most `limit` clusters
        long, as runs of neighbouring clusters [(first, count)], and the
        reason it is broken ("" if it is not)."""
        if (first, limit) not in self.chains:
            self.chains[first, limit] = self.walk(first, limit)
        return self.chains[first, limit]

    def walk(self, first, limit):
        if self.fat is None:
            # Linux reads the first copy of the table.
            self.fat = array.array("I", os.pread(self.descriptor, 4 * self.clusters,
                                                 self.fat_start))
        runs = []
        taken = 0
        cluster = first
        fat = self.fat
        while taken < limit:
            if not 2 <= cluster < self.clusters:
                return runs, f"cluster {cluster} is outside the volume"
            if runs and runs[-1][0] + runs[-1][1] == cluster:
                runs[-1][1] += 1
            else:
                runs.append([cluster, 1])
            taken += 1
            following = fat[cluster] & 0x0FFFFFFF
            if following == FREE:
                return runs, f"cluster {cluster} is marked free"
            if following >= END_OF_CHAIN:
                break
            cluster = following
        if taken < limit:
            return runs, f"the chain ends after {taken} of {limit} clusters"
        return runs, ""

    def digest(self, runs, size):
        """The sha256 of the first `size` bytes of the runs of clusters."""
        key = (tuple(map(tuple, runs)), size)
        if key not in self.digests:
            self.digests[key] = self.read_digest(runs, size)
        return self.digests[key]

    def read_digest(self, runs, size):
        hashed = hashlib.sha256()
        left = size
        for first, count in runs:
            piece = os.pread(self.descriptor, min(left, count * self.cluster_size),
                             self.data_start + (first - 2) * self.cluster_size)
            hashed.update(piece)
            left -= len(piece)
        return hashed.hexdigest()

    def root_entries(self):
        """(name, first cluster, size, attributes) of each entry of the root
        folder, long names joined."""
        folder_clusters, problem = self.chain(self.root, 1 << 20)
        self.folder_runs = folder_clusters
        # A folder that grows gets its new cluster linked and marked taken in
        # two places of the table, which can reach the disk apart: its chain
        # then runs into a cluster still marked free. Its entries are read
        # as the kernel would, and the check is told.
        self.root_problem = problem if "marked free" in problem else ""
        if problem and "ends after" not in problem and not self.root_problem:
            raise ValueError(f"root folder: {problem}")
        raw = b"".join(os.pread(self.descriptor, count * self.cluster_size,
                                self.data_start + (first - 2) * self.cluster_size)
                       for first, count in folder_clusters)
        parts = {}
        for offset in range(0, len(raw), 32):
            entry = raw[offset:offset + 32]
            if entry[0] == 0:
                break
            attributes = entry[11]
            if entry[0] == DELETED:
                parts = {}
                continue
            if attributes == LONG_NAME:
                sequence = entry[0] & 0x1F
                text = entry[1:11] + entry[14:26] + entry[28:32]
                parts[sequence] = text.decode("utf-16-le").split("\0")[0]
                continue
            if attributes & VOLUME_LABEL:
                parts = {}
                continue
            if parts:
                name = "".join(parts[k] for k in sorted(parts))
            else:
                base, extension = entry[0:8].decode("latin-1").rstrip(), \
                    entry[8:11].decode("latin-1").rstrip()
                # Windows' flags for a short name in lower case.
                base = base.lower() if entry[12] & 0x08 else base
                extension = extension.lower() if entry[12] & 0x10 else extension
                name = base + ("." + extension if extension else "")
            parts = {}
            high, low, size = (struct.unpack_from("<H", entry, 20)[0],
                               struct.unpack_from("<H", entry, 26)[0],
                               struct.unpack_from("<I", entry, 28)[0])
            yield name, (high << 16) | low, size, attributes

    def files(self):
        """{name: (size, sha256 or None, reason)} for the root folder's
        files."""
        found = {}
        owned = []  # (first cluster, past the last, name) of each run
        for name, first, size, attributes in self.root_entries():
            if attributes & DIRECTORY or name in (".", ".."):
                continue
            if size == 0:
                found[name] = (0, hashlib.sha256().hexdigest(), "") if first == 0 else \
                    (0, None, "an empty file with clusters")
                continue
            runs, problem = self.chain(first, -(-size // self.cluster_size))
            owned += [(start, start + count, name) for start, count in runs]
            found[name] = (size, None, problem) if problem else \
                (size, self.digest(runs, size), "")
        # A cluster in two files: a reader of either may get the other's bytes.
        owned.sort()
        for (_, end, name), (start, _, other) in zip(owned, owned[1:]):
            if start < end:
                for sharing in (name, other):
                    found[sharing] = (found[sharing][0], None,
                                      f"shares clusters with {other if sharing == name else name}")
        return found


def state_of(files, name, sums):
    if name not in files:
        return "absent"
    size, digest, problem = files[name]
    if problem:
        return f"damaged ({problem})"
    for state, source in (("new", "expected.rar"), ("earlier", "earlier.rar")):
        if digest == sums[source]:
            return state
    return f"damaged ({size} bytes)"


# What fsck.fat -n says that is no fault: its own header and summary, the
# locale's conversion tables, the dirty bit an unclean end leaves (and the
# boot sector's backup differing in that byte alone, offset 65), the
# free-space hint, which Linux does not keep, and the table's second copy
# behind the first, which is written first and which every reader takes.
FSCK_HARMLESS = re.compile("(?:" + "|".join([
    r"", r"fsck\.fat \d.*", r"Cannot initialize conversion.*", r"Using internal CP\d+ conversion.*",
    r"Leaving filesystem unchanged\.", r"\S+: \d+ files, \d+/\d+ clusters",
    r"Dirty bit is set\. .*", r"\s*Automatically removing dirty bit\.",
    r"There are differences between boot sector and its backup\.",
    r"This is mostly harmless\. Differences: \(offset:original/backup\)",
    r"\s+65:0[01]/0[01]", r"\s*Not automatically fixing this\.",
    r"Free cluster summary wrong \(\d+ vs\. really \d+\)", r"\s*Auto-correcting\.",
    r"FATs differ but appear to be intact\.", r"\s*Using first FAT\.",
]) + ")$")
# Until the run is done, what the run's own file can leave: its entry and
# its clusters are written apart, so the check finds clusters no entry
# holds (lost space, which it frees).
FSCK_BEFORE_DONE = re.compile(r"(?:Reclaimed \d+ unused clusters? \(\d+ bytes\)( in \d+ chains?)?\."
                              r"|/|\s*Contains a free cluster \(\d+\)\. Assuming EOF\.)$")
# Whose faults are told on the indented lines after a path: the run's own
# file until it is done, the suite's own file "committed" (written the same
# way, after the run) always.
OWN_NAME = re.compile(r"/Quorvane\.rar\.[0-9-]+\.part$")
SUITES_OWN = re.compile(r"/committed$")


def fsck_faults(image, done):
    """What fsck.fat -n finds on `image` that README does not allow."""
    checked = subprocess.run(["fsck.fat", "-n", image], capture_output=True, text=True)
    faults = []
    allowed_file = False
    for line in (checked.stdout + checked.stderr).splitlines():
        if allowed_file and line.startswith(" "):
            continue
        allowed_file = bool(SUITES_OWN.match(line) or (not done and OWN_NAME.match(line)))
        if allowed_file or FSCK_HARMLESS.match(line) or \
                (not done and FSCK_BEFORE_DONE.match(line)):
            continue
        faults.append(line)
    return faults


class Checker:
    """The check of one image, state after state: what a write cannot have
    changed is not read again, and the file system check runs again only
    once a write reaches the tables or the folder."""

    def __init__(self, image, sums_path, earlier):
        self.image = image
        with open(sums_path) as f:
            self.sums = json.load(f)
        self.earlier = earlier
        self.remembered = None
        self.fsck = None  # (done, faults) while still true

    def check(self, mark, written=None):
        """The lines the check says of the image as it is now; `written`,
        the bytes changed since the last check, if it was of this image."""
        done = mark != "run"
        volume = Volume(self.image, self.remembered, written)
        files = volume.files()
        said = []
        for name in sorted(n for n in self.sums if n.endswith(".cnk")):
            if name not in files or files[name][1] != self.sums[name]:
                said.append(f"VIOLATION chunk {name} damaged")
        state = state_of(files, "Quorvane.rar", self.sums)
        allowed = ["new"] if done else ["new", "earlier" if self.earlier == "1" else "absent"]
        if state not in allowed:
            said.append(f"VIOLATION Quorvane.rar is {state}")
        for name in sorted(files):
            if name.endswith(".cnk") or name in ("Quorvane.rar", "committed"):
                continue
            if name.startswith("Quorvane.rar.") and name.endswith(".part") and not done:
                continue
            said.append(f"VIOLATION {name} left (archive {state})")
        if self.fsck is None or self.fsck[0] != done or written is None or \
                volume.touches_tables_or_folder(written):
            self.fsck = (done, fsck_faults(self.image, done))
        if self.fsck[1]:
            said.append("VIOLATION vfat check failed")
            said += ["fsck: " + line for line in self.fsck[1][:20]]
        # Only the run's own entries can be new in the folder until it is
        # done (it grows for them); after that, nothing may be torn.
        if volume.root_problem and done:
            said.append(f"VIOLATION root folder: {volume.root_problem}")
        said.append(f"STATE {state}")
        self.remembered = volume.memory()
        return said


def serve(image, sums_path, earlier, requests, answers):
    """Answers the replay's check of each write: a request "WRITE MARK START
    LENGTH" on the pipe `requests`, its lines on the pipe `answers`, until
    the request "end"."""
    checker = Checker(image, sums_path, earlier)
    while True:
        with open(requests) as pipe:
            request = pipe.read().split()
        if request == ["end"]:
            return
        write, mark, start, length = request
        said = checker.check(mark, (int(start), int(start) + int(length)))
        with open(answers, "w") as pipe:
            pipe.write("".join(f"QJ write {write}: {line}\n" for line in said))


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "check":
        image, sums_path, earlier, label, mark = sys.argv[2:]
        for line in Checker(image, sums_path, earlier).check(mark):
            print(f"QJ write {label}: {line}")
    elif len(sys.argv) == 7 and sys.argv[1] == "serve":
        serve(*sys.argv[2:])
    else:
        for name, (size, digest, problem) in sorted(Volume(sys.argv[1]).files().items()):
            print(f"{name}\t{size}\t{problem or digest}")


if __name__ == "__main__":
    main()
