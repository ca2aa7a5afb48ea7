// Host stand-in for the camera's video capture service: a deterministic, file-scriptable test double.
#include "vdo-stream.h"
#include "host/vdostream_host.h"
#include "HostScene.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// One video channel: its id and the resolutions vdo_channel_get_resolutions reports for it.
struct ChannelDef {
    unsigned id;
    std::vector<VdoResolution> resolutions;
};

// Process-wide state shared by every stream, map and query function below; each access takes
// mutex.
struct HostState {
    std::mutex mutex;
    // Injected failures by call name: a positive count fails that many calls, a negative one fails
    // every call, and 0 fails none.
    std::map<std::string, int> failures;
    // Every entry into a public call by name, failed or not, as read back by vdoHostCallCount.
    std::map<std::string, int> callCounts;
    // Once set, the channels below replace channels.conf and the built-in list, even when empty,
    // until vdoHostReset.
    bool channelsOverridden = false;
    std::vector<ChannelDef> channels;
    // Frames from vdoHostSetFrames, keyed by width and height, as whole NV12 frames back to back;
    // a stream copies them when it starts.
    std::map<std::pair<unsigned, unsigned>, std::vector<uint8_t>> frames;
    // When both are nonzero, every new stream delivers this size whatever it asked for.
    unsigned deliveredWidth = 0;
    unsigned deliveredHeight = 0;
    // The settings passed to the latest vdo_stream_new, recorded even when that call then fails.
    std::map<std::string, guint32> lastSettings;
    // Buffers handed out and not yet returned, and streams and maps not yet finalized.
    int buffersOutstanding = 0;
    int streamsAlive = 0;
    int mapsAlive = 0;
    double fixedSceneTime = -1;  // < 0: the scene's clock runs
    bool sceneClockStarted = false;
    std::chrono::steady_clock::time_point sceneStart;
    // Newest frame delivered at each size: the host overlay service draws its pictures over it.
    std::map<std::pair<unsigned, unsigned>, std::vector<uint8_t>> latestFrames;
};

HostState& state() {
    // Never destroyed: the service outlives every client, whose globals may call it during exit.
    static HostState* s = new HostState;
    return *s;
}

// Counts the call and tells whether an injected failure applies to it.
bool enterCall(const char* call) {
    // The call is counted before any failure check, so failed calls show in vdoHostCallCount too.
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.callCounts[call]++;
    auto it = s.failures.find(call);
    if (it == s.failures.end() || it->second == 0) return false;
    // Only positive counts run down: after vdoHostSetFailure(call, 2) the next two calls fail and
    // the third succeeds, while -1 never reaches 0.
    if (it->second > 0) it->second--;
    return true;
}

void setError(GError** error, VdoError code, const std::string& text) {
    // text is passed as the literal message, not as a format string; GLib leaves error untouched
    // when it is null.
    g_set_error_literal(error, VDO_ERROR, code, text.c_str());
}

std::string hostDir() {
    const char* dir = std::getenv("HOST_PLATFORM_DIR");
    // An unset or empty HOST_PLATFORM_DIR falls back to ./hostplatform, relative to the working
    // directory.
    return (dir && *dir) ? std::string(dir) : std::string("./hostplatform");
}

std::vector<ChannelDef> builtInChannels() {
    // One channel, id 1, offering these eleven sizes in this order.
    const VdoResolution set[] = {{1920, 1080}, {1280, 720}, {1024, 576}, {800, 450}, {640, 360}, {480, 270},
                                 {1280, 960}, {800, 600}, {640, 480}, {1080, 1080}, {720, 720}};
    ChannelDef channel{1, std::vector<VdoResolution>(std::begin(set), std::end(set))};
    return {channel};
}

// channels.conf: "<id>: WxH WxH ..."; malformed entries are ignored.
bool readChannelsFile(std::vector<ChannelDef>& out) {
    // Returns true whenever the file opens, even if no line is usable; that leaves out empty, and
    // vdo_channel_get_all then reports no channel.
    std::ifstream file(hostDir() + "/channels.conf");
    if (!file) return false;
    std::string line;
    while (std::getline(file, line)) {
        const auto colon = line.find(':');
        if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
        // A non-numeric id reads as 0. Words that are not WxH are skipped, so "2: 640x480 wide
        // 320x240" gives channel 2 with two sizes, and a line with no sizes still adds a channel.
        ChannelDef channel{static_cast<unsigned>(std::strtoul(line.substr(0, colon).c_str(), nullptr, 10)), {}};
        std::istringstream words(line.substr(colon + 1));
        std::string word;
        while (words >> word) {
            unsigned w = 0, h = 0;
            if (std::sscanf(word.c_str(), "%ux%u", &w, &h) == 2) channel.resolutions.push_back({w, h});
        }
        out.push_back(channel);
    }
    return true;
}

