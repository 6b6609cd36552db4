"""What a run leaves of its videos: each starts with the initial state; a video
replaces an earlier one of the same name only when its encoder finished it
(status 0); a run refused at set-up or a failed encoder leaves the earlier
video byte for byte and no temporary file. One module run per subprocess, on
the tests' small 2-D case."""
import fcntl
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import h5py
import pytest

from conftest import CUSTOM_WITH_WARNINGS, MODULE_DIR, ROOT, raised, run_call, run_python, warnings_of, write_case

CUSTOM = 'custom("settings.yaml", "case.yaml")'
EARLIER = b"an earlier video, kept byte for byte"
W, H = 32, 16  # the case's window: one pixel per cell


def leftovers(work):
    """Files of the working folder that a run may not leave: temporaries and their lock files."""
    return sorted(p.name for p in work.rglob("*") if ".part" in p.name or ".lock-" in p.name)


def encoder_lines(work):
    return (work / "logs" / "PreprocessPipeline.log").read_text(errors="replace")


def edit(name, old, new):
    def apply(work):
        path = work / name
        text = path.read_text()
        assert old in text, (name, old)
        path.write_text(text.replace(old, new, 1))
    return apply


REFUSALS = [
    # (id, preparation, environment, RuntimeError text, earlier video present)
    ("lattice beyond the device memory", None, {"SOLVER_HOST_DEVICE_MEMORY": "300000"},
     "lattice does not fit the device memory", True),
    ("lattice beyond the device memory, no earlier video", None, {"SOLVER_HOST_DEVICE_MEMORY": "300000"},
     "lattice does not fit the device memory", False),
    ("refused mask", [edit("case.yaml", 'boundary: ""', 'boundary: "mask.txt"'),
                      edit("case.yaml", "boundary_enable: false, default_boundary: true",
                           "boundary_enable: true, default_boundary: false"),
                      lambda work: (work / "mask.txt").write_text("32 x 0\n")],
     {}, 'Boundary mask file "mask.txt"', True),
    ("device buffers in host memory",
     [edit("settings.yaml", "device: {fields: DevicePure", "device: {fields: HostPinned")], {},
     "places the lattice's device buffers in host memory", True),
]


