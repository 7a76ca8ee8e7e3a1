#!/usr/bin/env python3
"""cfltool against the independent reader/writer in cfl.py, both ways, and
cfltool's failures on the command line.

Usage: cfltool_test.py PATH_TO_CFLTOOL
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cfl  # noqa: E402

CFLTOOL = None

_rng = random.Random(1234)
TEXT = b"".join(b"step %d: the figure hits the stairs\n" % (i % 12) for i in range(300))
NOISE = bytes(_rng.randrange(256) for _ in range(3000))
WAVE = b"".join(struct.pack("<h", (i * 37) % 2000 - 1000) for i in range(2001))  # odd tail below

# (name, data, filter code): every filter the format knows, alone and chained.
ENTRIES = [
    (b"data/veve.jm", TEXT, cfl.ZLIB),
    (b"raw", NOISE, cfl.NONE),
    (b"SCORES", TEXT[:400], 0x74000001),
    (b"scrambled only", NOISE[:77], cfl.RUUK),
    (b"d8", WAVE[:999], cfl.DELTA8),
    (b"data/sounds/hit.raw", WAVE + b"\x01", 0x00020001),
    (b"d32", WAVE[:1003], cfl.DELTA32),
    (b"all three", WAVE, 0x74030001),
    (b"empty", b"", cfl.NONE),
]

SLOT_NAMES = {0: "None", 1: "ZLIB", 0x10000: "Delta8", 0x20000: "Delta16",
              0x30000: "Delta32", 0x74000000: "rUUk"}


def run(*args, check=True):
    result = subprocess.run([CFLTOOL, *args], capture_output=True)
    if check and result.returncode != 0:
        raise AssertionError("cfltool %s failed (%d): %s" %
                             (" ".join(args), result.returncode, result.stderr.decode()))
    return result


def listing(path):
    lines = run("list", path).stdout.decode().splitlines()
    assert lines[0].split("\t") == ["NAME", "SIZE", "STORED", "COMPRESSOR", "PREPROCESSOR", "SCRAMBLER"]
    return [line.split("\t") for line in lines[1:]]


def expected_row(name, data, code):
    pre, scr = code & 0x00FF0000, code & 0xFF000000
    return [name.decode(), str(len(data)), str(len(cfl.pack(data, code))),
            SLOT_NAMES[code & 0xFFFF], SLOT_NAMES[pre] if pre else "-",
            SLOT_NAMES[scr] if scr else "-"]


class Interop(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_cfltool_reads_what_python_writes(self):
        for dir_code in (cfl.ZLIB, 0x74000001, cfl.NONE):
            for prefix in (b"", b"#!/bin/sh\nsomething in front\n"):
                archive = self.path("py.dat")
                with open(archive, "wb") as f:
                    f.write(prefix + cfl.write_archive(ENTRIES, dir_code))
                self.assertEqual(listing(archive), [expected_row(*e) for e in ENTRIES])
                for name, data, _ in ENTRIES:
                    self.assertEqual(run("extract", archive, name.decode()).stdout, data, name)
                out = self.path("out.bin")
                run("extract", archive, "all three", out)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), WAVE)

    def create_with_cfltool(self, archive, entries, dir_code):
        args = ["create", archive, "--dir-filter", "0x%x" % dir_code]
        for i, (name, data, code) in enumerate(entries):
            source = self.path("in%d" % i)
            with open(source, "wb") as f:
                f.write(data)
            args += ["--filter", "0x%08X" % code, "%s=%s" % (name.decode(), source)]
        run(*args)

    def test_python_reads_what_cfltool_writes_byte_for_byte(self):
        for dir_code in (cfl.ZLIB, 0x74000001, 0x00020000):
            archive = self.path("tool.dat")
            self.create_with_cfltool(archive, ENTRIES, dir_code)
            with open(archive, "rb") as f:
                blob = f.read()
            self.assertEqual(cfl.read_archive(blob), ENTRIES)
            # Same inputs, same filters: the two writers agree on every byte.
            self.assertEqual(blob, cfl.write_archive(ENTRIES, dir_code))

    def test_best_names_the_filter_it_chose(self):
        archive = self.path("best.dat")
        self.create_with_cfltool(archive, [(b"text", TEXT, 0xFFFF), (b"noise", NOISE, 0xFFFF)], 0xFFFF)
        with open(archive, "rb") as f:
            entries = cfl.read_archive(f.read())
        self.assertEqual(entries, [(b"text", TEXT, cfl.ZLIB), (b"noise", NOISE, cfl.DELTA16)])


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        d = self.tmp.name
        self.good = os.path.join(d, "good.dat")
        with open(self.good, "wb") as f:
            f.write(cfl.write_archive(ENTRIES[:3]))
        self.input = os.path.join(d, "input.txt")
        with open(self.input, "wb") as f:
            f.write(b"content")
        self.garbage = os.path.join(d, "garbage.dat")
        with open(self.garbage, "wb") as f:
            f.write(bytes(_rng.randrange(256) for _ in range(500)))
        # An archive whose entry chunk claims more bytes than the file holds.
        blob = bytearray(cfl.write_archive([(b"broken", TEXT, cfl.ZLIB)]))
        struct.pack_into("<I", blob, 12, 0x7FFFFFF0)
        self.broken = os.path.join(d, "broken.dat")
        with open(self.broken, "wb") as f:
            f.write(blob)
        self.missing = os.path.join(d, "missing.dat")
        self.nodir = os.path.join(d, "no", "such", "dir", "x.dat")

    def tearDown(self):
        self.tmp.cleanup()

    def test_every_failure_is_status_1_with_a_message(self):
        cases = [
            (["list", self.missing], "cannot open"),
            (["list", self.garbage], "not a readable archive"),
            (["extract", self.missing, "x"], "cannot open"),
            (["extract", self.good, "no such entry"], "no entry"),
            (["extract", self.good, "scores"], "no entry"),  # names are case-sensitive
            (["extract", self.broken, "broken"], "corrupt"),
            (["extract", self.good, "raw", self.nodir], "cannot write"),
            (["create", self.nodir, "a=" + self.input], "cannot write"),
            (["create", self.missing, "a=" + self.missing], "cannot open"),
            (["create", self.missing, "noequals"], "NAME=PATH"),
            (["create", self.missing, "a=" + self.input, "a=" + self.input], "given twice"),
        ]
        for args, message in cases:
            result = run(*args, check=False)
            self.assertEqual(result.returncode, 1, args)
            self.assertIn(message, result.stderr.decode(), args)
        self.assertFalse(os.path.exists(self.missing), "a failed create leaves no file")

    def test_a_refused_command_line_is_status_2_naming_option_and_value(self):
        cases = [
            (["create", self.missing, "--filter", "0x5", "a=" + self.input], "--filter: unknown filter code '0x5'"),
            (["create", self.missing, "--filter=0x75000001", "a=" + self.input], "unknown filter code '0x75000001'"),
            (["create", self.missing, "--dir-filter", "0x00040000"], "--dir-filter: unknown filter code"),
            (["create", self.missing, "--filter", "zz", "a=" + self.input], "--filter takes a filter code in hexadecimal"),
            (["create", self.missing, "--filter", "0x100000000", "a=" + self.input], "not '0x100000000'"),
            (["create", self.missing, "--filter"], "option '--filter' needs a value (CODE)"),
            (["list", self.good, "--filter", "0x1"], "go with create only"),
            (["list"], "list takes one archive"),
            (["list", self.good, "extra"], "list takes one archive"),
            (["extract", self.good], "extract takes"),
            (["--frobnicate", "list", self.good], "unknown option '--frobnicate'"),
            ([], "no command given"),
            (["frobnicate"], "unknown command 'frobnicate'"),
        ]
        for args, message in cases:
            result = run(*args, check=False)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn(message, result.stderr.decode(), args)
            self.assertIn("--help", result.stderr.decode(), args)
        self.assertFalse(os.path.exists(self.missing), "a refused create leaves no file")

    def test_filter_applies_to_the_entries_after_it_in_either_form(self):
        archive = self.path_in("order.dat")
        run("create", archive, "a=" + self.input, "--filter=0x00000000", "b=" + self.input,
            "--filter", "0x74000001", "c=" + self.input)
        with open(archive, "rb") as f:
            entries = cfl.read_archive(f.read())
        self.assertEqual([(name, code) for name, _, code in entries],
                         [(b"a", cfl.ZLIB), (b"b", cfl.NONE), (b"c", 0x74000001)])

    def path_in(self, name):
        return os.path.join(self.tmp.name, name)

    def test_failed_create_keeps_the_previous_archive(self):
        with open(self.good, "rb") as f:
            before = f.read()
        result = run("create", self.good, "a=" + self.input, "b=" + self.missing, check=False)
        self.assertEqual(result.returncode, 1)
        with open(self.good, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(self.tmp.name)),
                         sorted(["good.dat", "input.txt", "garbage.dat", "broken.dat"]))


if __name__ == "__main__":
    CFLTOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
