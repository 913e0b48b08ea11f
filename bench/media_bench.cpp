// Video benchmarks, run on demand (make bench):
//  1. writing 30 s of 1280 x 720 at 30 fps with stereo sound through the video
//     writer, against the ffmpeg command-line tool encoding the same raw BGRA
//     frames (piped to it) and the same sound with the same settings (libx264
//     High, average bit rate 1280 x 720 x 30 / 6, a key frame every 60, AAC
//     192 kbit/s);
//  2. reading a 20 s 1080p file at 30 fps through the frame reader, against
//     `ffmpeg -i file -vf scale=640:360 -pix_fmt bgra -f null -`.
// Each run is its own process; medians of 3 runs each, interleaved. Fixtures
// go to a work folder (argument 1, default media-work beside the executable).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "media/frame_reader.h"
#include "media/video_writer.h"

namespace {

// Folder for every fixture and output, set once by main before either benchmark runs.
std::string work;
// Sound is interleaved stereo at kRate; 30 s at 30 fps makes 900 pictures per written file.
constexpr int kWidth = 1280, kHeight = 720, kFps = 30, kSeconds = 30, kRate = 48000;

// Only a file of nonzero size counts, so an empty file left by an interrupted run is generated
// again.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Any nonzero status from the command ends the whole benchmark with status 1, so later timings
// never run on missing fixtures.
void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Upper middle element of a sorted copy; with the three runs used here it is the second smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Timing {
    double wall = 0;
    double cpu = 0;  // user + system time of the process and the children it waited for
};

// Runs f in a forked child whose exit status is f's return value. Wall time spans fork to reap.
// The rusage from wait4 covers the child and any children it waited for, which puts ffmpeg's CPU
// in the ffmpeg run's cost. A failed or signalled child stops the program.
Timing timeChild(const std::function<int()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    // _exit keeps the child from flushing stdio buffers copied from the parent, so nothing the
    // parent queued is printed twice.
    if (pid == 0) _exit(f());
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a run failed\n");
        std::exit(1);
    }
    auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {wall, tv(usage.ru_utime) + tv(usage.ru_stime)};
}

// Frame i of the moving picture both encoders get: a drifting colour
// gradient with two boxes crossing it.
void drawFrame(int i, std::vector<uint8_t>& bgra) {
    // Bytes are B, G, R, A. The uint8_t casts wrap modulo 256, so the gradient scrolls: at x = 300
    // and i = 10 the blue byte is 320, stored as 64.
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = bgra.data() + static_cast<size_t>(y) * kWidth * 4;
        for (int x = 0; x < kWidth; ++x) {
            row[4 * x] = static_cast<uint8_t>(x + 2 * i);
            row[4 * x + 1] = static_cast<uint8_t>(y + i);
            row[4 * x + 2] = static_cast<uint8_t>((x + y) / 4);
            row[4 * x + 3] = 255;
        }
    }
    // The modulos keep each box inside the picture: bx = 7i mod 1080 leaves room for 200 columns
    // in 1280, and by = 3i mod 570 leaves room for 150 rows in 720.
    const int bx = (i * 7) % (kWidth - 200), by = (i * 3) % (kHeight - 150);
    for (int y = by; y < by + 150; ++y)
        for (int x = bx; x < bx + 200; ++x) {
            uint8_t* p = bgra.data() + (static_cast<size_t>(y) * kWidth + x) * 4;
            p[0] = 30;
            p[1] = 200;
            p[2] = 240;
        }
}

std::vector<float> soundtrack() {
    // 2 × 48000 × 30 = 2,880,000 floats; left holds 220 Hz plus 1760 Hz, right holds 330 Hz.
    std::vector<float> s(static_cast<size_t>(2) * kRate * kSeconds);
    for (size_t i = 0; i < s.size() / 2; ++i) {
        const double t = static_cast<double>(i) / kRate;
        s[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 1760 * t));
        s[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 330 * t));
    }
    return s;
}

// Returns 0 only if opening, the sound, every picture and the close all succeed, so its result
// serves as the child's exit status.
int writeOurs(const std::string& out, const std::vector<float>& sound) {
    auto writer = quavora::VideoWriter::open(out.c_str(), kWidth, kHeight, kFps, kRate);
    if (writer == nullptr || !writer->setSound(sound.data(), static_cast<int>(sound.size()))) return 1;
    // One buffer is redrawn for every picture, so drawing costs the same here as in the ffmpeg
    // run.
    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int i = 0; i < kFps * kSeconds; ++i) {
        drawFrame(i, frame);
        if (!writer->frame(frame.data(), static_cast<long long>(frame.size()), i)) return 1;
    }
    return writer->close(true) ? 0 : 1;
}

int writeFfmpeg(const std::string& out, const std::string& soundFile) {
    // The video bit rate is 1280 × 720 × 30 / 6 = 4,608,000 bit/s, and -g 60 gives a key frame
    // every 2 s. Pictures arrive on stdin and the sound comes from the raw f32le file.
    const std::string command =
        "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
        " -r " + std::to_string(kFps) + " -i pipe:0 -f f32le -ar " + std::to_string(kRate) + " -ac 2 -i " + soundFile +
        " -c:v libx264 -profile:v high -pix_fmt yuv420p -b:v " + std::to_string(kWidth * kHeight * kFps / 6) + " -g " +
        std::to_string(2 * kFps) + " -c:a aac -b:a 192k " + out;
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) return 1;
    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int i = 0; i < kFps * kSeconds; ++i) {
        drawFrame(i, frame);
        // A short write stops feeding; the result then comes from ffmpeg's exit status at pclose.
        if (std::fwrite(frame.data(), 1, frame.size(), pipe) != frame.size()) break;
    }
    // pclose waits for ffmpeg, which is what brings ffmpeg's CPU time into the rusage timeChild
    // reads.
    return pclose(pipe) == 0 ? 0 : 1;
}

