"""`custom` runs of the tests' own small case: frame budget, end raised in a
frame, the error table, argument checks, memory queries and the import check."""
import json
import os
import pathlib
import re
import shutil
import subprocess

import h5py
import numpy as np
import pytest

from conftest import MODULE_DIR, raised, run_call, run_python, video_frames, write_case

CUSTOM = 'custom("settings.yaml", "case.yaml")'


def frames_computed(run):
    """Frame numbers of the statistics lines (verbose output)."""
    return [int(m.group(1)) for m in re.finditer(r"\| Frame:\s+(\d+)", run.out)]


@pytest.mark.parametrize("n_frames, consumed", [(0, 0), (1, 1), (3, 3)])
def test_frame_budget(workdir, n_frames, consumed):
    write_case(workdir, n_frames=n_frames, verbose="true")
    run = run_call(CUSTOM, workdir, timeout=30)
    assert run.ok, (raised(run), run.err[-2000:])
    # The video holds the initial render and one frame per consumed frame.
    assert video_frames(workdir / "density.mp4") == consumed + 1
    frames = frames_computed(run)
    assert frames == list(range(1, len(frames) + 1))
    # The simulation thread may start one more frame than the loop consumed
    # (it finishes and publishes it before it sees the stop flags).
    assert consumed <= len(frames) <= consumed + 1


def test_end_raised_in_a_frame(workdir):
    # Two steps of 2.847 us per frame: the EXT event at 15 us fires in frame 3.
    write_case(workdir, verbose="true", events="EXT: {time: 15}, snap: {time: 9}")
    run = run_call(CUSTOM, workdir, timeout=30)
    assert run.ok, (raised(run), run.err[-2000:])
    # Frame 3 is rendered and counted but not acknowledged: no frame 4.
    assert frames_computed(run) == [1, 2, 3]
    assert video_frames(workdir / "density.mp4") == 4
    assert "exit - render loop signal" in run.log("logs/Simulation.log")
    with h5py.File(workdir / "snap_9", "r") as f:
        assert np.isfinite(f["density"][:]).all()
        assert f["density"].shape == (16, 32)


def test_logs_land_under_the_log_folder(workdir):
    write_case(workdir, n_frames=1)
    run = run_call(CUSTOM, workdir, timeout=30)
    assert run.ok, raised(run)
    for name in ["PreprocessPipeline.log", "Events.log", "Simulation.log", "Runtime.log", "solver.log", "casefile.log"]:
        assert (workdir / "logs" / name).exists(), name
    assert "Loading Settings" in run.log("Runtime.log")


def prepare_sim_log_folder(work):
    # The simulation thread's log file cannot be opened: a directory has its name.
    (work / "logs" / "Simulation.log").mkdir(parents=True)


ERRORS = [
    # (id, case values, call, preparation, expected text of the RuntimeError)
    ("missing settings", {}, 'custom("absent.yaml", "case.yaml")', None, "Error loading settings. Check Runtime.log"),
    ("missing case", {}, 'custom("settings.yaml", "absent.yaml")', None, "Error loading settings. Check Runtime.log"),
    ("GLFW provider", {"renderer": "GLFW"}, CUSTOM, None, "Incorrect render provider selected. Check Runtime.log"),
    ("solver choice", {"compute": "float_32", "dram": "double4_32a"}, CUSTOM, None,
     "Error dispatching solver. Check Runtime.log"),
    ("renderer set-up", {"renderer": "egl", "shader_dir": "absent"}, CUSTOM, None, "Dispatching failed"),
    ("render windows differ", {"encoder_wx": 64}, CUSTOM, None, "Render windows differ"),
    ("negative frame budget", {"n_frames": -1}, CUSTOM, None,
     'Settings file "settings.yaml": runtime.encoding.N_FRAMES = -1 must not be negative'),
    ("negative steps per frame", {"runs_per_frame": -1}, CUSTOM, None,
     'Settings file "settings.yaml": commands.runs_per_frame = -1 must not be negative'),
    ("simulation thread", {}, CUSTOM, prepare_sim_log_folder, "Simulation.log"),
]


