"""The errors of refused runs: each reaches Python as RuntimeError whose text is
the stage's fixed text followed by the cause the log holds; the text is valid
UTF-8 (bytes that are not are escaped as \\xHH) and names the file at fault.
FIFOs are refused without waiting on them."""
import json
import os

import pytest

from conftest import CASE_1D, run_python, write_case

LOAD = "Error loading settings. Check Runtime.log: "
SOLVER = "Error dispatching solver. Check Runtime.log: "
PROVIDER = "Incorrect render provider selected. Check Runtime.log: "
RENDERER = "Dispatching failed: "
CUSTOM = 'custom("settings.yaml", "case.yaml")'


def edit(name, old, new):
    """A preparation that replaces `old` by `new` (bytes) in the file `name`."""
    def apply(work):
        path = work / name
        data = path.read_bytes()
        assert old in data, (name, old)
        path.write_bytes(data.replace(old, new, 1))
    return apply


def fifo(name):
    return lambda work: os.mkfifo(work / name)


def folder(name):
    return lambda work: (work / name).mkdir(parents=True)


def write(name, data):
    return lambda work: (work / name).write_bytes(data)


def fail_launch(spec):
    """The host device layer's hook: the launch `spec` ("kernel:n") fails."""
    return lambda work: {"SOLVER_HOST_DEVICE_FAIL_LAUNCH": spec}


def one_d(amplitude):
    """The tests' 1-D pulse case (with ONE_D's settings values)."""
    return write("case.yaml", CASE_1D.substitute(amplitude=amplitude, events="EXT: {time: 100}").encode())


MASK_CASE = edit("case.yaml", b'boundary: ""', b'boundary: "mask.txt"')
# The constant-weight step places the body of the mask: the run reads it.
MASK_BODY = edit("case.yaml", b"boundary_enable: false, default_boundary: true",
                 b"boundary_enable: true, default_boundary: false")
DEVICE_FIELDS = b"device: {fields: DevicePure"
ONE_D = {"dram": "double4_32a", "compute": "double", "tx": 64, "ty": 1, "fields": ""}
INIT = "Failed to initialize simulation: "
STEP = "Failed simulation step: "
OUT_OF_RESOURCES = "too many resources requested for launch (cudaErrorLaunchOutOfResources)"
HOST_BUFFERS = " places the lattice's device buffers in host memory (an unrecognised placement means HostPinned)"

