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
    fat_volume.py control IMAGE
                               the control of the drive check's rules: makes
                               IMAGE a FAT32 volume whose one fault is a
                               record of the run's own file that no power
                               cut can leave, and says the faults found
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
OWN_NAME = re.compile(r"Quorvane\.rar\.[0-9-]+\.part$")
ALLOWED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "allowed.tsv")


class Rules:
    """allowed.tsv, the table of what SAFETY.md allows, for FAT32 (vfat) at one
    moment of the run (`done`, whether it had said "All done OK")."""

    def __init__(self, done):
        when = "done" if done else "run"
        self.rules = []
        with open(ALLOWED) as table:
            for line in table:
                fields = line.rstrip("\n").split("\t")
                if line.startswith("#") or len(fields) < 4:
                    continue
                kind, fs, rule_when = fields[:3]
                if fs in ("*", "vfat") and rule_when in ("*", when):
                    self.rules.append((kind, fields[3:]))

    def archive(self, earlier, state):
        # A rule that asks for a torn folder record ("torn") is exFAT's.
        return any(kind == "archive" and rest[0] in ("*", earlier) and rest[1] == state
                   and len(rest) == 2 for kind, rest in self.rules)

    def left(self, name):
        return any(kind == "left" and rest[0] == name for kind, rest in self.rules)

    def check(self, path, message):
        where = "own" if OWN_NAME.search(path) else path
        return any(kind == "check" and rest[0] == where and re.fullmatch(rest[1], message)
                   for kind, rest in self.rules)


def fsck_faults(image, rules):
    """What fsck.fat -n finds on `image` that the rules do not allow. It
    names a file's path on a line of its own, the faults it finds there on
    the indented lines after it; a fault of the volume stands alone."""
    checked = subprocess.run(["fsck.fat", "-n", image], capture_output=True, text=True)
    faults = []
    path = "-"
    for line in (checked.stdout + checked.stderr).splitlines():
        if FSCK_HARMLESS.match(line):
            continue
        if line.startswith("/"):
            path = line
            continue
        if line.startswith(" "):
            if not rules.check(path, line.strip()):
                faults += [path, line]
            continue
        path = "-"
        if not rules.check(path, line):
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
        rules = Rules(done)
        volume = Volume(self.image, self.remembered, written)
        files = volume.files()
        said = []
        for name in sorted(n for n in self.sums if n.endswith(".cnk")):
            if name not in files or files[name][1] != self.sums[name]:
                said.append(f"VIOLATION chunk {name} damaged")
        state = state_of(files, "Quorvane.rar", self.sums)
        if not rules.archive(self.earlier, state):
            said.append(f"VIOLATION Quorvane.rar is {state}")
        for name in sorted(files):
            if name.endswith(".cnk") or name in ("Quorvane.rar", "committed"):
                continue
            own = OWN_NAME.match(name)
            complete = files[name][1] == self.sums["expected.rar"]
            if own and (rules.left("own") or (state == "earlier" and complete
                                              and rules.left("own-complete"))):
                continue
            said.append(f"VIOLATION {name} left (archive {state})")
        if self.fsck is None or self.fsck[0] != done or written is None or \
                volume.touches_tables_or_folder(written):
            self.fsck = (done, fsck_faults(self.image, rules))
        if self.fsck[1]:
            said.append("VIOLATION vfat check failed")
            said += ["fsck: " + line for line in self.fsck[1][:20]]
        # The folder's chain grown into a cluster still marked free is the
        # torn folder record that the check reports at "/".
        if volume.root_problem and not rules.check(
                "/", f"Contains a free cluster ({volume.root_problem.split()[1]}). Assuming EOF."):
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


def long_name_entries(name, short):
    """The long-name entries that come before the 8.3 entry `short`."""
    checksum = 0
    for byte in short:
        checksum = (((checksum & 1) << 7) + (checksum >> 1) + byte) & 0xFF
    text = name.encode("utf-16-le") + b"\0\0"
    text += b"\xff" * (-len(text) % 26)
    parts = [text[i:i + 26] for i in range(0, len(text), 26)]
    entries = [bytes([n | (0x40 if n == len(parts) else 0)]) + part[0:10]
               + bytes([LONG_NAME, 0, checksum]) + part[10:22] + b"\0\0" + part[22:26]
               for n, part in enumerate(parts, 1)]
    return b"".join(reversed(entries))


def control(image):
    """A new FAT32 volume with one file, named as the run names its own, whose
    record starts past the volume's last cluster: a fault of the run's own
    file that SAFETY.md does not name (its record ahead of its clusters is
    another), and that a rule wider than SAFETY.md's would let through."""
    with open(image, "wb") as out:
        out.truncate(64 << 20)
    subprocess.run(["mkfs.vfat", "-F", "32", image], check=True, stdout=subprocess.DEVNULL)
    volume = Volume(image)
    first = volume.clusters + 5
    short = b"QUORVA~1PAR"
    record = short + bytes([0x20, 0, 0]) + bytes(6) + struct.pack("<H", first >> 16) + bytes(4) \
        + struct.pack("<HI", first & 0xFFFF, 2 * volume.cluster_size)
    with open(image, "r+b") as f:
        f.seek(volume.data_start + (volume.root - 2) * volume.cluster_size)
        f.write(long_name_entries("Quorvane.rar.1-1.part", short) + record)
    faults = fsck_faults(image, Rules(done=False))
    if faults:
        print("QJ write control: VIOLATION vfat check failed")
    for line in faults:
        print(f"QJ write control: fsck: {line}")


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "check":
        image, sums_path, earlier, label, mark = sys.argv[2:]
        for line in Checker(image, sums_path, earlier).check(mark):
            print(f"QJ write {label}: {line}")
    elif len(sys.argv) == 7 and sys.argv[1] == "serve":
        serve(*sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "control":
        control(sys.argv[2])
    else:
        for name, (size, digest, problem) in sorted(Volume(sys.argv[1]).files().items()):
            print(f"{name}\t{size}\t{problem or digest}")


if __name__ == "__main__":
    main()
