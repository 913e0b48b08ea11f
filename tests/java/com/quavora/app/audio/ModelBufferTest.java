package com.quavora.app.audio;

import static org.junit.jupiter.api.Assertions.*;

import java.nio.ByteBuffer;
import org.junit.jupiter.api.Test;

/** Native model buffers: only buffers the library allocated are freed, once each. */
class ModelBufferTest {
    static void fill(ByteBuffer b, byte value) {
        for (int i = 0; i < b.capacity(); i++) b.put(i, value);
    }

    static void assertFilled(ByteBuffer b, byte value) {
        for (int i = 0; i < b.capacity(); i++) assertEquals(value, b.get(i), "byte " + i);
    }

    @Test
    void allocateGivesDirectBuffersOfTheSize() {
        assertNull(NativeEngine.nativeModelAllocate(0));
        assertNull(NativeEngine.nativeModelAllocate(-1));
        assertNull(NativeEngine.nativeModelAllocate(Integer.MAX_VALUE + 1L), "more than a Java buffer holds");
        ByteBuffer b = NativeEngine.nativeModelAllocate(4096);
        assertTrue(b.isDirect());
        assertEquals(4096, b.capacity());
        fill(b, (byte) 7);
        assertFilled(b, (byte) 7);
        NativeEngine.nativeModelFree(b);
    }

    @Test
    void otherBuffersAreLeftAlone() {
        ByteBuffer javaDirect = ByteBuffer.allocateDirect(256);
        fill(javaDirect, (byte) 0x5A);
        NativeEngine.nativeModelFree(javaDirect);  // Java's memory: not wiped, not freed
        assertFilled(javaDirect, (byte) 0x5A);

        ByteBuffer heap = ByteBuffer.allocate(16);
        NativeEngine.nativeModelFree(heap);
        NativeEngine.nativeModelFree(null);

        ByteBuffer model = NativeEngine.nativeModelAllocate(1024);
        fill(model, (byte) 0x33);
        NativeEngine.nativeModelFree(model.slice(16, 64));  // inside the allocation
        NativeEngine.nativeModelFree(model.slice(0, 1024)); // the same memory, another buffer
        NativeEngine.nativeModelFree(model.duplicate());
        assertFilled(model, (byte) 0x33);
        NativeEngine.nativeModelFree(model);
    }

    @Test
    void aSecondFreeDoesNothing() {
        for (int round = 0; round < 50; round++) {
            ByteBuffer first = NativeEngine.nativeModelAllocate(512);
            NativeEngine.nativeModelFree(first);
            // malloc is free to hand the same memory out again.
            ByteBuffer second = NativeEngine.nativeModelAllocate(512);
            fill(second, (byte) 0x44);
            NativeEngine.nativeModelFree(first);
            assertFilled(second, (byte) 0x44);
            NativeEngine.nativeModelFree(second);
            NativeEngine.nativeModelFree(second);
        }
    }
}
