package com.quavora.app.secure;

import static org.junit.jupiter.api.Assertions.*;

import org.junit.jupiter.api.Test;

/**
 * SystemKeychain through the real library, against the private keyring session that the keyring_run
 * driver starts around this JVM.
 */
class SystemKeychainTest {
    private static final String SERVICE = "com.quavora.app.test";

    @Test
    void setTwiceGetAndDelete() {
        assertTrue(SystemKeychain.nativeSet(SERVICE, "token", "first".getBytes()));
        assertTrue(SystemKeychain.nativeSet(SERVICE, "token", "second".getBytes()));
        assertArrayEquals("second".getBytes(), SystemKeychain.nativeGet(SERVICE, "token"));
        assertTrue(SystemKeychain.nativeDelete(SERVICE, "token"));
        assertNull(SystemKeychain.nativeGet(SERVICE, "token"));
        assertTrue(SystemKeychain.nativeDelete(SERVICE, "token"), "deleting a missing secret succeeds");
        assertNull(SystemKeychain.nativeGet(SERVICE, "never-set"));
    }

    @Test
    void largeEmptyAndEveryByte() {
        byte[] large = new byte[5000];
        for (int i = 0; i < large.length; i++) large[i] = (byte) (i * 31 + 5);
        assertTrue(SystemKeychain.nativeSet(SERVICE, "large", large));
        assertArrayEquals(large, SystemKeychain.nativeGet(SERVICE, "large"));
        // Exactly the first read's size, and one byte more.
        for (int size : new int[] {4096, 4097}) {
            byte[] value = java.util.Arrays.copyOf(large, size);
            assertTrue(SystemKeychain.nativeSet(SERVICE, "large", value));
            assertArrayEquals(value, SystemKeychain.nativeGet(SERVICE, "large"), "size " + size);
        }

        assertTrue(SystemKeychain.nativeSet(SERVICE, "empty", new byte[0]));
        byte[] empty = SystemKeychain.nativeGet(SERVICE, "empty");
        assertNotNull(empty);
        assertEquals(0, empty.length);

        byte[] every = new byte[256];
        for (int i = 0; i < 256; i++) every[i] = (byte) i;
        assertTrue(SystemKeychain.nativeSet(SERVICE, "every-byte", every));
        assertArrayEquals(every, SystemKeychain.nativeGet(SERVICE, "every-byte"));
        for (String account : new String[] {"large", "empty", "every-byte"}) SystemKeychain.nativeDelete(SERVICE, account);
    }

    @Test
    void textsOutsideAsciiAndNulls() {
        String service = SERVICE + ".\u00e9t\u00e9";
        String account = "s\u00e4nger \uD83C\uDFA4";
        assertTrue(SystemKeychain.nativeSet(service, account, new byte[] {42}));
        assertArrayEquals(new byte[] {42}, SystemKeychain.nativeGet(service, account));
        // The same names as other strings find the same item.
        assertArrayEquals(new byte[] {42}, SystemKeychain.nativeGet(new String(service.toCharArray()), new String(account.toCharArray())));
        assertTrue(SystemKeychain.nativeDelete(service, account));
        // No value stores nothing.
        assertFalse(SystemKeychain.nativeSet(SERVICE, "null-value", null));
        assertNull(SystemKeychain.nativeGet(SERVICE, "null-value"));
        // A lone surrogate cannot be stored under; it fails cleanly.
        assertFalse(SystemKeychain.nativeSet(SERVICE, "half \uD83C", new byte[] {1}));
        assertNull(SystemKeychain.nativeGet(SERVICE, "half \uD83C"));
    }

    @Test
    void namesWithU0000NeverReachTheItemOfTheirFirstPart() {
        String service = SERVICE + ".nul";
        assertTrue(SystemKeychain.nativeSet(service, "acct", new byte[] {7}));
        // Cut at U+0000 these would be (service, "acct") or (service + ".nul", ...): refused instead.
        String[][] names = {{service + "\u0000x", "acct"}, {service, "acct\u0000x"}, {service, "\u0000"}};
        for (String[] n : names) {
            assertNull(SystemKeychain.nativeGet(n[0], n[1]), "get " + n[0] + " / " + n[1]);
            assertFalse(SystemKeychain.nativeSet(n[0], n[1], new byte[] {9}), "set " + n[0] + " / " + n[1]);
            assertFalse(SystemKeychain.nativeDelete(n[0], n[1]), "delete " + n[0] + " / " + n[1]);
        }
        assertArrayEquals(new byte[] {7}, SystemKeychain.nativeGet(service, "acct"), "the item is untouched");
        assertTrue(SystemKeychain.nativeDelete(service, "acct"));
    }
}
