"""The rule that lets a library's sources be compiled in batches
(tools/library-batches/check_file_local_names.py): two files of one library may not define the
same file-local name, whatever its parameters; names that other files cannot see are free."""
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "library-batches"))
import check_file_local_names  # noqa: E402


class TwoFilesOfOneLibrary(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="library-batches-")
        self.addCleanup(shutil.rmtree, self.folder)

    def clashes_of(self, first, second):
        files = []
        for name, text in (("first.cpp", first), ("second.cpp", second)):
            path = os.path.join(self.folder, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            files.append(path)
        return sorted(check_file_local_names.clashes(files))

    def test_a_name_both_files_keep_to_themselves_is_refused(self):
        cases = [
            # The silent one: in a batch, a call in the second file may take the first file's overload.
            ("namespace {\nint be32(const unsigned char* p) { return p[0]; }\n}\n",
             "namespace {\nint be32(unsigned v) { return int(v); }\n}\n", ["{anon}::be32"]),
            ("static void report(int) {}\n", "static void report(const char*) {}\n", ["report"]),
            ("namespace platform {\nnamespace {\nclass Reader {};\n}\n}\n",
             "namespace platform {\nnamespace {\nstruct Reader { int x; };\n}\n}\n", ["platform::{anon}::Reader"]),
            ("namespace {\nconstexpr const char* kSource = \"A\";\n}\n",
             "namespace {\nconstexpr const char* kSource = \"B\";\n}\n", ["{anon}::kSource"]),
            ("#define CHECKED(x) (x)\n", "#define CHECKED(x) ((x) != 0)\n", ["#CHECKED"]),
        ]
        for first, second, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(self.clashes_of(first, second), expected)

    def test_names_the_other_file_cannot_see_or_that_are_shared_on_purpose_are_free(self):
        cases = [
            # Members and locals of the same name.
            ("struct A { void run(); };\nvoid A::run() { int count = 0; (void)count; }\n",
             "struct B { void run(); };\nvoid B::run() { int count = 1; (void)count; }\n"),
            # Outside-visible functions are declared in a header and defined once.
            ("namespace net {\nint parse(const char*);\n}\n", "namespace net {\nint parse(const char*) { return 0; }\n}\n"),
            # Different file-local names.
            ("namespace {\nint deviceLog() { return 1; }\n}\n", "namespace {\nint desktopLog() { return 2; }\n}\n"),
        ]
        for first, second in cases:
            with self.subTest(first=first):
                self.assertEqual(self.clashes_of(first, second), [])


class TheManifest(unittest.TestCase):
    def test_sources_are_read_from_their_library_folder_and_only_compiled_ones_count(self):
        folder = tempfile.mkdtemp(prefix="library-batches-")
        self.addCleanup(shutil.rmtree, folder)
        manifest = os.path.join(folder, "library-sources.txt")
        with open(manifest, "w") as f:
            f.write(f"Probe\t{folder}\ta.cpp\tsub/b.cpp\ta.h\t{folder}/c.cpp\n")
            f.write("Empty\t/nowhere\n")
        libraries = check_file_local_names.read_manifest(manifest)
        self.assertEqual(libraries, [("Probe", sorted(os.path.realpath(os.path.join(folder, s))
                                                    for s in ("a.cpp", "sub/b.cpp", "c.cpp")))])


if __name__ == "__main__":
    unittest.main()
