package com.quavora.app.ui.media;

/**
 * Pictures of older MPEG-4 Visual and Microsoft MPEG-4 video files through libquavora_video, in the
 * same format as {@link VideoFrames}: the whole frame stretched to 640 x 360 BGRA, 921600 bytes.
 */
public final class LegacyVideoFrames {
    static {
        System.loadLibrary("quavora_video");
    }

    private LegacyVideoFrames() {}

    /** A handle on the file, 0 when it is not a video of one of the legacy codecs. */
    public static native long open(String path);

    /** Stores the picture for the time into pixels (exactly 921600 bytes); false when none was stored. */
    public static native boolean read(long handle, byte[] pixels, double seconds);

    public static native void close(long handle);
}
