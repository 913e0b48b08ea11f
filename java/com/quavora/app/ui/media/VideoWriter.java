package com.quavora.app.ui.media;

/**
 * Writes a video file (MPEG-4, H.264 and stereo AAC) through libquavora_audio: the soundtrack is
 * handed over whole with audio, then every picture with frame (BGRA, width x height x 4 bytes, rows
 * top to bottom) for the frame indices 0, 1, 2 ...; close completes the file (finish) or abandons it.
 * One thread at a time per handle.
 */
public final class VideoWriter {
    static {
        System.loadLibrary("quavora_audio");
    }

    private VideoWriter() {}

    /** A handle, 0 when the file cannot be started. A file already at the path is replaced. */
    public static native long open(String path, int width, int height, int fps, int sampleRate);

    /** Appends one picture at frameIndex / fps seconds; false when it was not appended. */
    public static native boolean frame(long handle, byte[] pixels, int frameIndex);

    /** Holds the interleaved stereo soundtrack (replacing one held before). */
    public static native boolean audio(long handle, float[] samples);

    /** Names the encoding path of this build. */
    public static native String describe();

    /** Ends the writing: true when the file was completed. The handle is invalid afterwards. */
    public static native boolean close(long handle, boolean finish);
}
