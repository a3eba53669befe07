"""The check over the shared test programs (tools/test-programs/check_shared_definitions.py): two
test files of one program may not give an outside-visible inline function, variable or class
member different definitions; file-local ones and identical ones are free. Its reader of the
objects' symbol tables finds what nm finds."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "test-programs"))
import check_shared_definitions  # noqa: E402


class Objects(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="shared-definitions-")
        self.addCleanup(shutil.rmtree, self.folder)

    def compiled(self, name, text):
        source = os.path.join(self.folder, name + ".cpp")
        with open(source, "w", encoding="utf-8") as f:
            f.write(text)
        obj = os.path.join(self.folder, name + ".o")
        subprocess.run([os.environ.get("CXX", "c++"), "-std=c++20", "-O0", "-c", source, "-o", obj], check=True)
        return obj



class TwoTestFilesOfOneProgram(Objects):
    def differing(self, first, second):
        objects = [self.compiled("first", first), self.compiled("second", second)]
        return sorted(check_shared_definitions.demangle(d[0]) for d in check_shared_definitions.differences(objects))

    def test_an_outside_visible_definition_given_differently_is_refused(self):
        cases = [
            # The silent one: the linker keeps one body, and the other file's tests run it.
            ("inline int scaled(int v) { return v * 2; }\nint useFirst() { return scaled(1); }\n",
             "inline int scaled(int v) { int w = v; for (int i = 0; i < 3; ++i) w += i * v; return w; }\n"
             "int useSecond() { return scaled(2); }\n",
             ["scaled(int)"]),
            ("struct Fixture { int run() { return 1; } };\nint useFirst() { return Fixture().run(); }\n",
             "struct Fixture { int run() { int a[4] = {1, 2, 3, 4}; return a[0] + a[3]; } };\n"
             "int useSecond() { return Fixture().run(); }\n",
             ["Fixture::run()"]),
            ("inline char kTable[4] = {1, 2, 3, 4};\nchar* useFirst() { return kTable; }\n",
             "inline char kTable[64] = {1};\nchar* useSecond() { return kTable; }\n",
             ["kTable"]),
            ("template <typename T> int sizeOf() { return int(sizeof(T)); }\nint useFirst() { return sizeOf<int>(); }\n",
             "template <typename T> int sizeOf() { int s = int(sizeof(T)); return s * s - s + 1; }\n"
             "int useSecond() { return sizeOf<int>(); }\n",
             ["int sizeOf<int>()"]),
        ]
        for first, second, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(self.differing(first, second), expected)

    def test_file_local_or_identical_definitions_are_free(self):
        cases = [
            ("namespace {\ninline int scaled(int v) { return v * 2; }\n}\nint useFirst() { return scaled(1); }\n",
             "namespace {\ninline int scaled(int v) { return v * 2 + v * v; }\n}\nint useSecond() { return scaled(2); }\n"),
            ("inline int scaled(int v) { return v * 2; }\nint useFirst() { return scaled(1); }\n",
             "inline int scaled(int v) { return v * 2; }\nint useSecond() { return scaled(2); }\n"),
        ]
        for first, second in cases:
            with self.subTest(first=first):
                self.assertEqual(self.differing(first, second), [])


class TheSymbolTableReader(Objects):
    def test_it_finds_what_nm_finds(self):
        obj = self.compiled("compiled", "#include <string>\n#include <vector>\n"
                                        "struct Item { std::string name; int size() const { return int(name.size()); } };\n"
                                        "inline std::vector<Item> items;\n"
                                        "int total() { int n = 0; for (const auto& i : items) n += i.size(); return n; }\n")
        read = check_shared_definitions.elf_weak_symbols(obj)
        self.assertIsNotNone(read)
        self.assertEqual(read, check_shared_definitions.nm_weak_symbols([obj])[obj])
        # Of the weak definitions (the standard library's among them), those of this file: its
        # inline variable with its guard, the class's inline member and implicit destructor, and
        # the compiler's reference to the exception personality.
        self.assertEqual(sorted(read), ["DW.ref.__gxx_personality_v0", "_ZGV5items", "_ZN4ItemD1Ev", "_ZN4ItemD2Ev",
                                        "_ZNK4Item4sizeEv", "items"])

    def test_an_object_it_does_not_read_goes_to_nm(self):
        # A 32-bit object: the reader leaves it to nm, which still finds its weak definitions.
        source = os.path.join(self.folder, "narrow.s")
        with open(source, "w", encoding="utf-8") as f:
            f.write("\t.section .text.g,\"axG\",@progbits,g,comdat\n\t.weak g\n\t.type g, @function\n"
                    "g:\n\tret\n\tret\n\t.size g, .-g\n")
        obj = os.path.join(self.folder, "narrow.o")
        subprocess.run(["as", "--32", source, "-o", obj], check=True)
        self.assertIsNone(check_shared_definitions.elf_weak_symbols(obj))
        self.assertEqual(check_shared_definitions.weak_definitions([obj]), {obj: {"g": 2}})

if __name__ == "__main__":
    unittest.main()
