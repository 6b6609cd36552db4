"""What a run leaves behind: snapshot contents in physical units in both
dimensions (checked against the case's own values), the time of a snapshot's
state and its not-a-number count on the event log, logs written out when the
run function returns or raises, probe files under a file size limit, and the
one warning that names each requested output a run does not write."""
import json
import math
import re

import h5py
import numpy as np
import pytest

from conftest import (CUSTOM_WITH_WARNINGS, raised, run_call, run_python, warnings_of, write_1d_case, write_case,
                      write_short_pulse)

CUSTOM = 'custom("settings.yaml", "case.yaml")'
R, T0, P0 = 287.0, 300.0, 100000.0
RHO0 = P0 / (T0 * R)
C0 = math.sqrt(1.4 * R * T0)
DT_2D = 0.9885016944851435 * 0.001 / C0 * 1e6  # us, cells of 1 mm

def snapshot_lines(work):
    """(file, time, not-a-number count, cells) of each snapshot line of the event log."""
    text = (work / "logs" / "Events.log").read_text()
    return [(m.group(1), float(m.group(2)), int(m.group(3)), int(m.group(4))) for m in re.finditer(
        r'Snapshot "([^"]*)" holds the state at ([0-9.]+) us; (\d+) of (\d+) density cells were not a number', text)]


def read(work, name):
    with h5py.File(work / name, "r") as f:
        data = {k: f[k][:].astype(np.float64) for k in f.keys()}
        attrs = dict(f.attrs)
    return data, attrs


def check_ideal_gas(data):
    p = data["density"] * R * data["temperature"]
    assert data["pressure"] == pytest.approx(p, rel=3e-7, abs=1e-3)


def one_d_pulse(work):
    """A pulse in its initial state (the snapshot at 0 us holds the state before
    the first step): the reference state away from it, the pulse's own values
    at its centre, the exact density gradient of the sampled profile."""
    a = 200.0
    write_1d_case(work, a, "s0: {time: 0}, EXT: {time: 60}")
    run = run_call(CUSTOM, work, timeout=60)
    assert run.ok, (raised(run), run.err[-2000:])
    data, attrs = read(work, "snap_0")
    assert attrs["time"] == 0.0
    assert snapshot_lines(work) == [("snap_0", 0.0, 0, 64)]
    far = slice(0, 4)
    assert data["density"][0, far] == pytest.approx(RHO0, rel=1e-7)
    assert data["temperature"][0, far] == pytest.approx(T0, rel=1e-7)
    assert data["pressure"][0, far] == pytest.approx(P0, rel=1e-7)
    assert np.abs(data["vx"][0, far]).max() < 1e-9
    assert not data["vy"].any()
    centre = 32
    assert data["vx"][0, centre] == pytest.approx(a / (RHO0 * C0), rel=1e-6)
    assert data["pressure"][0, centre] == pytest.approx(P0 + a, rel=1e-7)
    assert data["density"][0, centre] == pytest.approx(RHO0 + a / C0**2, rel=1e-7)
    check_ideal_gas(data)
    # rho(x) = rho0 + dp(x) / c0^2; the central difference over 2 dx, per metre.
    x = (np.arange(64) - centre) * 0.005
    rho = RHO0 + a * np.exp(-math.log(2) * x**2 / 0.025**2) / C0**2
    grad = np.abs(rho[2:] - rho[:-2]) / (2 * 0.005)
    assert data["density_gradient"][0, 1:-1] == pytest.approx(grad, rel=1e-4, abs=1e-6)
    assert data["density_gradient"][0, [0, -1]].tolist() == [0.0, 0.0]


