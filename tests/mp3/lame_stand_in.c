/* A stand-in for libmp3lame with the same entry points, built in variants
 * that fail in one way each (see CMakeLists.txt), for the result codes that
 * the real library does not produce on demand:
 *   STAND_IN_NO_TAG_FRAME   no "lame_get_lametag_frame" entry point
 *   STAND_IN_INIT_FAILS     lame_init gives no encoder
 *   STAND_IN_REJECTS        lame_init_params fails
 *   STAND_IN_ENCODE_FAILS   the second encode call fails
 *   STAND_IN_REPORTS_ERROR  encoding succeeds but reports one error through
 *                           the error callback
 * Otherwise each encode call gives 100 bytes of 0x55 and the flush 10 more. */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef void (*report_fn)(const char*, va_list);

typedef struct {
    report_fn error;
    int calls;
} encoder;

#ifdef STAND_IN_REPORTS_ERROR
static void report(encoder* e, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (e->error != NULL) e->error(format, args);
    va_end(args);
}
#endif

EXPORT encoder* lame_init(void) {
#ifdef STAND_IN_INIT_FAILS
    return NULL;
#else
    return calloc(1, sizeof(encoder));
#endif
}
EXPORT int lame_set_in_samplerate(encoder* e, int v) { (void)e; (void)v; return 0; }
EXPORT int lame_set_out_samplerate(encoder* e, int v) { (void)e; (void)v; return 0; }
EXPORT int lame_set_num_channels(encoder* e, int v) { (void)e; (void)v; return 0; }
EXPORT int lame_set_mode(encoder* e, int v) { (void)e; (void)v; return 0; }
EXPORT int lame_set_brate(encoder* e, int v) { (void)e; (void)v; return 0; }
EXPORT int lame_set_VBR(encoder* e, int v) { (void)e; (void)v; return 0; }
EXPORT int lame_set_quality(encoder* e, int v) { (void)e; (void)v; return 0; }
EXPORT int lame_set_bWriteVbrTag(encoder* e, int v) { (void)e; (void)v; return 0; }
EXPORT void lame_set_write_id3tag_automatic(encoder* e, int v) { (void)e; (void)v; }
EXPORT int lame_init_params(encoder* e) {
    (void)e;
#ifdef STAND_IN_REJECTS
    return -1;
#else
    return 0;
#endif
}

static int encode(encoder* e, unsigned char* out, int size) {
    e->calls++;
#ifdef STAND_IN_ENCODE_FAILS
    if (e->calls == 2) return -1;
#endif
#ifdef STAND_IN_REPORTS_ERROR
    if (e->calls == 1) report(e, "stand-in: error %d reported\n", 7);
#endif
    if (size < 100) return -1;
    memset(out, 0x55, 100);
    return 100;
}
EXPORT int lame_encode_buffer_interleaved_ieee_float(encoder* e, const float* pcm, int n, unsigned char* out, int size) {
    (void)pcm; (void)n;
    return encode(e, out, size);
}
EXPORT int lame_encode_buffer_ieee_float(encoder* e, const float* l, const float* r, int n, unsigned char* out, int size) {
    (void)l; (void)r; (void)n;
    return encode(e, out, size);
}
EXPORT int lame_encode_flush(encoder* e, unsigned char* out, int size) {
    (void)e;
    if (size < 10) return -1;
    memset(out, 0x66, 10);
    return 10;
}
#ifndef STAND_IN_NO_TAG_FRAME
EXPORT size_t lame_get_lametag_frame(const encoder* e, unsigned char* out, size_t size) {
    (void)e;
    if (size < 4) return 4;
    memcpy(out, "TAG!", 4);
    return 4;
}
#endif
EXPORT int lame_close(encoder* e) {
    free(e);
    return 0;
}
EXPORT int lame_set_errorf(encoder* e, report_fn f) { e->error = f; return 0; }
EXPORT int lame_set_debugf(encoder* e, report_fn f) { (void)e; (void)f; return 0; }
EXPORT int lame_set_msgf(encoder* e, report_fn f) { (void)e; (void)f; return 0; }