std::vector<ChannelDef> currentChannels() {
    {
        HostState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Test overrides win. The lock is dropped before the file is read, and the file is read
        // again on every call.
        if (s.channelsOverridden) return s.channels;
    }
    std::vector<ChannelDef> channels;
    if (readChannelsFile(channels)) return channels;
    return builtInChannels();
}

size_t nv12Size(unsigned width, unsigned height) {
    // NV12 is a full-size luma plane plus an interleaved chroma plane of half the rows, 1.5 bytes
    // per pixel; 640x480 needs 460800 bytes.
    return static_cast<size_t>(width) * height * 3 / 2;
}

// Seconds of scene time for the frame served now; the first frame starts the clock.
double sceneSeconds() {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A fixed time from vdoHostSetSceneTime wins and leaves the clock untouched.
    if (s.fixedSceneTime >= 0) return s.fixedSceneTime;
    const auto now = std::chrono::steady_clock::now();
    // The first call after start-up, after a reset or after a negative vdoHostSetSceneTime sets
    // time zero. When the output directory exists, it also appends a start line with the
    // wall-clock milliseconds to scene.log.
    if (!s.sceneClockStarted) {
        s.sceneClockStarted = true;
        s.sceneStart = now;
        const char* out = std::getenv("HOST_PLATFORM_OUT");
        const std::string dir = (out && *out) ? std::string(out) : hostDir() + "/out";
        struct stat st {};
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            std::ofstream(dir + "/scene.log", std::ios::app) << "start " << wall.count() << "\n";
        }
    }
    return std::chrono::duration<double>(now - s.sceneStart).count();
}

}  // namespace

// ---- GObject types ----------------------------------------------------------------------------------

struct _VdoMap {
    GObject parent;
    // Heap map owned by the object: created in vdo_map_init and freed in vdo_map_finalize.
    std::map<std::string, guint32>* values;
};
struct VdoMapClass {
    GObjectClass parent;
};
G_DEFINE_TYPE(VdoMap, vdo_map, G_TYPE_OBJECT)

static void vdo_map_finalize(GObject* object) {
    VdoMap* self = reinterpret_cast<VdoMap*>(object);
    delete self->values;
    {
        HostState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Balances the increment in vdo_map_init.
        s.mapsAlive--;
    }
    // GObject frees the instance only through the parent class's finalize, so the chain is
    // required.
    G_OBJECT_CLASS(vdo_map_parent_class)->finalize(object);
}
static void vdo_map_class_init(VdoMapClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vdo_map_finalize;
}
static void vdo_map_init(VdoMap* self) {
    self->values = new std::map<std::string, guint32>();
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mapsAlive++;
}

struct _VdoBuffer {
    GObject parent;
    // The frame bytes, owned by the buffer and freed with it; vdo_buffer_get_data points into this
    // vector.
    std::vector<uint8_t>* data;
};
struct VdoBufferClass {
    GObjectClass parent;
};
G_DEFINE_TYPE(VdoBuffer, vdo_buffer, G_TYPE_OBJECT)

static void vdo_buffer_finalize(GObject* object) {
    delete reinterpret_cast<VdoBuffer*>(object)->data;
    G_OBJECT_CLASS(vdo_buffer_parent_class)->finalize(object);
}
static void vdo_buffer_class_init(VdoBufferClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vdo_buffer_finalize;
}
static void vdo_buffer_init(VdoBuffer* self) {
    self->data = new std::vector<uint8_t>();
}

struct _VdoChannel {
    GObject parent;
    // A copy of the channel's definition, owned and freed by the channel.
    ChannelDef* def;
};
struct VdoChannelClass {
    GObjectClass parent;
};
G_DEFINE_TYPE(VdoChannel, vdo_channel, G_TYPE_OBJECT)

static void vdo_channel_finalize(GObject* object) {
    delete reinterpret_cast<VdoChannel*>(object)->def;
    G_OBJECT_CLASS(vdo_channel_parent_class)->finalize(object);
}
static void vdo_channel_class_init(VdoChannelClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vdo_channel_finalize;
}
static void vdo_channel_init(VdoChannel* self) {
    self->def = new ChannelDef{0, {}};
}

