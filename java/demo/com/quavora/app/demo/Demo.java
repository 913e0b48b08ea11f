package com.quavora.app.demo;

import com.quavora.app.audio.NativeEngine;

/** Drives the native engine through its Java binding and reports what happened. */
public final class Demo {
    private Demo() {}

    public static void main(String[] args) throws Exception {
        final int rate = 48000;
        long engine = NativeEngine.nativeCreate(rate);
        System.out.printf("engine created at %d Hz (handle %s)%n", rate, engine != 0 ? "valid" : "null");

        // Offline render of 10 s in device-sized buffers.
        float[] buffer = new float[2 * 480];
        long t0 = System.nanoTime();
        int buffers = 10 * rate / 480;
        double peak = 0;
        for (int i = 0; i < buffers; i++) {
            NativeEngine.nativeRender(engine, buffer, 480);
            for (float v : buffer) peak = Math.max(peak, Math.abs(v));
        }
        double seconds = (System.nanoTime() - t0) / 1e9;
        System.out.printf("offline render: %d buffers (10.0 s of audio) in %.4f s, real-time factor %.1f, peak %.4f%n",
                buffers, seconds, 10.0 / seconds, peak);

        boolean started = NativeEngine.nativeStart(engine);
        System.out.printf("start: %s; playing=%s, position=%.3f s%n", started,
                NativeEngine.nativePlaying(engine), NativeEngine.nativePosition(engine));
        long before = NativeEngine.nativeNowNanos();
        Thread.sleep(500);
        long after = NativeEngine.nativeNowNanos();
        NativeEngine.nativeStop(engine);
        System.out.printf("ran the output device for %.3f s of host time, then stopped%n", (after - before) / 1e9);
        NativeEngine.nativeDestroy(engine);
        System.out.println("engine destroyed");
    }
}
