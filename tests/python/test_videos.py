"""What a run leaves of its videos: each starts with the initial state; a video
replaces an earlier one of the same name only when its encoder finished it
(status 0); a run refused at set-up or a failed encoder leaves the earlier
video byte for byte and no temporary file. One module run per subprocess, on
the tests' small 2-D case."""
import pytest

from conftest import raised, run_call, write_case

CUSTOM = 'custom("settings.yaml", "case.yaml")'
EARLIER = b"an earlier video, kept byte for byte"
W, H = 32, 16  # the case's window: one pixel per cell


def leftovers(work):
    """Files of the working folder that a run may not leave: temporaries."""
    return sorted(p.name for p in work.rglob("*") if ".part" in p.name)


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
    ("exits with status 3", "f() { cat > $1; exit 3; }; f ", "exited with status 3", False),
    ("killed", "f() { cat > $1; kill -KILL $$; }; f ", "was ended by signal 9", False),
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
        assert 'Video "density.mp4" not written: the encoder did not exit by itself with status 0; an earlier ' \
               'file there is kept' in log, log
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
