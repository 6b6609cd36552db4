"""A run's console output when sys.stdout is not the process's standard output
(a notebook kernel's stream, a capture): the lines the run prints go to
sys.stdout, in order and while the run goes on; a write that fails or that a
signal interrupts sends the rest to the process's standard output. Whatever
way the run ends, stdout and std::cout belong to the process again
afterwards."""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import MODULE_DIR, default_disposition, ignore_sigint, raised, run_python, write_case

# The first run: sys.stdout is a recorder that notes, with each text it takes
# or flush it makes, whether the run had written its late snapshot yet, and
# that fails as the row says on one of its writes. SIGUSR1 (sent by the rows'
# encoders only) raises an Exception in its handler. Then the same run again
# with the process's own stdout.
SCRIPT = """
    import json, os, signal, sys, time, warnings, solver

    class Stop(Exception):
        pass

    class Recorder:
        def __init__(self, fail, on):
            self.fail, self.on, self.calls, self.writes, self.flushes = fail, on, 0, [], []
            self.signalled = self.interrupted = False

        def write(self, text):
            self.calls += 1
            if self.fail == "blocks once interrupted" and self.interrupted:
                time.sleep(20)  # as good as for ever: the text must not wait for it
            if self.calls == self.on:
                if self.fail == "slow":
                    time.sleep(0.06)
                else:
                    raise {{"ValueError": ValueError("broken stream"),
                            "KeyboardInterrupt": KeyboardInterrupt()}}[self.fail]
            if self.fail == "Ctrl-C once signalled" and self.signalled:
                raise KeyboardInterrupt()
            self.writes.append([text, os.path.exists("snap_50")])
            return len(text)

        def flush(self):
            self.flushes.append(os.path.exists("snap_50"))

        def fileno(self):
            if self.fail == "fileno 1":
                return 1
            raise OSError("not a file")

    def stop(signum, frame):
        recorder.signalled = True
        raise Stop()

    def interrupted(signum, frame):
        recorder.interrupted = True
        raise KeyboardInterrupt()

    signal.signal(signal.SIGUSR1, stop)
    signal.signal(signal.SIGINT, interrupted)
    recorder = Recorder({fail!r}, {on!r})
    sys.stdout = recorder
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            solver.custom({settings!r}, "case.yaml")
            outcome = "returned"
        except BaseException as e:
            outcome = type(e).__name__
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.stdout = sys.__stdout__
    writes = list(recorder.writes)
    print("FIRST RUN ENDED", flush=True)
    solver.custom("settings.yaml", "case.yaml")
    with open("writes.json", "w") as f:
        json.dump({{"outcome": outcome, "writes": writes, "later": len(recorder.writes) - len(writes),
                    "flushes": recorder.flushes, "warnings": [str(w.message) for w in caught]}}, f)
"""

# Encoders that send SIGUSR1 to the run once their input closes (the run's
# end), while the run's teardown waits for them and its last lines wait to
# be printed: one lingers past the teardown's first poll (a signal the poll
# finds), the other exits at once (a signal no poll finds before the final
# write).
SIGNAL_AT_POLL = "f() { cat > $1; kill -USR1 $PPID; sleep 1; }; f "
SIGNAL_AT_END = "f() { cat > $1; kill -USR1 $PPID; }; f "
CTRL_C_AT_POLL = "f() { cat > $1; kill -INT $PPID; sleep 1; }; f "
CTRL_C_AT_END = "f() { cat > $1; kill -INT $PPID; }; f "

# (id, how the recorder behaves: how it fails and on which write, encoder,
# settings file, what the first run ends with, where its output goes:
# "recorder", "process" (none of it reaches the recorder), "recorder, then
# process" (from the write that failed on, the text goes to the process's
# standard output), or, for a run that ended early, "cut" (all of it on the
# recorder) and "cut, then process")
CASES = [
    ("a recorder", None, 0, None, "settings.yaml", "returned", "recorder"),
    # Its first write takes 60 ms: the flush after it comes while the run goes on.
    ("a buffering stream", "slow", 1, None, "settings.yaml", "returned", "recorder"),
    # Its fileno() is 1: the run prints there itself.
    ("the process's own stream", "fileno 1", 0, None, "settings.yaml", "returned", "process"),
    ("a write that raises", "ValueError", 2, None, "settings.yaml", "returned", "recorder, then process"),
    # The write is not made again (it might block as long again).
    ("a write interrupted by Ctrl-C", "KeyboardInterrupt", 2, None, "settings.yaml", "KeyboardInterrupt",
     "cut, then process"),
    ("a run that fails at load", None, 0, None, "absent.yaml", "RuntimeError", "cut"),
    # A signal handler raises while the run's last lines wait to be printed:
    # the run ends with its exception, after the load's warning.
    ("a signal handler that raises an Exception", None, 0, SIGNAL_AT_POLL, "settings.yaml", "Stop", "recorder"),
    ("a signal handler that raises before the final write", None, 0, SIGNAL_AT_END, "settings.yaml", "Stop",
     "recorder"),
    # Ctrl-C while the last lines wait, found by a poll or only before the
    # final write: the rest goes to the process's standard output, not to a
    # stream that might hold the call.
    ("a Ctrl-C while the last lines wait", "blocks once interrupted", 0, CTRL_C_AT_POLL, "settings.yaml",
     "KeyboardInterrupt", "recorder, then process"),
    ("a Ctrl-C before the final write", "blocks once interrupted", 0, CTRL_C_AT_END, "settings.yaml",
     "KeyboardInterrupt", "recorder, then process"),
    # The final write, after the signal, raises KeyboardInterrupt too.
    ("a final write interrupted too", "Ctrl-C once signalled", 0, SIGNAL_AT_END, "settings.yaml", "Stop",
     "recorder, then process"),
]


