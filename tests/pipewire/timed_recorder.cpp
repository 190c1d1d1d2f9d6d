// Records what a sink plays, as pw-record of its monitor does, and says when each quantum of it
// came: a reference that keeps time where a plain recording loses it (a recorder's own cycles
// that run late or not at all shorten a plain recording, never its times).
//
// usage: timed_recorder SINK TIMES
// Writes the sound to standard output (32-bit float, stereo, 48 kHz, interleaved) and a line
// "TIME FRAMES" to TIMES for each quantum: the graph's time of its cycle in nanoseconds of the
// monotonic clock, and the frames recorded before it. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdint>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

namespace {

struct Recorder {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    std::FILE* times = nullptr;
    std::uint64_t frames = 0;
};

void onProcess(void* data)
{
    auto* recorder = static_cast<Recorder*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(recorder->stream);
    if (buffer == nullptr)
        return;
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data != nullptr && plane.chunk != nullptr) {
        const std::uint32_t offset = plane.chunk->offset % plane.maxsize;
        const std::uint32_t bytes = plane.chunk->size < plane.maxsize - offset ? plane.chunk->size
                                                                               : plane.maxsize - offset;
        const std::uint32_t frames = bytes / 8;
        pw_time time{};
        if (frames > 0 && pw_stream_get_time_n(recorder->stream, &time, sizeof time) == 0) {
            std::fprintf(recorder->times, "%lld %llu\n", static_cast<long long>(time.now),
                         static_cast<unsigned long long>(recorder->frames));
            std::fwrite(static_cast<const char*>(plane.data) + offset, 8, frames, stdout);
            recorder->frames += frames;
        }
    }
    pw_stream_queue_buffer(recorder->stream, buffer);
}

void onSignal(void* data, int)
{
    pw_main_loop_quit(static_cast<Recorder*>(data)->loop);
}

const pw_stream_events kEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = onProcess;
    return events;
}();

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: timed_recorder SINK TIMES\n");
        return 2;
    }
    Recorder recorder;
    recorder.times = std::fopen(argv[2], "w");
    if (recorder.times == nullptr)
        return 1;
    pw_init(&argc, &argv);
    recorder.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(recorder.loop);
    pw_loop_add_signal(loop, SIGINT, onSignal, &recorder);
    pw_loop_add_signal(loop, SIGTERM, onSignal, &recorder);
    pw_properties* properties =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Music",
                          PW_KEY_NODE_NAME, "sonwick-timed-recorder", PW_KEY_TARGET_OBJECT, argv[1],
                          PW_KEY_STREAM_CAPTURE_SINK, "true", nullptr);
    recorder.stream = pw_stream_new_simple(loop, "sonwick-timed-recorder", properties, &kEvents, &recorder);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = 48000;
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const int connected = pw_stream_connect(
        recorder.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (connected == 0)
        pw_main_loop_run(recorder.loop);
    pw_stream_destroy(recorder.stream);
    pw_main_loop_destroy(recorder.loop);
    std::fclose(recorder.times);
    std::fflush(stdout);
    pw_deinit();
    return connected == 0 ? 0 : 1;
}
