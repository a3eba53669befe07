"""The include rules of the tree (tools/layer-rules/check_includes.py over the folders' DEPS
files): the tree keeps them, and an include that goes up a layer is refused."""
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "layer-rules"))
import check_includes  # noqa: E402


def write(root, path, text=""):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


class TreeWithTheRealRules(unittest.TestCase):
    """A scratch tree holding the repository's DEPS files, one probe source and the header it
    includes: the verdict is the real rules' own."""

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="layer-rules-")
        self.addCleanup(shutil.rmtree, self.tree)
        for folder, folders, files in os.walk(ROOT):
            folders[:] = [d for d in folders if not check_includes.skipped_folder(d)]
            if "DEPS" in files:
                relative = os.path.relpath(folder, ROOT)
                os.makedirs(os.path.join(self.tree, relative), exist_ok=True)
                shutil.copy(os.path.join(folder, "DEPS"), os.path.join(self.tree, relative, "DEPS"))

    def problems_of(self, source, include):
        write(self.tree, include, "#pragma once\n")
        write(self.tree, source, f'#include <vector>\n#include "{include}"\n')
        return check_includes.check(self.tree)

    def test_includes_that_go_up_a_layer_are_refused(self):
        cases = [
            ("app/ui/Probe.cpp", "app/screens/MainViewController.h"),
            ("app/ui/Probe.h", "app/model/MeasurementManager.h"),
            ("app/model/Probe.cpp", "app/viewmodels/MainViewModel.h"),
            ("app/model/Probe.cpp", "app/Tessarine/CompositionRoot.h"),
            ("app/screens/Probe.cpp", "app/Tessarine/CompositionRoot.h"),
            ("app/viewmodels/Probe.cpp", "app/screens/MainViewController.h"),
            ("app/update/Probe.cpp", "app/model/AppModel.h"),
            ("app/Tessarine/main.cpp", "tools/ui-driver/x11_input.h"),
            ("updater/main.cpp", "app/model/AppModel.h"),
            ("platform/foundation/Probe.cpp", "HVFramework/Lumeq/LQSignal.h"),
            ("RTMPC/core/probe.c", "platform/foundation/object.h"),
            ("HVFramework/Lumeq/Probe.cpp", "HVFramework/HVFoundation/HVLogger.h"),
            ("HVFramework/HVBroadcaster/Classes/Media/CoreMedia/Probe.cpp",
             "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"),
            ("HVFramework/HVBroadcaster/Classes/Broadcast/Probe.cpp", "app/ui/ViewModel.h"),
            ("HVFramework/HVBroadcaster/Classes/Broadcast/Probe.cpp", "Trellis/Probe.h"),
            ("Vexel/Probe.cpp", "HVFramework/HVNetworking/Probe.h"),
            ("Trellis/Probe.cpp", "Faultline/Probe.h"),
        ]
        for source, include in cases:
            with self.subTest(source=source, include=include):
                self.setUp()
                problems = self.problems_of(source, include)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(f"{source}:2: includes {include}", problems[0])

    def test_includes_down_the_layers_pass(self):
        cases = [
            ("app/screens/Probe.cpp", "app/viewmodels/MainViewModel.h"),
            ("app/viewmodels/Probe.cpp", "app/model/AppModel.h"),
            ("app/model/Probe.cpp", "app/ui/ViewModel.h"),
            ("app/model/Probe.cpp", "HVFramework/HVBroadcaster/Classes/Broadcast/BCBroadcaster.h"),
            ("app/Tessarine/main.cpp", "app/uidriver/ui_driver.h"),
            ("updater/main.cpp", "app/uidriver/ui_driver.h"),
            ("HVFramework/HVBroadcaster/Classes/Broadcast/Probe.cpp",
             "HVFramework/HVBroadcaster/Classes/Media/CoreMedia/MFFrame.h"),
            ("HVFramework/HVFoundation/Probe.cpp", "HVFramework/Lumeq/LQSignal.h"),
            ("Faultline/Probe.cpp", "TallyKit/Probe.h"),
            ("tests/app/model/Probe_test.cpp", "app/screens/MainViewController.h"),
            ("tools/app-screenshots/probe.cpp", "app/screens/MainViewController.h"),
        ]
        for source, include in cases:
            with self.subTest(source=source, include=include):
                self.setUp()
                self.assertEqual(self.problems_of(source, include), [])

    def test_a_header_beside_the_source_is_read_from_there(self):
        write(self.tree, "app/ui/Beside.h", "#pragma once\n")
        write(self.tree, "app/ui/Probe.cpp", '#include "Beside.h"\n')
        self.assertEqual(check_includes.check(self.tree), [])
        # The same name beside a file of a lower layer is the lower layer's own, not app/ui's.
        write(self.tree, "app/ui/Probe.h", '#include "../screens/Screen.h"\n')
        write(self.tree, "app/screens/Screen.h", "#pragma once\n")
        problems = check_includes.check(self.tree)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("includes app/screens/Screen.h", problems[0])

    def test_a_top_folder_with_sources_needs_rules(self):
        write(self.tree, "NewKit/NewKit.cpp", '#include "platform/foundation/object.h"\n')
        problems = check_includes.check(self.tree)
        self.assertEqual(problems, ["NewKit/: no DEPS file (it holds NewKit/NewKit.cpp)"])


class RulesOfOneFile(unittest.TestCase):
    def test_the_longest_prefix_decides_and_a_deeper_file_wins_a_tie(self):
        rules = [("HVFramework", True), ("HVFramework/HVBroadcaster/Classes/Broadcast", False)]
        self.assertEqual(check_includes.decide(rules, "HVFramework/Lumeq/LQSignal.h"), (True, "HVFramework"))
        self.assertEqual(check_includes.decide(rules, "HVFramework/HVBroadcaster/Classes/Broadcast/X.h"),
                         (False, "HVFramework/HVBroadcaster/Classes/Broadcast"))
        # A prefix is a whole folder name: "app/ui" does not let "app/uidriver" in.
        self.assertEqual(check_includes.decide([("app/ui", True)], "app/uidriver/ui_driver.h"), (False, None))
        self.assertEqual(check_includes.decide([("app", True), ("app", False)], "app/x.h"), (False, "app"))
        self.assertEqual(check_includes.decide([("*", True), ("app", False)], "app/x.h"), (False, "app"))

    def test_a_rule_that_is_neither_plus_nor_minus_is_an_error(self):
        tree = tempfile.mkdtemp(prefix="layer-rules-")
        self.addCleanup(shutil.rmtree, tree)
        write(tree, "lib/DEPS", "# fine\n+platform\nplatform\n")
        write(tree, "lib/x.cpp", "")
        with self.assertRaisesRegex(ValueError, "DEPS:3"):
            check_includes.check(tree)


class TheTree(unittest.TestCase):
    def test_every_include_keeps_the_layers(self):
        self.assertEqual(check_includes.check(ROOT), [])


if __name__ == "__main__":
    unittest.main()