namespace {
struct StreamData {
    std::map<std::string, guint32> settings;
    unsigned width = 0;   // delivered frame size
    unsigned height = 0;
    bool attached = false;
    bool started = false;
    std::vector<uint8_t> frames;  // empty: generated pattern
    bool framesFromTest = false;  // set by vdoHostSetFrames: they come before a scene
    // Whole frames held in frames; nextFrame cycles over them. nextFrame advances with every
    // buffer, whatever its source, and also shifts the generated pattern.
    size_t frameCount = 0;
    size_t nextFrame = 0;
    // Buffers handed out and not yet returned; the stream holds their reference until
    // vdo_stream_buffer_unref or finalize releases it.
    std::set<VdoBuffer*> outstanding;
};
}  // namespace

struct _VdoStream {
    GObject parent;
    StreamData* data;
};
struct VdoStreamClass {
    GObjectClass parent;
};
G_DEFINE_TYPE(VdoStream, vdo_stream, G_TYPE_OBJECT)

static void vdo_stream_finalize(GObject* object) {
    VdoStream* self = reinterpret_cast<VdoStream*>(object);
    // Buffers never handed back die with their stream.
    const int lost = static_cast<int>(self->data->outstanding.size());
    for (VdoBuffer* buffer : self->data->outstanding) g_object_unref(buffer);
    delete self->data;
    {
        HostState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.streamsAlive--;
        // Those buffers leave the outstanding count here, since vdo_stream_buffer_unref can no
        // longer see them.
        s.buffersOutstanding -= lost;
    }
    G_OBJECT_CLASS(vdo_stream_parent_class)->finalize(object);
}
static void vdo_stream_class_init(VdoStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vdo_stream_finalize;
}
static void vdo_stream_init(VdoStream* self) {
    self->data = new StreamData();
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.streamsAlive++;
}

// ---- Public API ---------------------------------------------------------------------------------------

