// Video fixtures made with the ffmpeg command-line tool into the build tree
// (once; later runs reuse them), and what the tests read pictures with.
//
// Pictures carry markers whose place shows the geometry (coloured boxes) and
// a binary frame number (a row of white and black blocks) whose value shows
// which frame a picture is.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace mediatest {

using qxtest::quote;
using qxtest::sh;

// The folder of the fixtures: <build>/test-fixtures/media.
inline std::string fixtureDir() {
    const char* build = std::getenv("QX_BUILD_DIR");
    std::string dir = std::string(build != nullptr ? build : "/tmp") + "/test-fixtures/media";
    std::filesystem::create_directories(dir);
    return dir;
}

// Makes `name` with `ffmpeg -v error -y <arguments> <file>` unless it exists;
// written under a temporary name and renamed, so tests running at the same
// time never see half a file. The path, or "" when ffmpeg failed.
inline std::string make(const std::string& name, const std::string& arguments) {
    const std::string path = fixtureDir() + "/" + name;
    if (std::filesystem::exists(path)) return path;
    const std::string ext = std::filesystem::path(name).extension().string();
    const std::string part = path + ".part" + std::to_string(getpid()) + ext;
    if (!sh("ffmpeg -nostdin -v error -y " + arguments + " " + quote(part))) {
        std::filesystem::remove(part);
        return "";
    }
    std::filesystem::rename(part, path);
    return path;
}

// drawbox filters writing the frame number n as `bits` blocks of b x b pixels
// at (x0 + k b, y0), least significant first: white for 1, black for 0.
inline std::string frameCode(int x0, int y0, int b, int bits) {
    std::string f = "drawbox=x=" + std::to_string(x0) + ":y=" + std::to_string(y0) + ":w=" + std::to_string(b * bits) +
                    ":h=" + std::to_string(b) + ":color=black:t=fill";
    for (int k = 0; k < bits; ++k)
        f += ",drawbox=x=" + std::to_string(x0 + k * b) + ":y=" + std::to_string(y0) + ":w=" + std::to_string(b) +
             ":h=" + std::to_string(b) + ":color=white:t=fill:enable='mod(floor(n/" + std::to_string(1 << k) + "),2)'";
    return f;
}

inline std::string box(int x, int y, int w, int h, const char* colour) {
    return "drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":w=" + std::to_string(w) +
           ":h=" + std::to_string(h) + ":color=" + colour + ":t=fill";
}

// A lavfi input: a grey picture of w x h at `rate` for `seconds`, through `filters`.
inline std::string greySource(int w, int h, const std::string& rate, double seconds, const std::string& filters) {
    return "-f lavfi -i " + quote("color=c=0x808080:s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=" + rate +
                                  ":d=" + std::to_string(seconds) + (filters.empty() ? "" : "," + filters));
}

struct Bgra {
    int b, g, r, a;
};

inline Bgra pixel(const uint8_t* picture, int width, int x, int y) {
    const uint8_t* p = picture + (static_cast<size_t>(y) * width + x) * 4;
    return Bgra{p[0], p[1], p[2], p[3]};
}

inline bool isRed(Bgra p) { return p.r > 170 && p.g < 90 && p.b < 90; }
inline bool isGreen(Bgra p) { return p.g > 90 && p.r < 90 && p.b < 90; }
inline bool isBlue(Bgra p) { return p.b > 170 && p.r < 90 && p.g < 90; }
inline bool isWhite(Bgra p) { return p.r > 200 && p.g > 200 && p.b > 200; }
inline bool isBlack(Bgra p) { return p.r < 60 && p.g < 60 && p.b < 60; }
inline bool isGrey(Bgra p) { return p.r > 100 && p.r < 160 && p.g > 100 && p.g < 160 && p.b > 100 && p.b < 160; }

// Counts the pixels of a 640 x 360 picture that a predicate accepts.
template <typename Predicate>
int count(const uint8_t* picture, Predicate accept, int width = 640, int height = 360) {
    int n = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) n += accept(pixel(picture, width, x, y)) ? 1 : 0;
    return n;
}

// Reads a frame number written by frameCode from a picture: block k's centre
// is at (x0 + k dx, y); -1 when a block is neither white nor black.
inline int readCode(const uint8_t* picture, double x0, double dx, int y, int bits, int width = 640) {
    int n = 0;
    for (int k = 0; k < bits; ++k) {
        const Bgra p = pixel(picture, width, static_cast<int>(x0 + k * dx), y);
        if (isWhite(p)) n |= 1 << k;
        else if (!isBlack(p)) return -1;
    }
    return n;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(f);
    }
    return bytes;
}

// Output of a shell command (its standard output), "" when it failed.
inline std::string capture(const std::string& command, const std::string& scratch) {
    if (!sh(command + " > " + quote(scratch))) return "";
    const std::vector<uint8_t> bytes = readFile(scratch);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace mediatest
