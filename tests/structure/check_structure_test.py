#!/usr/bin/env python3
"""scripts/check-structure on a small tree of two modules, low below high,
a tool and a service folder: a sound tree passes, and each kind of upward
use fails with a message naming the file and the modules.

usage: check_structure_test.py PATH_TO_CHECK_STRUCTURE
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None

README = """# Tiny

## Layout

| module | what is in it | uses |
|---|---|---|
| `low` | the bottom | nothing |
| `high` | on top of low | `low`, zlib |
| `server/` | a service | `high` |

## Tests
"""

FILES = {
    "README.md": README,
    "CMakeLists.txt": "add_subdirectory(src/low)\nadd_subdirectory(src/high)\n"
                      "add_subdirectory(server)\nadd_subdirectory(tools/t)\n",
    "src/low/CMakeLists.txt": "add_library(vk_low STATIC Low.cpp)\n",
    "src/low/Low.h": "#pragma once\nint low();\n",
    "src/low/Low.cpp": '#include "low/Low.h"\nint low() { return 1; }\n',
    "src/high/CMakeLists.txt": "add_library(vk_high STATIC High.cpp)\n",
    "src/high/High.h": "#pragma once\nint high();\n",
    "src/high/High.cpp": '#include "high/High.h"\n#include "low/Low.h"\nint high() { return low(); }\n',
    "server/CMakeLists.txt": "add_executable(service Service.cpp)\n",
    "server/Service.h": "#pragma once\n",
    "server/Service.cpp": '#include "Service.h"\n#include "high/High.h"\nint main() { return high(); }\n',
    "tools/t/CMakeLists.txt": "add_executable(tool Tool.cpp)\n",
    "tools/t/Tool.cpp": '#include "low/Low.h"\nint main() { return low(); }\n',
}

# cmake --graphviz's form: nodes with labels, then edges.
NODES = ["vk_low", "vk_high", "service", "tool"]
EDGES = [("vk_high", "vk_low"), ("service", "vk_high"), ("tool", "vk_low")]


def dot(edges):
    lines = ["digraph \"Tiny\" {"]
    lines += [f'    "node{i}" [ label = "{name}", shape = octagon ];' for i, name in enumerate(NODES)]
    lines += [f'    "node{NODES.index(a)}" -> "node{NODES.index(b)}"  // {a} -> {b}' for a, b in edges]
    return "\n".join(lines + ["}"]) + "\n"


def run(changes=None, edges=EDGES):
    with tempfile.TemporaryDirectory() as root:
        files = dict(FILES)
        files.update(changes or {})
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        with open(os.path.join(root, "modules.dot"), "w") as f:
            f.write(dot(edges))
        result = subprocess.run([sys.executable, CHECK, os.path.join(root, "modules.dot"), root],
                                capture_output=True, text=True)
        return result.returncode, result.stderr


class CheckStructure(unittest.TestCase):
    def test_a_sound_tree_passes(self):
        status, errors = run()
        self.assertEqual((status, errors), (0, ""))

    def test_each_upward_use_fails_naming_the_file_and_the_modules(self):
        cases = [
            ("an include upward",
             {"src/low/Low.cpp": '#include "low/Low.h"\n#include "high/High.h"\nint low() { return 1; }\n'},
             EDGES,
             ["src/low/Low.cpp includes high/High.h", "module low", "not high"]),
            ("a header including upward",
             {"src/low/Low.h": '#pragma once\n#include "high/High.h"\nint low();\n'},
             EDGES,
             ["src/low/Low.h includes high/High.h", "module low", "not high"]),
            ("a link upward",
             {},
             EDGES + [("vk_low", "vk_high")],
             ["src/low/CMakeLists.txt: vk_low links vk_high", "module low", "not high"]),
            ("a tool including a module it does not link",
             {"tools/t/Tool.cpp": '#include "high/High.h"\nint main() { return high(); }\n'},
             EDGES,
             ["tools/t/Tool.cpp includes high/High.h", "tool does not link module high"]),
            ("the service including a module not below it",
             {"README.md": README.replace("| `server/` | a service | `high` |", "| `server/` | a service | `low` |")},
             EDGES,
             ["server/Service.cpp includes high/High.h", "module server", "not high"]),
            ("a module table out of order",
             {"README.md": README.replace("| `low` | the bottom | nothing |\n", "").replace(
                 "| `server/`", "| `low` | the bottom | nothing |\n| `server/`")},
             EDGES,
             ["README.md, Layout: module high uses low, which is not listed below it"]),
            ("a module folder the table does not list",
             {"src/extra/Extra.h": "#pragma once\n"},
             EDGES,
             ["src/extra is a module the README's Layout table does not list"]),
            ("an include cycle in server/",
             {"server/Service.h": '#pragma once\n#include "Other.h"\n',
              "server/Other.h": '#pragma once\n#include "Service.h"\n'},
             EDGES,
             ["include cycle: server/"]),
        ]
        for what, changes, edges, expected in cases:
            with self.subTest(what):
                status, errors = run(changes, edges)
                self.assertEqual(status, 1, errors)
                for text in expected:
                    self.assertIn(text, errors)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main(verbosity=2)
