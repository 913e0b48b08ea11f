package com.quavora.app.data;

/**
 * Project signatures and container blocks in libquavora_audio: Ed25519 key pairs from a 32-byte seed,
 * signatures, verification against a public key or the built-in root key, and the sealing and opening
 * of one block of a project container. Failures are an empty array or false, never null or an exception.
 */
public final class ProjectCrypto {
    static {
        System.loadLibrary("quavora_audio");
    }

    private ProjectCrypto() {}

    /** The 96-byte key pair block (64-byte secret key, then the 32-byte public key) of a 32-byte seed. */
    public static native byte[] keyPair(byte[] seed);

    /** The 64-byte signature of a non-empty message under a 64-byte secret key. */
    public static native byte[] sign(byte[] secretKey, byte[] message);

    /** True when the 64-byte signature of the non-empty message is valid under the 32-byte public key. */
    public static native boolean verify(byte[] publicKey, byte[] message, byte[] signature);

    /** True when the signature is valid under the root public key built into the library. */
    public static native boolean verifyRoot(byte[] message, byte[] signature);

    /**
     * Seals (seal true: the block's bytes in, those bytes and a 16-byte tag out) or opens (the sealed
     * block in, its bytes out) block {@code index} of the container that the 64-byte header describes.
     */
    public static native byte[] containerBlock(byte[] header, long index, byte[] input, boolean seal);
}