extern "C" {

GQuark vdo_error_quark(void) {
    // Returns the same quark on every call for this string.
    return g_quark_from_static_string("vdo-error-quark");
}

VdoMap* vdo_map_new(void) {
    return static_cast<VdoMap*>(g_object_new(vdo_map_get_type(), nullptr));
}

void vdo_map_set_uint32(VdoMap* map, const gchar* name, guint32 value) {
    // A null map or name is ignored; an existing name is overwritten.
    if (!map || !name) return;
    (*map->values)[name] = value;
}

guint32 vdo_map_get_uint32(VdoMap* map, const gchar* name, guint32 def) {
    if (!map || !name) return def;
    auto it = map->values->find(name);
    return it == map->values->end() ? def : it->second;
}

gpointer vdo_buffer_get_data(VdoBuffer* buffer) {
    // The pointer stays valid only while the buffer lives, and is null for a null buffer.
    return buffer ? buffer->data->data() : nullptr;
}

gsize vdo_buffer_get_capacity(VdoBuffer* buffer) {
    return buffer ? buffer->data->size() : 0;
}

GList* vdo_channel_get_all(GError** error) {
    // The failure check comes before channels are read. Each call returns new channel objects
    // holding copies of the definitions; the caller owns the list and a reference to each channel.
    if (enterCall("vdo_channel_get_all")) {
        setError(error, VDO_ERROR_FAILED, "Injected failure of vdo_channel_get_all");
        return nullptr;
    }
    const std::vector<ChannelDef> channels = currentChannels();
    if (channels.empty()) {
        setError(error, VDO_ERROR_NO_CHANNEL, "No video channels");
        return nullptr;
    }
    GList* list = nullptr;
    for (const ChannelDef& def : channels) {
        VdoChannel* channel = static_cast<VdoChannel*>(g_object_new(vdo_channel_get_type(), nullptr));
        *channel->def = def;
        list = g_list_append(list, channel);
    }
    return list;
}

VdoResolutionSet* vdo_channel_get_resolutions(VdoChannel* channel, const VdoMap* /*filter*/, GError** error) {
    if (enterCall("vdo_channel_get_resolutions")) {
        setError(error, VDO_ERROR_FAILED, "Injected failure of vdo_channel_get_resolutions");
        return nullptr;
    }
    if (!channel) {
        setError(error, VDO_ERROR_ARGUMENT, "Channel is null");
        return nullptr;
    }
    // The filter is not read. The set is one g_malloc0 block, a header plus count trailing
    // entries, so the caller frees it with g_free; a channel with no sizes gives count 0.
    const std::vector<VdoResolution>& list = channel->def->resolutions;
    VdoResolutionSet* set =
        static_cast<VdoResolutionSet*>(g_malloc0(sizeof(VdoResolutionSet) + list.size() * sizeof(VdoResolution)));
    set->count = list.size();
    for (size_t i = 0; i < list.size(); ++i) set->resolutions[i] = list[i];
    return set;
}

VdoStream* vdo_stream_new(VdoMap* settings, gpointer /*reserved*/, GError** error) {
    {
        HostState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Recorded before the failure and argument checks, so a failed or rejected call still
        // shows what was asked.
        s.lastSettings = settings ? *settings->values : std::map<std::string, guint32>();
    }
    if (enterCall("vdo_stream_new")) {
        setError(error, VDO_ERROR_FAILED, "Injected failure of vdo_stream_new");
        return nullptr;
    }
    if (!settings) {
        setError(error, VDO_ERROR_ARGUMENT, "Settings are null");
        return nullptr;
    }
    // An absent format means YUV and passes; absent sizes read 0 and are rejected below.
    const guint32 format = vdo_map_get_uint32(settings, "format", VDO_FORMAT_YUV);
    const guint32 width = vdo_map_get_uint32(settings, "width", 0);
    const guint32 height = vdo_map_get_uint32(settings, "height", 0);
    const guint32 rotation = vdo_map_get_uint32(settings, "rotation", 0);
    if (format != VDO_FORMAT_YUV) {
        setError(error, VDO_ERROR_FORMAT, "Only the YUV format is offered");
        return nullptr;
    }
    // Sizes must be nonzero and even on both axes, since NV12 chroma covers 2x2 blocks: 641x480
    // fails.
    if (width == 0 || height == 0 || width % 2 || height % 2) {
        setError(error, VDO_ERROR_ARGUMENT,
                 "Invalid resolution " + std::to_string(width) + "x" + std::to_string(height));
        return nullptr;
    }

    VdoStream* stream = static_cast<VdoStream*>(g_object_new(vdo_stream_get_type(), nullptr));
    StreamData& d = *stream->data;
    d.settings = *settings->values;
    if (!d.settings.count("framerate")) d.settings["framerate"] = 30;
    // Rotation by 90 or 270 swaps the delivered size: 1280x720 at 90 delivers 720x1280 frames.
    // Other rotation values deliver the size as asked.
    const bool turned = rotation == 90 || rotation == 270;
    d.width = turned ? height : width;
    d.height = turned ? width : height;
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A forced size replaces the delivered size, and the reported width and height are rewritten
    // in the asked orientation: forcing 640x480 with rotation 90 reports width 480 and height 640
    // while delivering 640x480 frames.
    if (s.deliveredWidth && s.deliveredHeight) {
        d.width = s.deliveredWidth;
        d.height = s.deliveredHeight;
        d.settings["width"] = turned ? d.height : d.width;
        d.settings["height"] = turned ? d.width : d.height;
    }
    return stream;
}

gboolean vdo_stream_attach(VdoStream* stream, VdoMap* /*intent*/, GError** error) {
    if (enterCall("vdo_stream_attach")) {
        setError(error, VDO_ERROR_FAILED, "Injected failure of vdo_stream_attach");
        return FALSE;
    }
    if (!stream) {
        setError(error, VDO_ERROR_ARGUMENT, "Stream is null");
        return FALSE;
    }
    // Only the flag changes; intent is not read.
    stream->data->attached = true;
    return TRUE;
}

VdoMap* vdo_stream_get_settings(VdoStream* stream, GError** error) {
    if (enterCall("vdo_stream_get_settings")) {
        setError(error, VDO_ERROR_FAILED, "Injected failure of vdo_stream_get_settings");
        return nullptr;
    }
    if (!stream) {
        setError(error, VDO_ERROR_ARGUMENT, "Stream is null");
        return nullptr;
    }
    // A new map holding a copy of the stream's settings, including the added framerate; the caller
    // owns it.
    VdoMap* map = vdo_map_new();
    *map->values = stream->data->settings;
    return map;
}

gboolean vdo_stream_start(VdoStream* stream, GError** error) {
    if (enterCall("vdo_stream_start")) {
        setError(error, VDO_ERROR_FAILED, "Injected failure of vdo_stream_start");
        return FALSE;
    }
    if (!stream) {
        setError(error, VDO_ERROR_ARGUMENT, "Stream is null");
        return FALSE;
    }
    StreamData& d = *stream->data;
    const size_t frameBytes = nv12Size(d.width, d.height);
    // Frames are chosen again on every start, and nextFrame returns to 0 below. Frames set by a
    // test for the delivered size are copied first.
    d.frames.clear();
    {
        HostState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.frames.find({d.width, d.height});
        if (it != s.frames.end()) d.frames = it->second;
    }
    d.framesFromTest = !d.frames.empty();
    // A scene that cannot be played is said at the start, not with the first frame.
    if (!d.framesFromTest) hostscene::currentScene();
    // Without test frames, frames/WxH.nv12 under the host directory is loaded even when a scene
    // exists; it is used only for buffers fetched while no scene is current.
    if (d.frames.empty()) {
        const std::string path =
            hostDir() + "/frames/" + std::to_string(d.width) + "x" + std::to_string(d.height) + ".nv12";
        std::ifstream file(path, std::ios::binary);
        if (file) d.frames.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // A partial trailing frame is dropped: a file of 2.5 frames gives 2. Less than one whole frame
    // clears the data, so buffers fall back to the generated pattern.
    d.frameCount = frameBytes ? d.frames.size() / frameBytes : 0;
    if (d.frameCount == 0) d.frames.clear();
    d.nextFrame = 0;
    d.started = true;
    return TRUE;
}

VdoBuffer* vdo_stream_get_buffer(VdoStream* stream, GError** error) {
    if (enterCall("vdo_stream_get_buffer")) {
        setError(error, VDO_ERROR_NO_FRAME, "Injected failure of vdo_stream_get_buffer");
        return nullptr;
    }
    if (!stream) {
        setError(error, VDO_ERROR_ARGUMENT, "Stream is null");
        return nullptr;
    }
    StreamData& d = *stream->data;
    if (!d.started) {
        setError(error, VDO_ERROR_NOT_STARTED, "Stream is not started");
        return nullptr;
    }
    const size_t frameBytes = nv12Size(d.width, d.height);
    VdoBuffer* buffer = static_cast<VdoBuffer*>(g_object_new(vdo_buffer_get_type(), nullptr));
    // Source order for each buffer: the current scene, unless the stream started with test frames;
    // then the stored frames in a cycle; then the generated pattern.
    const std::shared_ptr<const hostscene::Scene> scene = d.framesFromTest ? nullptr : hostscene::currentScene();
    if (scene) {
        buffer->data->resize(frameBytes);
        hostscene::renderNv12(*scene, sceneSeconds(), buffer->data->data(), static_cast<int>(d.width),
                              static_cast<int>(d.height));
    } else if (d.frameCount) {
        // Cycles through the stored frames: with 3 frames the buffers show frames 0, 1, 2, 0 and
        // so on.
        const size_t index = d.nextFrame % d.frameCount;
        buffer->data->assign(d.frames.begin() + index * frameBytes, d.frames.begin() + (index + 1) * frameBytes);
    } else {
        // Moving pattern: diagonal luma ramp shifted by the frame number, chroma varying by block.
        buffer->data->resize(frameBytes);
        uint8_t* p = buffer->data->data();
        // The ramp moves 4 luma steps per frame and wraps at 256 through the uint8_t cast.
        const unsigned shift = static_cast<unsigned>(d.nextFrame * 4);
        for (unsigned y = 0; y < d.height; ++y)
            for (unsigned x = 0; x < d.width; ++x) p[static_cast<size_t>(y) * d.width + x] = uint8_t(x + y + shift);
        uint8_t* uv = p + static_cast<size_t>(d.width) * d.height;
        // The chroma plane has height / 2 rows of width bytes, with U at even offsets and V at odd
        // ones. U follows x and the frame, V follows y, and both stay within 96 to 159.
        for (unsigned y = 0; y < d.height / 2; ++y)
            for (unsigned x = 0; x < d.width / 2; ++x) {
                uv[static_cast<size_t>(y) * d.width + 2 * x] = uint8_t(128 + (x + shift) % 64 - 32);
                uv[static_cast<size_t>(y) * d.width + 2 * x + 1] = uint8_t(128 + y % 64 - 32);
            }
    }
    d.nextFrame++;
    // The stream keeps the reference that g_object_new gave; the caller hands the buffer back
    // through vdo_stream_buffer_unref.
    d.outstanding.insert(buffer);
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.buffersOutstanding++;
    // A full copy of each frame is kept per size for vdoHostLatestFrame, replacing the previous
    // one.
    s.latestFrames[{d.width, d.height}] = *buffer->data;
    return buffer;
}

gboolean vdo_stream_buffer_unref(VdoStream* stream, VdoBuffer** buffer, GError** error) {
    if (enterCall("vdo_stream_buffer_unref")) {
        setError(error, VDO_ERROR_FAILED, "Injected failure of vdo_stream_buffer_unref");
        return FALSE;
    }
    // Rejects a buffer this stream did not hand out, or one already returned, since returning
    // erases it from outstanding.
    if (!stream || !buffer || !*buffer || !stream->data->outstanding.count(*buffer)) {
        setError(error, VDO_ERROR_ARGUMENT, "Buffer does not belong to the stream");
        return FALSE;
    }
    stream->data->outstanding.erase(*buffer);
    // Drops the stream's reference and clears the caller's pointer.
    g_object_unref(*buffer);
    *buffer = nullptr;
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.buffersOutstanding--;
    return TRUE;
}

// ---- Test control ---------------------------------------------------------------------------------------

void vdoHostSetFailure(const char* call, int count) {
    // count follows enterCall: a positive count fails that many calls, a negative one fails all,
    // and 0 clears the failure.
    if (!call) return;
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures[call] = count;
}

void vdoHostReset(void) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Clears the test settings and restarts the scene clock; keeps the live counters, the
    // outstanding buffer count and latestFrames.
    s.failures.clear();
    s.callCounts.clear();
    s.channelsOverridden = false;
    s.channels.clear();
    s.frames.clear();
    s.deliveredWidth = s.deliveredHeight = 0;
    s.lastSettings.clear();
    s.fixedSceneTime = -1;
    s.sceneClockStarted = false;
}

void vdoHostClearChannels(void) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // An empty override makes vdo_channel_get_all fail with no channel until channels are added or
    // a reset.
    s.channelsOverridden = true;
    s.channels.clear();
}

