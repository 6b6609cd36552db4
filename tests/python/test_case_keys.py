"""The case and settings keys as a newcomer meets them: the README's custom
case runs as written, a key that no loader reads is named with the closest one
as a UserWarning, values the run takes with a warning are UserWarnings too,
and the loaders' limits refuse a file with a message that says which limit."""
import math
import re

import h5py
import numpy as np
import pytest

from conftest import CUSTOM_WITH_WARNINGS, ROOT, raised, run_python, warnings_of, write_case

def readme_case():
    """The two YAML blocks of the README's custom case, by the file name on their first line."""
    text = (ROOT / "README.md").read_text()
    section = text.split("## Writing a custom case", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```yaml\n(.*?)```", section, re.S)
    files = {block.splitlines()[0].lstrip("# ").strip(): block for block in blocks}
    assert set(files) == {"settings.yaml", "case.yaml"}, list(files)
    return files


def test_readme_custom_case_runs_as_written(workdir):
    for name, block in readme_case().items():
        (workdir / name).write_text(block)
    run = run_python(CUSTOM_WITH_WARNINGS, workdir, timeout=60)
    assert run.ok, (raised(run), run.err[-2000:])
    assert warnings_of(run) == []
    # The gas at rest: the left end holds the left state at v_inf_x = 0.
    with h5py.File(workdir / "tube_snapshot_100", "r") as f:
        vx = np.asarray(f["vx"])
    assert np.abs(vx[:, :3]).max() < 1.0, vx[:, :3]
    assert (workdir / "tube_density.mp4").stat().st_size > 0
    assert (workdir / "logs" / "tube_casefile.log").is_file()


def add_lines(work, name, lines):
    path = work / name
    path.write_text(path.read_text() + lines)


# (id, width of the settings' render window, the error the run ends with).
# The case's window is 32 pixels wide: another width is refused once both
# files have loaded, and the warnings come all the same.
WINDOWS = [
    ("the run goes on", 32, None),
    ("the run is refused after the load", 48, "RuntimeError: Error loading settings. Check Runtime.log"),
]


@pytest.mark.parametrize("encoder_wx, error", [w[1:] for w in WINDOWS], ids=[w[0] for w in WINDOWS])
def test_misspelt_keys_of_both_files_are_named_with_the_closest_key(workdir, encoder_wx, error):
    write_case(workdir, n_frames=1, encoder_wx=encoder_wx)
    add_lines(workdir, "case.yaml", "v_inf_X: 0.3\nT_max: 0.5\n")
    add_lines(workdir, "settings.yaml", "debug_mode: true\n")
    run = run_python(CUSTOM_WITH_WARNINGS, workdir, timeout=60)
    if error is None:
        assert run.ok, (raised(run), run.err[-2000:])
    else:
        assert (raised(run) or "").startswith(error), run.err[-2000:]
    expected = [
        'Settings file "settings.yaml": debug_mode is not a key this system reads; did you mean DEBUG_MODE?',
        'Case file "case.yaml": v_inf_X is not a key this system reads; did you mean v_inf_x?',
        'Case file "case.yaml": T_max is not a key this system reads; did you mean T_MAX?',
    ]
    assert warnings_of(run) == ["UserWarning: " + w for w in expected]
    log = run.log("logs/casefile.log")
    for w in expected:
        assert w + "\n" in log, log


# Values the run takes with a warning, which it issues as a UserWarning:
# (id, settings values, (text, replacement) in the case file, the warning).
VALUE_WARNINGS = [
    ("no steps per frame", {"runs_per_frame": 0, "n_frames": 2}, None,
     'Settings file "settings.yaml": commands.runs_per_frame = 0: a 2-D run will take no step (its frames repeat the '
     'initial state)'),
    ("no frames", {"n_frames": 0}, None,
     'Settings file "settings.yaml": runtime.encoding.N_FRAMES = 0: the run will end without rendering a frame, taking '
     'no step or the steps of one frame at most'),
    ("a gas other than the model's", {"n_frames": 2}, ("gamma: 1.4", "gamma: 1.67"),
     'Case file "case.yaml": physics.gamma = 1.67: the model\'s gas has gamma 1.4 whatever the case says; another value '
     "changes only the speed of sound sqrt(gamma R T), here 379.19 m/s instead of 347.19 m/s, and with it the time "
     "step"),
    # The defaults that are not neutral, in the case's own gas (c0 = 347.19 m/s, T0 = 300 K).
    ("no inflow velocity", {"n_frames": 2}, ("v_inf_x: 0.0\n", ""),
     'Case file "case.yaml": v_inf_x is missing: its default 1.5 (lattice velocity) gives an inflow at Mach 1.52 '
     "(526.8 m/s, at T_MAX = 0.697954); write v_inf_x: 0.0 for a gas at rest"),
    ("no left temperature", {"n_frames": 2}, ("T_MAX: 0.697954\n", ""),
     'Case file "case.yaml": T_MAX is missing: its default 1.5 (lattice temperature) gives a left state at 644.7 K '
     "(physics.temperature = 300 K is T_MAX 0.697954); write T_MAX: 0.697954 for a left state at that temperature"),
    # The nozzle's chamber cells come from a mask that is not there (the
    # case's memory log has it).
    ("no mask for the nozzle's chamber", {"n_frames": 2},
     ('nozzle_flow: false}\nriemann: true\nboundary_files: {boundary: ""',
      'nozzle_flow: true}\nriemann: true\nboundary_files: {boundary: "mask.txt"'),
     'Boundary mask file "mask.txt" (case key boundary_files.boundary) could not be opened: No such file or directory; '
     'the boundary mask is empty '
     "(every cell is fluid), so the nozzle's chamber holds no cell", "logs/memory.log"),
]


@pytest.mark.parametrize("values, edit, warning, log", [(w[1:] + ("Runtime.log",))[:4] for w in VALUE_WARNINGS],
                         ids=[w[0] for w in VALUE_WARNINGS])
def test_values_taken_with_a_warning_issue_it(workdir, values, edit, warning, log):
    write_case(workdir, **values)
    if edit:
        case = workdir / "case.yaml"
        assert edit[0] in case.read_text()
        case.write_text(case.read_text().replace(edit[0], edit[1], 1))
    run = run_python(CUSTOM_WITH_WARNINGS, workdir, timeout=60)
    assert run.ok, (raised(run), run.err[-2000:])
    assert warnings_of(run) == ["UserWarning: " + warning]
    assert warning in run.log(log)


def pulse_case(work):
    """The built-in Gaussian pulse (60000 cells of 5 mm) with a snapshot at
    600 us and the end at 610 us."""
    (work / "settings.yaml").write_text((ROOT / "Examples" / "GaussianPulse" / "settings.yaml").read_text())
    text = (ROOT / "Examples" / "GaussianPulse" / "gaussian.yaml").read_text()
    assert "t3408: {time: 3408}" in text
    (work / "case.yaml").write_text(text.replace("t3408: {time: 3408}", "t600: {time: 600}\n  EXT: {time: 610}"))


def tube_case(work):
    """The tests' 32 x 16 shock tube with a snapshot at 20 us and the end at 30 us."""
    write_case(work, events="t20: {time: 20}, EXT: {time: 30}")


def edited(name, old, new):
    def apply(work):
        path = work / name
        assert old in path.read_text(), (name, old)
        path.write_text(path.read_text().replace(old, new, 1))
    return apply


# A shock/wedge block whose spacing is the pulse case's 5 mm.
WEDGE_BLOCK = edited("case.yaml", "riemann: false\n", """riemann: false
shock: {P_ratio: 3.0, T_ratio: 1.0, location: 42, trigger: 0.1, trigger2: 0.2, trigger3: 1.0}
wedge: {width: 10, height: 10, char_height: 50.0, noseX: 0.5, noseY: 0.5}
domain: {mx: 0.0, px: 0.0}
""")
PULSE_BLOCK = [edited("case.yaml", "Nz: 1}\n", "Nz: 1, dx: 0.001}\n  probes: {offset: 0.0, offset_static: 0.0}\n"
                      "  pulse: {offset: 0.0}\n"),
               edited("case.yaml", "riemann: true\n", "riemann: true\n"
                      "characteristics: {amplitude: 200.0, dt: 1.0e-5, sigma: 0.025}\n")]
SNAPSHOTS = {pulse_case: "gaussian_snapshot_600", tube_case: "snap_20"}
C0 = math.sqrt(1.4 * 287.0 * 300.0)  # the cases' speed of sound

# Keys the run does not use, each named (with why) in a UserWarning, and the
# run's outputs the same as without them: (id, case, edits, warnings).
UNUSED = [
    ("1-D: a shock/wedge block", pulse_case, [WEDGE_BLOCK],
     ['Case file "case.yaml": the shock/wedge block (shock, wedge, domain) is not used: a 1-D run takes its grid '
      "spacing and time step from its pulse block (simulation.domain.dx) and places no shock or wedge"]),
    ("1-D: edges", pulse_case, [edited("case.yaml", "wall_boundaries: {x: 0,", "wall_boundaries: {x: 2,")],
     ['Case file "case.yaml": wall_boundaries.x is not used: a 1-D run holds no edges (its row is periodic), so edge '
      "condition 2 is not applied (0: none)"]),
    ("2-D: a pulse block", tube_case, PULSE_BLOCK,
     ['Case file "case.yaml": the pulse block (simulation.domain.dx, simulation.probes, simulation.pulse, '
      "characteristics) is not used: a 2-D run takes its grid spacing and time step from the shock/wedge block "
      "(wedge.char_height / wedge.height) and places no pulse and no probes"]),
    ("2-D: a mask that does not exist, beside the geometric wedge", tube_case,
     [edited("case.yaml", 'boundary: ""', 'boundary: "absent.txt"')],
     ['Case file "case.yaml": boundary_files.boundary is not used: the run reads no boundary file: '
      "general_boundaries.boundary_enable is false (no body), and general_boundaries.nozzle_flow is false (no nozzle "
      "chamber)"]),
    ("encoding disabled", tube_case, [edited("settings.yaml", "enabled: true", "enabled: false")],
     ['Settings file "settings.yaml": runtime.encoding.enabled is not used: the direct renderer encodes a video for '
      'each entry of fields_to_rasterize whatever it says (1 video in case file "case.yaml"); fields_to_rasterize: {} '
      "writes none"]),
]


@pytest.mark.parametrize("case, edits, warnings", [u[1:] for u in UNUSED], ids=[u[0] for u in UNUSED])
def test_keys_the_run_does_not_use_are_named_and_change_nothing(workdir, case, edits, warnings):
    plain = workdir.parent / "plain"
    plain.mkdir()
    case(plain)
    case(workdir)
    for edit in edits:
        edit(workdir)
    runs = [run_python(CUSTOM_WITH_WARNINGS, work, timeout=60) for work in (plain, workdir)]
    for run in runs:
        assert run.ok, (raised(run), run.err[-2000:])
    assert warnings_of(runs[0]) == []
    assert warnings_of(runs[1]) == ["UserWarning: " + w for w in warnings]
    name = SNAPSHOTS[case]
    with h5py.File(plain / name, "r") as a, h5py.File(workdir / name, "r") as b:
        assert dict(a.attrs) == dict(b.attrs)
        assert set(a.keys()) == set(b.keys())
        for field in a.keys():
            np.testing.assert_array_equal(a[field][:], b[field][:], err_msg=field)
        if case is pulse_case:
            # One step is 1.18322 dx / c0 with dx = 5 mm: the event at 600 us
            # is taken after step 36 and holds the state after 35 steps.
            assert b.attrs["time"] == pytest.approx(35 * 1.1832159566199232 * 0.005 / C0 * 1e6, rel=1e-12)
    if case is tube_case:
        assert (workdir / "density.mp4").stat().st_size > 0


LIMITS = [
    # (id, text of the case file (bytes: as they are), expected text of the RuntimeError)
    ("8-million-item sequence", "v: [" + "0," * 7999999 + "0]\n",
     '"case.yaml" (16000005 bytes) is too large to load: it holds more than 100000 YAML nodes'),
    ("8 million items one level down", "v: [[" + "0," * 7999990 + "0]]\n",
     '"case.yaml" (15999989 bytes) is too large to load: it holds more than 100000 YAML nodes'),
    ("500-deep nesting", "v: " + "[" * 500 + "]" * 500 + "\n",
     '"case.yaml" is nested too deeply at line 1: more than 64 levels of mappings and sequences'),
    ("16 MiB of [", "[" * ((16 << 20) - 1) + "\n",
     '"case.yaml" is nested too deeply at line 1: more than 64 levels of mappings and sequences'),
    ("3 MiB of {", "{" * (3 << 20),
     '"case.yaml" is nested too deeply at line 1: more than 64 levels of mappings and sequences'),
    ("16 MiB of [ in UTF-16", ("v: " + "[" * ((8 << 20) - 8)).encode("utf-16"),
     '"case.yaml" is nested too deeply at line 1: more than 64 levels of mappings and sequences'),
    ("16 MiB of commas at a key's place", "[" + "," * ((16 << 20) - 6) + "]: 1\n",
     '"case.yaml" (16777216 bytes) is too large to load: it holds more than 100000 YAML nodes'),
    ("16 MiB of value indicators", "{" + ": " * ((8 << 20) - 2) + "}\n",
     '"case.yaml" is nested too deeply at line 1: more than 64 levels of mappings and sequences'),
    ("lines that end in CR alone", "simulation:\r  domain: {Nx: 32, Ny: 16, Nz: 1}\r",
     '"case.yaml" has lines that end in CR alone; the loaders read LF or CR LF line ends'),
]


@pytest.mark.parametrize("text, message", [r[1:] for r in LIMITS], ids=[r[0] for r in LIMITS])
def test_loader_limits_say_what_they_are(workdir, text, message):
    write_case(workdir)
    if isinstance(text, bytes):
        (workdir / "case.yaml").write_bytes(text)
    else:
        (workdir / "case.yaml").write_text(text)
    # Under a 384 MiB address-space limit: a file that the parser would
    # expand to gigabytes is refused before it does, its peak resident memory
    # under 200 MiB (the interpreter and the module take some 20 MiB).
    code = """
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (384 << 20, 384 << 20))
        import solver
        try:
            solver.custom("settings.yaml", "case.yaml")
        except BaseException as e:
            print(f"RAISED {type(e).__name__}: {e}", file=sys.stderr)
            sys.exit(3)
        finally:
            # The peak of this process's own memory (ru_maxrss would include
            # what its parent held when it forked).
            with open("/proc/self/status") as status:
                print(*(line for line in status if line.startswith("VmHWM:")), file=sys.stderr)
    """
    run = run_python(code, workdir, timeout=60)
    assert raised(run) is not None, run.err[-2000:]
    peak = [int(line.split()[1]) for line in run.err.splitlines() if line.startswith("VmHWM:")]
    assert peak and peak[0] < 200 << 10, run.err[-2000:]
    assert raised(run).startswith("RuntimeError: Error loading settings. Check Runtime.log: Case file"), raised(run)
    assert raised(run).endswith("Reason: " + message), raised(run)