def two_d_shock_tube(work):
    """The tests' shock tube (left: lattice density 1 at T_MAX = 0.697954,
    right: density 1/2): the specified density scale 4 rho0 and temperature
    scale T0 / 0.697954 give 4 rho0 and T0 on the left, p = rho R T
    everywhere. Two steps per frame: a snapshot after n steps holds the
    state after n steps, so its time is n dt (the 2-D initial state has
    already streamed once; only the 1-D fields lag one step)."""
    write_case(work, events="s0: {time: 0}, s10: {time: 10}, EXT: {time: 20}", fields="")
    run = run_call(CUSTOM, work, timeout=60)
    assert run.ok, (raised(run), run.err[-2000:])
    first, attrs = read(work, "snap_0")
    # snap_0 fires after step 2 (5.7 us) and snap_10 after step 4 (11.4 us).
    assert attrs["time"] == pytest.approx(2 * DT_2D, rel=1e-12)
    second, attrs10 = read(work, "snap_10")
    assert attrs10["time"] == pytest.approx(4 * DT_2D, rel=1e-12)
    lines = snapshot_lines(work)
    assert [line[0] for line in lines] == ["snap_0", "snap_10"]
    assert [line[2:] for line in lines] == [(0, 512), (0, 512)]
    assert [line[1] for line in lines] == pytest.approx([2 * DT_2D, 4 * DT_2D], abs=1e-4)
    for data in (first, second):
        left = (slice(None), slice(0, 4))
        assert data["density"][left] == pytest.approx(4 * RHO0, rel=1e-6)
        assert data["temperature"][left] == pytest.approx(T0, rel=1e-6)
        assert data["pressure"][left] == pytest.approx(4 * P0, rel=1e-6)
        assert data["density"][:, -4:] == pytest.approx(2 * RHO0, rel=1e-6)
        assert np.abs(data["vx"][left]).max() < 1e-3 and np.abs(data["vy"]).max() < 1e-3
        check_ideal_gas(data)
    # The density gradient is in kg/m^3 per metre: the jump of 2 rho0 is
    # spread over a few cells of 1 mm around column 16.
    assert 100.0 < second["density_gradient"][8].max() < 2 * RHO0 / 0.002


@pytest.mark.parametrize("case", [one_d_pulse, two_d_shock_tube], ids=["1-D pulse", "2-D shock tube"])
def test_snapshot_contents(workdir, case):
    case(workdir)


LOGS = ["solver.log", "casefile.log", "Events.log", "PreprocessPipeline.log", "memory.log", "Simulation.log"]
READ_LOGS = """
    import json, os, solver
    try:
        solver.custom("settings.yaml", "case.yaml")
        error = None
    except RuntimeError as e:
        error = str(e)
    sizes = {n: os.path.getsize("logs/" + n) if os.path.exists("logs/" + n) else -1 for n in %r}
    print("\\nRESULT", json.dumps({"error": error, "sizes": sizes}))
""" % LOGS


def logs_after_the_call(work):
    run = run_python(READ_LOGS, work, timeout=60)
    assert run.ok, run.err[-2000:]
    line = next(line for line in run.out.splitlines() if line.startswith("RESULT "))
    return json.loads(line[len("RESULT "):])


@pytest.mark.parametrize("values, refused, written", [
    ({"fields": "", "n_frames": 3}, False, LOGS),
    # Refused at solver dispatch: the case file's tables and the pipeline's lines are already there.
    ({"compute": "float_32", "dram": "double4_32a"}, True, ["casefile.log", "PreprocessPipeline.log"]),
], ids=["returns", "raises"])
def test_logs_are_written_out_when_the_run_function_ends(workdir, values, refused, written):
    write_case(workdir, **values)
    (workdir / "Runtime.log").write_text("")  # an empty file is no one's: the run replaces it
    result = logs_after_the_call(workdir)
    assert (result["error"] is not None) == refused, result
    for name in written:
        assert result["sizes"][name] > 0, (name, result)
    assert "Loading Settings" in (workdir / "Runtime.log").read_text()


