/*
 * Implements the geometry that fills the 640 x 360 picture. concat composes affine maps,
 * coverTransform scales a displayed picture so it covers the frame, centred, and coverLayout snaps
 * a display transform to a quarter turn and maps the output back into source pixels to describe
 * the crop and orientation. previewCrop samples a centred crop directly without any transform. The
 * helpers in the anonymous namespace serve only these functions.
 */
#include "media/picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quavora {

namespace {

Affine translation(double x, double y) { return Affine{1, 0, 0, 1, x, y}; }
Affine scale(double s) { return Affine{s, 0, 0, s, 0, 0}; }

// The inverse of the linear part uses the determinant, and its offset is minus that inverse
// applied to m's offset. A zero or non-finite determinant, such as a scale of 0, is refused
// instead of divided by.
bool invert(const Affine& m, Affine& out) {
    const double det = m.a * m.d - m.b * m.c;
    if (!std::isfinite(det) || det == 0) return false;
    out.a = m.d / det;
    out.b = -m.b / det;
    out.c = -m.c / det;
    out.d = m.a / det;
    out.tx = -(out.a * m.tx + out.c * m.ty);
    out.ty = -(out.b * m.tx + out.d * m.ty);
    return true;
}

void apply(const Affine& m, double x, double y, double& ox, double& oy) {
    ox = m.a * x + m.c * y + m.tx;
    oy = m.b * x + m.d * y + m.ty;
}

// Bounding box of the rectangle (0, 0, w, h) mapped by m.
void bounds(const Affine& m, double w, double h, double& x0, double& y0, double& x1, double& y1) {
    const double xs[4] = {0, w, 0, w};
    const double ys[4] = {0, 0, h, h};
    x0 = y0 = INFINITY;
    x1 = y1 = -INFINITY;
    for (int i = 0; i < 4; ++i) {
        double x, y;
        apply(m, xs[i], ys[i], x, y);
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
}

// Zero counts as positive, so the chosen diagonal always gets a unit entry and never collapses the
// axis.
double sign(double v) { return v < 0 ? -1.0 : 1.0; }

}  // namespace

// The result maps through `first` and then through `then`, so `first`'s offset also passes through
// `then`'s linear part.
Affine concat(const Affine& first, const Affine& then) {
    Affine r;
    r.a = then.a * first.a + then.c * first.b;
    r.b = then.b * first.a + then.d * first.b;
    r.c = then.a * first.c + then.c * first.d;
    r.d = then.b * first.c + then.d * first.d;
    r.tx = then.a * first.tx + then.c * first.ty + then.tx;
    r.ty = then.b * first.tx + then.d * first.ty + then.ty;
    return r;
}

bool coverTransform(const Affine& display, double width, double height, Affine& out) {
    double x0, y0, x1, y1;
    bounds(display, width, height, x0, y0, x1, y1);
    const double rw = x1 - x0, rh = y1 - y0;
    if (!(rw > 0) || !(rh > 0) || !std::isfinite(rw) || !std::isfinite(rh)) return false;
    // The larger ratio makes both sides reach the picture. For example, an upright 1080 x 1920
    // picture gives max(640/1080, 360/1920) ≈ 0.593, so its height becomes about 1138 and about
    // 389 is cut at the top and bottom.
    const double e = std::max(kPictureWidth / rw, kPictureHeight / rh);
    Affine m = concat(display, translation(-x0, -y0));
    m = concat(m, scale(e));
    // The offset is negative along the overflowing axis, which trims the overflow equally on both
    // sides.
    out = concat(m, translation(kPictureWidth / 2.0 - e * rw / 2, kPictureHeight / 2.0 - e * rh / 2));
    return true;
}

bool coverLayout(const Affine& display, double width, double height, CoverLayout& out) {
    const double straight = std::fabs(display.a) + std::fabs(display.d);
    const double turned = std::fabs(display.b) + std::fabs(display.c);
    if (!std::isfinite(straight) || !std::isfinite(turned) || straight + turned == 0) return false;
    // Only the quarter turn nearest to the transform and its mirroring count;
    // the offsets are normalised away by the cover transform anyway.
    Affine t;
    if (straight >= turned) t = Affine{sign(display.a), 0, 0, sign(display.d), 0, 0};
    else t = Affine{0, sign(display.b), sign(display.c), 0, 0, 0};
    Affine m, inverse;
    if (!coverTransform(t, width, height, m) || !invert(m, inverse)) return false;
    double x0, y0, x1, y1;
    // Because t is a quarter turn, the bounds of the mapped output are exactly the shown source
    // rectangle.
    bounds(inverse, kPictureWidth, kPictureHeight, x0, y0, x1, y1);
    out.x = x0;
    out.y = y0;
    out.width = x1 - x0;
    out.height = y1 - y0;
    // Source x as a function of the output: inverse.a * u + inverse.c * v.
    out.transposed = inverse.a == 0;
    out.flipX = (out.transposed ? inverse.c : inverse.a) < 0;
    out.flipY = (out.transposed ? inverse.b : inverse.d) < 0;
    return true;
}

void previewCrop(const uint8_t* source, int width, int height, int bytesPerRow, uint8_t* picture) {
    // s counts source pixels per output pixel. A 1280 x 960 source gives s = 2 and y0 = 120.
    const double s = 1.0 / std::max(double(kPictureWidth) / width, double(kPictureHeight) / height);
    const double x0 = (width - kPictureWidth * s) / 2;
    const double y0 = (height - kPictureHeight * s) / 2;
    // Clamped column indices are computed once per call and reused for every row.
    int columns[kPictureWidth];
    for (int j = 0; j < kPictureWidth; ++j)
        columns[j] = std::min(static_cast<int>(std::max(j * s + x0, 0.0)), width - 1);
    for (int i = 0; i < kPictureHeight; ++i) {
        const int sy = std::min(static_cast<int>(std::max(i * s + y0, 0.0)), height - 1);
        const uint8_t* row = source + static_cast<size_t>(sy) * static_cast<size_t>(bytesPerRow);
        uint8_t* to = picture + static_cast<size_t>(i) * kPictureRowBytes;
        for (int j = 0; j < kPictureWidth; ++j) std::memcpy(to + 4 * j, row + 4 * columns[j], 4);
    }
}

}  // namespace quavora