MESSAGES = [
    # id, case values, preparations, call, stage text, parts of the cause, log holding the cause
    ("missing settings file", {}, [], 'custom("absent.yaml", "case.yaml")', LOAD,
     ['given: absent.yaml) could not be loaded', '"absent.yaml" could not be opened: No such file or directory'],
     "Runtime.log"),
    ("settings file is a FIFO", {}, [fifo("fifo.yaml")], 'custom("fifo.yaml", "case.yaml")', LOAD,
     ['"fifo.yaml" is a FIFO, not a regular file'], "Runtime.log"),
    ("case file is a FIFO", {}, [fifo("fifo.yaml")], 'custom("settings.yaml", "fifo.yaml")', LOAD,
     ['"fifo.yaml" is a FIFO, not a regular file'], "Runtime.log"),
    ("mask path is a FIFO", {}, [edit("case.yaml", b'boundary: ""', b'boundary: "mask.fifo"'), fifo("mask.fifo")],
     CUSTOM, LOAD, ['Case file "case.yaml": boundary_files.boundary = "mask.fifo" is a FIFO, not a regular file'],
     "Runtime.log"),
    ("mask path is a directory", {}, [edit("case.yaml", b'boundary: ""', b'boundary: "masks"'), folder("masks")],
     CUSTOM, LOAD, ['Case file "case.yaml": boundary_files.boundary = "masks" is a directory, not a regular file'],
     "Runtime.log"),
    ("present optional value that does not convert", {}, [edit("case.yaml", b"v_inf_x: 0.0", b"v_inf_x: abc")],
     CUSTOM, LOAD, ['Case file "case.yaml": v_inf_x = "abc" is not a number'], "Runtime.log"),
    ("NUL in the output path", {}, [edit("case.yaml", b"path: snap_", b'path: "snap\\0_"')], CUSTOM, LOAD,
     ['Case file "case.yaml": output.path = "snap\\x00_" holds a NUL character'], "Runtime.log"),
    ("null output path", {}, [edit("case.yaml", b"path: snap_", b"path: ~")], CUSTOM, LOAD,
     ['Case file "case.yaml": output.path = null is not a file name'], "Runtime.log"),
    ("single cell", {"nx": 1}, [edit("case.yaml", b"Ny: 16", b"Ny: 1")], CUSTOM, LOAD,
     ['Case file "case.yaml": simulation.domain = 1 x 1 x 1 has no dimension to simulate'], "Runtime.log"),
    ("invalid UTF-8 in an event name", {"events": "EXT: {time: 1000}, late: {time: -1}"},
     [edit("case.yaml", b"late:", b"l\xffte:")], CUSTOM, LOAD,
     ['Case file "case.yaml": events.l\\xFFte.time = -1 must not be negative'], "Runtime.log"),
    ("invalid UTF-8 in the encoder command", {"args": "ffmpeg FF%s "}, [edit("settings.yaml", b"FF%s", b"\xff%s")],
     CUSTOM, LOAD, ['Settings file "settings.yaml": runtime.encoding.args = "ffmpeg \\xFF%s " is refused'],
     "Runtime.log"),
    ("encoder command missing", {}, [edit("settings.yaml", b"args:", b"argv:")], CUSTOM, LOAD,
     ['Settings file "settings.yaml": runtime.encoding.args is missing'], "Runtime.log"),
    ("log folder below a file", {}, [edit("settings.yaml", b"logging_folder: logs/", b"logging_folder: settings.yaml/")],
     CUSTOM, LOAD,
     ['Log file "settings.yaml/casefile.log" (runtime.logging.logging_folder = "settings.yaml/" in settings file '
      '"settings.yaml") could not be opened'], "Runtime.log"),
    ("case without events", {}, [edit("case.yaml", b"events: {EXT: {time: 1000}}\n", b"")], CUSTOM, LOAD,
     ['Events could not be loaded. Reason: Case file "case.yaml": missing section events'], "Runtime.log"),
    ("settings file of 17 MiB", {}, [lambda work: os.truncate(work / "settings.yaml", 17 << 20)], CUSTOM, LOAD,
     ['"settings.yaml" is 17825792 bytes (17.0 MiB), more than the 16 MiB an input file may hold'], "Runtime.log"),
    ("GLFW provider", {"renderer": "GLFW"}, [], CUSTOM, PROVIDER,
     ["Chosen render provider is GLFW", 'runtime.rendering.renderer in settings file "settings.yaml"'],
     "logs/PreprocessPipeline.log"),
    ("precisions without a solver", {"compute": "float_64"}, [], CUSTOM, SOLVER,
     ["runtime.precision.compute selecting float_64 and runtime.precision.DRAM selecting float32_4 in settings file "
      '"settings.yaml"', "The supported combinations are"], "logs/PreprocessPipeline.log"),
    ("window beyond any memory", {"wx": 1000000, "wy": 1000000}, [], CUSTOM, RENDERER,
     ['render_window 1000000 x 1000000 (render_window of the case file; runtime.rendering.render_window of settings '
      'file "settings.yaml") needs 3000000000000 bytes per frame'], "logs/PreprocessPipeline.log"),
    # Refusals of the controller's set-up, which has no stage text of its own.
    ("invalid UTF-8 in a mask header", {}, [MASK_CASE, MASK_BODY, write("mask.txt", b"32 \xff 0\n")], CUSTOM, "",
     ['Boundary mask file "mask.txt": header entry 2 (size_y) on line 1 is not a 64-bit integer: "\\xFF"'], None),
    ("asynchronous device buffers", {}, [edit("settings.yaml", b"distributions: DevicePure}", b"distributions: DeviceAsync}")],
     CUSTOM, "",
     ['CudaMallocAsync not implemented: memory.buffers.device.distributions = "DeviceAsync" in settings file '
      '"settings.yaml"'], "logs/memory.log"),
    ("solver log is a directory", {}, [folder("logs/solver.log")], CUSTOM, "",
     ['Log file "logs/solver.log" (runtime.logging.solver_log = "logs/solver.log" in settings file "settings.yaml") '
      "could not be opened"], None),
    ("NUL in a device buffer type", {}, [edit("settings.yaml", DEVICE_FIELDS, b'device: {fields: "a\\0b"')], CUSTOM,
     "", ['settings file "settings.yaml": memory.buffers.device.fields = "a\\x00b"' + HOST_BUFFERS], "logs/solver.log"),
    ("ESC in a device buffer type", {}, [edit("settings.yaml", DEVICE_FIELDS, b'device: {fields: "a\\eb"')], CUSTOM,
     "", ['settings file "settings.yaml": memory.buffers.device.fields = "a\\x1Bb"' + HOST_BUFFERS], "logs/solver.log"),
    ("invalid UTF-8 in a device buffer type", {}, [edit("settings.yaml", DEVICE_FIELDS, b'device: {fields: "a\xffb"')],
     CUSTOM, "", ['settings file "settings.yaml": memory.buffers.device.fields = "a\\xFFb"' + HOST_BUFFERS],
     "logs/solver.log"),
    # The run functions' errors after the set-up's refusals: the stage, then its cause.
    ("pulse amplitude -1e308", ONE_D, [one_d("-1e308")], CUSTOM, INIT,
     ['the initial state is not a finite number in 64 of the 64 cells; it comes from case file "case.yaml": the pulse '
      "of characteristics.amplitude = -1e+308, characteristics.sigma = 0.025, simulation.pulse.offset (the pulse's "
      "centre at cell 32)"], "logs/solver.log"),
    ("pulse amplitude 1e308", ONE_D, [one_d("1e308")], CUSTOM, INIT,
     ["not a finite number in 64 of the 64 cells", "characteristics.amplitude = 1e+308"], "logs/solver.log"),
    ("shock state beyond single precision", {}, [edit("case.yaml", b"v_inf_x: 0.0", b"v_inf_x: 1.0e300")], CUSTOM,
     INIT, ['the initial state is not a finite number in 256 of the 512 cells; it comes from case file "case.yaml": '
            "the two states of the shock at shock.location = 16: density 1, x velocity v_inf_x = 1e+300, temperature "
            "T_MAX = 0.697954; and density 1 / shock.P_ratio = 1 / 2, x velocity 0, temperature T_MAX / shock.T_ratio "
            "= 0.697954 / 1"], "logs/solver.log"),
    ("shock temperature beyond single precision", {}, [edit("case.yaml", b"T_ratio: 1.0", b"T_ratio: 1.0e-300")],
     CUSTOM, INIT, ['the initial state is not a finite number in 256 of the 512 cells; it comes from case file '
                    '"case.yaml"', "temperature T_MAX / shock.T_ratio = 0.697954 / 1e-300"], "logs/solver.log"),
    ("shock state without an equilibrium", {}, [edit("case.yaml", b"v_inf_x: 0.0", b"v_inf_x: 1.0e20")], CUSTOM,
     STEP, ["the state after the first step is not a finite number in 160 of the 512 cells",
            "x velocity v_inf_x = 1e+20"], "logs/solver.log"),
    ("failing initialisation launch", {}, [fail_launch("init_kernel_dual:1")], CUSTOM, INIT,
     ["a device error in the 2-D initialisation kernel: " + OUT_OF_RESOURCES], "logs/solver.log"),
    ("failing 1-D step", ONE_D, [one_d("100.0"), fail_launch("main_kernel_dual:1")], CUSTOM, STEP,
     ["a device error in the 1-D step kernel: " + OUT_OF_RESOURCES], "logs/solver.log"),
]


