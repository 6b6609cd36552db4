"""The three built-in cases, each run once: outputs and the physics they show."""
import math
import re

import h5py
import numpy as np
import pytest

from conftest import raised, run_call, video_frames, video_rgb

C0 = math.sqrt(1.4 * 287.0 * 300.0)
DT_2D = 0.9885016944851435 * 0.001 / C0 * 1e6  # us: the 2-D cases' cells of 1 mm
DT_1D = 1.1832159566199232 * 0.005 / C0 * 1e6   # us: the Gaussian pulse's cells of 5 mm


def issued_warnings(run):
    """The warnings the run printed on standard error (Python's default display)."""
    return re.findall(r"(?:UserWarning|RuntimeWarning): .*", run.err)


def eta_lines(run):
    return sum(1 for line in run.out.splitlines() if line.startswith("ETA: "))


def snapshot(work, name):
    path = work / name
    assert path.exists(), sorted(p.name for p in work.iterdir())
    f = h5py.File(path, "r")
    assert set(f.keys()) >= {"density", "vx", "vy", "temperature", "pressure", "density_gradient"}
    assert np.isfinite(f["density"][:]).all()
    return f


def snapshot_line(work, log, name):
    """(time, not-a-number count, cells) of the event log's line on snapshot `name`."""
    m = re.search(r'Snapshot "%s" holds the state at ([0-9.]+) us; (\d+) of (\d+) density cells' % name,
                  (work / "logs" / log).read_text())
    assert m, name
    return float(m.group(1)), int(m.group(2)), int(m.group(3))


def test_riemann_problem(workdir):
    run = run_call("riem()", workdir, timeout=120)
    assert run.ok, (raised(run), run.err[-2000:])
    assert issued_warnings(run) == []
    f = snapshot(workdir, "riemann_snapshot_285")
    # Events are checked at frame ends (10 steps): the event at 285 us fires
    # after step 110. The 2-D initial state has already streamed once, so the
    # fields step 110 wrote hold the state after 110 steps.
    assert f.attrs["time"] == pytest.approx(110 * DT_2D, rel=1e-12)
    assert snapshot_line(workdir, "riemann_Events.log", "riemann_snapshot_285")[1:] == (0, 480 * 16)
    rho = f["density"][:] / (4 * f.attrs["rho0"])  # lattice units: 1 left, 1/3 right
    row = rho[8]
    # Ahead of the waves both states are untouched (the rarefaction head has
    # run about 100 cells left of column 240, the shock about 130 right).
    assert row[:60] == pytest.approx(1.0, abs=3e-3)
    assert row[-60:] == pytest.approx(1.0 / 3.0, abs=1e-3)
    assert np.all(np.diff(row[150:220]) < 2e-3)  # through the rarefaction the density falls
    assert 0.45 < row[340] < 0.7                  # shocked gas between contact and shock
    assert row[340] > 1.3 / 3.0
    assert f["vx"][8][260:330].min() > 50.0       # the gas behind the waves moves right
    # No wave has reached the ends: mass is conserved.
    assert rho.sum() == pytest.approx(16 * (240 + 240 / 3), rel=5e-5)
    # One frame per 10 steps; the EXT event ends the run in frame 16, which is
    # still rendered. The video also holds the initial render.
    frames = eta_lines(run)
    assert frames == 16
    assert video_frames(workdir / "riemann_density.mp4") == frames + 1


