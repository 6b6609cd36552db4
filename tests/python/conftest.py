"""Runs of the `solver` module, one subprocess per run, each in a fresh folder.

A run holds the interpreter lock, so every run gets its own interpreter (with
a timeout: a hang fails the test instead of stalling the suite); only the
tests of several runs in one process run more than one. The built-in cases read
"../Examples/<Case>/": each test gets a folder with an `Examples` link to the
repository's cases and a `work` folder beside it as the working directory.
"""
import os
import pathlib
import signal
import string
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = pathlib.Path(os.environ.get("SOLVER_MODULE_DIR", ROOT / "build" / "cpu" / "bindings"))


class Run:
    def __init__(self, proc, work):
        self.proc = proc
        self.work = work
        self.out = proc.stdout
        self.err = proc.stderr

    @property
    def ok(self):
        return self.proc.returncode == 0

    def log(self, name):
        path = self.work / name
        return path.read_text(errors="replace") if path.exists() else ""


@pytest.fixture
def workdir(tmp_path):
    (tmp_path / "Examples").symlink_to(ROOT / "Examples", target_is_directory=True)
    work = tmp_path / "work"
    work.mkdir()
    return work


def run_python(code, cwd, timeout=120, python=sys.executable, env_extra=None):
    """Runs `code` in a fresh interpreter in `cwd` with the module on its path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(MODULE_DIR) + os.pathsep + env.get("PYTHONPATH", "")
    env.update(env_extra or {})
    proc = subprocess.run([python, "-c", textwrap.dedent(code)], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout)
    return Run(proc, pathlib.Path(cwd))


def default_disposition(signame):
    """The first line of a child that receives the signal `signame`: the
    signal's default, whatever its parent left it (a background job of a
    non-interactive shell, as a CI runner may start the tests, ignores SIGINT,
    and its children inherit that). Python's default for SIGINT is its
    handler that raises KeyboardInterrupt."""
    handler = "signal.default_int_handler" if signame == "SIGINT" else "signal.SIG_DFL"
    return f"import signal; signal.signal(signal.{signame}, {handler})\n"


def ignore_sigint():
    """For preexec_fn: the child starts with SIGINT ignored, as under such a runner."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def run_call(call, cwd, timeout=120, env_extra=None):
    """Runs `solver.<call>` and reports the exception it raised, if any, on the
    last line of standard error as "RAISED <type>: <text>"."""
    code = f"""
        import sys, solver
        try:
            solver.{call}
        except BaseException as e:
            print(f"RAISED {{type(e).__name__}}: {{e}}", file=sys.stderr)
            sys.exit(3)
    """
    return run_python(code, cwd, timeout, env_extra=env_extra)


# Runs `solver.custom("settings.yaml", "case.yaml")` and prints each warning it
# issued as "WARNING <category>: <text>" and the exception it raised, if any,
# as "RAISED <type>: <text>" (exit status 3), on standard error.
CUSTOM_WITH_WARNINGS = """
    import sys, warnings, solver
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            solver.custom("settings.yaml", "case.yaml")
        except BaseException as e:
            print(f"RAISED {type(e).__name__}: {e}", file=sys.stderr)
            code = 3
        else:
            code = 0
    for w in caught:
        print(f"WARNING {w.category.__name__}: {w.message}", file=sys.stderr)
    sys.exit(code)
"""


def warnings_of(run):
    """The warnings a CUSTOM_WITH_WARNINGS run printed, "<category>: <text>" each."""
    return [line[len("WARNING "):] for line in run.err.splitlines() if line.startswith("WARNING ")]


def raised(run):
    for line in reversed(run.err.splitlines()):
        if line.startswith("RAISED "):
            return line[len("RAISED "):]
    return None


def video_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", str(path)], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    return int(out.stdout.strip())


def video_rgb(path):
    """The decoded frames of a video: uint8 array (frames, height, width, 3)."""
    import numpy as np
    size = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height", "-of", "csv=p=0", str(path)], capture_output=True, text=True,
                          timeout=60)
    assert size.returncode == 0, size.stderr
    width, height = (int(v) for v in size.stdout.strip().split(","))
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return np.frombuffer(out.stdout, dtype=np.uint8).reshape(-1, height, width, 3)


ENCODER = ("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt rgb24 -s %dx%d -i - "
           "-c:v libx264 -preset ultrafast -threads 1 -pix_fmt yuv420p ")

