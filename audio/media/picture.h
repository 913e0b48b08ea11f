// The fixed picture that the frame readers and the camera preview hand to the
// application, and the geometry that fills it: 640 x 360 pixels of 4 bytes in
// the order blue, green, red, alpha, rows top to bottom, no gaps.
#pragma once

#include <cstdint>

namespace quavora {

constexpr int kPictureWidth = 640;
constexpr int kPictureHeight = 360;
constexpr int kPictureRowBytes = kPictureWidth * 4;
constexpr int kPictureBytes = kPictureRowBytes * kPictureHeight;  // 921600

// An affine map of the plane: (x, y) -> (a x + c y + tx, b x + d y + ty), in
// picture coordinates with y growing downwards (a video track's display
// matrix has this form).
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
};

// `first`, then `then`.
Affine concat(const Affine& first, const Affine& then);

// The composition that shows a picture of the given natural size upright:
// its display transform, then a uniform scale that makes it cover 640 x 360,
// centred so that the overflow is cut equally on both sides. False when the
// transformed picture is empty.
bool coverTransform(const Affine& display, double width, double height, Affine& out);

// How a composition built on a quarter-turn display transform lays the source
// out: the rectangle of the source picture that is shown (in source pixels,
// fractional), and how that rectangle lands in the 640 x 360 output.
// transposed: the source's x axis runs along the output's y axis (and its y
// along the output's x). flipX / flipY: the source's x / y axis runs against
// the output axis it lands on.
struct CoverLayout {
    double x = 0, y = 0, width = 0, height = 0;
    bool transposed = false;
    bool flipX = false;
    bool flipY = false;
};

// The display transform rounded to the nearest quarter turn (with mirroring
// kept); false for a degenerate transform or an empty picture.
bool coverLayout(const Affine& display, double width, double height, CoverLayout& out);

// Camera preview: fills the 640 x 360 picture by nearest-neighbour sampling of
// a centred crop of a BGRA source that covers it.
void previewCrop(const uint8_t* source, int width, int height, int bytesPerRow, uint8_t* picture);

}  // namespace quavora
