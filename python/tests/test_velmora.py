# Copyright 2027 Velmora maintainers. SPDX-License-Identifier: Apache-2.0
"""The velmora package against the built library, the real helper and the
stand-in helper (tests/host/fake_helper.cpp), which does what its snapshot
says. The environment names them: VELMORA_HOST_LIBRARY, VELMORA_ARCHIVE_HELPER,
VELMORA_FAKE_HELPER, VELMORA_SOURCE_DIR."""

import os
import pathlib
import signal
import tempfile
import unittest

import velmora

SOURCE = pathlib.Path(os.environ["VELMORA_SOURCE_DIR"])
FIXTURES = SOURCE / "tests" / "fixtures" / "extract"
FAKE = os.environ["VELMORA_FAKE_HELPER"]


def tree_of(root):
    tree = {}
    for directory, directories, files in os.walk(root):
        for name in directories:
            tree[os.path.relpath(os.path.join(directory, name), root) + "/"] = None
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                tree[os.path.relpath(path, root)] = f.read()
    return tree


class Scratch(unittest.TestCase):
    def setUp(self):
        self._directory = tempfile.TemporaryDirectory()
        self.scratch = pathlib.Path(self._directory.name)
        self.destination = self.scratch / "out"

    def tearDown(self):
        self._directory.cleanup()

    def stand_in(self, command, out=b"", err=b""):
        script = self.scratch / "script"
        script.write_bytes(command.encode() + b"\n" + out + b"\0" + err)
        return script

    def left(self):
        return sorted(name for name in os.listdir(self.scratch) if name != "script")


class Extracted(Scratch):
    def test_the_result_and_the_tree(self):
        result = velmora.extract(SOURCE / "samples" / "sample.7z", self.destination)
        self.assertEqual((result.status, result.reason), ("extracted", "none"))
        self.assertEqual((result.entries, result.files, result.bytes), (3, 2, 8))
        self.assertEqual((result.sentence, result.detail, result.explanation), ("", "", ""))
        self.assertEqual(tree_of(self.destination), {"docs/": None, "docs/a.txt": b"abc", "b.txt": b"hello"})

    def test_paths_as_strings_and_bytes(self):
        result = velmora.extract(os.fsencode(FIXTURES / "nested.7z"), str(self.destination))
        self.assertEqual((result.entries, result.files, result.bytes), (6, 3, 8))


