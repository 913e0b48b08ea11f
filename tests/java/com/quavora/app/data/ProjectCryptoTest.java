package com.quavora.app.data;

import static org.junit.jupiter.api.Assertions.*;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.HexFormat;
import org.junit.jupiter.api.Test;

/** ProjectCrypto through the real library: results, and the length checks made before any native work. */
class ProjectCryptoTest {
    private static final HexFormat HEX = HexFormat.of();

    // RFC 8032, TEST 2.
    private static final byte[] SEED = HEX.parseHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    private static final String PUBLIC = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    private static final String SIGNATURE = "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            + "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

    private static byte[] header(long length) {
        ByteBuffer b = ByteBuffer.allocate(64).order(ByteOrder.LITTLE_ENDIAN);
        b.put("QUAVORA".getBytes(StandardCharsets.US_ASCII)).put((byte) 6).putInt(262144).putLong(length);
        for (int i = 0; i < 32; i++) b.put((byte) (i * 13 + 1));
        for (int i = 0; i < 12; i++) b.put((byte) (0xe0 + i));
        return b.array();
    }

    @Test
    void keyPairSignAndVerify() {
        byte[] before = SEED.clone();
        byte[] keys = ProjectCrypto.keyPair(SEED);
        assertArrayEquals(before, SEED, "the seed array must not change");
        assertEquals(96, keys.length);
        assertEquals(PUBLIC, HEX.formatHex(Arrays.copyOfRange(keys, 64, 96)));
        assertArrayEquals(Arrays.copyOfRange(keys, 32, 64), Arrays.copyOfRange(keys, 64, 96));
        byte[] secret = Arrays.copyOf(keys, 64);
        byte[] pub = Arrays.copyOfRange(keys, 64, 96);
        byte[] message = {0x72};
        byte[] signature = ProjectCrypto.sign(secret, message);
        assertEquals(SIGNATURE, HEX.formatHex(signature));
        assertTrue(ProjectCrypto.verify(pub, message, signature));
        assertFalse(ProjectCrypto.verify(pub, new byte[] {0x73}, signature));
        signature[63] ^= 1;
        assertFalse(ProjectCrypto.verify(pub, message, signature));
        assertFalse(ProjectCrypto.verifyRoot(message, ProjectCrypto.sign(secret, message)));
    }

    @Test
    void lengthChecks() {
        byte[] keys = ProjectCrypto.keyPair(SEED);
        byte[] secret = Arrays.copyOf(keys, 64);
        byte[] pub = Arrays.copyOfRange(keys, 64, 96);
        byte[] message = {1, 2, 3};
        byte[] signature = ProjectCrypto.sign(secret, message);
        // Failures are empty arrays, never null.
        for (byte[] seed : new byte[][] {null, new byte[0], new byte[31], new byte[33]})
            assertArrayEquals(new byte[0], ProjectCrypto.keyPair(seed));
        for (byte[] key : new byte[][] {null, new byte[63], new byte[65], new byte[96]})
            assertArrayEquals(new byte[0], ProjectCrypto.sign(key, message));
        assertArrayEquals(new byte[0], ProjectCrypto.sign(secret, null));
        assertArrayEquals(new byte[0], ProjectCrypto.sign(secret, new byte[0]));
        assertFalse(ProjectCrypto.verify(Arrays.copyOf(pub, 31), message, signature));
        assertFalse(ProjectCrypto.verify(Arrays.copyOf(keys, 96), message, signature));
        assertFalse(ProjectCrypto.verify(pub, message, Arrays.copyOf(signature, 63)));
        assertFalse(ProjectCrypto.verify(pub, message, Arrays.copyOf(signature, 65)));
        assertFalse(ProjectCrypto.verify(null, message, signature));
        assertFalse(ProjectCrypto.verify(pub, null, signature));
        assertFalse(ProjectCrypto.verify(pub, new byte[0], signature));
        assertFalse(ProjectCrypto.verify(pub, message, null));
        assertFalse(ProjectCrypto.verifyRoot(message, null));
        assertFalse(ProjectCrypto.verifyRoot(message, new byte[63]));
        assertFalse(ProjectCrypto.verifyRoot(null, signature));
        assertFalse(ProjectCrypto.verifyRoot(new byte[0], signature));
        assertTrue(ProjectCrypto.verify(pub, message, signature));
    }

    @Test
    void containerBlocks() {
        byte[] header = header(262145);
        byte[] plain = new byte[262144];
        for (int i = 0; i < plain.length; i++) plain[i] = (byte) (i * 7 + 3);
        byte[] sealed0 = ProjectCrypto.containerBlock(header, 0, plain, true);
        byte[] sealed1 = ProjectCrypto.containerBlock(header, 1, new byte[] {0x5a}, true);
        assertEquals(262160, sealed0.length);
        assertEquals(17, sealed1.length);
        assertArrayEquals(plain, ProjectCrypto.containerBlock(header, 0, sealed0, false));
        assertArrayEquals(new byte[] {0x5a}, ProjectCrypto.containerBlock(header, 1, sealed1, false));
        byte[] none = new byte[0];
        assertArrayEquals(none, ProjectCrypto.containerBlock(header, 2, new byte[] {1}, true));
        assertArrayEquals(none, ProjectCrypto.containerBlock(header, 1, sealed0, false));
        assertArrayEquals(none, ProjectCrypto.containerBlock(header, -1, sealed1, false));
        assertArrayEquals(none, ProjectCrypto.containerBlock(Arrays.copyOf(header, 63), 1, sealed1, false));
        assertArrayEquals(none, ProjectCrypto.containerBlock(Arrays.copyOf(header, 65), 1, sealed1, false));
        assertArrayEquals(none, ProjectCrypto.containerBlock(null, 1, sealed1, false));
        assertArrayEquals(none, ProjectCrypto.containerBlock(header, 1, null, false));
        assertArrayEquals(none, ProjectCrypto.containerBlock(header, 1, new byte[16], false));
        assertArrayEquals(none, ProjectCrypto.containerBlock(header, 1, new byte[0], true));
        assertArrayEquals(none, ProjectCrypto.containerBlock(header, 0, new byte[262161], false));
        assertArrayEquals(none, ProjectCrypto.containerBlock(header, 0, new byte[262161], true));
        byte[] tampered = sealed1.clone();
        tampered[0] ^= 1;
        assertArrayEquals(none, ProjectCrypto.containerBlock(header, 1, tampered, false));
        byte[] otherLength = header(262146);
        assertArrayEquals(none, ProjectCrypto.containerBlock(otherLength, 1, sealed1, false));
    }
}
