"""Several run functions in one process: whatever the earlier runs did
(succeeded, failed at load, were refused at set-up, were interrupted, ended
with a device error), the next run gives what the same run gives in a fresh
process: its snapshot file byte for byte, its logs holding its own lines only,
its own warnings only (a probe file it cannot write is named by every run)."""
import json
import re
import time

import h5py
import pytest

from conftest import raised, run_python, write_case, write_short_pulse

# The run compared with a fresh process's: a snapshot at 9 us, the end at 15 us.
TARGET = dict(events="snap: {time: 9}, EXT: {time: 15}")

# The earlier runs, each under its own file names "<name>_settings.yaml" and
# "<name>_case.yaml": another lattice in double precision with a snapshot of
# its own; a lattice too large for the memory budget of BUDGET; runs without
# end within reach (a timer's signal handler ends them), one of them with a key
# no loader reads (a warning it never issues, as it ends by the exception).
EARLIER = {
    "target": TARGET,
    "other": dict(nx=48, dram="double4_32a", compute="float_64", events="snap: {time: 6}, EXT: {time: 12}"),
    "big": dict(nx=12000),
    "long": dict(n_frames=10**8, events="EXT: {time: 1000000000}"),
    "long_warning": dict(n_frames=10**8, events="EXT: {time: 1000000000}",
                         fields="density: {output: density.mp4, max: 1.1, min: 0.4, id: 1, autoset: false, "
                                "colour: red}"),
}
# Room for the 32 x 16 lattice, its encoder's reserve and the margin, not for
# the 12000 x 16 one.
BUDGET_BYTES = 256 << 20
BUDGET = {"SOLVER_HOST_DEVICE_MEMORY": str(BUDGET_BYTES)}

LOAD_FAILED = "RuntimeError: Error loading settings. Check Runtime.log"
REFUSED = "RuntimeError: The 12000 x 16 lattice does not fit the device memory"

# (id, earlier calls: case name ("absent": a settings file that does not
# exist) and the start of what it raised (None: returned), environment).
SEQUENCES = [
    ("after a run", [("other", None)], {}),
    ("after a load failure", [("absent", LOAD_FAILED)], {}),
    ("after a set-up refusal", [("big", REFUSED)], BUDGET),
    ("after an interrupted run", [("long", "Stop: timer")], {}),
    ("after an interrupted run that warned", [("long_warning", "Stop: timer")], {}),
    ("after a device error", [("other", "RuntimeError: A device error in the 2-D step kernel ended the run")],
     {"SOLVER_HOST_DEVICE_FAIL_LAUNCH": "main_kernel_dual:4"}),
    ("after a run, a load failure and a refusal",
     [("target", None), ("absent", LOAD_FAILED), ("big", REFUSED)], BUDGET),
]

CALLS = """
    import os, signal, sys, warnings, solver

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop("timer")

    signal.signal(signal.SIGALRM, stop)
    for name in {names!r}:
        if name.startswith("long"):
            signal.setitimer(signal.ITIMER_REAL, 1.0)
        try:
            solver.custom(f"{{name}}_settings.yaml", f"{{name}}_case.yaml")
            print("EARLIER None")
        except BaseException as e:
            print(f"EARLIER {{type(e).__name__}}: {{e}}")
        signal.setitimer(signal.ITIMER_REAL, 0)
    # Nothing an earlier run wrote can pass for the last run's snapshot.
    if os.path.exists("snap_9"):
        os.remove("snap_9")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        solver.custom("target_settings.yaml", "target_case.yaml")
    for w in caught:
        print(f"WARNING {{w.category.__name__}}: {{w.message}}")
"""


def write_named(work, name, values):
    write_case(work, **values)
    (work / "settings.yaml").rename(work / f"{name}_settings.yaml")
    (work / "case.yaml").rename(work / f"{name}_case.yaml")


