#!/usr/bin/env python3
"""Cuts the power under quorvane-join, and checks what the disk holds after.

A small Linux machine (Debian's generic kernel, linux-image-amd64, fetched
once; its cloud kernel has no f2fs) and an initramfs of busybox and each
file system's check from the host (e2fsck, xfs_repair, btrfs check,
fsck.f2fs, fsck.fat, fsck.exfat: the packages scripts/install-deps
power-cut installs) runs under qemu-system-x86_64 with software emulation.
Inside it the program joins chunks on each file system Linux users keep
archives on: ext4 (mounted with noauto_da_alloc, so that the file system's
own rename heuristic cannot hide a missing sync), XFS, btrfs, f2fs, FAT32
(vfat) and exFAT.

- replay: one run per file system (and on FAT one with a first archive
  too, which is put in place by a rename there) is recorded write
  by write (the kernel's dm-log-writes target), with a mark where the run
  said "All done OK"; the disk is rebuilt and checked after each write,
  each check told whether the run had said it was done;
- cuts: the machine is killed, with no shutdown, at moments of a run, and a
  second boot recovers the file system, compares every file and runs the
  file system's own check. On ext4 and XFS at each step (while a chunk is
  copied, between the sync and the name, between the name and the rename,
  after "All done OK", after a journal commit that followed it, with and
  without an earlier archive); elsewhere after "All done OK", on a disk
  slow enough that whatever the run left to it is still on its way.

A file system's check that has not finished in five minutes is ended
(guest_checks.sh), and its state is UNCHECKED: never a fault found, nor a
state that passed. A safe run with one cannot be carried out; an unsafe
join must be caught in another state. Replays' machines have stalled,
safe and unsafe, in what looked like a check sitting idle (xfs_repair,
fsck.f2fs) and was a check's reads or a mount's writes held in the
machine's own block layer for good: in the writeback throttle, or as
requests the emulated disk had completed (the machine's stall report,
which a HUNG case gives). The machine's disks therefore take requests
with no throttle and no scheduler, and interrupt at each completion
(Machine.boot). A replay's machine tells each state's faults as it
checks them, and one silent for ten minutes makes its state UNCHECKED
in the same way.

The checks are SAFETY.md's promise for each file system (guest_checks.sh; for
FAT fat_volume.py, which reads the image on the host: its thousand-odd
writes would take seconds each to mount in the machine). The same checks
run against an unsafe join (written and renamed, never synced) must find
faults on every file system, or this suite cannot be trusted, and fails.
btrfs writes a file's data before a rename over an existing file, which
rescues the unsafe join there, so its controls join a first archive.
Where SAFETY.md allows less than the unsafe join breaks anyway, the
narrower rule has a control of its own, which passes a rule any wider: on
exFAT, a join that removes the earlier archive before its rename (every
step synced), which leaves a clean folder without Quorvane.rar; on FAT32,
a staged record of the run's own file outside the volume (fat_volume.py
control), a fault of that file no power cut leaves.

    power_cut.py --program build/quorvane-join --guest-tool build/tests/power-cut-guest-tool
                 [--cache DIR] [--jobs N] [--only TEXT]

--only picks the cases whose "KIND FS PROGRAM [MOMENT] EARLIER" holds TEXT,
as "replay vfat join 1" or "cut ext4 join committed 1".
"""
import argparse
import concurrent.futures
import glob
import hashlib
import io
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import make_chunks  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's generic kernel: its cloud kernel has no f2fs.
KERNEL_PACKAGE = "linux-image-amd64"
# The modules the machine needs, with what they depend on: "base" on every
# boot (ext4 for the chunks' disk), each file system's only where it is
# tested, since loading them all (btrfs's RAID code measures itself) makes
# every boot slower. The checksums a file system asks for by a soft
# dependency come before it.
MODULES = {
    "base": ["crc32c_generic", "virtio_pci", "virtio_blk", "ext4", "dm-log-writes",
             "dm-snapshot"],
    "ext4": [],
    "xfs": ["xfs"],
    "btrfs": ["btrfs"],
    "f2fs": ["crc32_generic", "f2fs"],
    "vfat": ["vfat", "nls_cp437", "nls_ascii"],
    "exfat": ["exfat"],
}
GUEST_TOOLS = ["/usr/sbin/e2fsck", "/usr/sbin/xfs_repair", "/usr/bin/btrfs", "/usr/sbin/fsck.f2fs",
               "/usr/sbin/fsck.fat", "/usr/sbin/fsck.exfat", "/usr/sbin/dmsetup", "/usr/bin/strace"]
