"""A run's console output when sys.stdout is not the process's standard output
(a notebook kernel's stream, a capture): the lines the run prints go to
sys.stdout, in order and while the run goes on. Whatever way the run ends,
stdout and std::cout belong to the process again afterwards."""
import json
import re

import pytest

from conftest import raised, run_python, write_case

# The first run: sys.stdout is a recorder that notes, with each text, whether
# the run had written its late snapshot yet, and that fails as the row says on
# one of its writes. Then the same run again with the process's own stdout.
SCRIPT = """
    import json, os, signal, sys, warnings, solver

    class Stop(Exception):
        pass

    class Recorder:
        def __init__(self, fail, on):
            self.fail, self.on, self.calls, self.writes, self.writing = fail, on, 0, [], False

        def write(self, text):
            self.calls += 1
            if self.calls == self.on:
                if self.fail == "alarm":
                    signal.setitimer(signal.ITIMER_REAL, 0.02)
                else:
                    raise {{"ValueError": ValueError("broken stream"),
                            "KeyboardInterrupt": KeyboardInterrupt()}}[self.fail]
            self.writing = True
            self.writes.append([text, os.path.exists("snap_50")])
            self.writing = False
            return len(text)

        def flush(self):
            pass

    # The alarm's handler raises an Exception, unless it runs inside a write
    # (then it tries again a moment later): a pending signal must end the
    # run, and not be taken for a stream that failed.
    def alarm(signum, frame):
        if recorder.writing:
            signal.setitimer(signal.ITIMER_REAL, 0.005)
        else:
            raise Stop()

    signal.signal(signal.SIGALRM, alarm)
    recorder = Recorder({fail!r}, {on!r})
    sys.stdout = recorder
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            solver.custom({settings!r}, "case.yaml")
            outcome = "returned"
        except BaseException as e:
            outcome = type(e).__name__
    signal.setitimer(signal.ITIMER_REAL, 0)
    sys.stdout = sys.__stdout__
    writes = list(recorder.writes)
    print("FIRST RUN ENDED", flush=True)
    solver.custom("settings.yaml", "case.yaml")
    with open("writes.json", "w") as f:
        json.dump({{"outcome": outcome, "writes": writes, "later": len(recorder.writes) - len(writes),
                    "warnings": [str(w.message) for w in caught]}}, f)
"""

# (id, how the recorder fails: exception and on which write, settings file,
# what the first run ends with, where its output goes: "recorder", "process"
# (the stream failed and the rest went to the process's standard output) or
# "partial" (the run ended early))
CASES = [
    ("a recorder", None, 0, "settings.yaml", "returned", "recorder"),
    ("a write that raises", "ValueError", 2, "settings.yaml", "returned", "process"),
    ("a write interrupted by Ctrl-C", "KeyboardInterrupt", 2, "settings.yaml", "KeyboardInterrupt", "partial"),
    ("a run that fails at load", None, 0, "absent.yaml", "RuntimeError", "partial"),
    # A signal handler raises while the run goes on (an alarm 20 ms after the
    # first write): the run ends with its exception, after the load's warning.
    ("a signal handler that raises an Exception", "alarm", 1, "settings.yaml", "Stop", "partial"),
]


def comparable(text):
    """The lines that two runs of one case print alike: without the wall-clock
    figures (ETA, statistics and timing lines, elapsed microseconds), which
    the two threads interleave as they come."""
    return [line for line in text.replace("EOF", "").splitlines()
            if not re.match(r"(ETA: | \| |\d+$)", line)]


@pytest.mark.parametrize("fail, on, settings, outcome, goes", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_run_prints_through_a_sys_stdout_that_is_not_the_process_one(workdir, fail, on, settings, outcome, goes):
    # Verbose: a "time" line per frame of 5.7 us; the late snapshot at frame 9.
    # The alarm's run lasts long enough for the alarm, with an event past its end.
    events = ("late: {time: 50}, EXT: {time: 20000}, never: {time: 30000}" if fail == "alarm"
              else "late: {time: 50}, EXT: {time: 60}")
    write_case(workdir, verbose="true", events=events)
    run = run_python(SCRIPT.format(fail=fail, on=on, settings=settings), workdir, timeout=90)
    assert run.ok, (raised(run), run.err[-3000:])
    result = json.loads((workdir / "writes.json").read_text())
    assert result["outcome"] == outcome
    if fail == "alarm":
        # The load's warnings come before the exception that ended the run.
        assert [w for w in result["warnings"] if "events.never.time = 30000 is never reached" in w], result
    received = "".join(text for text, _ in result["writes"])
    before, marker, second = run.out.partition("FIRST RUN ENDED\n")
    assert marker, run.out[-2000:]
    # The second run printed on the process's standard output, not on the recorder.
    assert result["later"] == 0
    expected = comparable(second)
    assert sum(line.startswith("time ") for line in expected) >= 9, second
    if goes == "recorder":
        assert comparable(received) == expected
        assert before == ""
        # Lines came while the run went on, before its late snapshot.
        assert any("\ntime " in "\n" + text and not late for text, late in result["writes"]), result["writes"]
    elif goes == "process":
        # The run went on; nothing is lost: what the recorder took, then the rest
        # on the process's standard output.
        assert len(result["writes"]) == on - 1
        assert comparable(received + before) == expected
    else:
        # The lines up to where the run ended (its last one may be cut short;
        # a run stopped while it steps says "offline" first), and nothing on
        # the process's standard output.
        got = [line for line in comparable(received) if line != "offline"]
        assert got and got[:-1] == expected[:len(got) - 1] and expected[len(got) - 1].startswith(got[-1])
        assert before == ""