SETTINGS = string.Template("""\
runtime:
  thread_config: {x: $tx, y: $ty, z: 1}
  verbose_output: $verbose
  precision: {DRAM: $dram, register: float, compute: $compute}
  rendering:
    render_window: {x: $encoder_wx, y: $wy}
    renderer: $renderer
    compute_shader: $shader_dir/colormap.comp
    vertex_shader: $shader_dir/quad.vert
    fragment_shader: $shader_dir/quad.frag
  encoding: {enabled: true, args: "$args", N_FRAMES: $n_frames}
  logging: {logging_level: 0, solver_log: logs/solver.log, memory_log: logs/memory.log, logging_folder: logs/}
rendering:
  render_window: {x: $wx, y: $wy}
commands: {kernel_debug: false, autoset: false, execute: true, screen_limits_x: 0.005, screen_limits_y: 0.0,
           selected_field: 1, runs_per_frame: $runs_per_frame}
memory:
  mode: Device
  buffers:
    host: {fields: HostPinned, distributions: HostPinned}
    device: {fields: DevicePure, distributions: DevicePure}
solver:
  buffering: {mode: compressed, buffer_size: 8}
lattice: {distributions: 14, fields: 6}
DEBUG_MODE: false
""")

# A 32 x 16 shock tube of 1 mm cells (2.847 us per step).
CASE_2D = string.Template("""\
simulation:
  domain: {Nx: $nx, Ny: 16, Nz: 1}
physics: {temperature: 300.0, GasConstant: 287.0, gamma: 1.4, viscosity: 1.8e-5, pressure: 100000.0, cv: 2.5}
render_window: {x: $wx, y: $wy}
runtime:
  solver: {alphaMode: false, Dynamic_weights: false}
wall_boundaries: {x: 2, y: 0}
general_boundaries: {boundary_enable: false, default_boundary: true, nozzle_flow: false}
riemann: true
boundary_files: {boundary: "", normals: ""}
bc_scale: 1.0
v_inf_x: 0.0
T_MAX: 0.697954
shock: {P_ratio: 2.0, T_ratio: 1.0, location: 16, trigger: 0.1, trigger2: 0.2, trigger3: 1.0}
wedge: {width: 10, height: 20, char_height: 20.0, noseX: 0.5, noseY: 0.5}
domain: {mx: 0.0, px: 0.0}
events: {$events}
fields_to_rasterize: {$fields}
capture_events: {}
output: {path: snap_}
""")

DEFAULTS = dict(tx=16, ty=8, verbose="false", dram="float4_32a", compute="float_32", wx=32, wy=16, renderer="direct",
                shader_dir=str(ROOT / "Rendering" / "shaders"), args=ENCODER, n_frames=1000, runs_per_frame=2,
                nx=32, events="EXT: {time: 1000}",
                fields="density: {output: density.mp4, max: 1.1, min: 0.4, id: 1, autoset: false}")


def write_case(work, **values):
    """Writes settings.yaml and case.yaml of the tests' small 2-D case into
    `work` (DEFAULTS with `values` applied); returns the two file names."""
    v = dict(DEFAULTS, **values)
    v.setdefault("encoder_wx", v["wx"])
    (work / "settings.yaml").write_text(SETTINGS.substitute(v))
    (work / "case.yaml").write_text(CASE_2D.substitute(v))
    return "settings.yaml", "case.yaml"


# A 1-D row of 64 cells of 5 mm with an acoustic pulse of amplitude A at its
# centre (CENTER = 32, no offset).
CASE_1D = string.Template("""\
simulation:
  domain: {Nx: 64, Ny: 1, Nz: 1, dx: 0.005}
  probes: {offset: 0.0, offset_static: 0.0}
  pulse: {offset: 0.0}
physics: {temperature: 300.0, GasConstant: 287.0, gamma: 1.4, viscosity: 1.8e-5, pressure: 100000.0, cv: 2.5}
characteristics: {amplitude: $amplitude, dt: 1.0e-5, sigma: 0.025}
render_window: {x: 32, y: 16}
runtime:
  solver: {alphaMode: false, Dynamic_weights: false}
wall_boundaries: {x: 0, y: 0}
general_boundaries: {boundary_enable: false, default_boundary: true, nozzle_flow: false}
riemann: false
events: {$events}
fields_to_rasterize: {}
capture_events: {}
output: {path: snap_}
""")


def write_1d_case(work, amplitude, events):
    write_case(work, dram="double4_32a", compute="double", tx=64, ty=1, fields="")
    (work / "case.yaml").write_text(CASE_1D.substitute(amplitude=amplitude, events=events))


def write_short_pulse(work):
    """Replaces the `Examples` link beside `work` with a folder holding the
    built-in Gaussian pulse ended by an EXT event after four steps (its 60000
    cells and its static probes as they are; the probe files go to
    ../Results/ of `work`)."""
    examples = work.parent / "Examples"
    examples.unlink()
    (examples / "GaussianPulse").mkdir(parents=True)
    for name in ("settings.yaml", "gaussian.yaml"):
        text = (ROOT / "Examples" / "GaussianPulse" / name).read_text()
        if name == "gaussian.yaml":
            assert "t3408: {time: 3408}" in text
            text = text.replace("t3408: {time: 3408}", "EXT: {time: 60}")
        (examples / "GaussianPulse" / name).write_text(text)