def outputs(work):
    """The snapshot's datasets (as bytes) and attributes, how many runs the
    start-up log and the simulation log tell of, and the snapshot file's bytes."""
    with h5py.File(work / "snap_9", "r") as f:
        data = {k: (f[k].dtype.str, f[k].shape, f[k][()].tobytes()) for k in f}
        attrs = {k: repr(v) for k, v in f.attrs.items()}
    runtime = (work / "Runtime.log").read_text(errors="replace")
    simulation = (work / "logs" / "Simulation.log").read_text(errors="replace")
    return (data, attrs, runtime.count("Loading Settings"), simulation.count("exit - render loop signal"),
            (work / "snap_9").read_bytes())


def warned(run):
    """The warnings the last run issued (the run's own console output may
    precede a marker on its line)."""
    return re.findall(r"WARNING (.*)", run.out)


@pytest.fixture(scope="module")
def fresh(tmp_path_factory):
    """The target run's outputs in a fresh process, and its warnings."""
    work = tmp_path_factory.mktemp("fresh")
    write_named(work, "target", TARGET)
    run = run_python(CALLS.format(names=[]), work, timeout=60)
    assert run.ok, (raised(run), run.err[-2000:])
    # Every later snapshot is written in a later second of the clock, so that
    # a time recorded in the file would tell the two files apart.
    time.sleep(max(0.0, (work / "snap_9").stat().st_mtime + 1.0 - time.time()))
    return outputs(work) + (warned(run),)


@pytest.mark.parametrize("earlier, env", [s[1:] for s in SEQUENCES], ids=[s[0] for s in SEQUENCES])
def test_a_run_after_earlier_runs_gives_what_a_fresh_process_gives(workdir, fresh, earlier, env):
    for name, values in EARLIER.items():
        write_named(workdir, name, values)
    run = run_python(CALLS.format(names=[name for name, _ in earlier]), workdir, timeout=90, env_extra=env)
    assert run.ok, run.err[-3000:]
    # The run's own console lines may precede a marker on its line.
    got = re.findall(r"EARLIER (.*)", run.out)
    assert len(got) == len(earlier), run.out[-2000:]
    for (name, expected), line in zip(earlier, got):
        assert (line == "None") if expected is None else line.startswith(expected), (name, line)
        if name == "big":
            # Nothing an earlier run allocated is held any more: the whole budget is free.
            assert f"{BUDGET_BYTES} bytes ({BUDGET_BYTES / 2**20:.1f} MiB) are free" in line, line
    data, attrs, startups, ends, file = outputs(workdir)
    assert attrs == fresh[1]
    assert data == fresh[0], "the snapshot's datasets differ from a fresh process's"
    assert file == fresh[4], "the snapshot file differs from a fresh process's"
    # The logs were opened anew: they hold the last run's lines only.
    assert (startups, ends) == fresh[2:4] == (1, 1)
    # The warnings are the last run's own (an earlier run's are not issued again).
    assert warned(run) == fresh[5], run.out[-2000:]


# Two Gaussian pulses in one process; each prints the warnings it issued.
TWO_PULSES = """
    import json, warnings, solver
    for run in range(2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            solver.gaussian_pulse()
        print("WARNINGS", json.dumps([f"{w.category.__name__}: {w.message}" for w in caught]))
"""


def test_each_run_names_the_probe_file_it_cannot_write(workdir):
    write_short_pulse(workdir)
    (workdir.parent / "Results" / "res_2x" / "probe_1_signal.txt").mkdir(parents=True)
    run = run_python(TWO_PULSES, workdir, timeout=60)
    assert run.ok, run.err[-3000:]
    warning = ('RuntimeWarning: Static probe file "../Results/res_2x/probe_1_signal.txt" not written in full: it '
               'cannot be opened: Is a directory')
    runs = [json.loads(line) for line in re.findall(r"WARNINGS (.*)", run.out)]
    assert runs == [[warning], [warning]], run.out[-2000:]
