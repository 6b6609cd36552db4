"""A run always ends, and says how: encoders that stop reading or never exit,
Ctrl-C, device errors, lattices beyond the free device memory and device
buffers placed in host memory. One module run per subprocess, on the tests'
small 2-D case."""
import datetime
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest

from conftest import (CUSTOM_WITH_WARNINGS, MODULE_DIR, ENCODER, default_disposition, ignore_sigint, raised,
                      run_python, video_frames, warnings_of, write_1d_case, write_case)

RUN = """
    import sys, solver
    try:
        solver.custom("settings.yaml", "case.yaml")
    except BaseException as e:
        print(f"RAISED {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(3)
"""


def frames_written(work, output):
    """Frames the run reports it wrote to the encoder of `output`."""
    log = (work / "logs" / "PreprocessPipeline.log").read_text(errors="replace")
    m = re.search(rf'Encoder for "{re.escape(output)}" .*; (\d+) frames written', log)
    assert m, log
    return int(m.group(1))


# (id, encoder script, what the log must say, seconds the run takes at least
# and less than, video kept). Frames of 128 x 128 pixels fill a pipe in two
# frames, so an encoder that reads nothing blocks a write. An encoder that
# makes no progress (no CPU time, no output, no input taken) for 10 s is
# ended; one that works, here 13 s of CPU after its input closed, is waited for.
# ("%%" is a "%" once the command is formatted with the frame size.)
BUSY_13_S = "e=$(( $(date +%%s) + 13 )); while [ $(date +%%s) -lt $e ]; do :; done"
STUCK = [
    ("reads nothing", "sleep 30; true ", ["took no input for 10 s and made no progress", " dropped: ",
                                          "was ended by signal 15 after SIGTERM"], 0, 20, False),
    ("closes its input and lingers", "exec 0<&-; sleep 30; true ",
     ["after its input was closed; sending SIGTERM", " dropped: ", "was ended by signal 15 after SIGTERM"],
     0, 20, False),
    ("slow to finish but working", f"f() {{ cat > $1; {BUSY_13_S}; }}; f ",
     ['Encoder for "density.mp4" still working: ', " s since its input was closed; its output: ",
      "exited with status 0", 'Video "density.mp4" written: '], 11, 30, True),
    # timeout runs its command in a process group of its own.
    ("working under timeout", f"f() {{ timeout 600 sh -c 'cat > $0; {BUSY_13_S}' $1; }}; f ",
     ['Encoder for "density.mp4" still working: ', "exited with status 0", 'Video "density.mp4" written: '],
     11, 30, True),
]


@pytest.mark.parametrize("script, logged, at_least, below, kept", [s[1:] for s in STUCK], ids=[s[0] for s in STUCK])
def test_stuck_encoder_is_dropped_and_the_run_ends(workdir, script, logged, at_least, below, kept):
    write_case(workdir, args=script, wx=128, wy=128, events="snap: {time: 9}, EXT: {time: 15}")
    start = time.monotonic()
    run = run_python(RUN, workdir, timeout=60)
    elapsed = time.monotonic() - start
    assert run.ok, (raised(run), run.err[-2000:])
    assert at_least <= elapsed < below, elapsed
    log = run.log("logs/PreprocessPipeline.log")
    for line in logged:
        assert line in log, (line, log)
    assert ((workdir / "density.mp4").exists()) == kept
    if kept:
        assert "dropped" not in log and "SIGTERM" not in log, log
        assert (workdir / "density.mp4").stat().st_size == frames_written(workdir, "density.mp4") * 128 * 128 * 3
    with h5py.File(workdir / "snap_9", "r") as f:
        assert np.isfinite(f["density"][:]).all()
    # Nothing the encoder started outlives the run (a signalled process may take a moment to go).
    deadline = time.monotonic() + 2
    while processes_in(workdir) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert processes_in(workdir) == []


def signalled(workdir, code, signame, ready, settle, send, wait=30, preexec_fn=ignore_sigint):
    """Runs `code` in its own session (a process group of its own, as a
    terminal's foreground job), started with SIGINT ignored (as a background
    job of a non-interactive shell is) and giving the signal `signame` its
    default first; waits (at most `wait` s) until `ready()`, then `settle` s
    more, and calls send(pid). Returns the exit status, standard error, the
    wall-clock time of the signal and the seconds from it to the end."""
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.Popen([sys.executable, "-c", default_disposition(signame) + textwrap.dedent(code)],
                            cwd=workdir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, preexec_fn=preexec_fn)
    try:
        deadline = time.monotonic() + wait
        while not ready() and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(settle)
        assert proc.poll() is None, proc.stderr.read()
        sent, start = time.time(), time.monotonic()
        send(proc.pid)
        _, err = proc.communicate(timeout=120)
        took = time.monotonic() - start
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return proc.returncode, err, sent, took