def test_probe_files_under_a_file_size_limit(workdir):
    limit = 16384  # the probe files of a whole run take about 25 kB each
    code = f"""
        import json, resource, signal, warnings, solver
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, hard))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            solver.gaussian_pulse()
        print("RETURNED", json.dumps([f"{{w.category.__name__}}: {{w.message}}" for w in caught]))
    """
    run = run_python(code, workdir, timeout=120)
    assert run.ok and "RETURNED" in run.out, run.err[-2000:]
    probes = workdir.parent / "Results" / "res_2x"
    files = sorted(probes.glob("*_signal.txt"))
    assert len(files) == 50
    log = (workdir / "logs" / "gaussian_solver.log").read_text()
    reported = re.findall(r'Static probe file "\.\./Results/res_2x/([^"]+)" could not be written in full', log)
    assert sorted(reported) == sorted(f.name for f in files)  # one line per file
    # and one warning per file for the caller (the snapshot is cut short too)
    warned = [w for w in json.loads(re.search(r"RETURNED (.*)", run.out).group(1)) if "probe" in w]
    assert sorted(warned) == sorted(f'RuntimeWarning: Static probe file "../Results/res_2x/{f.name}" not written in '
                                    'full: File too large' for f in files)
    for f in files:
        text = f.read_text()
        assert len(text.encode()) <= limit and text.endswith("\n"), f.name
        rows = np.loadtxt(f)
        assert rows.shape[1] == 5 and len(rows) * 126 > limit - 2000, f.name  # whole lines up to the limit


def settings_edit(old, new):
    def apply(work):
        path = work / "settings.yaml"
        assert old in path.read_text()
        path.write_text(path.read_text().replace(old, new, 1))
    return apply


def case_edit(old, new, name="case.yaml"):
    def apply(work):
        path = work / name
        assert old in path.read_text()
        path.write_text(path.read_text().replace(old, new, 1))
    return apply


def mask_files(mask="mask.txt", normals="normals.txt"):
    """The case reads a mask and normals file (of the user's own, never read
    here: the load is refused before)."""
    def apply(work):
        for name, text in ((mask, "32 16 1\n"), (normals, "32 16 2\n")):
            (work / name).parent.mkdir(parents=True, exist_ok=True)
            (work / name).write_text(text)
        case_edit('boundary_files: {boundary: "", normals: ""}',
                  f'boundary_files: {{boundary: "{mask}", normals: "{normals}"}}')(work)
    return apply


def field(name, output):
    return f"{name}: {{output: {output}, max: 1.1, min: 0.4, id: 1, autoset: false}}"