void writerAgainstFfmpeg() {
    std::printf("Writing %d s of %d x %d at %d fps with stereo sound at %d Hz (median of 3 runs each, interleaved;\n"
                "ratio = ours / ffmpeg; the frames are drawn in the same process for both)\n",
                kSeconds, kWidth, kHeight, kFps, kRate);
    const std::vector<float> sound = soundtrack();
    const std::string soundFile = work + "/sound.f32";
    // The sound is written once as raw 32-bit floats for ffmpeg's second input; our writer takes
    // the same samples from memory.
    if (FILE* f = std::fopen(soundFile.c_str(), "wb")) {
        std::fwrite(sound.data(), sizeof(float), sound.size(), f);
        std::fclose(f);
    }
    std::vector<double> aw, ac, bw, bc;
    // Each run times ours and then ffmpeg, so a change in machine load during the benchmark falls
    // on both sides.
    for (int run = 0; run < 3; ++run) {
        const Timing a = timeChild([&] { return writeOurs(work + "/ours.mp4", sound); });
        const Timing b = timeChild([&] { return writeFfmpeg(work + "/ffmpeg.mp4", soundFile); });
        aw.push_back(a.wall);
        ac.push_back(a.cpu);
        bw.push_back(b.wall);
        bc.push_back(b.cpu);
        std::printf("  run %d: ours %.2f s (cpu %.2f), ffmpeg %.2f s (cpu %.2f)\n", run + 1, a.wall, a.cpu, b.wall, b.cpu);
    }
    std::printf("  wall: ours %.2f s, ffmpeg %.2f s, ratio %.3f (goal <= 1.1)\n", median(aw), median(bw), median(aw) / median(bw));
    std::printf("  cpu:  ours %.2f s, ffmpeg %.2f s, ratio %.3f\n", median(ac), median(bc), median(ac) / median(bc));
    shell("ls -l " + work + "/ours.mp4 " + work + "/ffmpeg.mp4 | awk '{print \"  \" $5 \" bytes  \" $9}'");
}

void readerAgainstFfmpeg() {
    const std::string file = work + "/read-1080p.mp4";
    // The 1080p fixture is made once and kept in the work folder for later invocations.
    if (!exists(file))
        shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 -c:v libx264 -pix_fmt yuv420p " +
              file);
    std::printf("Reading a 20 s 1920 x 1080 30 fps H.264 file at 30 fps to 640 x 360 BGRA (median of 3 runs each, interleaved)\n");
    std::vector<double> aw, ac, bw, bc;
    for (int run = 0; run < 3; ++run) {
        const Timing a = timeChild([&] {
            auto reader = quavora::FrameReader::open(file.c_str());
            if (reader == nullptr) return 1;
            // 600 reads at i / 30 s. The child fails unless the reader reports no restarts and
            // exactly 600 pictures taken.
            for (int i = 0; i < 20 * 30; ++i)
                if (reader->read(i / 30.0) == nullptr) return 1;
            return reader->restarts() == 0 && reader->picturesTaken() == 600 ? 0 : 1;
        });
        const Timing b = timeChild([&] {
            // exec replaces the child with ffmpeg, decoding and scaling to the null muxer; 127 is
            // returned only if exec fails.
            execlp("ffmpeg", "ffmpeg", "-v", "error", "-i", file.c_str(), "-vf", "scale=640:360:flags=bilinear", "-pix_fmt",
                   "bgra", "-f", "null", "-", static_cast<char*>(nullptr));
            return 127;
        });
        aw.push_back(a.wall);
        ac.push_back(a.cpu);
        bw.push_back(b.wall);
        bc.push_back(b.cpu);
        std::printf("  run %d: ours %.2f s (cpu %.2f), ffmpeg %.2f s (cpu %.2f)\n", run + 1, a.wall, a.cpu, b.wall, b.cpu);
    }
    // Pictures a second is 600 divided by the median wall time of our reader.
    std::printf("  wall: ours %.2f s, ffmpeg %.2f s, ratio %.3f (goal <= 1.2); %.0f pictures a second\n", median(aw),
                median(bw), median(aw) / median(bw), 600 / median(aw));
    std::printf("  cpu:  ours %.2f s, ffmpeg %.2f s, ratio %.3f\n", median(ac), median(bc), median(ac) / median(bc));
}

}  // namespace

int main(int argc, char** argv) {
    // By default the folder is argv[0] up to its last slash plus media-work; with no slash, rfind
    // gives npos, plus 1 is 0, so it is media-work in the current directory.
    work = argc > 1 ? argv[1] : std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/') + 1) + "media-work";
    shell("mkdir -p " + work);
    readerAgainstFfmpeg();
    writerAgainstFfmpeg();
    return 0;
}
