package com.quavora.app.secure;

/**
 * Small secrets in the system keychain, one byte string per service and account, through
 * libquavora_audio. Failures are false or null, never an exception.
 */
public final class SystemKeychain {
    static {
        System.loadLibrary("quavora_audio");
    }

    private SystemKeychain() {}

    /** Stores the value (empty: an empty secret; null: nothing, false), replacing an existing one; true on success. */
    public static native boolean nativeSet(String service, String account, byte[] value);

    /** The secret's bytes (empty for an empty secret), or null when there is none or it cannot be read. */
    public static native byte[] nativeGet(String service, String account);

    /** Deletes the secret; true also when there was none. */
    public static native boolean nativeDelete(String service, String account);
}
