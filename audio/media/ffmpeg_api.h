// FFmpeg's functions as this library calls them, resolved from FFmpeg's
// shared libraries on first use instead of being linked. Loading FFmpeg
// (libavformat brings some 130 libraries with its codecs' own) costs a
// process about 0.07 s of CPU and 28 MB of memory; callers that only play,
// record, and decode MP3, FLAC or WAV never pay it. Calls are written
// `ff::name(...)`, with FFmpeg's own names and types.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Every FFmpeg function the library calls, with the library that holds it.
#define QX_FFMPEG_FUNCTIONS(X)              \
    X(avutil, av_channel_layout_compare)    \
    X(avutil, av_channel_layout_copy)       \
    X(avutil, av_channel_layout_uninit)     \
    X(avutil, av_dict_free)                 \
    X(avutil, av_dict_set)                  \
    X(avutil, av_frame_alloc)               \
    X(avutil, av_frame_apply_cropping)      \
    X(avutil, av_frame_free)                \
    X(avutil, av_frame_get_buffer)          \
    X(avutil, av_frame_make_writable)       \
    X(avutil, av_frame_move_ref)            \
    X(avutil, av_frame_ref)                 \
    X(avutil, av_frame_unref)               \
    X(avutil, av_free)                      \
    X(avutil, av_freep)                     \
    X(avutil, av_log_get_level)             \
    X(avutil, av_log_set_level)             \
    X(avutil, av_malloc)                    \
    X(avutil, av_pix_fmt_desc_get)          \
    X(avutil, av_strdup)                    \
    X(avutil, av_strerror)                  \
    X(avcodec, av_packet_alloc)             \
    X(avcodec, av_packet_free)              \
    X(avcodec, av_packet_rescale_ts)        \
    X(avcodec, av_packet_unref)             \
    X(avcodec, avcodec_alloc_context3)      \
    X(avcodec, avcodec_find_decoder)        \
    X(avcodec, avcodec_find_encoder)        \
    X(avcodec, avcodec_find_encoder_by_name) \
    X(avcodec, avcodec_flush_buffers)       \
    X(avcodec, avcodec_free_context)        \
    X(avcodec, avcodec_open2)               \
    X(avcodec, avcodec_parameters_from_context) \
    X(avcodec, avcodec_parameters_to_context) \
    X(avcodec, avcodec_receive_frame)       \
    X(avcodec, avcodec_receive_packet)      \
    X(avcodec, avcodec_send_frame)          \
    X(avcodec, avcodec_send_packet)         \
    X(avformat, av_demuxer_iterate)         \
    X(avformat, av_find_best_stream)        \
    X(avformat, av_find_input_format)       \
    X(avformat, av_guess_frame_rate)        \
    X(avformat, av_interleaved_write_frame) \
    X(avformat, av_read_frame)              \
    X(avformat, av_seek_frame)              \
    X(avformat, av_stream_get_side_data)    \
    X(avformat, av_write_trailer)           \
    X(avformat, avformat_alloc_context)     \
    X(avformat, avformat_alloc_output_context2) \
    X(avformat, avformat_close_input)       \
    X(avformat, avformat_find_stream_info)  \
    X(avformat, avformat_free_context)      \
    X(avformat, avformat_new_stream)        \
    X(avformat, avformat_open_input)        \
    X(avformat, avformat_seek_file)         \
    X(avformat, avformat_write_header)      \
    X(avformat, avio_alloc_context)         \
    X(avformat, avio_closep)                \
    X(avformat, avio_context_free)          \
    X(avformat, avio_flush)                 \
    X(avformat, avio_open2)                 \
    X(swresample, swr_alloc_set_opts2)      \
    X(swresample, swr_convert)              \
    X(swresample, swr_free)                 \
    X(swresample, swr_get_out_samples)      \
    X(swresample, swr_init)                 \
    X(swscale, sws_freeContext)             \
    X(swscale, sws_getCachedContext)        \
    X(swscale, sws_getCoefficients)         \
    X(swscale, sws_getContext)              \
    X(swscale, sws_scale)                   \
    X(swscale, sws_setColorspaceDetails)

namespace quavora::ff {

// The resolved functions, one pointer of each function's own type.
struct Functions {
#define QX_FF_FIELD(library, name) decltype(&::name) name;
    QX_FFMPEG_FUNCTIONS(QX_FF_FIELD)
#undef QX_FF_FIELD
};

// Loads FFmpeg's libraries and resolves every function, once for the
// process (thread-safe). False when a library or a function is missing: the
// features on FFmpeg then fail as for a file or device that cannot be opened.
bool load();

// The resolved functions. Every way into FFmpeg calls load() first; calling
// here without a successful load ends the process with a message.
const Functions& functions();

// A call through the table with the function's exact parameter types, so
// arguments convert as in a direct call.
template <typename Pointer>
struct Call;
template <typename Result, typename... Args>
struct Call<Result (*)(Args...)> {
    Result (*Functions::*field)(Args...);
    Result operator()(Args... args) const { return (functions().*field)(args...); }
};

#define QX_FF_CALL(library, name) inline constexpr Call<decltype(&::name)> name{&Functions::name};
QX_FFMPEG_FUNCTIONS(QX_FF_CALL)
#undef QX_FF_CALL

}  // namespace quavora::ff