def comparable(text):
    """The lines that two runs of one case print alike: without the wall-clock
    figures (ETA, statistics and timing lines, elapsed microseconds), which
    the two threads interleave as they come."""
    return [line for line in text.replace("EOF", "").splitlines()
            if not re.match(r"(ETA: | \| |\d+$)", line)]


@pytest.mark.parametrize("fail, on, encoder, settings, outcome, goes", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_a_run_prints_through_a_sys_stdout_that_is_not_the_process_one(workdir, fail, on, encoder, settings, outcome,
                                                                       goes):
    # Verbose: a "time" line per frame of 5.7 us; the late snapshot at frame 9.
    write_case(workdir, verbose="true", events="late: {time: 50}, EXT: {time: 60}, never: {time: 30000}",
               **({"args": encoder} if encoder else {}))
    run = run_python(SCRIPT.format(fail=fail, on=on, settings=settings), workdir, timeout=90)
    assert run.ok, (raised(run), run.err[-3000:])
    result = json.loads((workdir / "writes.json").read_text())
    assert result["outcome"] == outcome
    if settings == "settings.yaml":
        # The load's warnings come before whatever ended the run.
        assert [w for w in result["warnings"] if "events.never.time = 30000 is never reached" in w], result
    received = "".join(text for text, _ in result["writes"])
    before, marker, second = run.out.partition("FIRST RUN ENDED\n")
    assert marker, run.out[-2000:]
    # The second run printed on the process's standard output, not on the recorder.
    assert result["later"] == 0
    expected = comparable(second)
    assert sum(line.startswith("time ") for line in expected) >= 9, second
    # The run's last ETA line (past the run's end time) is not negative.
    assert [line for line in second.splitlines() if line.startswith("ETA: ")][-1] == "ETA: 0.00 min ", second
    if goes == "recorder":
        assert comparable(received) == expected
        assert before == ""
        # Lines came while the run went on, before its late snapshot.
        assert any("\ntime " in "\n" + text and not late for text, late in result["writes"]), result["writes"]
    elif goes == "process":
        assert received == "" and comparable(before) == expected
    elif goes == "recorder, then process":
        # The run went on to its end; nothing is lost: what the recorder took,
        # then the rest on the process's standard output.
        assert received and before
        assert comparable(received + before) == expected
    else:
        # The lines up to where the run ended (its last one may be cut short;
        # a run stopped while it steps says "offline" first).
        got = [line for line in comparable(received + before) if line != "offline"]
        assert got and got[:-1] == expected[:len(got) - 1] and expected[len(got) - 1].startswith(got[-1])
        assert (before != "") == (goes == "cut, then process")
    if fail == "slow":
        assert result["flushes"] and not result["flushes"][0], result["flushes"]
    if fail == "ValueError" or fail == "KeyboardInterrupt":
        assert len(result["writes"]) == on - 1


# sys.stdout whose write waits for ever: the run's first text holds the run
# there until a signal interrupts the write.
BLOCKED = """
    import sys, threading, solver

    class Blocked:
        calls = 0

        def write(self, text):
            Blocked.calls += 1
            with open("written", "w") as f:
                f.write(text)
            open("blocked", "w").close()
            threading.Event().wait()

    sys.stdout = Blocked()
    try:
        solver.custom("settings.yaml", "case.yaml")
    except KeyboardInterrupt:
        sys.stdout = sys.__stdout__
        print(f"\\nINTERRUPTED after {Blocked.calls} write")
"""


def test_one_ctrl_c_ends_a_run_whose_sys_stdout_write_blocks(workdir):
    write_case(workdir, args="cat > ")
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.Popen([sys.executable, "-c", default_disposition("SIGINT") + textwrap.dedent(BLOCKED)],
                            cwd=workdir, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, preexec_fn=ignore_sigint)
    try:
        deadline = time.monotonic() + 60
        while not (workdir / "blocked").exists() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert (workdir / "blocked").exists(), proc.communicate(timeout=60)
        signalled = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=60)
        took = time.monotonic() - signalled
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 0, err[-2000:]
    assert took < 10, took
    # The interrupted write is not made again: its text and the rest are on
    # the process's standard output.
    written = (workdir / "written").read_text()
    assert written and out.startswith(written), (written, out[-2000:])
    assert out.endswith("\nINTERRUPTED after 1 write\n"), out[-2000:]
