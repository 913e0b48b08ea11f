package com.quavora.app.ui.media;

/**
 * Pictures of a video file at given times, through libquavora_audio: 640 x 360 pixels of 4 bytes
 * (blue, green, red, alpha), rows top to bottom, 921600 bytes, upright and cropped to fill. Reading
 * forward a little decodes on; a jump elsewhere restarts the decoder. One thread at a time per handle.
 */
public final class VideoFrames {
    static {
        System.loadLibrary("quavora_audio");
    }

    public static final int WIDTH = 640;
    public static final int HEIGHT = 360;
    public static final int BYTES = WIDTH * HEIGHT * 4;

    private VideoFrames() {}

    /** A handle on the file, 0 when it has no readable video track. */
    public static native long open(String path);

    /** Stores the picture for the time into pixels (exactly BYTES long); false when none was stored. */
    public static native boolean read(long handle, byte[] pixels, double seconds);

    public static native void close(long handle);
}