@pytest.mark.parametrize("values, call, prepare, text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors_reach_python(workdir, values, call, prepare, text):
    write_case(workdir, **values)
    if prepare:
        prepare(workdir)
    run = run_call(call, workdir, timeout=30)
    assert run.proc.returncode == 3, run.err[-2000:]
    error = raised(run)
    assert error.startswith("RuntimeError: ") and text in error, error


def test_failed_encoder_lets_the_run_go_on(workdir):
    write_case(workdir, n_frames=2, args="/nonexistent/encoder ")
    run = run_call(CUSTOM, workdir, timeout=30)
    assert run.ok, raised(run)
    assert "dropped" in run.log("logs/PreprocessPipeline.log")


def test_arguments_are_checked_before_any_run(workdir):
    run = run_python("""
        import json, solver
        class Fs:
            def __init__(self, path):
                self.path = path
            def __fspath__(self):
                return self.path
        def error(call):
            try:
                call()
            except Exception as e:
                return type(e).__name__
            return None
        print(error(lambda: solver.custom(None, "case.yaml")))
        print(error(lambda: solver.custom("settings.yaml")))
        print(error(lambda: solver.custom(settings_path="settings.yaml", config_path="case.yaml")))
        print(error(lambda: solver.custom("settings.yaml", 1)))
        print(error(lambda: solver.custom("settings.yaml\\0x", "case.yaml")))
        print(error(lambda: solver.getDeviceTotalMemory(device_id=0)))
        total, free, used = (solver.getDeviceTotalMemory(0), solver.getDeviceFreeMemory(0),
                             solver.getDeviceUsedMemory(0))
        print(total > 0 and used + free <= total)
        print(error(lambda: solver.getDeviceTotalMemory(7)))
        print(error(lambda: solver.custom("settings.yaml", Fs(3))))
        print(error(lambda: solver.custom(b"settings.yaml", Fs(b"case\\0.yaml"))))
        print(json.dumps({name: getattr(solver, name).__doc__ for name in
                          ["riem", "wedge_shock_study", "gaussian_pulse", "custom"]}))
    """, workdir, timeout=30)
    assert run.ok, run.err
    lines = run.out.split("\n")
    assert lines[:10] == ["TypeError", "TypeError", "TypeError", "TypeError", "ValueError", "TypeError", "True",
                          "RuntimeError", "TypeError", "ValueError"]
    # Nothing of a run happened: no start-up log was written.
    assert not (workdir / "Runtime.log").exists()
    docs = json.loads(lines[10])
    assert docs["custom"].startswith("custom(settings_path: str | bytes | os.PathLike, "
                                     "case_path: str | bytes | os.PathLike) -> None\n")
    # Each run function says where it reads and writes, that it blocks, and what it raises and warns.
    for name, doc in docs.items():
        for words in ["working directory", "Blocks until the run has ended", "RuntimeError", "KeyboardInterrupt",
                      "UserWarning", "RuntimeWarning"]:
            assert words in " ".join(doc.split()), (name, words)


# (id, arguments of custom; the settings file is also reachable as
# "s\xffttings.yaml", a name that is not UTF-8).
PATH_ARGUMENTS = [
    ("keywords", 'settings_path="settings.yaml", case_path="case.yaml"'),
    ("keywords in the other order", 'case_path="case.yaml", settings_path="settings.yaml"'),
    ("pathlib.Path", 'pathlib.Path("settings.yaml"), pathlib.Path.cwd() / "case.yaml"'),
    ("pathlib.Path keywords", 'settings_path=pathlib.Path("settings.yaml"), case_path=pathlib.Path("case.yaml")'),
    ("bytes and a PathLike of bytes", 'b"settings.yaml", Fs(b"case.yaml")'),
    ("a name that is not UTF-8", 'os.fsdecode(b"s\\xffttings.yaml"), Fs("case.yaml")'),
]


@pytest.mark.parametrize("arguments", [a[1] for a in PATH_ARGUMENTS], ids=[a[0] for a in PATH_ARGUMENTS])
def test_paths_as_str_bytes_or_path_like_by_position_or_keyword(workdir, arguments):
    write_case(workdir, n_frames=1, fields="")
    os.link(workdir / "settings.yaml", os.fsencode(workdir) + b"/s\xffttings.yaml")
    run = run_python(f"""
        import os, pathlib, solver
        class Fs:
            def __init__(self, path):
                self.path = path
            def __fspath__(self):
                return self.path
        solver.custom({arguments})
    """, workdir, timeout=30)
    assert run.ok, run.err[-2000:]
    # The files were read and the run went to the end of its one frame.
    assert "Simulation exited because of CMD EOF" in run.log("logs/Simulation.log")


def module_file():
    found = sorted(MODULE_DIR.glob("solver.cpython-312*.so"))
    assert found, f"no module in {MODULE_DIR}"
    return found[0]


@pytest.mark.parametrize("version", ["3.11", "3.13"])
def test_import_under_another_python_fails(tmp_path, version):
    root = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv")) / "versions"
    found = sorted(root.glob(f"{version}.*/bin/python{version}"))
    if not found:
        pytest.skip(f"no Python {version} interpreter")
    # An untagged name, so that the other interpreter tries to load it at all.
    shutil.copy(module_file(), tmp_path / "solver.so")
    # 3.13 no longer exports a private function the 3.12 build of pybind11
    # references; lazy binding lets the module's own version check run.
    code = "import os, sys; sys.setdlopenflags(os.RTLD_LAZY)\ntry:\n import solver\nexcept ImportError as e:\n print(e)"
    out = subprocess.run([str(found[0]), "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=30,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert out.stdout.startswith("Python version mismatch: module was compiled for Python 3.12, but the interpreter "
                                 f"version is incompatible: {version}"), (out.stdout, out.stderr)