FILE_SYSTEMS = ("ext4", "xfs", "btrfs", "f2fs", "vfat", "exfat")
# A machine that says nothing for this long is taken to hang, and its case
# cannot be carried out (never a catch of an unsafe join: a hung check
# found nothing). Its checks say a word at each step (the last two are
# named), so a slow host (an emulated machine shares it with whatever else
# runs) stretches a case, never ends it early.
SILENCE_TIMEOUT = 600
# The host's tools the suite needs besides the guest's; where one is
# missing, the suite skips (status SKIPPED, which CTest reads) with the
# reason.
HOST_TOOLS = ["qemu-system-x86_64", "mke2fs", "mkfs.ext4", "mkfs.xfs", "mkfs.btrfs", "mkfs.f2fs",
              "mkfs.vfat", "mkfs.exfat", "fsck.fat", "apt-get", "dpkg-deb", "ldd"]
SKIPPED = 77


def log(text):
    print(text, flush=True)


# --- The machine: kernel and initramfs, cached -------------------------------

def cache_key(*parts):
    """A short name for what a cached file was made from, so that a change
    of kernel, modules or tools makes it anew."""
    return hashlib.sha256(repr(parts).encode()).hexdigest()[:12]


def fetch_kernel(cache):
    """Debian's kernel with the modules the machine loads, unpacked under
    `cache`; returns its folder."""
    ready = os.path.join(cache, "kernel-" + cache_key(KERNEL_PACKAGE, MODULES))
    if os.path.exists(os.path.join(ready, "vmlinuz")):
        return ready
    download = tempfile.mkdtemp(dir=cache)
    log(f"power-cut: fetching {KERNEL_PACKAGE} (apt-get download; not installed)")
    try:
        fetched = subprocess.run(["apt-get", "download", KERNEL_PACKAGE], cwd=download,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if fetched.returncode != 0 and os.geteuid() == 0:
            # A new machine may not have read Debian's package lists yet.
            subprocess.run(["apt-get", "update", "-qq"], check=True)
        if fetched.returncode != 0:
            subprocess.run(["apt-get", "download", KERNEL_PACKAGE], cwd=download, check=True,
                           stdout=subprocess.DEVNULL)
        meta = glob.glob(os.path.join(download, "*.deb"))[0]
        depends = subprocess.run(["dpkg-deb", "-f", meta, "Depends"], check=True,
                                 capture_output=True, text=True).stdout
        image = re.search(r"(linux-image-[0-9][^ ,]*)", depends).group(1)
        subprocess.run(["apt-get", "download", image], cwd=download, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deb = [d for d in glob.glob(os.path.join(download, "*.deb")) if d != meta][0]
        tree = os.path.join(download, "tree")
        subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
        staging = os.path.join(download, "kernel")
        os.makedirs(os.path.join(staging, "modules"))
        shutil.copy(glob.glob(os.path.join(tree, "boot", "vmlinuz-*"))[0],
                    os.path.join(staging, "vmlinuz"))
        available = {os.path.basename(path)[:-3].replace("-", "_"): path for path in
                     glob.glob(os.path.join(tree, "lib", "modules", "**", "*.ko"),
                               recursive=True)}
        base = []

        def load_after_dependencies(name, order):
            path = available.get(name.replace("-", "_"))
            if path is None or path in order or path in base:  # built in, or taken already
                return
            with open(path, "rb") as f:
                found = re.search(rb"\0depends=([^\0]*)", f.read())
            for dependency in filter(None, (found.group(1).decode() if found else "").split(",")):
                load_after_dependencies(dependency, order)
            order.append(path)

        # "order": a line per module, "<group> <file>", in the order to load.
        lines = []
        for group, names in MODULES.items():
            order = base if group == "base" else []
            for name in names:
                load_after_dependencies(name, order)
            for path in order:
                shutil.copy(path, os.path.join(staging, "modules"))
                lines.append(f"{group} {os.path.basename(path)}\n")
        with open(os.path.join(staging, "modules", "order"), "w") as out:
            out.write("".join(lines))
        with open(os.path.join(staging, "version"), "w") as out:
            out.write(os.path.basename(deb) + "\n")
        os.rename(staging, ready)
    finally:
        shutil.rmtree(download, ignore_errors=True)
    return ready


class Cpio:
    """An uncompressed initramfs in the kernel's "newc" format."""

    def __init__(self):
        self.data = io.BytesIO()
        self.inode = 1
        self.made = set()

    def _entry(self, name, mode, content=b"", target=None):
        body = target.encode() if target is not None else content
        fields = [self.inode, mode, 0, 0, 1, 0, len(body), 0, 0, 0, 0, len(name) + 1, 0]
        self.inode += 1
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        self.data.write(header + name.encode() + b"\0")
        self.data.write(b"\0" * (-self.data.tell() % 4))
        self.data.write(body)
        self.data.write(b"\0" * (-self.data.tell() % 4))

    def folder(self, name):
        parts = name.strip("/").split("/")
        for depth in range(1, len(parts) + 1):
            path = "/".join(parts[:depth])
            if path not in self.made:
                self.made.add(path)
                self._entry(path, 0o40755)

    def file(self, name, content, mode=0o755):
        name = name.strip("/")
        if name in self.made:  # a library two tools share
            return
        if "/" in name:
            self.folder(os.path.dirname(name))
        self.made.add(name)
        self._entry(name, 0o100000 | mode, content)

    def link(self, name, target):
        self.folder(os.path.dirname(name.strip("/")))
        self.made.add(name.strip("/"))
        self._entry(name.strip("/"), 0o120777, target=target)

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return self.data.getvalue()


def shared_libraries(program):
    """The shared libraries `program` loads, the dynamic loader included."""
    listing = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return sorted(set(re.findall(r"(/\S+\.so[.\d]*)", listing)))


def base_initramfs(cache, kernel):
    """Busybox, the file system tools and the kernel's modules: the part of
    the machine that does not change with the program."""
    path = os.path.join(cache, f"base-{cache_key(kernel, GUEST_TOOLS)}.cpio")
    if os.path.exists(path):
        return path
    archive = Cpio()
    for folder in ("bin", "dev", "proc", "sys", "tmp", "modules"):
        archive.folder(folder)
    with open("/bin/busybox", "rb") as f:
        archive.file("bin/busybox", f.read())
    for tool in GUEST_TOOLS:
        with open(tool, "rb") as f:
            archive.file("bin/" + os.path.basename(tool), f.read())
        for library in shared_libraries(tool):
            real = os.path.realpath(library)
            with open(real, "rb") as f:
                archive.file(real, f.read())
            if real != library:
                archive.link(library, real)
    for module in os.listdir(os.path.join(kernel, "modules")):
        with open(os.path.join(kernel, "modules", module), "rb") as f:
            archive.file("modules/" + module, f.read(), 0o644)
    partial = path + ".partial"
    with open(partial, "wb") as out:
        out.write(archive.finish())
    os.rename(partial, path)
    return path


def run_initramfs(base, program, guest_tool, work):
    """The base, followed by the program under test and the suite's scripts."""
    archive = Cpio()
    for name, source in (("init", "guest_init.sh"), ("checks.sh", "guest_checks.sh"),
                         ("allowed.tsv", "allowed.tsv")):
        with open(os.path.join(HERE, source), "rb") as f:
            archive.file(name, f.read())
    for name, source in (("bin/quorvane-join", program), ("bin/guest_tool", guest_tool)):
        with open(source, "rb") as f:
            archive.file(name, f.read())
    path = os.path.join(work, "initrd")
    with open(path, "wb") as out, open(base, "rb") as f:
        out.write(f.read())
        out.write(archive.finish())
    return path


# --- Disks ---------------------------------------------------------------------

def source_disk(work):
    """An ext4 image holding the chunks, the archive they make and an
    earlier archive, for the machine to copy from and compare with."""
    folder = os.path.join(work, "source")
    chunks = make_chunks.write_chunks(folder)
    with open(os.path.join(folder, "expected.rar"), "wb") as out:
        out.write(make_chunks.expected_archive(chunks))
    with open(os.path.join(folder, "earlier.rar"), "wb") as out:
        out.write(random.Random("earlier").randbytes(5_000_003))
    sums = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            sums[name] = hashlib.sha256(f.read()).hexdigest()
    with open(os.path.join(work, "sums.json"), "w") as out:
        json.dump(sums, out)
    image = os.path.join(work, "source.img")
    subprocess.run(["mke2fs", "-q", "-t", "ext4", "-d", folder, image, "100M"], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(folder)
    return image


def blank_file(path, size):
    with open(path, "wb") as out:
        out.truncate(size)


# Each file system's image: its size (the smallest its tools make, or room
# for chunks, two archives and an unfinished one) and how it is made.
IMAGES = {
    "ext4": (160, ["mkfs.ext4", "-q", "-F"]),
    "xfs": (320, ["mkfs.xfs", "-q", "-f"]),
    "btrfs": (256, ["mkfs.btrfs", "-q", "-f"]),
    "f2fs": (256, ["mkfs.f2fs", "-q", "-f"]),
    "vfat": (160, ["mkfs.vfat", "-F", "32"]),
    "exfat": (160, ["mkfs.exfat"]),
}


def file_system_image(path, fs):
    size, make = IMAGES[fs]
    blank_file(path, size << 20)
    subprocess.run(make + [path], check=True, stdout=subprocess.DEVNULL)


# --- Boots -----------------------------------------------------------------------

class Machine:
    def __init__(self, kernel, initrd, source, guest_tool):
        self.kernel = kernel
        self.initrd = initrd
        self.source = source
        # The same static tool runs on the host, for the record's control.
        self.guest_tool = guest_tool

    def boot(self, job, disks, cut=False, slow_disk=False):
        """Boots with `job`; kills the machine when it says CUT (if `cut`).
        A `slow_disk` takes writes at a few megabytes a second, so that
        whatever the run leaves to the disk is still on its way when it says
        it is done. Returns the lines it said, without their "QJ " prefix."""
        command = ["qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-smp", "1",
                   "-nodefaults", "-no-user-config", "-display", "none", "-serial", "stdio",
                   "-no-reboot",
                   # The disks interrupt at every request they complete
                   # rather than where the kernel last asked: with the event
                   # index, the kernel has waited for good on reads the disk
                   # had completed (98 in flight by the stall report, none
                   # by the emulator's monitor: its ring all used).
                   "-global", "virtio-blk-pci.event_idx=off",
                   "-kernel", os.path.join(self.kernel, "vmlinuz"),
                   "-initrd", self.initrd,
                   "-append", f"console=ttyS0 panic=-1 quiet qj={job}"]
        drives = [disks[0], self.source] + disks[1:]
        for index, image in enumerate(drives):
            command += ["-drive", f"file={image},format=raw,if=virtio,cache=writeback"
                        + (",readonly=on" if index == 1 else "")
                        + (",throttling.bps-write=4000000" if slow_disk and index == 0 else "")]
        said = []
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, text=True, errors="replace")
        last_heard = [time.monotonic()]
        silent = threading.Event()

        def watch():
            while process.poll() is None:
                if time.monotonic() - last_heard[0] > SILENCE_TIMEOUT:
                    silent.set()
                    process.kill()
                    return
                time.sleep(1)
        threading.Thread(target=watch, daemon=True).start()
        heard = []
        for line in process.stdout:
            # Only the machine's own lines count as progress: the kernel's
            # warnings of a stuck task would keep a stuck machine talking.
            if not line.startswith("QJ "):
                continue
            last_heard[0] = time.monotonic()
            if line.startswith("QJ alive"):
                heard = (heard + [line[3:].strip()])[-2:]
                continue
            said.append(line[3:].strip())
            if cut and said[-1] == "CUT":
                # The power cut: no shutdown, no flush of anything.
                process.send_signal(signal.SIGKILL)
                break
        process.stdout.close()
        process.wait()
        if silent.is_set():
            said.append(f"HUNG the machine said nothing for {SILENCE_TIMEOUT} s; "
                        f"last heard: {' | '.join(heard) or 'nothing'}")
        return said


def hung(said):
    """The line of a machine that hung, with its stall report, or None. A
    hang tells nothing of the program: its case cannot be carried out,
    neither passed nor caught."""
    line = next((entry for entry in said if entry.startswith("HUNG ")), None)
    report = [entry for entry in said if entry.startswith("stall: ")]
    return line and "\n        ".join([line] + report)


def faults(said):
    """The faults the machine found, each with the file system check's
    words that follow it."""
    return [line for line in said if "VIOLATION" in line or "fsck: " in line]


def violations(said):
    """The faults, the machine's errors and the states it could not check
    (UNCHECKED)."""
    found = faults(said) + [line for line in said
                            if line.startswith("ERROR") or "UNCHECKED" in line]
    if "CHECKED" not in said:
        found.append("the check did not finish: " + " | ".join(said[-5:]))
    return found


def scratch_stem(work, name):
    """Where a case keeps its disk images: its name, made a file name."""
    return os.path.join(work, name.replace(" ", "_").replace("=", ""))


def cut_case(machine, work, fs, program, moment, earlier):
    name = f"cut {fs} {program} {moment} earlier={earlier}"
    disk = scratch_stem(work, name) + ".img"
    file_system_image(disk, fs)
    job = f"{fs},{program},{moment},{earlier}"
    said = machine.boot("cut," + job, [disk], cut=True,
                        slow_disk=moment in ("done", "committed"))
    if "CUT" not in said:
        os.remove(disk)
        return name, [], "the run never reached its moment: " + " | ".join(said[-5:])
    if fs in CHECKED_ON_THE_HOST:
        done = "done" if moment in ("done", "committed") else "run"
        said = check_on_the_host(work, disk, earlier, "cut", done) + ["CHECKED"]
    else:
        said = machine.boot("check," + job, [disk])
    os.remove(disk)
    if hung(said):
        return name, [], hung(said)
    return name, violations(said), None


# The mark the kernel's log target writes last, when it is removed.
LOG_END = "dm-log-writes-end"


def refused_when_cut_short(guest_tool, log_disk, work, name):
    """The record's own control: the same log cut just before its last mark,
    as when the log target loses its tail, must be refused by the replay
    before it writes anything. Returns None, or what went wrong."""
    marks = subprocess.run([guest_tool, "marks", log_disk], check=True, capture_output=True,
                           text=True).stdout.split()
    if LOG_END not in marks[::2]:
        return f"the record has no mark {LOG_END}: {marks}"
    end_entry = int(marks[marks.index(LOG_END) + 1])
    short = scratch_stem(work, name) + ".short"
    subprocess.run(["cp", "--sparse=always", log_disk, short], check=True)
    try:
        with open(short, "r+b") as log_file:
            # The super block: magic, version, then the number of entries.
            log_file.seek(16)
            log_file.write(end_entry.to_bytes(8, "little"))
        replayed = subprocess.run([guest_tool, "replay", short, os.devnull, "run", LOG_END,
                                   "/bin/false"], capture_output=True, text=True)
    finally:
        os.remove(short)
    if replayed.returncode != 4 or "record incomplete" not in replayed.stdout:
        return (f"a record cut before its last mark (entry {end_entry}) was not refused: "
                f"status {replayed.returncode}, {(replayed.stdout + replayed.stderr).strip()!r}")
    return None


# The cuts per file system, (moment, earlier archive). The replay sees every
# state a run leaves on the disk, in the order the kernel wrote it; a cut
# adds the recovery of a machine whose power went while its disk was still
# busy, after "All done OK" (on a slow disk). ext4 and XFS also keep a cut
# at each step of the run, and after a journal commit.
AFTER_DONE = [("done", 1)]
CUTS = {fs: [(moment, earlier) for earlier in (1, 0)
             for moment in ["copying", "synced"] + (["named"] if earlier else [])
             + ["done", "committed"]]
        for fs in ("ext4", "xfs")}
# Each file system's replays, by earlier archive: on FAT a first archive is
# put in place by a rename too, in an order of its own.
REPLAYS = {"vfat": (1, 0)}
# The earlier archive of the unsafe join's cases (see the head).
UNSAFE_EARLIER = {"btrfs": 0}
# The controls of SAFETY.md's narrower rules, which the unsafe join breaks
# anyway: exFAT may lose the name only in the instant of a torn rename,
# which a join that removes the earlier archive first (every step synced)
# breaks; FAT32's drive check may find only the faults SAFETY.md names.
RULE_CONTROLS = {"exfat": [("replay", "removing", 1)], "vfat": [("control", "own-file-record")]}

# FAT is checked on the host, where fat_volume.py reads the disk image
# itself: its replay has a thousand-odd writes, and a mount in the emulated
# machine takes seconds a state.
CHECKED_ON_THE_HOST = ("vfat",)


FAT_VOLUME = os.path.join(HERE, "fat_volume.py")


def check_on_the_host(work, image, earlier, label, mark):
    """fat_volume.py's check of `image`; returns what the guest's check
    would have said."""
    checked = subprocess.run([sys.executable, FAT_VOLUME, "check", image,
                              os.path.join(work, "sums.json"), str(earlier), label, mark],
                             capture_output=True, text=True)
    said = [line[3:] for line in checked.stdout.splitlines()]
    if checked.returncode != 0:
        said.append(f"ERROR the check failed: {checked.stderr.strip()[-300:]}")
    return said


def replay_on_the_host(machine, work, base, log_disk, earlier):
    """The guest's replay job, run on the host: guest_tool replays the log
    onto the image and asks fat_volume.py, which stays running, to check each
    write. Returns what the guest would have said."""
    requests, answers, check = (base + s for s in (".requests", ".answers", ".check"))
    os.mkfifo(requests)
    os.mkfifo(answers)
    server = subprocess.Popen([sys.executable, FAT_VOLUME, "serve", base,
                               os.path.join(work, "sums.json"), str(earlier), requests, answers],
                              stderr=subprocess.PIPE, text=True)
    with open(check, "w") as out:
        # Unanswered (the checker has ended), a write gets no state, and the
        # case cannot be carried out.
        out.write(f'timeout 120 sh -c \'echo "$@" >"{requests}" && cat "{answers}"\' sh "$@"\n')
    replay = subprocess.Popen([machine.guest_tool, "replay", log_disk, base, "run", LOG_END,
                               check], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def stop_replay_if_the_checker_ends():
        # Each write after that would wait out its two minutes unanswered.
        server.wait()
        if replay.poll() is None:
            replay.kill()
    threading.Thread(target=stop_replay_if_the_checker_ends, daemon=True).start()
    out, err = replay.communicate()
    replayed = subprocess.CompletedProcess(replay.args, replay.returncode, out, err)
    while server.poll() is None:
        try:
            end = os.open(requests, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # between two requests: not reading yet
            time.sleep(0.05)
            continue
        os.write(end, b"end\n")
        os.close(end)
        break
    checker_error = server.communicate(timeout=120)[1]
    said = [line[3:] if line.startswith("QJ ") else line
            for line in (replayed.stdout + replayed.stderr).splitlines()]
    if replayed.returncode == 4:
        return said + ["INCOMPLETE"]
    if replayed.returncode != 0:
        return said + [f"ERROR replay failed ({replayed.returncode}); the checker: "
                       f"{checker_error[-300:]}"]
    checked = re.search(r"^replay: (\d+) writes checked", replayed.stdout, re.M)
    states = len(re.findall(r"^QJ write \d+: STATE ", replayed.stdout, re.M))
    if server.returncode != 0 or not checked or states != int(checked.group(1)):
        return said + [f"ERROR {states} states checked; the checker: {checker_error[-300:]}"]
    # The end of the log: the run said it was done.
    return said + check_on_the_host(work, base, earlier, "end", "done") + ["CHECKED"]


def control_case(machine, work, fs, rule):
    """The staged state that only SAFETY.md's narrower rule for `fs` catches,
    where no careless program leaves it: on FAT32 (fat_volume.py control)
    the drive check's faults of the run's own file."""
    name = f"control {fs} {rule}"
    image = scratch_stem(work, name) + ".img"
    checked = subprocess.run([sys.executable, FAT_VOLUME, "control", image],
                             capture_output=True, text=True)
    os.remove(image)
    if checked.returncode != 0:
        return name, [], f"the control could not be made: {checked.stderr.strip()[-300:]}"
    said = [line[3:] for line in checked.stdout.splitlines()] + ["CHECKED"]
    return name, violations(said), None


def replay_case(machine, work, fs, program, earlier):
    name = f"replay {fs} {program} earlier={earlier}"
    stem = scratch_stem(work, name)
    disk, base, log_disk, scratch = (stem + s for s in (".img", ".base", ".log", ".cow"))
    file_system_image(disk, fs)
    shutil.copyfile(disk, base)
    blank_file(log_disk, 512 << 20)
    blank_file(scratch, 64 << 20)
    job = f"{fs},{program},-,{earlier}"
    try:
        said = machine.boot("record," + job, [disk, log_disk])
        if hung(said) or "RECORDED" not in said:
            return name, [], "the run was not recorded: " + " | ".join(said[-5:])
        control = refused_when_cut_short(machine.guest_tool, log_disk, work, name)
        if control:
            return name, [], control
        if fs in CHECKED_ON_THE_HOST:
            said = replay_on_the_host(machine, work, base, log_disk, earlier)
        else:
            said = machine.boot("replay," + job, [base, log_disk, scratch])
    finally:
        for path in (disk, base, log_disk, scratch):
            os.remove(path)
    stuck = hung(said)
    if stuck and program == "join":
        return name, [], stuck
    if stuck:
        # An unsafe join whose machine hung on a later state: the faults of
        # the states checked before count, the hung one is UNCHECKED.
        return name + " (hung)", faults(said) + ["UNCHECKED " + stuck], None
    if "INCOMPLETE" in said:
        return name, [], "record incomplete: " + " | ".join(
            line for line in said if "record incomplete" in line)
    writes = [line for line in said if line.startswith("replay: ")]
    states = re.findall(r"^write \d+: STATE (\w+)", "\n".join(said), re.M)
    writes.append("archive states seen: " + ", ".join(
        f"{state} {states.count(state)}" for state in sorted(set(states))))
    found = violations(said)
    if not any("writes checked" in line for line in writes):
        found.append("no write was replayed")
    return name + " (" + ", ".join(writes) + ")", found, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--guest-tool", required=True)
    parser.add_argument("--cache", default=os.path.join(
        os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
        "quorvane-join", "power-cut"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--only", default=os.environ.get("QUORVANE_POWER_CUT_ONLY", ""),
                        help="runs the cases whose name holds this (or "
                             "$QUORVANE_POWER_CUT_ONLY)")
    args = parser.parse_args()

    missing = [tool for tool in HOST_TOOLS if not shutil.which(tool)] + \
        [tool for tool in ["/bin/busybox"] + GUEST_TOOLS if not os.path.exists(tool)]
    if missing:
        log(f"skipped: the power-cut suite needs {', '.join(missing)} "
            "(scripts/install-deps power-cut installs them)")
        return SKIPPED

    started = time.monotonic()
    os.makedirs(args.cache, exist_ok=True)
    log(f"power-cut: kernel and initramfs cached in {args.cache}")
    kernel = fetch_kernel(args.cache)
    base = base_initramfs(args.cache, kernel)
    work = tempfile.mkdtemp(prefix="quorvane-power-cut.")
    try:
        guest_tool = os.path.abspath(args.guest_tool)
        machine = Machine(kernel, run_initramfs(base, os.path.abspath(args.program),
                                                guest_tool, work),
                          source_disk(work), guest_tool)
        # (what to run, whether it must come out clean)
        cases = []
        for fs in FILE_SYSTEMS:
            for moment, earlier in CUTS.get(fs, AFTER_DONE):
                cases.append(((cut_case, fs, "join", moment, earlier), True))
            for earlier in REPLAYS.get(fs, (1,)):
                cases.append(((replay_case, fs, "join", earlier), True))
            # The unsafe join, which the checks must catch.
            unsafe_earlier = UNSAFE_EARLIER.get(fs, 1)
            cases.append(((cut_case, fs, "unsafe", "committed", unsafe_earlier), False))
            cases.append(((replay_case, fs, "unsafe", unsafe_earlier), False))
            for kind, *what in RULE_CONTROLS.get(fs, []):
                run = replay_case if kind == "replay" else control_case
                cases.append(((run, fs, *what), False))
        cases = [c for c in cases if args.only in
                 " ".join([c[0][0].__name__.split("_")[0]] + list(map(str, c[0][1:])))]

        failures = []
        harness_errors = []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            running = {pool.submit(case[0], machine, work, *case[1:]): clean
                       for case, clean in cases}
            for future in concurrent.futures.as_completed(running):
                name, found, harness_error = future.result()
                clean = running[future]
                # A state whose check did not finish is no fault found, nor
                # a state that passed: a safe run with one cannot be vouched
                # for, and an unsafe join must be caught by another state.
                unchecked = [line for line in found if "UNCHECKED" in line]
                found = [line for line in found if "UNCHECKED" not in line]
                if not harness_error and unchecked and (clean or not found):
                    harness_error = f"{len(unchecked)} states not checked: {unchecked[0]}"
                if harness_error:
                    # The case could not be carried out: it neither passes
                    # nor fails the program, and the suite cannot pass.
                    harness_errors.append(name)
                    log(f"ERROR {name}: {harness_error}")
                elif clean and found:
                    failures.append(name)
                    log(f"FAIL  {name}")
                    for line in found[:20]:
                        log(f"        {line}")
                elif not clean and not found:
                    failures.append(name)
                    log(f"FAIL  {name}: an unsafe join passed the checks, which therefore "
                        "prove nothing")
                elif clean:
                    log(f"ok    {name}")
                else:
                    findings = [line for line in found if "fsck: " not in line]
                    log(f"ok    {name}: caught ({findings[0]}; {len(findings)} in all)")
        minutes = (time.monotonic() - started) / 60
        passed = len(cases) - len(failures) - len(harness_errors)
        log(f"power-cut: {passed} of {len(cases)} cases passed, {len(failures)} failed, "
            f"{len(harness_errors)} could not be carried out, in {minutes:.1f} minutes")
        if failures:
            return 1
        # Status 2: the harness, not the program; the broken-builds runner
        # does not count it as a catch.
        return 2 if harness_errors else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
