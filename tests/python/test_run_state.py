"""What a run checks of its state: a state that stops being a finite number
ends the run with its time, step and count (a 1-D step stopped by a device
assertion with the time and step of the state it started from); a wedge that
does not fit the lattice is refused at load; a run that fails names no
snapshot it did not reach (its error says why); the shipped Riemann case runs
with dynamic weights; probe rows carry the time of the state they hold."""
import math
import re
import shutil

import h5py
import numpy as np
import pytest

from conftest import CUSTOM_WITH_WARNINGS, ROOT, raised, run_call, run_python, warnings_of, write_1d_case, write_case

C0 = math.sqrt(1.4 * 287.0 * 300.0)
DT_2D = 0.9885016944851435 * 0.001 / C0 * 1e6  # us: cells of 1 mm
DT_1D = 1.1832159566199232 * 0.005 / C0 * 1e6  # us: the Gaussian pulse's cells of 5 mm
RIEMANN = ROOT / "Examples" / "RiemannDiscontinuity"
LOAD = "RuntimeError: Error loading settings. Check Runtime.log: "
# The Riemann example's wedge before it was made to fit: 20 cells high on its 16 rows.
TALL_WEDGE = "wedge: {width: 10, height: 20, char_height: 20.0, noseX: 0.5, noseY: 0.5}"
# A wedge on the tests' 32 x 16 lattice that covers no cell (nose between cells).
FLAT_WEDGE = "wedge: {width: 4, height: 1, char_height: 1.0, noseX: 0.40234375, noseY: 0.46875}"
EARLIER = b"an earlier video of this name"


def riemann_case(work, *edits):
    """The Riemann example's settings and case file in `work`, with `edits`
    ((old, new) pairs) applied to the case file."""
    shutil.copy(RIEMANN / "settings.yaml", work / "settings.yaml")
    case = (RIEMANN / "riemann.yaml").read_text()
    case = re.sub(r"^wedge: .*$", TALL_WEDGE, case, flags=re.M)
    for old, new in edits:
        assert old in case, old
        case = case.replace(old, new)
    (work / "case.yaml").write_text(case)
    return "riemann_density.mp4"


def edit_case(work, edits):
    case = (work / "case.yaml").read_text()
    for old, new in edits:
        assert old in case, old
        case = case.replace(old, new)
    (work / "case.yaml").write_text(case)


def small_case(work, *edits, runs_per_frame=2):
    """The tests' 32 x 16 shock tube (two steps per frame) with a snapshot
    event after the run has failed, with `edits`."""
    write_case(work, events="s900: {time: 900}, EXT: {time: 1000}", runs_per_frame=runs_per_frame)
    edit_case(work, edits)
    return "density.mp4"


def one_step_frames(work, *edits):
    return small_case(work, *edits, runs_per_frame=1)


def pulse_case(work, *edits):
    """The tests' 1-D pulse on 64 cells (one step per frame, no video) with a
    snapshot event after the run has failed, with `edits`."""
    write_1d_case(work, 200.0, "s5000: {time: 5000}, EXT: {time: 6000}")
    edit_case(work, edits)
    return None


BOUNDARIES = ("boundary_enable: false", "boundary_enable: true")
DYNAMIC = ("Dynamic_weights: false", "Dynamic_weights: true")
WEDGE_KEYS = "the wedge (wedge.noseX = 0.5, wedge.noseY = 0.5, wedge.width = 10, wedge.height = 20) does not fit the "

# The state that failed, after "Failed simulation step: ": its time and step;
# a state that is not finite also its count and first cell.
NOT_FINITE = (r"the state at (?P<time>[0-9.]+) us, after step (?P<step>\d+), is not a finite number in (?P<count>\d+) "
              r"of the 512 cells{body}, the first at cell \((?P<x>\d+), (?P<y>\d+)\); it comes from case file "
              r"\"case.yaml\": ")