@pytest.mark.parametrize("prepare, env, text, earlier", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_a_run_refused_at_set_up_leaves_the_earlier_video(workdir, prepare, env, text, earlier):
    write_case(workdir)
    for step in prepare or []:
        step(workdir)
    if earlier:
        (workdir / "density.mp4").write_bytes(EARLIER)
    run = run_call(CUSTOM, workdir, timeout=60, env_extra=env)
    error = raised(run)
    assert error and error.startswith("RuntimeError: ") and text in error, (error, run.err[-2000:])
    if earlier:
        assert (workdir / "density.mp4").read_bytes() == EARLIER
    else:
        assert not (workdir / "density.mp4").exists()
    assert leftovers(workdir) == []
    kept = "an earlier file there is kept" if earlier else "no file there"
    if "lattice does not fit" in text:
        # Refused by the memory check before anything was built: no encoder ever started.
        assert "Encoder for" not in encoder_lines(workdir)
    else:
        assert f'Video "density.mp4" not written: the run stopped before rendering; {kept}' in encoder_lines(workdir)


# (id, encoder script taking the output name as "$1", exit, video replaced).
# The script writes the raw frames, so a kept video is checked exactly.
ENCODERS = [
    ("exits with status 0", "f() { cat > $1; }; f ", "exited with status 0", True),
    # A YAML block scalar ("args: |") ends the command in a line break: the name is still an argument of its own.
    ("command ending in line breaks", "f() { cat > $1; }; f\\n\\n", "exited with status 0", True),
    ("exits with status 3", "f() { cat > $1; exit 3; }; f ", "exited with status 3", False),
    # A tab ends the command as a blank does: the name is an argument of its own.
    ("command ending in a tab", "f() { cat > $1; exit 3; }; f\\t", "exited with status 3", False),
    ("killed", "f() { cat > $1; kill -KILL $$; }; f ", "was ended by signal 9", False),
    # The output resolves against the run's folder, also for a command that
    # changes folder first: its temporary is written and published there.
    ("command that changes folder first", "mkdir -p sub && cd sub && cat > ", "exited with status 0", True),
]


@pytest.mark.parametrize("script, ending, replaced", [e[1:] for e in ENCODERS], ids=[e[0] for e in ENCODERS])
def test_only_a_finished_video_replaces_the_earlier_one(workdir, script, ending, replaced):
    write_case(workdir, args=script, n_frames=2)
    (workdir / "density.mp4").write_bytes(EARLIER)
    run = run_call(CUSTOM, workdir, timeout=60)
    assert run.ok, (raised(run), run.err[-2000:])
    log = encoder_lines(workdir)
    assert f'Encoder for "density.mp4" {ending}' in log, log
    assert leftovers(workdir) == []
    video = (workdir / "density.mp4").read_bytes()
    if not replaced:
        assert video == EARLIER
        assert f'Video "density.mp4" not written: the encoder {ending}; an earlier file there is kept' in log, log
        return
    # The initial frame and the two consumed ones, raw RGB.
    assert len(video) == 3 * W * H * 3
    assert 'Video "density.mp4" written: 3 frames' in log, log
    # The first shows the initial state: density 1 left of the shock's
    # location (column 16), 1/2 right of it (pressure ratio 2, equal
    # temperatures). Rows 4 to 9 lie inside the quantity frame and above the
    # overlay text.
    first = memoryview(video)[:W * H * 3]
    rows = [[bytes(first[3 * (y * W + x):3 * (y * W + x) + 3]) for x in range(4, 29)] for y in range(4, 10)]
    left = {px for row in rows for px in row[:12]}
    right = {px for row in rows for px in row[12:]}
    assert len(left) == 1 and len(right) == 1 and left != right, (left, right)
    assert left != {b"\0\0\0"} and right != {b"\0\0\0"}


RAW = "f() { cat > $1; }; f "  # writes the raw frames under the name it is given
FRAME = W * H * 3


# (id, encoder command, the file that the command followed by the output names)
PREFIXES = [
    ("name prefix", "cat > frames_%dx%d_", "frames_32x16_density.mp4"),
    ("folder prefix", "mkdir -p vids; cat > vids/", "vids/density.mp4"),
    ("quoted folder prefix", 'mkdir -p vids; cat > \\"vids/\\"', "vids/density.mp4"),
]


@pytest.mark.parametrize("command, written", [p[1:] for p in PREFIXES], ids=[p[0] for p in PREFIXES])
def test_a_prefix_template_writes_the_composed_name_in_place(workdir, command, written):
    write_case(workdir, args=command, n_frames=2)
    run = run_call(CUSTOM, workdir, timeout=60)
    assert run.ok, (raised(run), run.err[-2000:])
    assert (workdir / written).stat().st_size == 3 * FRAME
    assert leftovers(workdir) == []
    log = encoder_lines(workdir)
    assert f'Video "density.mp4" is written in place as "{written}": the encoder command ends in a name prefix' \
        in log, log
    assert f'Video "{written}" written in place: 3 frames' in log, log
    assert "stays there" not in log and not (workdir / "density.mp4").exists()


# (id, encoder command, video output, settings and case files, the refusal's
# cause): the word the command composes with the output names an input, read
# as the shell and the encoder read it, or cannot be known at load. HOME is
# the working folder.
INPUTS = ("settings.yaml", "case.yaml")
# Raw frames through ffmpeg to the output, given as an argument of its own.
RAW_FFMPEG = "ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt rgb24 -s %dx%d -i - -f rawvideo "
COMPOSED_INPUTS = [
    ("quoted prefix", 'cat > \\"c\\"', "ase.yaml", INPUTS, 'written as "case.yaml" by the encoder command'),
    ("option prefix", "dd status=none of=c", "ase.yaml", INPUTS,
     'written as "case.yaml" after "of=" by the encoder command'),
    ("protocol prefix", "ffmpeg -v error -f rawvideo -pix_fmt rgb24 -s %dx%d -i - -f md5 md5:", "case.yaml", INPUTS,
     'written as "md5:case.yaml" by the encoder command'),
    ("redirection without a blank", "cat >c", "ase.yaml", INPUTS,
     'written as "case.yaml" by the encoder command (settings file "settings.yaml" runtime.encoding.args = "cat >c")'),
    ("template prefix", "cat > %dx%d/../c", "ase.yaml", ("32x16/settings.yaml", "case.yaml"),
     'written as "32x16/../case.yaml" by the encoder command (settings file "32x16/settings.yaml" '
     'runtime.encoding.args = "cat > %dx%d/../c", formatted as "cat > 32x16/../c")'),
    # A command that changes folder opens the name there.
    ("folder changed before a name prefix", "cd vids && cat > ./", "s.yaml", ("vids/s.yaml", "case.yaml"),
     'written as "./s.yaml" in the folder "vids" by the encoder command (settings file "vids/s.yaml" '
     'runtime.encoding.args = "cd vids && cat > ./") names the settings file "vids/s.yaml"'),
    ("folder changed before a parent prefix", "cd sub && cat > ../", "c.yaml", ("sub/settings.yaml", "c.yaml"),
     'written as "../c.yaml" in the folder "sub" by the encoder command'),
    # An output of its own that the program opens as a file ("file:") is
    # opened in the folder the command changed to.
    ("folder changed before an output of its own", "cd vids && " + RAW_FFMPEG, "file:s.yaml",
     ("vids/s.yaml", "case.yaml"), 'names the settings file "vids/s.yaml"'),
    # Refused: the name is an option's, or the shell's to make.
    ("name attached to an option", "sort -o", "c.yaml", ("settings.yaml", "c.yaml"),
     'fields_to_rasterize.density.output = "c.yaml", which the encoder command (settings file "settings.yaml" '
     'runtime.encoding.args = "sort -o") completes into a word whose file the run cannot know at load (it begins '
     'with "-": a program reads it as the option "-o" with the name attached, in a way of its own); write the '
     'option and the name apart, ending the command with a blank (such as "sort -o ")'),
    ("comment after a joined line", "cat > case.yaml \\\\\\n#", "density.mp4", INPUTS,
     "cannot know at load (it is part of a comment)"),
    ("$ in double quotes", 'cat > \\"$HOME/\\"', "case.yaml", INPUTS,
     'cannot know at load (it holds "$", which the shell expands)'),
    ("brace in the prefix", "cat > {.,x}/", "case.yaml", INPUTS,
     'cannot know at load (it holds "{", which the shell expands)'),
    ("~/ that is not leading", "cat > a~/", "case.yaml", INPUTS,
     'cannot know at load (it holds "~" other than as a leading "~/")'),
]


@pytest.mark.parametrize("command, output, inputs, cause", [c[1:] for c in COMPOSED_INPUTS],
                         ids=[c[0] for c in COMPOSED_INPUTS])
def test_a_composed_name_that_reaches_an_input_is_refused(workdir, command, output, inputs, cause):
    write_case(workdir, args=command, n_frames=2,
               fields=f"density: {{output: {output}, max: 1.1, min: 0.4, id: 1, autoset: false}}")
    for written, name in zip(INPUTS, inputs):
        (workdir / name).parent.mkdir(exist_ok=True)
        (workdir / written).rename(workdir / name)
    before = {name: (workdir / name).read_bytes() for name in inputs}
    run = run_call('custom("%s", "%s")' % inputs, workdir, timeout=60, env_extra={"HOME": str(workdir)})
    error = raised(run)
    assert error and error.startswith("RuntimeError: Error loading settings") and cause in error, \
        (error, run.err[-2000:])
    assert {name: (workdir / name).read_bytes() for name in inputs} == before
    assert leftovers(workdir) == []


# A video that does not fit: 11 frames of 128 x 128 take about 20 kB with the
# built-in cases' ffmpeg command; the logs stay below the limit.
LIMITED = """
    import os, resource, sys, solver
    os.makedirs("vids", exist_ok=True)
    with open("vids/density.mp4", "wb") as f:
        f.write(%r)
    if %d:
        resource.setrlimit(resource.RLIMIT_FSIZE, (%d, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    try:
        solver.custom("settings.yaml", "case.yaml")
    except BaseException as e:
        print(f"RAISED {type(e).__name__}: {e}", file=sys.stderr)
    print("RESULT", open("vids/density.mp4", "rb").read() == %r, sorted(os.listdir("vids")))
"""


@pytest.mark.parametrize("full_disk", [False, True], ids=["file size limit", "full disk"])
def test_a_video_that_cannot_be_written_in_full_keeps_the_earlier_one(workdir, full_disk):
    # The built-in cases' own encoder command.
    args = re.search(r'args: "([^"]*)"', (ROOT / "Examples" / "WedgeImpact" / "settings.yaml").read_text()).group(1)
    write_case(workdir, args=args, wx=128, wy=128, n_frames=10,
               fields="density: {output: vids/density.mp4, max: 1.1, min: 0.4, id: 1, autoset: false}")
    (workdir / "vids").mkdir()
    limit = 0 if full_disk else 12288
    code = textwrap.dedent(LIMITED % (EARLIER, limit, limit, EARLIER))
    command = [sys.executable, "-c", code]
    if full_disk:
        # A private 16 kB file system on the video folder, in a mount namespace of the run's own.
        probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=16k tmpfs vids"], cwd=workdir,
                               capture_output=True)
        if probe.returncode != 0:
            pytest.skip("no private tmpfs: " + probe.stderr.decode(errors="replace").strip())
        command = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=16k tmpfs vids && exec "$@"', "sh"] + command
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    proc = subprocess.run(command, cwd=workdir, env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and "RAISED" not in proc.stderr, proc.stderr[-2000:]
    assert "RESULT True ['density.mp4']" in proc.stdout, (proc.stdout[-2000:], proc.stderr[-2000:])
    log = encoder_lines(workdir)
    # ffmpeg ends with an error status on a failed write; SIGXFSZ (at its
    # default in the encoder) ends it over the file size limit, which the
    # command's shell reports as status 153.
    assert re.search(r'Video "vids/density\.mp4" not written: the encoder (exited with status [1-9]\d*|was ended by '
                     r'signal 25); an earlier file there is kept', log), log


@pytest.mark.parametrize("length", [251, 255])
def test_names_up_to_the_longest_file_name_get_their_video_and_snapshot(workdir, length):
    video = "v" * (length - 4) + ".mp4"
    write_case(workdir, args=RAW, n_frames=2, events="s: {time: 3}, EXT: {time: 1000}",
               fields=f"density: {{output: {video}, max: 1.1, min: 0.4, id: 1, autoset: false}}")
    case = workdir / "case.yaml"
    case.write_text(case.read_text().replace("output: {path: snap_}", f"output: {{path: {'s' * (length - 1)}}}"))
    run = run_call(CUSTOM, workdir, timeout=60)
    assert run.ok, (raised(run), run.err[-2000:])
    assert (workdir / video).stat().st_size == 3 * FRAME
    with h5py.File(workdir / ("s" * (length - 1) + "3"), "r") as f:
        assert f["density"].shape == (H, W)
    assert leftovers(workdir) == []


def test_two_runs_of_one_case_in_one_folder(workdir):
    """Both encoders have read every frame before either run renames its
    video: each run's video is whole, the one left is one run's, and no log
    line claims a file that is not there."""
    wait = "f() { cat > $1; : > ready.$$; while [ ! -e go ]; do sleep 0.05; done; }; f "
    frames = {"a": 2, "b": 4}
    for name, n in frames.items():
        write_case(workdir, args=wait, n_frames=n)
        (workdir / f"{name}.yaml").write_text((workdir / "settings.yaml").read_text().replace("logs/", f"logs_{name}/"))
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    runs = [subprocess.Popen([sys.executable, "-c", f'import solver; solver.custom("{name}.yaml", "case.yaml")'],
                             cwd=workdir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            for name in frames]
    try:
        deadline = time.monotonic() + 60
        while len(list(workdir.glob("ready.*"))) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        (workdir / "go").touch()
        errors = [p.communicate(timeout=60)[1] for p in runs]
    finally:
        for p in runs:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert [p.returncode for p in runs] == [0, 0], [e[-2000:] for e in errors]
    assert (workdir / "density.mp4").stat().st_size in {(n + 1) * FRAME for n in frames.values()}
    assert leftovers(workdir) == []
    for name, n in frames.items():
        log = (workdir / f"logs_{name}" / "PreprocessPipeline.log").read_text(errors="replace")
        assert f'Encoder for "density.mp4" exited with status 0; {n + 1} frames written' in log, log
        assert "stays there" not in log and "could not" not in log, log
        for claimed in re.findall(r'Video "([^"]*)" written', log):
            assert (workdir / claimed).exists(), log


def test_a_failed_run_keeps_the_earlier_video(workdir):
    write_case(workdir, args=RAW)
    (workdir / "density.mp4").write_bytes(EARLIER)
    run = run_call(CUSTOM, workdir, timeout=60, env_extra={"SOLVER_HOST_DEVICE_FAIL_LAUNCH": "main_kernel_dual:1"})
    assert (raised(run) or "").startswith("RuntimeError: A device error in the 2-D step kernel"), run.err[-2000:]
    assert (workdir / "density.mp4").read_bytes() == EARLIER
    assert leftovers(workdir) == []
    log = encoder_lines(workdir)
    assert 'Encoder for "density.mp4" exited with status 0' in log, log
    assert 'Video "density.mp4" not written: the run ended with an error; an earlier file there is kept' in log, log


def ended_pid():
    """The id of a process that has ended (and been reaped)."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


# (id, preparation, the RuntimeWarning the run gives). The run returns normally.
def missing_snapshot_folder(work):
    edit("case.yaml", "output: {path: snap_}", "output: {path: missing/snap_}")(work)
    return {}


def missing_video_folder(work):
    edit("case.yaml", "output: density.mp4", "output: missing/density.mp4")(work)
    return {}


# (id, preparation giving the run's environment, the RuntimeWarning the run
# gives, whether the video is the one not written). The run returns normally.
NOT_WRITTEN = [
    ("encoder program missing", lambda work: {"PATH": str(work / "bin")},
     "RuntimeWarning: density.mp4 not written: the encoder exited with status 127, its command was not found", True),
    ("snapshot folder missing", missing_snapshot_folder,
     'RuntimeWarning: HDF5 snapshot "missing/snap_9" not written: the folder "missing" does not exist', False),
    ("video folder missing", missing_video_folder,
     'RuntimeWarning: missing/density.mp4 not written: the folder "missing" does not exist', False),
]


@pytest.mark.parametrize("prepare, warning, video_not_written", [n[1:] for n in NOT_WRITTEN],
                         ids=[n[0] for n in NOT_WRITTEN])
def test_an_output_not_written_is_a_runtime_warning(workdir, prepare, warning, video_not_written):
    write_case(workdir, events="snap: {time: 9}, EXT: {time: 15}")
    (workdir / "bin").mkdir()  # an empty PATH folder: no ffmpeg there
    env = prepare(workdir)
    (workdir / "density.mp4").write_bytes(EARLIER)
    run = run_python(CUSTOM_WITH_WARNINGS, workdir, timeout=60, env_extra=env)
    assert raised(run) is None, run.err[-2000:]
    assert warnings_of(run) == [warning], run.err[-2000:]
    assert (workdir / "density.mp4").exists()
    if video_not_written:
        assert (workdir / "density.mp4").read_bytes() == EARLIER
        assert '[warning] Video "density.mp4" not written' in encoder_lines(workdir)


def lock_name(temporary):
    return temporary.replace(".part-", ".lock-")


def test_temporaries_of_a_killed_run_are_removed_by_the_next_run(workdir):
    """A temporary is kept while a writer holds it (a lock on its lock file),
    whatever its process id says here: a writer in another pid namespace or on
    another host has an id that means nothing here. One that no writer holds
    is removed, whatever process of this machine has its id."""
    write_case(workdir, events="snap: {time: 9}, EXT: {time: 15}")
    dead, live = ended_pid(), os.getpid()
    # (temporary, held by a writer, kept)
    left = [(f"density.part-{dead}-1.mp4", False, False), (f"snap_9.part-{dead}-2", False, False),
            (f"density.part-{dead}-3.mp4", True, True), (f"snap_9.part-{dead}-4", True, True),
            (f"density.part-{live}-1.mp4", False, False), (f"snap_9.part-{live}-2", True, True)]
    holds = []
    try:
        for name, held, _ in left:
            (workdir / name).write_bytes(b"left by a run")
            lock = open(workdir / lock_name(name), "wb")
            if held:
                fcntl.lockf(lock, fcntl.LOCK_EX)
                holds.append(lock)
            else:
                lock.close()
        run = run_call(CUSTOM, workdir, timeout=60)
    finally:
        for lock in holds:
            lock.close()
    assert run.ok, (raised(run), run.err[-2000:])
    for name, _, kept in left:
        assert (workdir / name).exists() == kept, name
        assert (workdir / lock_name(name)).exists() == kept, name
    events = (workdir / "logs" / "Events.log").read_text()
    for name, _, kept in left:
        log = encoder_lines(workdir) if name.startswith("density") else events
        pid = name.split("-")[1]
        of = '"density.mp4"' if name.startswith("density") else 'snapshot "snap_9"'
        line = f'Removed "{name}", a temporary of {of} left by process {pid}, which no writer holds any more'
        assert (line in log) != kept, (name, log)


# (id, encoder script that leaves a child running and exits 0)
BACKGROUND = [
    ("child in the encoder's process group", "f() { sleep 300 >bg.out 2>&1 & echo $! > bg.pid; cat > $1; }; f "),
    ("child in a session of its own",
     "f() { setsid sleep 300 >bg.out 2>&1 & echo $! > bg.pid; cat > $1; }; f "),
]


def running(pid):
    """True while process `pid` runs (a zombie does not count)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in "ZX"
    except OSError:
        return False


@pytest.mark.parametrize("script", [b[1] for b in BACKGROUND], ids=[b[0] for b in BACKGROUND])
def test_nothing_an_encoder_started_outlives_the_run(workdir, script):
    write_case(workdir, args=script, n_frames=2)
    try:
        run = run_call(CUSTOM, workdir, timeout=60)
        pid = int((workdir / "bg.pid").read_text())
        assert run.ok, (raised(run), run.err[-2000:])
        assert not running(pid), "the encoder's child outlived the run"
        assert (workdir / "density.mp4").stat().st_size == 3 * FRAME
        log = encoder_lines(workdir)
        assert 'Encoder for "density.mp4" exited with status 0' in log, log
        assert (f'Encoder for "density.mp4": its shell has ended, but 1 process it started still runs ({pid}); '
                'sending SIGTERM') in log, log
    finally:
        # The child ends with the test, also when the test fails; it is killed
        # only while its pid is still the test's `sleep` (a freed pid may be
        # another process's by now).
        child = workdir / "bg.pid"
        if child.exists() and child.read_text().strip().isdigit():
            pid = int(child.read_text())
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    ours = f.read().split(b"\0")[:2] == [b"sleep", b"300"]
            except OSError:
                ours = False
            if ours and running(pid):
                os.kill(pid, signal.SIGKILL)