LONG = "v" * 252 + ".mp4"
# A refusal that leaves a file named like the start-up log as it is says so.
NOT_A_LOG = '(Runtime.log was not written: "Runtime.log" is not a log of this system)'
# (id, case values, preparations, case file, parts of the refusal, whether the start-up log is an input)
CLASHES = [
    ("log named like the settings file", {}, [settings_edit("solver_log: logs/solver.log", "solver_log: settings.yaml")],
     "case.yaml", ['runtime.logging.solver_log = "settings.yaml" names the settings file "settings.yaml"'], False),
    ("log named like the case file", {}, [settings_edit("solver_log: logs/solver.log", "solver_log: case.yaml")],
     "case.yaml", ['runtime.logging.solver_log = "case.yaml" names the case file "case.yaml"'], False),
    ("log named like the mask", {}, [mask_files(), settings_edit("memory_log: logs/memory.log", "memory_log: mask.txt")],
     "case.yaml", ['runtime.logging.memory_log = "mask.txt" names the boundary mask', 'boundary_files.boundary = '
                   '"mask.txt"'], False),
    ("case-file log named like the normals", {}, [mask_files(normals="logs/casefile.log")], "case.yaml",
     ['the log file "logs/casefile.log" (runtime.logging.logging_folder = "logs/") names the boundary normals',
      'boundary_files.normals = "logs/casefile.log"'], False),
    ("start-up log named like the mask", {}, [mask_files(mask="Runtime.log")], "case.yaml",
     ['The start-up log "Runtime.log" names the boundary mask', 'boundary_files.boundary = "Runtime.log"',
      '(Runtime.log was not written: "Runtime.log" is a file the run reads)'], True),
    ("start-up log that cannot be opened", {},
     [lambda work: (work / "Runtime.log").mkdir(), settings_edit("solver_log: logs/solver.log", "solver_log: case.yaml")],
     "case.yaml", ['runtime.logging.solver_log = "case.yaml" names the case file "case.yaml"',
                   '(Runtime.log was not written: Failed opening file Runtime.log for writing: Is a directory)'], True),
    # A case that loads: it would replace the file, and writes nothing at all.
    ("notes of the user's own named like the start-up log", {},
     [lambda work: (work / "Runtime.log").write_text("my own notes\n")], "case.yaml",
     ['The start-up log "Runtime.log" would replace a file that is not a log of this system', NOT_A_LOG], True),
    # Refused before the case's boundary files are known: a mask named like the start-up log stays as it is.
    ("bad settings YAML with a mask named like the start-up log", {},
     [mask_files(mask="Runtime.log"), settings_edit("DEBUG_MODE: false", "DEBUG_MODE: [")], "case.yaml",
     ['"settings.yaml" is not valid YAML', NOT_A_LOG], True),
    ("missing case file with a mask named like the start-up log", {}, [mask_files(mask="Runtime.log")], "absent.yaml",
     ['"absent.yaml" could not be opened: No such file or directory', NOT_A_LOG], True),
    ("key written twice with a mask named like the start-up log", {},
     [mask_files(mask="Runtime.log"), case_edit("T_MAX: 0.697954", "T_MAX: 0.697954\nT_MAX: 0.5")], "case.yaml",
     ['Case file "case.yaml": key T_MAX appears twice', NOT_A_LOG], True),
    ("case value refused before the mask's name with a mask named like the start-up log", {"nx": 4},
     [mask_files(mask="Runtime.log")], "case.yaml",
     ['Case file "case.yaml": simulation.domain.Nx = 4 is too small for a 2-D domain', NOT_A_LOG], True),
    ("video named like the mask", {"fields": field("density", "mask.txt")}, [mask_files()], "case.yaml",
     ['fields_to_rasterize.density.output = "mask.txt" names the boundary mask',
      'boundary_files.boundary = "mask.txt"'], False),
    ("video named like the normals", {"fields": field("density", "./normals.txt")}, [mask_files()], "case.yaml",
     ['fields_to_rasterize.density.output = "./normals.txt" names the boundary normals',
      'boundary_files.normals = "normals.txt"'], False),
    ("video named like a snapshot", {"fields": field("density", "snap_3"), "events": "s: {time: 3}, EXT: {time: 9}"},
     [], "case.yaml", ['fields_to_rasterize.density.output = "snap_3" names the snapshot "snap_3" (output.path = '
                       '"snap_" followed by events.s.time = 3)'], False),
    ("video after a file protocol", {"fields": field("density", "file:case.yaml")}, [], "case.yaml",
     ['fields_to_rasterize.density.output = "file:case.yaml" names the case file "case.yaml"'], False),
    ("one video with and without a file protocol",
     {"fields": field("density", "v.mp4") + ", " + field("pressure", "file:v.mp4")}, [], "case.yaml",
     ['fields_to_rasterize.pressure.output = "file:v.mp4" names the same file as fields_to_rasterize.density.output '
      '= "v.mp4"'], False),
    ("two events with one time", {"events": "a: {time: 3}, b: {time: 3}, EXT: {time: 9}"}, [], "case.yaml",
     ['events.a.time = 3 and events.b.time = 3 both write the snapshot "snap_3"'], False),
    ("an event and a capture event with one time", {"events": "a: {time: 3}, EXT: {time: 9}"},
     [case_edit("capture_events: {}", "capture_events: {c: {time: 3}}")], "case.yaml",
     ['events.a.time = 3 and capture_events.c.time = 3 both write the snapshot "snap_3"'], False),
    ("snapshot named like the case file", {"events": "s: {time: 50}, EXT: {time: 90}"},
     [case_edit("path: snap_", "path: case_"), lambda work: (work / "case.yaml").rename(work / "case_50")], "case_50",
     ['the snapshot "case_50" (output.path = "case_" followed by events.s.time = 50) names the case file '
      '"case_50"'], False),
    ("video through a dangling link to a log", {"fields": field("density", "link.mp4")},
     [lambda work: (work / "link.mp4").symlink_to("logs/solver.log")], "case.yaml",
     ['fields_to_rasterize.density.output = "link.mp4" names the solver log, settings file "settings.yaml" '
      'runtime.logging.solver_log = "logs/solver.log"'], False),
    ("name of 256 bytes", {"fields": field("density", LONG)}, [], "case.yaml",
     [f'fields_to_rasterize.density.output = "{LONG}" holds a name of 256 bytes, more than the 255 bytes a file name '
      'may hold'], False),
]