def test_wedge_shock_study(workdir):
    run = run_call("wedge_shock_study()", workdir, timeout=120)
    assert run.ok, (raised(run), run.err[-2000:])
    assert issued_warnings(run) == []
    f = snapshot(workdir, "wedge_snapshot_171")
    rho = f["density"][:] / (4 * f.attrs["rho0"])
    ny, nx = rho.shape
    # The snapshot after step 70 holds the state after 70 steps (the 2-D
    # initial state has already streamed once); the cells of the wedge's body
    # were not a number (written as 0), and the event log says how many.
    assert f.attrs["time"] == pytest.approx(70 * DT_2D, rel=1e-12)
    time, nan_cells, cells = snapshot_line(workdir, "wedge_Events.log", "wedge_snapshot_171")
    assert time == pytest.approx(70 * DT_2D, abs=1e-4)
    assert cells == nx * ny and nan_cells == int((rho == 0).sum()) > 0
    # Cells inside the wedge carry no field (written as 0).
    nose = int(0.3 * nx)
    assert rho[ny // 2, nose + 10] == 0.0
    # The shock has passed the nose: the reflection at the wedge compresses
    # the gas well above the shocked gas away from the wedge, while the gas
    # ahead of the shock is untouched.
    shocked = rho[5, nose + 16]
    assert 0.3 < shocked < 0.9
    assert rho[ny // 2, nose - 2:nose + 3].max() > 1.2 * shocked
    assert rho[:, -20:] == pytest.approx(0.25, abs=1e-3)
    # Two raster fields, two videos with the same frames: the initial state,
    # then one per rendered frame.
    per_field = eta_lines(run) // 2
    assert per_field == 11
    density = video_rgb(workdir / "wedge_density.mp4")
    gradient = video_rgb(workdir / "wedge_density_gradient.mp4")
    assert len(density) == len(gradient) == per_field + 1
    # The first frames show the initial state: the density jumps at the shock's
    # location, column 20 of 160 (pixel 40 of 320), and is uniform on either
    # side; its gradient is a line there and zero elsewhere. Column means over
    # rows 60 to 180 keep clear of the overlay text and of x264's rounding.
    columns = density[0, 60:180].astype(float).mean(axis=(0, 2))
    left, right = columns[4:38], columns[42:316]
    assert np.ptp(left) < 3 and np.ptp(right) < 3, (left, right)
    assert abs(left.mean() - right.mean()) > 50
    assert int(np.argmax(np.abs(np.diff(columns[4:316])))) + 5 == 40
    columns = gradient[0, 60:180].astype(float).mean(axis=(0, 2))
    away = np.abs(columns - np.median(columns)) > 10
    assert away[34:47].any() and not away[:34].any() and not away[47:].any(), columns.round()


def test_gaussian_pulse(workdir):
    run = run_call("gaussian_pulse()", workdir, timeout=120)
    assert run.ok, (raised(run), run.err[-2000:])
    assert issued_warnings(run) == []
    f = snapshot(workdir, "gaussian_snapshot_3408")
    # A frame is one step: the event at 3408 us fires after step 201, whose
    # fields hold the state after 200 steps. Away from the pulse the gas is
    # at the case's reference state.
    assert f.attrs["time"] == pytest.approx(200 * DT_1D, rel=1e-9)
    rest = slice(0, 1000)
    assert f["density"][0, rest] == pytest.approx(f.attrs["rho0"], rel=1e-6)
    assert f["temperature"][0, rest] == pytest.approx(f.attrs["T0"], rel=1e-6)
    assert f["pressure"][0, rest] == pytest.approx(f.attrs["P0"], rel=1e-6)
    assert np.abs(f["vx"][0, rest]).max() < 1e-6
    # 1-D frames are single steps of 17.04 us; the run ends past 6713 us.
    times = [float(line.split()[1]) for line in run.out.splitlines() if line.startswith("time ")]
    assert len(times) == 394 and times[-1] > 6713.0
    # The probe at cell 50600 sees the pulse that starts at cell 50440 arrive
    # after 160 cells of 5 mm at the speed of sound.
    probes = workdir.parent / "Results" / "res_2x"
    signal = np.loadtxt(probes / "probe_1_signal.txt")
    assert signal.shape[1] == 5
    peak = signal[signal[:, 4].argmax(), 0]
    c = math.sqrt(1.4 * 287.0 * 300.0)
    assert peak == pytest.approx(160 * 0.005 / c, rel=0.03)
    # The gas is at rest until the pulse arrives; its right-moving simple wave
    # carries at most v = dp / (rho0 c) (200 Pa: 0.50 m/s, a little less once
    # it has spread on its way) past the probe.
    vx = signal[:, 2]
    v = 200.0 / (100000.0 / (287.0 * 300.0) * c)
    assert np.abs(vx[:5]).max() < 1e-6
    assert np.abs(vx).max() < 1.0
    assert 0.8 * v < vx.max() <= v
    assert len(list(probes.glob("*_signal.txt"))) == 50