def raised(work, call, env=None):
    """Runs `solver.<call>` in a fresh interpreter (30 s at most: a run that
    waits on a FIFO fails here); returns the exception it raised."""
    run = run_python(f"""
        import json, solver
        try:
            solver.{call}
        except BaseException as e:
            text = str(e)
            try:
                text.encode("utf-8")
                valid = True
            except UnicodeEncodeError:
                valid = False
            print("\\nRAISED " + json.dumps({{"type": type(e).__name__, "text": text, "valid": valid}}))
    """, work, timeout=30, env_extra=env)
    lines = [line for line in run.out.splitlines() if line.startswith("RAISED ")]
    assert lines, (run.out[-2000:], run.err[-2000:])
    return json.loads(lines[-1][len("RAISED "):])


@pytest.mark.parametrize("values, prepare, call, stage, parts, log", [m[1:] for m in MESSAGES],
                         ids=[m[0] for m in MESSAGES])
def test_refusals_reach_python_with_their_cause(workdir, values, prepare, call, stage, parts, log):
    write_case(workdir, **values)
    env = {}
    for step in prepare:
        given = step(workdir)
        if isinstance(given, dict):  # the run's environment variables
            env.update(given)
    error = raised(workdir, call, env)
    assert error["type"] == "RuntimeError", error
    assert error["valid"], error
    text = error["text"]
    assert text.startswith(stage), text
    for part in parts:
        assert part in text, (part, text)
    if log:
        # The log holds the cause (the text after the stage) as one line, itself valid UTF-8.
        cause = text[len(stage):]
        held = (workdir / log).read_bytes().decode("utf-8")
        assert cause in held.splitlines()[-1] or any(line.endswith(cause) for line in held.splitlines()), held[-2000:]