def contents(work):
    """Every file of the working folder with its bytes (links as their targets' names)."""
    return {str(p.relative_to(work)): (str(p.readlink()) if p.is_symlink() else p.read_bytes())
            for p in work.rglob("*") if p.is_symlink() or p.is_file()}


@pytest.mark.parametrize("values, prepare, case, parts, startup_is_input", [c[1:] for c in CLASHES],
                         ids=[c[0] for c in CLASHES])
def test_a_run_that_would_write_over_its_own_files_is_refused_at_load(workdir, values, prepare, case, parts,
                                                                       startup_is_input):
    write_case(workdir, args="cat > ", **values)
    for step in prepare:
        step(workdir)
    before = contents(workdir)
    run = run_call(f'custom("settings.yaml", "{case}")', workdir, timeout=60)
    error = raised(run) or ""
    assert error.startswith("RuntimeError: Error loading settings. Check Runtime.log: "), (error, run.err[-2000:])
    for part in parts:
        assert part in error, (part, error)
    after = contents(workdir)
    # Every file that was there is there unchanged; the start-up log is the only new one.
    assert {name: after.get(name) for name in before} == before
    assert set(after) - set(before) == (set() if startup_is_input else {"Runtime.log"}), sorted(after)
    if not startup_is_input:
        assert error[len("RuntimeError: Error loading settings. Check Runtime.log: "):] in run.log("Runtime.log")


def unwritable_probe(work):
    """The short pulse with a folder in place of its first probe file."""
    write_short_pulse(work)
    (work.parent / "Results" / "res_2x" / "probe_1_signal.txt").mkdir(parents=True)


def with_capture(events, capture, nose_x=None):
    """The shock tube with capture events; with `nose_x`, the right state lies
    below the density trigger's 0.3 and the nose at column 32 * `nose_x`, so
    that the trigger fires when the shock arrives (at column 24 after
    22.8 us; never at column 28 before 11.4 us)."""
    def apply(work):
        write_case(work, events=events, fields="")
        case_edit("capture_events: {}", "capture_events: {" + capture + "}")(work)
        if nose_x is not None:
            case_edit("P_ratio: 2.0", "P_ratio: 4.0")(work)
            case_edit("noseX: 0.5", f"noseX: {nose_x}")(work)
    return apply