# id, case writer, edits, pattern of the error (after "RuntimeError: "),
# the time step (us) and the steps of a frame when the error names a state
FAILED_RUNS = [
    # The Riemann case with its old wedge past the lattice's edges: it ran on
    # with most of its cells not a number.
    ("tall wedge, boundaries enabled", riemann_case, [BOUNDARIES],
     re.escape(LOAD + 'Case file "case.yaml": ' + WEDGE_KEYS + "480 x 16 lattice (simulation.domain): the "
               "constant-weight step (general_boundaries: boundary_enable true, default_boundary true) places it")
     + r".* spans x = 238.00 to 252.00 and y = -4.00 to 20.00, which must lie within x = 1 to 478 and y = 1 to 14; .*",
     None, None),
    # It stopped after the first step, blaming the two states of the shock.
    ("tall wedge, dynamic weights", riemann_case, [DYNAMIC],
     re.escape(LOAD + 'Case file "case.yaml": ' + WEDGE_KEYS + "480 x 16 lattice (simulation.domain): the "
               "dynamic-weight step (runtime.solver.Dynamic_weights: true) always places it")
     + r".* spans x = 237.50 to 255.00 and y = -6.34 to 22.34, which must lie within x = 4 to 475 and y = 1 to 14; .*",
     None, None),
    # Dynamic weights below their stable band of temperatures: a disturbance
    # grows over dozens of steps until the state is not a number.
    ("dynamic weights at T 0.3", small_case,
     [DYNAMIC, ("T_MAX: 0.697954", "T_MAX: 0.3"), (TALL_WEDGE, FLAT_WEDGE)],
     r"RuntimeError: Failed simulation step: " + NOT_FINITE.format(body=r" \(the body's cells not counted\)")
     + r"the two states of the shock at shock.location = 16: density 1, x velocity v_inf_x = 0, temperature "
     r"T_MAX = 0.3; .*", DT_2D, 2),
    # Constant weights with a temperature ratio of 100 across the shock: the
    # state stops being a number after about ten steps, at the end of a frame
    # of one step.
    ("constant weights, one step per frame", one_step_frames, [("T_ratio: 1.0", "T_ratio: 100.0")],
     r"RuntimeError: Failed simulation step: " + NOT_FINITE.format(body="")
     + r"the two states of the shock at .* temperature T_MAX / shock.T_ratio = 0.697954 / 100", DT_2D, 1),
    # A pulse of 1e5 Pa on the 1-D ring: after some 150 steps a cell's
    # equilibrium solve finds no solution and the step stops at the device
    # assertion, which sticks: the state the step started from is named, not
    # counted.
    ("1-D pulse of 1e5 Pa, device assertion", pulse_case, [("amplitude: 200.0", "amplitude: 1.0e5")],
     r"RuntimeError: Failed simulation step: the 1-D step from the state at (?P<time>[0-9.]+) us, after step "
     r"(?P<step>\d+), stopped at a device assertion: \S*equilibrium1D.h:\d+: equilibriumDual: block: \[\d+,0,0\], "
     r"thread: \[\d+,0,0\] Assertion `!model_math::isNaN\(norm\)` failed. \(device-side assert triggered, "
     r"cudaErrorAssert\); the state cannot be read after the assertion; it comes from case file \"case.yaml\": the pulse "
     r"of characteristics.amplitude = 100000, .*", DT_1D, 1),
]


@pytest.mark.parametrize("writer, edits, pattern, dt, per_frame", [f[1:] for f in FAILED_RUNS],
                         ids=[f[0] for f in FAILED_RUNS])