def signalled_run(workdir, code, signame, send, after):
    """`signalled`, `after` seconds into the simulation; returns (exit status,
    standard error, wall-clock time of the signal). The end as a whole
    includes the encoder finishing its video, which a loaded machine may slow
    down a lot; what the signal bounds is the stop (see `stop_after`)."""
    status, err, sent, _ = signalled(workdir, code, signame, (workdir / "logs" / "Simulation.log").exists, after,
                                     send)
    return status, err, sent


def stop_after(workdir, sent):
    """Seconds from `sent` (wall clock) to the simulation thread's end on the
    render loop's stop flags (waiting for an acknowledgement it sees
    exit_render_loop; just acknowledged, it sees `end` first), not by an
    error."""
    sim = (workdir / "logs" / "Simulation.log").read_text()
    m = re.search(r"^\[([-\d]+ [\d:.]+)\] \[simlog\] \[info\] Simulation exited because of "
                  r"(exit - render loop|CMD EOF ) signal$", sim, re.M)
    assert m, sim
    return datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp() - sent


# A run that exits with status 7 on KeyboardInterrupt.
INTERRUPTIBLE = """
    import sys, solver
    try:
        solver.custom("settings.yaml", "case.yaml")
    except KeyboardInterrupt:
        sys.exit(7)
"""


def test_ctrl_c_ends_the_run_within_a_frame_with_a_playable_video(workdir):
    # A run that would go on for hours: no end event within reach.
    write_case(workdir, args=ENCODER, n_frames=10**8, events="EXT: {time: 1000000000}")
    # The Ctrl-C goes to the whole process group, as a terminal sends it.
    status, err, sent = signalled_run(workdir, INTERRUPTIBLE, "SIGINT", lambda pid: os.killpg(pid, signal.SIGINT),
                                      after=3)
    assert status == 7, err[-2000:]
    log = (workdir / "logs" / "PreprocessPipeline.log").read_text(errors="replace")
    # The encoder was not hit by the Ctrl-C: it took every frame and finished the video.
    assert "dropped" not in log, log
    assert 'Encoder for "density.mp4" exited with status 0;' in log, log
    written = frames_written(workdir, "density.mp4")
    assert written > 10
    assert video_frames(workdir / "density.mp4") == written
    # The simulation thread stopped within a frame of the signal, allowing a
    # slow frame on a loaded machine.
    stopped = stop_after(workdir, sent)
    assert stopped < 5, stopped