void vdoHostAddChannel(unsigned id, const unsigned* widthHeightPairs, size_t pairCount) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.channelsOverridden = true;
    ChannelDef channel{id, {}};
    // widthHeightPairs holds 2 * pairCount values, width then height; null adds a channel with no
    // sizes. Added channels accumulate after the last clear or reset.
    for (size_t i = 0; widthHeightPairs && i < pairCount; ++i)
        channel.resolutions.push_back({widthHeightPairs[2 * i], widthHeightPairs[2 * i + 1]});
    s.channels.push_back(channel);
}

void vdoHostSetFrames(unsigned width, unsigned height, const uint8_t* nv12, size_t frameCount) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Null data or zero frames removes the frames for that size. Changes reach a stream only at
    // its next vdo_stream_start, which copies them.
    if (!nv12 || frameCount == 0) {
        s.frames.erase({width, height});
        return;
    }
    // nv12 must hold nv12Size(width, height) * frameCount bytes.
    s.frames[{width, height}].assign(nv12, nv12 + nv12Size(width, height) * frameCount);
}

void vdoHostSetSceneTime(double seconds) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fixedSceneTime = seconds;
    // A negative time resumes the running clock, which restarts from zero at the next frame.
    if (seconds < 0) s.sceneClockStarted = false;
}