def test_a_run_that_is_not_finite_or_whose_wedge_does_not_fit_fails_and_keeps_the_earlier_video(
        workdir, writer, edits, pattern, dt, per_frame):
    video = writer(workdir, *edits)
    if video:
        (workdir / video).write_bytes(EARLIER)
    run = run_python(CUSTOM_WITH_WARNINGS, workdir, timeout=120)
    error = raised(run)
    m = re.fullmatch(pattern, error or "")
    assert m, (error, run.err[-2000:])
    if video:
        assert (workdir / video).read_bytes() == EARLIER
    # The error says why the rest of the run is missing: no warning names a
    # snapshot whose event the failed run did not reach.
    assert not [w for w in warnings_of(run) if "snap" in w], warnings_of(run)
    if "step" in m.groupdict():
        # Found at a frame end after the first step (the 1-D step: by the
        # step that started from it); the time is the state's own, and the
        # solver log holds the text.
        step = int(m["step"])
        assert step > 2 and step % per_frame == 0
        assert float(m["time"]) == pytest.approx(step * dt, abs=1e-4)
        if m.groupdict().get("count"):
            assert 0 < int(m["count"]) <= 512 and int(m["x"]) < 32 and int(m["y"]) < 16
        assert error[len("RuntimeError: "):] in run.log("logs/solver.log")


def test_riemann_case_runs_with_dynamic_weights(workdir):
    shutil.copy(RIEMANN / "settings.yaml", workdir / "settings.yaml")
    case = (RIEMANN / "riemann.yaml").read_text()
    assert DYNAMIC[0] in case
    (workdir / "case.yaml").write_text(case.replace(*DYNAMIC))
    run = run_call('custom("settings.yaml", "case.yaml")', workdir, timeout=120)
    assert run.ok, (raised(run), run.err[-2000:])
    with h5py.File(workdir / "riemann_snapshot_285", "r") as f:
        assert f.attrs["time"] == pytest.approx(110 * DT_2D, rel=1e-12)
        rho = f["density"][:] / (4 * f.attrs["rho0"])
        vx = f["vx"][:]
    # No body: every cell is a number, every row the same; the waves have the
    # shock tube's shape (as with constant weights).
    assert np.isfinite(rho).all()
    assert np.ptp(rho, axis=0).max() < 1e-5
    row = rho[8]
    assert row[:60] == pytest.approx(1.0, abs=3e-3)
    assert row[-60:] == pytest.approx(1.0 / 3.0, abs=1e-3)
    assert 0.45 < row[340] < 0.7
    assert vx[8][260:330].min() > 50.0


def test_probe_rows_carry_the_time_of_the_state_they_hold(tmp_path):
    # The Gaussian pulse with a snapshot as the pulse passes the first probe
    # set: the event at 2310 us fires after step 136 (2317.4 us) and its file
    # holds the state after 135 steps (2300.4 us), an odd step, which the
    # probes sample. The run ends at 2400 us.
    case = tmp_path / "Examples" / "GaussianPulse"
    case.mkdir(parents=True)
    shutil.copy(ROOT / "Examples" / "GaussianPulse" / "settings.yaml", case / "settings.yaml")
    text = (ROOT / "Examples" / "GaussianPulse" / "gaussian.yaml").read_text()
    assert "t3408: {time: 3408}" in text
    (case / "gaussian.yaml").write_text(text.replace("t3408: {time: 3408}", "t2310: {time: 2310}\n  EXT: {time: 2400}"))
    work = tmp_path / "work"
    work.mkdir()
    run = run_call("gaussian_pulse()", work, timeout=120)
    assert run.ok, (raised(run), run.err[-2000:])
    with h5py.File(work / "gaussian_snapshot_2310", "r") as f:
        time = f.attrs["time"]
        assert time == pytest.approx(135 * DT_1D, rel=1e-9)
        density = f["density"][0] / f.attrs["rho0"]
        velocity = f["vx"][0] / math.sqrt(287.0 * 300.0)
    # Probe "p_1" sits at cell 50606, on the pulse's flank at that time.
    signal = np.loadtxt(tmp_path / "Results" / "res_2x" / "probe_p_1_signal.txt")
    rows = signal[np.isclose(signal[:, 0], time * 1e-6, rtol=1e-9, atol=0)]
    assert len(rows) == 1, signal[:, 0]
    row = rows[0]
    assert row[1] / 1.1889633406 == pytest.approx(density[50606], rel=3e-7)
    assert abs(velocity[50606]) > 0.05 * np.abs(velocity).max()
    assert row[2] / 290.0137824208092 == pytest.approx(velocity[50606], rel=1e-5)
