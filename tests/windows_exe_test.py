#!/usr/bin/env python3
"""Checks the Windows executable and its zip as files: a console program
for its architecture (PE32 for Intel 80386, or PE32+ for x86-64), no MinGW
runtime DLLs, loaded at a random address with data not executable, version
resource and a manifest naming that architecture compiled in, and a zip
holding the executable, a CR LF read-me and license, with its checksum.

    windows_exe_test.py --exe PATH --objdump PATH --cpack PATH --build-dir DIR
                        --version X.Y.Z --package-suffix win32|win64
                        --arch x86|amd64 [unittest arguments]
"""
import argparse
import hashlib
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

ARGS = None
# Manifest architecture -> (objdump file format, magic of the optional header).
PE_FORMATS = {"x86": ("pei-i386", r"010b\s+\(PE32\)"),
              "amd64": ("pei-x86-64", r"020b\s+\(PE32\+\)")}
RT_VERSION, RT_MANIFEST = 0x10, 0x18
MINGW_RUNTIME_DLL = re.compile(r"libstdc\+\+|libgcc|winpthread|mingw", re.IGNORECASE)
# DLLs that every Windows from Vista on has, and all the program needs: the
# system itself and its C runtime. A new import fails the test by name, to
# be judged (and added here) on purpose.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll"}


def objdump_headers():
    return subprocess.run([ARGS.objdump, "-p", ARGS.exe], check=True,
                          capture_output=True, text=True).stdout


def exe_bytes():
    with open(ARGS.exe, "rb") as exe:
        return exe.read()


class Executable(unittest.TestCase):

    def test_console_program_for_its_architecture(self):
        file_format, magic = PE_FORMATS[ARGS.arch]
        headers = objdump_headers()
        self.assertIn("file format " + file_format, headers)
        self.assertRegex(headers, r"Magic\s+" + magic)
        self.assertRegex(headers, r"Subsystem\s+00000003\s+\(Windows CUI\)")

    def test_loads_at_a_random_address_with_data_not_executable(self):
        headers = objdump_headers()
        for flag in ("DYNAMIC_BASE", "NX_COMPAT"):
            with self.subTest(flag=flag):
                self.assertRegex(headers, r"(?m)^\s+" + flag + r"$", flag + " is not set")

    def test_imports_only_system_dlls(self):
        dlls = re.findall(r"DLL Name: (\S+)", objdump_headers())
        self.assertIn("kernel32.dll", [d.lower() for d in dlls])
        self.assertEqual([d for d in dlls if MINGW_RUNTIME_DLL.search(d)], [])
        self.assertEqual([d for d in dlls if d.lower() not in SYSTEM_DLLS], [],
                         "imports beyond " + ", ".join(sorted(SYSTEM_DLLS)))

    def test_version_resource_and_manifest(self):
        # Top-level entries of the resource directory name the resource types.
        types = {int(t, 16) for t in
                 re.findall(r"^\S+   Entry: ID: 0x([0-9a-f]+)", objdump_headers(), re.M)}
        self.assertLessEqual({RT_VERSION, RT_MANIFEST}, types)
        content = exe_bytes()
        for key, value in (("ProductName", "Quorvane Join"), ("FileVersion", ARGS.version),
                           ("OriginalFilename", "quorvane-join.exe")):
            with self.subTest(key=key):
                entry = (key + "\0").encode("utf-16-le")
                self.assertIn(entry, content)
                self.assertIn((value + "\0").encode("utf-16-le"), content)
        self.assertIn(b'requestedExecutionLevel level="asInvoker"', content)
        self.assertIn(b"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", content)  # Windows 10/11
        self.assertIn(f'processorArchitecture="{ARGS.arch}"'.encode(), content)


class ReleaseZip(unittest.TestCase):

    def test_zip_holds_executable_license_notices_and_crlf_readme_with_checksum(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([ARGS.cpack, "-G", "ZIP", "--config",
                            f"{ARGS.build_dir}/CPackConfig.cmake", "-B", out],
                           check=True, capture_output=True)
            name = f"quorvane-join-{ARGS.version}-{ARGS.package_suffix}"
            with open(f"{out}/{name}.zip", "rb") as package_file:
                digest = hashlib.sha256(package_file.read()).hexdigest()
            with open(f"{out}/{name}.zip.sha256") as checksum:
                self.assertEqual(checksum.read().split(), [digest, f"{name}.zip"])
            with zipfile.ZipFile(f"{out}/{name}.zip") as package:
                files = sorted(n for n in package.namelist() if not n.endswith("/"))
                self.assertEqual(files, [f"{name}/LICENSE.txt", f"{name}/README.txt",
                                         f"{name}/SAFETY.txt", f"{name}/THIRD-PARTY-NOTICES.txt",
                                         f"{name}/quorvane-join.exe"])
                self.assertEqual(package.read(f"{name}/quorvane-join.exe"), exe_bytes())
                readme = package.read(f"{name}/README.txt")
                license_text = package.read(f"{name}/LICENSE.txt")
                notices = package.read(f"{name}/THIRD-PARTY-NOTICES.txt")
        # What the static executable carries of others, with the licenses.
        for part in (b"GCC RUNTIME LIBRARY EXCEPTION", b"License: ZPL-2.1", b"libstdc++"):
            self.assertIn(part, notices)
        for text in (readme, license_text, notices):
            self.assertIn(b"\r\n", text)
            self.assertNotRegex(text, rb"(?<!\r)\n", "a line end without CR")
        self.assertIn(b"MIT License", license_text)
        for line in (b'All done OK. Press "Enter" to exit',
                     b'The file "kiwi.cnk" was not found. Operation aborted.',
                     b'The file "kiwi.cnk" could not be read. Operation aborted.'):
            self.assertIn(line, readme)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    for option in ("--exe", "--objdump", "--cpack", "--build-dir", "--version",
                   "--package-suffix"):
        parser.add_argument(option, required=True)
    parser.add_argument("--arch", required=True, choices=sorted(PE_FORMATS))
    ARGS, rest = parser.parse_known_args(sys.argv[1:])
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