void vdoHostSetDeliveredSize(unsigned width, unsigned height) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Applies to streams created afterwards; 0 in either dimension turns the override off.
    s.deliveredWidth = width;
    s.deliveredHeight = height;
}

gboolean vdoHostLastStreamSetting(const char* key, guint32* value) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A null key gives FALSE; value may be null to test only whether the key exists.
    auto it = key ? s.lastSettings.find(key) : s.lastSettings.end();
    if (it == s.lastSettings.end()) return FALSE;
    if (value) *value = it->second;
    return TRUE;
}

size_t vdoHostLastStreamSettingCount(void) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastSettings.size();
}

int vdoHostCallCount(const char* call) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = call ? s.callCounts.find(call) : s.callCounts.end();
    return it == s.callCounts.end() ? 0 : it->second;
}

int vdoHostBuffersOutstanding(void) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.buffersOutstanding;
}

int vdoHostStreamsAlive(void) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.streamsAlive;
}

int vdoHostMapsAlive(void) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.mapsAlive;
}

gboolean vdoHostLatestFrame(unsigned width, unsigned height, uint8_t* nv12, size_t size) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.latestFrames.find({width, height});
    // size must equal the stored frame's size exactly, which is nv12Size(width, height); otherwise
    // nothing is copied.
    if (!nv12 || it == s.latestFrames.end() || it->second.size() != size) return FALSE;
    std::memcpy(nv12, it->second.data(), size);
    return TRUE;
}

}  // extern "C"
