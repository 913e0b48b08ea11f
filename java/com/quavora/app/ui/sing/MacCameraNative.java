package com.quavora.app.ui.sing;

/**
 * The camera through libquavora_audio: a 640 x 360 BGRA preview picture to poll, and recordings of
 * the full-size camera frames to QuickTime movies, placed on the engine's clock by {@link #latest}.
 */
public final class MacCameraNative {
    static {
        System.loadLibrary("quavora_audio");
    }

    private MacCameraNative() {}

    /** A camera exists. */
    public static native boolean present();

    /** Camera permission: 0 not determined, 1 restricted, 2 denied, 3 authorized. */
    public static native int access();

    /** Asks for camera permission and waits for the answer; true when granted. */
    public static native boolean request();

    /** Opens the camera with previews on; 0 when there is none. */
    public static native long open();

    /** The camera session has started. */
    public static native boolean running(long handle);

    /**
     * The number of the newest preview picture (0: none yet); when it differs from last the picture is
     * copied into pixels (exactly 921600 bytes).
     */
    public static native long frame(long handle, byte[] pixels, long last);

    /** Arms a recording into the file; it starts with the next camera frame. */
    public static native boolean start(long handle, String path);

    /**
     * The latest recorded frame: its seconds in the movie into time[0], its capture time on the engine
     * clock (nanoseconds) into nanos[0]; false before the first recorded frame.
     */
    public static native boolean latest(long handle, double[] time, long[] nanos);

    /** Holds (true) or resumes (false) the recording. */
    public static native void hold(long handle, boolean hold);

    /** Ends the recording; true when the movie was completed. */
    public static native boolean stop(long handle);

    /** Stops the camera and gives up the handle. */
    public static native void close(long handle);
}
