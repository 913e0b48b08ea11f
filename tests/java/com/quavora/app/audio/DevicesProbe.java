package com.quavora.app.audio;

/** Test-only: gives an engine a backend that reports a chosen active UID. */
final class DevicesProbe {
    static {
        System.loadLibrary("quavora_devices_probe");
    }

    private DevicesProbe() {}

    /** The engine's output and input devices then report {@code uid} (UTF-8 bytes) as active. */
    static native void installBackend(long engine, byte[] uid);
}
