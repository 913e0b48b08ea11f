package com.quavora.app.audio;

/** Test-only view of the native string conversion. */
final class JniProbe {
    static {
        System.loadLibrary("quavora_jni_probe");
    }

    private JniProbe() {}

    static native byte[] utf8(String s);

    static native String decimalPoint();
}
