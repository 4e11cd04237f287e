"""A short run of the API fuzzer (fuzz/api_fuzz.py): its workers, per-call
time limits and summary work, and a few hundred mixed calls find no
internal fault, crash, hang, non-finite prediction, unequal round trip or
drawn refusal that did not happen."""
import os
import pathlib
import subprocess
import sys

import korvane

FUZZER = pathlib.Path(__file__).resolve().parents[2] / "fuzz" / "api_fuzz.py"


def test_a_short_fuzz_run_is_clean():
    # The workers import the module this suite tests.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(korvane.__file__)] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    run = subprocess.run([sys.executable, str(FUZZER), "--calls", "240", "--seed", "7", "--procs", "2",
                          "--batch", "120"], capture_output=True, text=True, timeout=120, env=env)
    out = run.stdout
    assert "calls: 240 " in out, out + run.stderr
    for line in ("InternalError: 0", "crashes: 0", "hangs (over 60 s of one call busy, or 600 s in all): 0",
                 "non-finite predictions from finite rows and settings: 0", "non-identical round trips: 0",
                 "; not refused as drawn: 0"):
        assert line in out, out
    assert run.returncode == 0, out
    # Trainings ran and were round-tripped, not only refused.
    trained = [line for line in out.splitlines() if line.strip().startswith("train:")]
    assert trained and "'ok'" in trained[0], out