def processes_in(folder):
    """Processes whose working folder is `folder` (a run's encoders)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/cwd") == str(folder):
                found.append(int(entry))
        except OSError:
            pass
    return found


def interrupt_when(workdir, ready, settle, wait=60, preexec_fn=ignore_sigint):
    """`signalled` with INTERRUPTIBLE and SIGINT to its group; returns the
    exit status, standard error and the seconds from the signal to the end."""
    status, err, _, took = signalled(workdir, INTERRUPTIBLE, "SIGINT", ready, settle,
                                     lambda pid: os.killpg(pid, signal.SIGINT), wait, preexec_fn)
    return status, err, took


def test_ctrl_c_during_set_up_ends_the_run_within_a_second_of_set_up_work(workdir):
    # 40000 x 16 cells on one core: allocating the lattice and computing its
    # initial state take about five seconds (more on a loaded machine).
    write_case(workdir, nx=40000, events="EXT: {time: 1000000000}", n_frames=10**8)
    core = min(os.sched_getaffinity(0))
    def one_core_ignoring_sigint():
        os.sched_setaffinity(0, {core})
        ignore_sigint()

    # The memory log opens as the lattice's allocation starts.
    status, err, took = interrupt_when(workdir, (workdir / "logs" / "memory.log").exists, 0.5,
                                       preexec_fn=one_core_ignoring_sigint)
    assert status == 7, err[-2000:]
    # The set-up stopped: no frame was computed, and the encoder was ended
    # with the run (no file written, no process left).
    assert not (workdir / "logs" / "Simulation.log").exists()
    assert 'Video "density.mp4" not written' in (workdir / "logs" / "PreprocessPipeline.log").read_text()
    assert processes_in(workdir) == []
    # About a second of set-up work; a loaded two-core machine may stretch it.
    assert took < 5, took


@pytest.mark.parametrize("signame", ["SIGUSR1", "SIGINT"])
def test_exception_from_the_callers_own_signal_handler_ends_the_run_as_that_exception(workdir, signame):
    # A handler of the caller's own raises its own exception type; a run without end in reach.
    write_case(workdir, args=ENCODER, n_frames=10**8, events="EXT: {time: 1000000000}")
    code = f"""
        import signal, sys, solver

        class Stop(Exception):
            pass

        def stop(signum, frame):
            raise Stop(f"stopped by signal {{signum}}")

        signal.signal(signal.{signame}, stop)
        try:
            solver.custom("settings.yaml", "case.yaml")
        except BaseException as e:
            print(f"RAISED {{type(e).__name__}}: {{e}}", file=sys.stderr)
            sys.exit(3)
    """
    # To the interpreter alone: SIGUSR1 would also end the encoder.
    signum = getattr(signal, signame)
    status, err, sent = signalled_run(workdir, code, signame, lambda pid: os.kill(pid, signum), after=1)
    assert status == 3, err[-2000:]
    assert err.splitlines()[-1] == f"RAISED Stop: stopped by signal {int(signum)}", err[-2000:]
    # An orderly teardown before the exception reached the caller: the
    # simulation thread left on the render loop's stop flags within a frame,
    # the video is whole.
    stopped = stop_after(workdir, sent)
    assert stopped < 5, stopped
    assert video_frames(workdir / "density.mp4") == frames_written(workdir, "density.mp4")


def test_a_killed_run_leaves_its_start_up_lines_in_its_logs(workdir):
    # A run that would go on for hours, killed as the OOM killer would.
    write_case(workdir, args=ENCODER, n_frames=10**8, events="EXT: {time: 1000000000}")
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(RUN)], cwd=workdir, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 30
        while not (workdir / "logs" / "Simulation.log").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        # The simulation thread runs: every start-up line has been logged. The
        # logs are flushed every second; three leave room for a busy machine.
        time.sleep(3)
        assert proc.poll() is None
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    logs = workdir / "logs"
    for name, line in [("solver.log", "Floating Point Precisions"), ("casefile.log", "Computed Parameters"),
                       ("PreprocessPipeline.log", "Dispatching UI provider / renderer")]:
        assert line in (logs / name).read_text(errors="replace"), name


# (id, launch to fail, stage named). The case runs two steps per frame.
DEVICE_ERRORS = [
    ("step kernel", "main_kernel_dual:4", "the 2-D step kernel"),
    ("streaming pass", "stream_sync:13", "the 2-D streaming passes"),
    ("post-processing", "map_colors:3", "post-processing"),
]


@pytest.mark.parametrize("launch, stage", [e[1:] for e in DEVICE_ERRORS], ids=[e[0] for e in DEVICE_ERRORS])
def test_device_error_in_a_2d_run_raises_after_the_teardown(workdir, launch, stage):
    write_case(workdir, events="s900: {time: 900}, EXT: {time: 1000}")
    run = run_python(CUSTOM_WITH_WARNINGS, workdir, timeout=60, env_extra={"SOLVER_HOST_DEVICE_FAIL_LAUNCH": launch})
    assert raised(run) == (f"RuntimeError: A device error in {stage} ended the run: too many resources requested "
                           f"for launch (cudaErrorLaunchOutOfResources)"), run.err[-2000:]
    # The error says why the rest is missing: no warning names the snapshot
    # whose event the run did not reach.
    assert not [w for w in warnings_of(run) if "snap_900" in w], warnings_of(run)
    assert run.out.count("Cuda Error detected : too many resources requested for launch") == 1, run.out
    # The teardown ran in order before the error reached Python: the video is whole.
    assert video_frames(workdir / "density.mp4") == frames_written(workdir, "density.mp4")


# The set-up's refusal of a lattice that does not fit: both byte counts, then
# what they hold (in this build host and device buffers come out of one memory).
REFUSAL = re.compile(
    r"The (\d+) x (\d+) lattice does not fit the device memory: its buffers need (?P<need>\d+) bytes \([\d.]+ MiB\), "
    r"(?P<free>\d+) bytes \([\d.]+ MiB\) are free; device buffers (?P<device>\d+) bytes \(lattice (?P<lattice>\d+), "
    r"start-of-step copy (?P<copy>\d+), parameter record (?P<record>\d+), state check (?P<state>\d+), renderer (?P<renderer>\d+), post-processor "
    r"colour table (?P<colours>\d+)\), host buffers (?P<host>\d+) bytes \(host twins of the lattice (?P<twins>\d+), "
    r"snapshot writer (?P<snapshot>\d+), renderer frame (?P<frame>\d+), field-window request (?P<request>\d+)\), "
    r"encoder processes (?P<encoders>\d+) bytes \((?P<count>\d+) x (?P<each>\d+): 128 MiB and 48 bytes per pixel of "
    r"the render window each\), "
    r"(?P<kept>\d+) bytes kept for the rest of the process( \(with the address space of its threads, under the "
    r"address-space limit\))?; this build takes host and device buffers from the same memory")


def refusal(run):
    """The figures of a set-up refusal, which the memory log and the solver log hold too."""
    error = raised(run) or ""
    m = REFUSAL.fullmatch(error[len("RuntimeError: "):])
    assert m, (error, run.err[-2000:])
    assert m.group(0) in run.log("logs/memory.log")
    assert m.group(0) in run.log("logs/solver.log")
    figures = {k: int(v) for k, v in m.groupdict().items()}
    assert figures["encoders"] == figures["count"] * figures["each"], figures
    parts = figures["device"] + figures["host"] + figures["encoders"] + figures["kept"]
    assert figures["need"] == parts > figures["free"], figures
    # Each total is the sum of what it holds.
    device_parts = ("lattice", "copy", "record", "state", "renderer", "colours")
    assert figures["device"] == sum(figures[k] for k in device_parts), figures
    assert figures["host"] == sum(figures[k] for k in ("twins", "snapshot", "frame", "request")), figures
    return figures


def test_lattice_beyond_the_free_device_memory_is_refused_at_set_up(workdir):
    write_case(workdir)
    budget = 300000  # room for the frame buffers, not for the 32 x 16 lattice
    run = run_python(RUN, workdir, timeout=60, env_extra={"SOLVER_HOST_DEVICE_MEMORY": str(budget)})
    assert raised(run).startswith("RuntimeError: The 32 x 16 lattice does not fit the device memory: ")
    figures = refusal(run)
    assert figures["free"] <= budget
    assert figures["snapshot"] == 0, figures  # no event writes a snapshot


def test_under_an_address_space_limit_the_set_up_keeps_address_space_for_every_thread(workdir):
    write_case(workdir)
    limited = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (1 << 36, 1 << 36))\n" + textwrap.dedent(RUN)
    run = run_python(limited, workdir, timeout=60, env_extra={"SOLVER_HOST_DEVICE_MEMORY": "300000"})
    figures = refusal(run)
    assert "(with the address space of its threads, under the address-space limit)" in raised(run)
    # 64 MiB, and 96 MiB for each thread the run starts: the host device
    # layer's workers (one per core the process may use), the simulation
    # thread and the monitor.
    threads = len(os.sched_getaffinity(0)) + 2
    assert figures["kept"] == (64 + 96 * threads) << 20, figures


def test_the_set_up_check_reserves_memory_for_each_encoder_at_its_frame_size(workdir):
    # Two videos of 1920 x 1080 frames: the renderer's own buffers fit the
    # budget, the two encoders' reserve does not.
    write_case(workdir, wx=1920, wy=1080,
               fields="density: {output: density.mp4, max: 1.1, min: 0.4, id: 1, autoset: false}, "
                      "schlieren: {output: gradient.mp4, max: 0.2, min: 0.0, id: 0, autoset: false}")
    run = run_python(RUN, workdir, timeout=60, env_extra={"SOLVER_HOST_DEVICE_MEMORY": str(200 << 20)})
    figures = refusal(run)
    assert figures["count"] == 2
    assert figures["each"] == (128 << 20) + 48 * 1920 * 1080
    assert figures["need"] - figures["encoders"] <= figures["free"], figures
    assert not (workdir / "logs" / "Simulation.log").exists()


# (id, lattice, write). Every row runs a snapshot and, in 2-D, autoset colour
# limits (the post-processor allocates its limit buffers at every frame).
AUTOSET = "density: {output: density.mp4, max: 1.1, min: 0.4, id: 1, autoset: true}"
EVENTS_2D = "snap: {time: 5}, EXT: {time: 15}"
EDGE = [
    ("1-D", lambda work: write_1d_case(work, 200.0, "snap: {time: 40}, EXT: {time: 60}")),
    ("2-D single precision", lambda work: write_case(work, nx=48, fields=AUTOSET, events=EVENTS_2D)),
    ("2-D double precision", lambda work: write_case(work, nx=48, dram="double4_32a", compute="float_64",
                                                     fields=AUTOSET, events=EVENTS_2D)),
]


@pytest.mark.parametrize("write", [e[1] for e in EDGE], ids=[e[0] for e in EDGE])
def test_a_lattice_at_the_edge_of_the_memory_is_refused_at_set_up_or_runs_to_its_end(workdir, write):
    """The set-up's figure is all the run takes: with one byte less than it
    the run is refused at set-up with both byte counts; with exactly that
    much the run goes to its end (nothing it allocates later fails)."""
    write(workdir)
    small = 1 << 20
    figures = refusal(run_python(RUN, workdir, timeout=60, env_extra={"SOLVER_HOST_DEVICE_MEMORY": str(small)}))
    assert figures["snapshot"] > 0, figures  # the snapshot writer's row block and staging area
    # What the process had taken before the check, and the budget at which the check just passes.
    taken = small - figures["free"]
    edge = taken + figures["need"]
    short = run_python(RUN, workdir, timeout=60, env_extra={"SOLVER_HOST_DEVICE_MEMORY": str(edge - 1)})
    assert refusal(short)["free"] == figures["need"] - 1
    assert not (workdir / "logs" / "Simulation.log").exists()
    run = run_python(RUN, workdir, timeout=60, env_extra={"SOLVER_HOST_DEVICE_MEMORY": str(edge)})
    assert run.ok, (raised(run), run.err[-2000:])
    assert (workdir / "snap_5").exists() or (workdir / "snap_40").exists()


@pytest.mark.parametrize("key, value, note", [
    ("fields", "HostPinned", ""),
    ("distributions", "HostGeneric", ""),
    ("fields", "GPU", " (an unrecognised placement means HostPinned)"),
])
def test_device_buffers_in_host_memory_are_refused(workdir, key, value, note):
    write_case(workdir)
    settings = workdir / "settings.yaml"
    text = settings.read_text()
    placement = "device: {fields: DevicePure, distributions: DevicePure}"
    assert placement in text
    settings.write_text(text.replace(placement, placement.replace(f"{key}: DevicePure", f"{key}: {value}")))
    run = run_python(RUN, workdir, timeout=60)
    assert raised(run) == (f'RuntimeError: settings file "settings.yaml": memory.buffers.device.{key} = "{value}" '
                           f"places the lattice's device buffers in host memory{note}; they need device memory "
                           f"(DevicePure)"), run.err[-2000:]


# (id, encoder script, end event, the log line after which the signal comes,
# the wait the log names). Every encoder stays busy (CPU time all along), so
# no stall bound ends it: one never reads a frame of 128 x 128 pixels, the
# others take every frame and then work on after their input closed, while
# the run goes on or after it ended by itself.
NO_END = "EXT: {time: 1000000000}"
BUSY_AFTER_INPUT = "f() { cat > $1; while :; do :; done; }; f "
BUSY = [
    ("frame write to an encoder that reads nothing", "while :; do :; done; true ", NO_END, None, "s on one frame)"),
    ("final wait on an encoder busy after its input closed", BUSY_AFTER_INPUT, NO_END, None,
     "s after its input was closed)"),
    ("final wait after the run ended by itself", BUSY_AFTER_INPUT, "EXT: {time: 15}", "Simulation finished",
     "s after its input was closed)"),
]


@pytest.mark.parametrize("script, end, ready, wait", [b[1:] for b in BUSY], ids=[b[0] for b in BUSY])
def test_ctrl_c_cuts_the_wait_on_a_busy_encoder(workdir, script, end, ready, wait):
    write_case(workdir, args=script, wx=128, wy=128, n_frames=10**8, events=end)
    (workdir / "density.mp4").write_bytes(b"an earlier video")
    # The simulation thread has started (the set-up is over); a second and a
    # half on, the render loop writes frames (or waits on the first one). Or
    # the run has ended by itself and waits for its encoder.
    log = workdir / "logs" / "PreprocessPipeline.log"
    events = workdir / "logs" / "Events.log"
    simulation = workdir / "logs" / "Simulation.log"
    status, err, took = interrupt_when(
        workdir, lambda: events.exists() and ready in events.read_text() if ready else simulation.exists(),
        0.5 if ready else 1.5, wait=30)
    assert status == 7, err[-2000:]
    text = log.read_text(errors="replace")
    assert "the run was interrupted while the encoder worked (" in text and wait in text, text
    assert (workdir / "density.mp4").read_bytes() == b"an earlier video"
    assert processes_in(workdir) == []
    # About a second of grace, then SIGTERM; a loaded two-core machine may stretch it.
    assert took < 6, took
