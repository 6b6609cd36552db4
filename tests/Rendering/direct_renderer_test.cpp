// The direct back end feeding real ffmpeg encoder processes: frames compared
// by MD5 with what was sent, frame counts by ffprobe, encoders that cannot
// start or die mid-run, output names the shell must not parse, and the overlay.
#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "Rendering/Postprocessing/Postprocessor.h"
#include "Rendering/Renderer/DirectRenderer.h"
#include "Rendering/Renderer/Renderer.h"
#include "render_test_support.h"

using namespace rendertest;

namespace {

// W x H is the renderer's window in pixels and NX x NY the field stack's grid; every frame the
// direct back end sends is W * H * 3 bytes of RGB, as sent() reads it.
constexpr unsigned W = 37, H = 21, NX = 8, NY = 6;
using Frame = std::vector<unsigned char>;

// ffmpeg reads raw rgb24 frames of the size filled into %dx%d from standard input and stores them
// uncompressed in a NUT container, the output name following the last space; with -c:v rawvideo
// the MD5 ffmpeg gives each decoded frame can equal the MD5 of the bytes sent. "exec" makes the
// shell become ffmpeg, so the process started is the encoder itself.
const char* kEncoder =
    "exec ffmpeg -hide_banner -nostats -loglevel error -y -f rawvideo -pix_fmt rgb24 -s %dx%d -i - -c:v rawvideo "
    "-f nut ";

// Runs a shell command through popen and returns everything it printed on standard output;
// standard error is not captured, and a failed popen gives an empty string.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // Appends chunk by chunk until fread returns 0 at end of file or on error.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// Wraps a path in single quotes for sh; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so a'b turns into 'a'\''b'.
std::string quoted(const fs::path& p) {
    std::string q = "'";
    for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Writes the frame to a scratch file and hashes it with md5sum, whose line starts with the 32 hex
// digits of the digest, then the file name.
std::string md5(const Frame& frame, const fs::path& scratch) {
    std::ofstream(scratch, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()),
                                                   static_cast<std::streamsize>(frame.size()));
    return run("md5sum " + quoted(scratch)).substr(0, 32);
}

// MD5 of every frame of a video, as ffmpeg's framemd5 output lists them.
std::vector<std::string> frameMd5s(const fs::path& video) {
    std::vector<std::string> sums;
    // framemd5 prints header lines starting with '#', then one line per frame ending in ",
    // <digest>".
    std::istringstream lines(run("ffmpeg -hide_banner -loglevel error -i " + quoted(video) + " -f framemd5 -"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // rfind(',') + 2 skips the last comma and the space after it, landing on the 32-character
        // digest.
        sums.push_back(line.substr(line.rfind(',') + 2, 32));
    }
    return sums;
}

// ffprobe decodes the first video stream and prints only its read-frame count; empty output (no
// such file, say) gives -1, and output that is no number makes std::stoi throw.
int frameCount(const fs::path& video) {
    const std::string out = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " + quoted(video));
    return out.empty() ? -1 : std::stoi(out);
}

RenderSettings encoderSettings(const std::string& args = kEncoder) {
    RenderSettings s;
    s.renderer = "direct";
    s.args = args;
    return s;
}

struct DirectRun {
    RenderRun run;
    FieldStack<float, float4> stack{NX, NY};
    std::unique_ptr<Renderer> renderer;
    std::unique_ptr<Postprocessor<float, float4>> post;

    // Raster fields are registered before the Renderer is built: the back end creates one encoder
    // per field then, which the three-encoder test checks straight after construction.
    explicit DirectRun(const RenderSettings& s, const std::vector<std::pair<std::string, int>>& fields) : run(s) {
        for (const auto& f : fields) run.addRasterField((run.dir / f.first).string(), f.second);
        for (unsigned y = 0; y < NY; ++y)
            for (unsigned x = 0; x < NX; ++x) {
                // Planes 2, 3 and 5 get different gradients (plane 2 at x = 3 holds 1.3) so that
                // different selected fields colour-map to different frames.
                stack.at(stack.fields, 2, x, y) = 1.0f + 0.1f * static_cast<float>(x);
                stack.at(stack.fields, 3, x, y) = 0.05f * static_cast<float>(y);
                stack.at(stack.fields, 5, x, y) = 0.7f + 0.01f * static_cast<float>(x * y);
            }
        // The device table exists only after upload, so it is handed to the command buffer after
        // this call.
        stack.upload();
        run.cb.variables = stack.deviceTable;
        renderer = std::make_unique<Renderer>(dim3(W, H, 1), "main", "etc", &run.cb, run.log);
        post = std::make_unique<Postprocessor<float, float4>>(colormaps[2], run.cb.dev_r, run.dims(), 256);
        // The postprocessor is bound to the renderer's graphics resource, so the Renderer has to
        // exist before this line.
        post->bing_graphics_resource(renderer->get_graphics_resource());
    }
    // Valid only while the Renderer built the direct back end, which the "direct" setting of
    // encoderSettings selects.
    DirectRenderer& back() { return static_cast<DirectRenderer&>(*renderer->renderer); }
    // A copy of the host texture, the frame the back end last handed to its encoders.
    Frame sent() const {
        auto& d = static_cast<const DirectRenderer&>(*renderer->renderer);
        return Frame(d.host_texture, d.host_texture + W * H * 3);
    }
    // One field of a frame, as the render loop does it in direct mode.
    Frame field(int encoder, int id) {
        run.cb.selected_encoder = encoder;
        run.cb.selected_field = id;
        run.cb.autoset = true;
        // Colour mapping runs before render so that the frame sent holds the selected field.
        post->postprocess(&run.cb);
        renderer->render();
        return sent();
    }
};

}  // namespace

TEST(DirectRenderer, ThreeFieldsIntoThreeEncoders) {
    DirectRun d(encoderSettings(), {{"rho.nut", 1}, {"p.nut", 2}, {"T.nut", 3}});
    ASSERT_EQ(d.back().encoders.size(), 3u);
    // A positive pid shows each encoder process was started.
    for (const EncoderProcess& e : d.back().encoders) EXPECT_GT(e.pid(), 0);
    std::vector<std::vector<Frame>> sent(3);
    // A render before any colour mapping goes to encoder 0: a black frame
    // under the overlay.
    d.renderer->render();
    sent[0].push_back(d.sent());
    // Each pixel must have equal R, G and B: without colour mapping only the black background and
    // the white overlay text can appear.
    for (std::size_t p = 0; p < sent[0][0].size(); p += 3) {
        const unsigned char* px = &sent[0][0][p];
        ASSERT_TRUE(px[0] == px[1] && px[1] == px[2]) << "only black and the white time line, at byte " << p;
    }
    for (int frame = 0; frame < 3; ++frame) {
        // The overlay's time changes each frame: 12.5, 25 and 37.5.
        d.run.cb.solverTime = 12.5 * (frame + 1);
        // Encoder i gets field i + 1; encoder 0 thus holds the initial frame plus three, four in
        // all, the others three each.
        for (int i = 0; i < 3; ++i) sent[i].push_back(d.field(i, i + 1));
    }
    // Fields 2 and 3 must give different images, or the per-encoder comparison below could not
    // tell outputs apart.
    EXPECT_NE(sent[1][0], sent[2][0]);
    d.renderer->renderer->finalize();
    // A second finalize must leave the closed videos and the log as they are.
    d.renderer->renderer->finalize();  // idempotent
    const char* names[3] = {"rho.nut", "p.nut", "T.nut"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const fs::path video = d.run.dir / names[i];
        EXPECT_EQ(frameCount(video), static_cast<int>(sent[i].size()));
        const std::vector<std::string> got = frameMd5s(video);
        ASSERT_EQ(got.size(), sent[i].size());
        for (std::size_t f = 0; f < got.size(); ++f)
            EXPECT_EQ(got[f], md5(sent[i][f], d.run.dir / "frame.raw")) << "frame " << f;
    }
    const std::string log = d.run.logText();
    EXPECT_NE(log.find("Encoder for \"" + (d.run.dir / "T.nut").string() + "\" exited with status 0"),
              std::string::npos)
        << log;
    // "dropped" in the log would mean an encoder failed during a run where all should succeed.
    EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
}

TEST(DirectRenderer, MissingEncoderProgramIsDroppedAndTheRunGoesOn) {
    DirectRun d(encoderSettings("exec /nonexistent/encoder-program -s %dx%d "), {{"out.nut", 1}});
    bool dropped = false;
    // A missing program shows only once a write meets the exited shell, so frames are sent until
    // the back end stops accepting, at most 400 tries with 5 ms pauses between them.
    for (int i = 0; i < 400 && !dropped; ++i) {
        d.field(0, 1);
        dropped = !d.back().encoders[0].accepting();
        if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(dropped);
    // frame_idx counts frames actually written; it must not move once the encoder is dropped.
    const int written = d.back().frame_idx;
    d.field(0, 1);
    EXPECT_EQ(d.back().frame_idx, written) << "no write to a dropped encoder";
    d.renderer->renderer->finalize();
    const std::string log = d.run.logText();
    const std::string name = "Encoder for \"" + (d.run.dir / "out.nut").string() + "\"";
    EXPECT_NE(log.find(name + " dropped: "), std::string::npos) << log;
    // The shell exits with status 127 when exec cannot find the program.
    EXPECT_NE(log.find(name + " exited with status 127"), std::string::npos) << log;
}

TEST(DirectRenderer, EncoderKilledMidRunIsDroppedOthersGoOn) {
    DirectRun d(encoderSettings(), {{"a.nut", 1}, {"b.nut", 2}, {"c.nut", 3}});
    std::vector<int> count(3, 0);
    for (int i = 0; i < 3; ++i) d.field(i, i + 1), ++count[i];
    // Encoder 1 is killed with SIGKILL while its pipe is still open, so the back end learns of it
    // only on a later write.
    ASSERT_EQ(::kill(d.back().encoders[1].pid(), SIGKILL), 0);
    for (int frame = 0; frame < 400 && d.back().encoders[1].accepting(); ++frame) {
        for (int i = 0; i < 3; ++i) {
            const int before = d.back().frame_idx;
            d.field(i, i + 1);
            // A frame counts for field i only if frame_idx rose during its call, that is if its
            // encoder took the write.
            count[i] += d.back().frame_idx - before;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(d.back().encoders[1].accepting()) << "the killed encoder is dropped";
    // After the drop, a and c each take one more frame and b none.
    for (int i = 0; i < 3; ++i) d.field(i, i + 1), count[i] += i == 1 ? 0 : 1;
    d.renderer->renderer->finalize();
    EXPECT_EQ(frameCount(d.run.dir / "a.nut"), count[0]);
    EXPECT_EQ(frameCount(d.run.dir / "c.nut"), count[2]);
    const std::string log = d.run.logText();
    EXPECT_NE(log.find("Encoder for \"" + (d.run.dir / "b.nut").string() + "\" dropped: "), std::string::npos) << log;
    // Signal 9 is SIGKILL, the signal sent above.
    EXPECT_NE(log.find("was ended by signal 9"), std::string::npos) << log;
}

TEST(DirectRenderer, OutputNameIsOneLiteralArgument) {
    // Spaces, a semicolon, a variable, backquotes and both quote kinds: each would split or run
    // something if the shell parsed the name.
    const std::string name = "a b;touch injected;$HOME `id` 'q\"x.nut";
    // Without exec: the configured command stays a shell command.
    DirectRun d(encoderSettings(std::string(kEncoder).substr(5)), {{name, 1}});
    d.field(0, 1);
    d.renderer->renderer->finalize();
    EXPECT_TRUE(fs::exists(d.run.dir / name));
    EXPECT_EQ(frameCount(d.run.dir / name), 1);
    // Neither the working folder nor the run's folder may hold "injected": touch never ran.
    EXPECT_FALSE(fs::exists("injected"));
    EXPECT_FALSE(fs::exists(d.run.dir / "injected"));
}

// A back end destroyed without the run's finalize belongs to a run that
// stopped before it rendered (refused at set-up): earlier videos stay as they
// were, and nothing else is left in the folder.
TEST(DirectRenderer, DestroyedWithoutFinalizeLeavesEarlierVideos) {
    DirectRun d(encoderSettings(), {{"rho.nut", 1}, {"p.nut", 2}});
    // The earlier video is written after set-up; the encoder writes elsewhere, so this content
    // must survive.
    std::ofstream(d.run.dir / "rho.nut", std::ios::binary) << "earlier video";
    d.field(0, 1);
    // Destroying the Renderer without finalize stands for a run that stopped before it rendered.
    d.renderer.reset();
    EXPECT_EQ(readFile(d.run.dir / "rho.nut"), "earlier video");
    // p.nut got no frame and had no earlier file, so no file may appear there.
    EXPECT_FALSE(fs::exists(d.run.dir / "p.nut"));
    for (const auto& entry : fs::directory_iterator(d.run.dir))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
    EXPECT_NE(d.run.logText().find("rho.nut\" not written: the run stopped before rendering; an earlier file there "
                                   "is kept"),
              std::string::npos)
        << d.run.logText();
}

TEST(DirectRenderer, NoEncoderNoWrite) {
    DirectRun d(encoderSettings(), {});
    d.renderer->render();  // initial render with no raster field
    d.run.cb.selected_encoder = 3;
    // With no raster field there is no encoder 3 to select, and nothing may be written.
    d.field(3, 1);
    EXPECT_EQ(d.back().frame_idx, 0);
    EXPECT_TRUE(d.back().encoders.empty());
}

TEST(DirectRenderer, OverlayNamesTheFramesField) {
    RenderSettings s = encoderSettings();
    s.width = 240;
    s.height = 48;
    RenderRun run(s);
    // The screen dims must equal the back end's window, or its constructor throws (see
    // WindowMismatchIsRefused).
    run.config->dims.screen = dim3(240, 48, 1);
    DirectRenderer back(dim3(240, 48, 1), "main", "etc", &run.cb, run.log);
    run.cb.solverTime = 1234.5;
    auto drawn = [&](int id) {
        run.cb.selected_field = id;
        back.renderToTexture();
        return Frame(back.host_texture, back.host_texture + 240 * 48 * 3);
    };
    // Builds the reference frame by clearing to black and drawing the same two lines: time in
    // white at (10, 10), field name in green at (10, 30).
    auto expected = [&](const char* field) {
        std::fill(back.host_texture, back.host_texture + 240 * 48 * 3, 0);
        back.draw_text_cpu("Time: 1234.500000 us", 10, 10, 255, 255, 255);
        back.draw_text_cpu(field, 10, 30, 100, 220, 0);
        return Frame(back.host_texture, back.host_texture + 240 * 48 * 3);
    };
    const Frame density = drawn(1);
    EXPECT_EQ(density, expected("Field: density"));
    EXPECT_EQ(drawn(0), expected("Field: density gradient"));
    EXPECT_EQ(drawn(4), expected("Field: Mach number"));
    // Green text appears below row 30; nothing is drawn outside the frame.
    bool green = false;
    // Starts at byte 3 * 240 * 30, the first pixel of row 30, and looks for any pixel whose green
    // exceeds its red, which only the field line can give.
    for (std::size_t p = 3 * 240 * 30; p < density.size(); p += 3) green |= density[p + 1] > density[p];
    EXPECT_TRUE(green);
    // Text starting at x = 200 runs past the 240-pixel width; drawing it must stay inside the
    // buffer.
    back.draw_text_cpu("clipped at the right edge and beyond it", 200, 40, 255, 0, 0);
    back.finalize();
}

TEST(DirectRenderer, WindowMismatchIsRefused) {
    RenderRun run(encoderSettings());
    // A window one pixel wider than the configured dims is refused at construction.
    EXPECT_THROW(DirectRenderer(dim3(W + 1, H, 1), "main", "etc", &run.cb, run.log), std::runtime_error);
}

namespace {
volatile sig_atomic_t g_alarms = 0;
// volatile sig_atomic_t is the type a handler may write to; the count shows alarms really arrived
// during the writes.
void onAlarm(int) { g_alarms = g_alarms + 1; }
}  // namespace

// Signals arriving while a frame is written (without SA_RESTART) interrupt the
// write; it resumes where it stopped, so the video holds exactly the frames sent.
TEST(DirectRenderer, WritesResumeAfterSignals) {
    // The shell sleeps 0.2 s before cat reads, so the first frames fill the pipe and the writes
    // block, which gives the alarms writes to interrupt.
    RenderSettings s = encoderSettings("sleep 0.2; cat > ");
    // A 256 x 256 frame is 196608 bytes, larger than a pipe's buffer, so each write takes several
    // partial writes.
    s.width = s.height = 256;
    RenderRun run(s);
    run.config->dims.screen = dim3(256, 256, 1);
    run.addRasterField((run.dir / "frames.raw").string(), 1);
    DirectRenderer back(dim3(256, 256, 1), "main", "etc", &run.cb, run.log);

    struct sigaction action {}, previous{};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART an interrupted write returns early instead of being restarted by the
    // kernel.
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    sigevent event{};
    // SIGEV_THREAD_ID sends the alarm to this thread, the one doing the writes, rather than to any
    // thread of the process.
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGALRM;
    event._sigev_un._tid = static_cast<pid_t>(::gettid());
    timer_t timer;
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    // Every 300000 ns (0.3 ms), the first expiry also after 0.3 ms.
    const itimerspec every{{0, 300000}, {0, 300000}};
    ASSERT_EQ(timer_settime(timer, 0, &every, nullptr), 0);

    const std::size_t bytes = 256 * 256 * 3;
    std::string expected;
    std::vector<unsigned char> frame(bytes);
    for (int f = 0; f < 8; ++f) {
        // Byte i of frame f is (7i + 31f) mod 256, so frames differ: byte 1 of frame 1 is 38.
        for (std::size_t i = 0; i < bytes; ++i) frame[i] = static_cast<unsigned char>((i * 7 + f * 31) & 0xFF);
        // The pattern goes into the device texture; renderToTexture reads it back into
        // host_texture and sends that.
        ASSERT_EQ(cudaMemcpy(back.texture, frame.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
        back.renderToTexture();
        // The expected stream is what was actually sent, host_texture after each render.
        expected.append(reinterpret_cast<const char*>(back.host_texture), bytes);
    }
    timer_delete(timer);
    // Timer and handler are removed before finalize so its waits run without alarms.
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(back.frame_idx, 8);
    back.finalize();
    EXPECT_GT(g_alarms, 0);
    EXPECT_TRUE(readFile(run.dir / "frames.raw") == expected) << "frames arrive whole and in order";
}