CUSTOM_CALL = 'solver.custom("settings.yaml", "case.yaml")'
# (id, preparation, call, the warnings that name the output, the output's
# name, outputs written). The run returns normally; no other warning names the
# output, none names the outputs written. An event the load sees the run cannot
# reach is a UserWarning before the run, and its snapshot a RuntimeWarning after.
NOT_WRITTEN = [
    ("1-D event past the time limit", lambda work: write_1d_case(work, 200.0, "s6800: {time: 6800}"), CUSTOM_CALL,
     'UserWarning: Case file "case.yaml": events.s6800.time = 6800 is never reached: the run ends at 6713.7420 us, '
     'the first step past the 1-D time limit of 6713 us (steps of 17.0400 us); the snapshot "snap_6800" will not be '
     'written',
     'RuntimeWarning: HDF5 snapshot "snap_6800" not written: its event (events.s6800.time = 6800) was not reached; the '
     'run ended at 6713.7420 us, at the time limit of a 1-D run (the first step past 6713 us)', "snap_6800", []),
    # The time limit comes before EXT: the events between them are foreseen.
    ("1-D event between the time limit and EXT", lambda work: write_1d_case(
        work, 200.0, "s7000: {time: 7000}, EXT: {time: 8000}"), CUSTOM_CALL,
     'UserWarning: Case file "case.yaml": events.s7000.time = 7000 is never reached: the run ends at 6713.7420 us, '
     'the first step past the 1-D time limit of 6713 us (steps of 17.0400 us); the snapshot "snap_7000" will not be '
     'written',
     'RuntimeWarning: HDF5 snapshot "snap_7000" not written: its event (events.s7000.time = 7000) was not reached; the '
     'run ended at 6713.7420 us, at the time limit of a 1-D run (the first step past 6713 us)', "snap_7000", []),
    # An event after EXT within the last frame is reached.
    ("2-D event after EXT", lambda work: write_case(work, events="t150: {time: 150}, EXT: {time: 100}, t102: {time: "
                                                    "102}", fields=""), CUSTOM_CALL,
     'UserWarning: Case file "case.yaml": events.t150.time = 150 is never reached: the run ends at 102.4977 us, the '
     'first frame end past events.EXT.time = 100 (frames of 2 steps of 2.8472 us); the snapshot "snap_150" will not '
     'be written',
     'RuntimeWarning: HDF5 snapshot "snap_150" not written: its event (events.t150.time = 150) was not reached; the run '
     'ended at 102.4977 us, at events.EXT.time = 100', "snap_150", ["snap_102"]),
    # Too many steps to follow at load: the end is bounded by one frame past EXT.
    ("event past an EXT too far to follow", lambda work: write_case(
        work, events="t400000000: {time: 400000000}, EXT: {time: 300000000}", fields="", n_frames=3), CUSTOM_CALL,
     'UserWarning: Case file "case.yaml": events.t400000000.time = 400000000 is never reached: the run ends by '
     '300000305.6943 us, the first frame end past events.EXT.time = 300000000 (frames of 2 steps of 2.8472 us); the '
     'snapshot "snap_400000000" will not be written',
     'RuntimeWarning: HDF5 snapshot "snap_400000000" not written: its event (events.t400000000.time = 400000000) was '
     'not reached; the run ended at 17.0830 us, after runtime.encoding.N_FRAMES = 3 frames', "snap_400000000", []),
    ("capture event past the end", with_capture("EXT: {time: 20}", "c: {time: 20}"),
     CUSTOM_CALL,
     'UserWarning: Case file "case.yaml": capture_events.c.time = 20 is never reached: it counts from the density '
     'trigger, which fires at the first frame end (5.6943 us) at the earliest, and the run ends at 22.7773 us, the '
     'first frame end past events.EXT.time = 20 (frames of 2 steps of 2.8472 us); the snapshot "snap_20" will not be '
     'written',
     'RuntimeWarning: HDF5 snapshot "snap_20" not written: its capture event (capture_events.c.time = 20, counted from '
     'the density trigger at 5.6943 us) was not reached; the run ended at 22.7773 us, at events.EXT.time = 20',
     "snap_20", []),
    ("no step per frame", lambda work: write_case(work, events="s50: {time: 50}, EXT: {time: 100}", fields="",
                                                  runs_per_frame=0, n_frames=5), CUSTOM_CALL,
     'RuntimeWarning: HDF5 snapshot "snap_50" not written: its event (events.s50.time = 50) was not reached; the run '
     'ended at 0.0000 us, after runtime.encoding.N_FRAMES = 5 frames, which took no step (commands.runs_per_frame = 0)',
     "snap_50", []),
    ("frames that execute no step", lambda work: (write_case(work, events="s50: {time: 50}, EXT: {time: 100}",
                                                             fields="", n_frames=2),
                                                  settings_edit("execute: true", "execute: false")(work)), CUSTOM_CALL,
     'RuntimeWarning: HDF5 snapshot "snap_50" not written: its event (events.s50.time = 50) was not reached; the run '
     'ended at 0.0000 us, after runtime.encoding.N_FRAMES = 2 frames, which took no step (commands.execute = false)',
     "snap_50", []),
    # Frames that take no step never reach the end the events foresee: the
    # load names none.
    ("frames that execute no step, event past EXT", lambda work: (
        write_case(work, events="s150: {time: 150}, EXT: {time: 100}", fields="", n_frames=2),
        settings_edit("execute: true", "execute: false")(work)), CUSTOM_CALL,
     'RuntimeWarning: HDF5 snapshot "snap_150" not written: its event (events.s150.time = 150) was not reached; the '
     'run ended at 0.0000 us, after runtime.encoding.N_FRAMES = 2 frames, which took no step (commands.execute = '
     'false)', "snap_150", []),
    ("1-D frames that execute no step, event past the time limit", lambda work: (
        write_1d_case(work, 200.0, "s7000: {time: 7000}"), settings_edit("N_FRAMES: 1000", "N_FRAMES: 2")(work),
        settings_edit("execute: true", "execute: false")(work)), CUSTOM_CALL,
     'RuntimeWarning: HDF5 snapshot "snap_7000" not written: its event (events.s7000.time = 7000) was not reached; the '
     'run ended at 0.0000 us, after runtime.encoding.N_FRAMES = 2 frames, which took no step (commands.execute = '
     'false)', "snap_7000", []),
    ("frame budget spent first", lambda work: write_case(work, events="s50: {time: 50}, EXT: {time: 100}", fields="",
                                                         n_frames=3), CUSTOM_CALL,
     'RuntimeWarning: HDF5 snapshot "snap_50" not written: its event (events.s50.time = 50) was not reached; the run '
     'ended at 17.0830 us, after runtime.encoding.N_FRAMES = 3 frames', "snap_50", []),
    ("capture event pending at EXT", with_capture("EXT: {time: 60}", "c: {time: 40}", 0.75),
     CUSTOM_CALL,
     'RuntimeWarning: HDF5 snapshot "snap_40" not written: its capture event (capture_events.c.time = 40, counted from '
     'the density trigger at 22.7773 us) was not reached; the run ended at 62.6375 us, at events.EXT.time = 60',
     "snap_40", []),
    ("capture event never armed", with_capture("EXT: {time: 9}", "c: {time: 3}", 0.9), CUSTOM_CALL,
     'RuntimeWarning: HDF5 snapshot "snap_3" not written: its capture event (capture_events.c.time = 3) counts from '
     'the density trigger at the nose, which never fired; the run ended at 11.3886 us, at events.EXT.time = 9',
     "snap_3", []),
    ("egl run with one raster field", lambda work: write_case(work, renderer="egl", events="EXT: {time: 9}"),
     CUSTOM_CALL,
     'RuntimeWarning: density.mp4 not written: the egl renderer writes no file (runtime.rendering.renderer in '
     'settings file "settings.yaml"; the direct renderer writes the videos of fields_to_rasterize)', "density.mp4", []),
    ("1-D run with a raster field", lambda work: (write_1d_case(work, 200.0, "EXT: {time: 50}"), case_edit(
        "fields_to_rasterize: {}", "fields_to_rasterize: {" + field("density", "d.mp4") + "}")(work)), CUSTOM_CALL,
     'RuntimeWarning: d.mp4 not written: a 1-D run draws no frame (fields_to_rasterize.density in case file '
     '"case.yaml")', "d.mp4", []),
    ("probe file that cannot be written", unwritable_probe, "solver.gaussian_pulse()",
     'RuntimeWarning: Static probe file "../Results/res_2x/probe_1_signal.txt" not written in full: it cannot be '
     'opened: Is a directory', "probe_1_signal.txt", []),
]


@pytest.mark.parametrize("prepare, call, warnings, output, written",
                         [(n[1], n[2], list(n[3:-2]), n[-2], n[-1]) for n in NOT_WRITTEN], ids=[n[0] for n in NOT_WRITTEN])
def test_each_output_a_run_does_not_write_is_named_once(workdir, prepare, call, warnings, output, written):
    prepare(workdir)
    code = CUSTOM_WITH_WARNINGS.replace(CUSTOM_CALL, call)
    assert call in code
    run = run_python(code, workdir, timeout=60)
    assert raised(run) is None, run.err[-2000:]
    naming = [w for w in warnings_of(run) if output in w]
    assert naming == warnings, run.err[-2000:]
    if not output.startswith("probe"):
        assert not (workdir / output).exists()
    for name in written:
        assert (workdir / name).exists() and not any(name in w for w in warnings_of(run)), run.err[-2000:]