class Outcomes(Scratch):
    """One row per status that is not a success: the exception, what it
    carries, and nothing left behind."""

    def run_row(self, archive, exception, helper=None, **options):
        with self.assertRaises(exception) as caught:
            velmora.extract(archive, self.destination, helper=helper, **options)
        self.assertIsInstance(caught.exception, velmora.VelmoraError)
        self.assertEqual(self.left(), [], "nothing at DESTINATION, no work directory")
        return caught.exception

    def test_refused_with_reason_and_sentence(self):
        refusal = self.run_row(FIXTURES / "symlink.7z", velmora.Refused)
        self.assertEqual((refusal.status, refusal.reason), ("refused", "entry_kind"))
        self.assertEqual(refusal.sentence, "Links, special files, sparse or encrypted entries are not accepted.")
        self.assertEqual(str(refusal), refusal.sentence)
        self.assertEqual(refusal.explanation, "")

    def test_refused_and_explained(self):
        refusal = self.run_row(FIXTURES / "symlink.7z", velmora.Refused, explain=True)
        self.assertEqual(refusal.reason, "entry_kind")
        self.assertRegex(refusal.explanation, r"entry 1 .*\([a-z0-9_]+\.[a-z0-9_]+\)$")

    def test_an_unknown_sentence_is_a_refusal_of_reason_unknown(self):
        refusal = self.run_row(self.stand_in("exit 2", err=b"Something else.\n"), velmora.Refused, helper=FAKE)
        self.assertEqual((refusal.reason, refusal.sentence), ("unknown", "Something else."))

    def test_crashed_with_its_signal(self):
        crash = self.run_row(self.stand_in("signal 11"), velmora.Crashed, helper=FAKE)
        self.assertEqual((crash.status, crash.signal), ("crashed", signal.SIGSEGV))

    def test_resource_limit_with_its_signal(self):
        limit = self.run_row(self.stand_in("signal %d" % signal.SIGXFSZ), velmora.ResourceLimit, helper=FAKE)
        self.assertEqual(limit.signal, signal.SIGXFSZ)

    def test_timed_out(self):
        self.assertEqual(self.run_row(self.stand_in("hang"), velmora.TimedOut, helper=FAKE, timeout=0.5).status,
                         "timed_out")

    def test_protocol_error(self):
        error = self.run_row(self.stand_in("exit 0", out=b"nonsense\n"), velmora.ProtocolError, helper=FAKE)
        self.assertNotEqual(error.detail, "")

    def test_system_failure_with_errno(self):
        failure = self.run_row(FIXTURES / "nested.7z", velmora.SystemFailure, helper=self.scratch / "no-helper")
        self.assertNotEqual(failure.error, 0)

    def test_destination_exists_and_is_left_alone(self):
        self.destination.write_bytes(b"mine")
        with self.assertRaises(velmora.DestinationExists):
            velmora.extract(FIXTURES / "nested.7z", self.destination)
        self.assertEqual(self.destination.read_bytes(), b"mine")

    def test_every_status_has_its_exception(self):
        for status in velmora.STATUSES[1:]:
            self.assertTrue(issubclass(velmora._EXCEPTIONS[status], velmora.VelmoraError), status)
        self.assertEqual(len(set(velmora._EXCEPTIONS.values())), len(velmora.STATUSES) - 1)


class Progress(Scratch):
    def test_samples_while_the_helper_runs(self):
        samples = []
        archive = self.stand_in("slow " + "s" * 200000)
        result = velmora.extract(archive, self.destination, helper=FAKE, progress=samples.append)
        self.assertEqual(result.status, "extracted")
        self.assertGreater(len(samples), 0, "the stand-in pauses 1.2 s in all")
        for sample in samples:
            self.assertIsInstance(sample, velmora.Progress)
            self.assertEqual(sample.archive_size, os.path.getsize(archive))

    def test_an_exception_from_the_callback_stops_the_run(self):
        class Stop(Exception):
            pass

        def stop(_sample):
            raise Stop()

        with self.assertRaises(Stop) as caught:
            velmora.extract(self.stand_in("hang"), self.destination, helper=FAKE, progress=stop)
        self.assertIsInstance(caught.exception.__cause__, velmora.Cancelled, "the helper killed, not timed out")
        self.assertEqual(self.left(), [])

    def test_an_interrupt_stops_the_run(self):
        def interrupt(_sample):
            signal.raise_signal(signal.SIGINT)  # as a Ctrl-C while the helper runs

        with self.assertRaises(KeyboardInterrupt) as caught:
            velmora.extract(self.stand_in("hang"), self.destination, helper=FAKE, progress=interrupt)
        self.assertIsInstance(caught.exception.__cause__, velmora.Cancelled)
        self.assertEqual(self.left(), [])


class Arguments(Scratch):
    def test_a_timeout_out_of_range_runs_nothing(self):
        for timeout in (0, -1, 86401, True, "60"):
            with self.subTest(timeout=timeout), self.assertRaises(ValueError):
                velmora.extract(FIXTURES / "nested.7z", self.destination, timeout=timeout)
        self.assertEqual(self.left(), [])

    def test_progress_must_be_callable(self):
        with self.assertRaises(TypeError):
            velmora.extract(FIXTURES / "nested.7z", self.destination, progress=42)

    def test_the_default_helper_is_the_librarys(self):
        self.assertTrue(velmora.default_helper().endswith("/libexec/velmora/velmora-archive-helper"))


if __name__ == "__main__":
    unittest.main()
