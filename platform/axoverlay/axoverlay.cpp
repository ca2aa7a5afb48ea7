// Host stand-in for the camera's overlay service. Each redraw renders the
// overlays of every selected host stream into a cairo image and stores it as
// a PNG, so a host run can be looked at afterwards.
#include "axoverlay.h"
#include "host/axoverlay_host.h"
#include "host/vdostream_host.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// validSide applies this limit to sizes from the config file, host-set streams and overlays. At
// the limit, an ARGB surface is 8192 * 8192 * 4 bytes, which is 256 MiB.
constexpr gint kMaxSide = 8192;  // keeps a bad setting from allocating gigabytes
// The only camera the resolution queries accept, and the one passed to select callbacks.
constexpr gint kHostCamera = 1;

// A created overlay: a copy of the caller's overlay data plus the user pointer handed back to the
// callbacks.
struct Overlay {
  axoverlay_overlay_data data;
  gpointer userData;
};

// These defaults apply when overlay.conf is missing or a key is absent: one 1920x1080 unrotated
// stream, five pictures kept per stream, and a picture on every redraw.
struct Config {
  gint maxWidth = 1920;
  gint maxHeight = 1080;
  std::vector<AxoverlayHostStream> streams{{1920, 1080, 0, FALSE}};
  guint keep = 5;
  guint every = 1;  // a picture every this many redraws
};

struct State {
  std::mutex lock;
  bool configLoaded = false;
  Config config;
  bool backendSupported = true;
  bool fail[AXOVERLAY_HOST_CALL_COUNT] = {};
  bool initialized = false;
  axoverlay_settings settings{};
  std::map<gint, Overlay> overlays;
  gint nextId = 1;
  // Render callbacks made since reset, across all streams and overlays.
  guint renderCount = 0;
  // Counts redraw calls that passed refuse. With every = 3, redraws 0, 3 and 6 write pictures.
  unsigned long redraws = 0;
  std::vector<unsigned long> picturesWritten;  // per stream
  std::vector<std::string> lastPicture;        // per stream
  // The directory whose stale pictures were last removed; switching to another directory restarts
  // the per-stream numbering.
  std::string cleanedDir;
  bool writeFailureReported = false;
};

State &state() {
  // Never destroyed: the service outlives every client, whose globals may call it during exit.
  static State *s = new State;
  return *s;
}

// Serialises whole redraws; recursive so that a render callback that asks for
// another redraw does not dead-lock.
std::recursive_mutex &redrawLock() {
  static std::recursive_mutex m;
  return m;
}

std::string hostDir() {
  const char *dir = std::getenv("HOST_PLATFORM_DIR");
  return dir && *dir ? dir : "./hostplatform";
}

std::string outDir() {
  const char *dir = std::getenv("HOST_PLATFORM_OUT");
  return dir && *dir ? std::string(dir) : hostDir() + "/out";
}

bool validSide(gint v) { return v > 0 && v <= kMaxSide; }

// Parses "WxH" at the start of text and points rest at what follows. For example, "640x480 90"
// gives 640, 480 and rest " 90". A side of 0 or above kMaxSide fails even when it parsed.
bool parseSize(const char *text, gint &w, gint &h, const char **rest) {
  int n = 0;
  if (std::sscanf(text, "%dx%d%n", &w, &h, &n) != 2) return false;
  *rest = text + n;
  return validSide(w) && validSide(h);
}

void warnLine(const std::string &path, const char *line) {
  std::fprintf(stderr, "axoverlay host: ignoring line in %s: %s\n", path.c_str(), line);
}

Config readConfig() {
  Config config;
  const std::string path = hostDir() + "/overlay.conf";
  gchar *contents = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) return config;

  std::vector<AxoverlayHostStream> streams;
  gchar **lines = g_strsplit(contents, "\n", -1);
  for (gchar **it = lines; *it; ++it) {
    gchar *line = g_strstrip(*it);
    // Lines are trimmed. Blank lines and lines starting with # are skipped; any other line must be
    // key = value, with spaces allowed around both parts.
    if (*line == '\0' || *line == '#') continue;
    gchar *eq = std::strchr(line, '=');
    if (!eq) {
      warnLine(path, line);
      continue;
    }
    *eq = '\0';
    gchar *key = g_strstrip(line);
    gchar *value = g_strstrip(eq + 1);
    gint w = 0, h = 0;
    const char *rest = nullptr;
    bool ok = false;
    if (std::strcmp(key, "max_resolution") == 0) {
      // max_resolution accepts nothing after the size.
      ok = parseSize(value, w, h, &rest) && *rest == '\0';
      if (ok) {
        config.maxWidth = w;
        config.maxHeight = h;
      }
    } else if (std::strcmp(key, "stream") == 0) {
      int rotation = 0;
      char extra = 0;
      ok = parseSize(value, w, h, &rest);
      if (ok) {
        // Only an optional rotation may follow the size, because any trailing character makes
        // sscanf return 2. So "1280x720" and "1280x720 90" are accepted, while "1280x720 45" and
        // "1280x720 90 x" are not.
        int got = std::sscanf(rest, "%d %c", &rotation, &extra);
        ok = (got == EOF || got == 1) && rotation % 90 == 0 && rotation >= 0 && rotation < 360;
      }
      // Streams read from the file are never mirrored.
      if (ok) streams.push_back({w, h, rotation, FALSE});
    } else if (std::strcmp(key, "keep") == 0 || std::strcmp(key, "every") == 0) {
      char *end = nullptr;
      long number = std::strtol(value, &end, 10);
      ok = end != value && *end == '\0' && number > 0 && number <= 1000;
      // keep and every share one range check of 1 to 1000, and the key's first letter picks which
      // field is set.
      if (ok) (key[0] == 'k' ? config.keep : config.every) = static_cast<guint>(number);
    }
    // Unknown keys leave ok false and are reported by key alone, since the line was cut at the
    // '='.
    if (!ok) warnLine(path, key);
  }
  g_strfreev(lines);
  g_free(contents);
  // Any valid stream line replaces the default stream list entirely; with none, the single default
  // stream stays.
  if (!streams.empty()) config.streams = streams;
  return config;
}

// Reads the file at most once until reload or reset clears configLoaded; callers hold the state
// lock.
void ensureConfig(State &s) {
  if (s.configLoaded) return;
  s.config = readConfig();
  s.configLoaded = true;
}

bool failIf(bool condition, GError **error, axoverlay_error_kind code, const char *message) {
  if (condition) g_set_error_literal(error, AXOVERLAY_ERROR, code, message);
  return condition;
}

// Common checks of the calls that need a started service.
bool refuse(State &s, AxoverlayHostCall call, GError **error) {
  // The injected failure is checked first, so it is the reported error even on an uninitialized
  // service.
  return failIf(s.fail[call], error, AXOVERLAY_ERROR_FAILED, "Injected failure") ||
         failIf(!s.initialized, error, AXOVERLAY_ERROR_STATE, "axoverlay is not initialized");
}

// Pictures left by an earlier run would be mistaken for this run's.
void removeOldPictures(const std::string &dir) {
  // Only files named overlay_*.png are removed, and a missing directory is ignored.
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  if (!d) return;
  while (const gchar *name = g_dir_read_name(d)) {
    if (g_str_has_prefix(name, "overlay_") && g_str_has_suffix(name, ".png")) {
      g_unlink((dir + "/" + name).c_str());
    }
  }
  g_dir_close(d);
}

std::string picturePath(const std::string &dir, size_t stream, unsigned long n) {
  return dir + "/overlay_" + std::to_string(stream) + "_" + std::to_string(n) + ".png";
}

void reportWriteFailure(State &s, const std::string &what) {
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.writeFailureReported) return;
  s.writeFailureReported = true;
  std::fprintf(stderr, "axoverlay host: %s\n", what.c_str());
}

// Numbers each stream's pictures from 0 and keeps only the newest keep of them; with keep 5,
// writing picture 7 removes picture 2. The number advances only after a successful write, so a
// failed write reuses it next time.
void storePicture(State &s, cairo_surface_t *surface, const std::string &dir, size_t stream,
                  guint keep) {
  unsigned long n;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Grows the per-stream tables to cover this index on first use, or after a clean or reset
    // emptied them.
    if (s.picturesWritten.size() <= stream) {
      s.picturesWritten.resize(stream + 1, 0);
      s.lastPicture.resize(stream + 1);
    }
    // The lock is dropped during the PNG write so that file I/O does not hold up other calls;
    // redraws themselves are already serialised by redrawLock.
    n = s.picturesWritten[stream];
  }
  const std::string path = picturePath(dir, stream, n);
  cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  if (status != CAIRO_STATUS_SUCCESS) {
    reportWriteFailure(s, "could not write " + path + ": " + cairo_status_to_string(status));
    return;
  }
  // Uses the keep value copied at the start of the redraw; lowering keep later leaves older files
  // in place.
  if (n >= keep) g_unlink(picturePath(dir, stream, n - keep).c_str());
  std::lock_guard<std::mutex> guard(s.lock);
  s.picturesWritten[stream] = n + 1;
  s.lastPicture[stream] = path;
}

uint8_t clampByte(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

// The picture a viewer of the stream would see: the overlay over the frame the stream delivered
// last (the host video service keeps it). Null when no frame of that size was delivered.
cairo_surface_t *overFrame(cairo_surface_t *overlay) {
  const int w = cairo_image_surface_get_width(overlay);
  const int h = cairo_image_surface_get_height(overlay);
  // NV12 halves chroma in both directions, so odd sizes are not converted and the picture then
  // shows the overlay alone.
  if (w % 2 || h % 2) return nullptr;
  const size_t pixels = static_cast<size_t>(w) * h;
  // Luma is w*h bytes, followed by interleaved U and V at half resolution. For example, 640x480
  // needs 307200 + 153600 = 460800 bytes.
  std::vector<uint8_t> nv12(pixels * 3 / 2);
  if (!vdoHostLatestFrame(w, h, nv12.data(), nv12.size())) return nullptr;

  cairo_surface_t *picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_surface_flush(picture);
  unsigned char *data = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  const uint8_t *uv = nv12.data() + pixels;
  for (int y = 0; y < h; ++y) {
    auto *row = reinterpret_cast<uint32_t *>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      // BT.601, limited range.
      const int c = 298 * (nv12[static_cast<size_t>(y) * w + x] - 16);
      // One U,V byte pair serves a 2x2 block: pixel (5,3) reads U at row 1 of the UV plane, byte
      // 4, and V at byte 5.
      const size_t chroma = static_cast<size_t>(y / 2) * w + (x / 2) * 2;
      const int d = uv[chroma] - 128;
      const int e = uv[chroma + 1] - 128;
      const uint32_t r = clampByte((c + 409 * e + 128) >> 8);
      const uint32_t g = clampByte((c - 100 * d - 208 * e + 128) >> 8);
      const uint32_t b = clampByte((c + 516 * d + 128) >> 8);
      // CAIRO_FORMAT_RGB24 stores each pixel as a native 32-bit word with red in bits 16 to 23;
      // the top byte is unused.
      row[x] = 0xff000000u | (r << 16) | (g << 8) | b;
    }
  }
  // mark_dirty tells cairo that the pixels were written directly, before the overlay is painted
  // over them using its alpha.
  cairo_surface_mark_dirty(picture);
  cairo_t *cr = cairo_create(picture);
  cairo_set_source_surface(cr, overlay, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  return picture;
}

}  // namespace

extern "C" {

GQuark axoverlay_error_quark(void) { return g_quark_from_static_string("axoverlay-error-quark"); }

gboolean axoverlay_is_backend_supported(axoverlay_backend_type backend) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Only the cairo image back end is reported, and only while the host has not switched support
  // off.
  return backend == AXOVERLAY_CAIRO_IMAGE_BACKEND && s.backendSupported;
}

void axoverlay_init_axoverlay_settings(struct axoverlay_settings *settings) {
  if (!settings) return;
  *settings = axoverlay_settings{};
  settings->backend = AXOVERLAY_CAIRO_IMAGE_BACKEND;
}

void axoverlay_init(struct axoverlay_settings *settings, GError **error) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (failIf(s.fail[AXOVERLAY_HOST_INIT], error, AXOVERLAY_ERROR_FAILED, "Injected failure") ||
      failIf(!settings || !settings->render_callback, error, AXOVERLAY_ERROR_ARGUMENT,
             "Settings without a render callback") ||
      failIf(s.initialized, error, AXOVERLAY_ERROR_STATE,
             "axoverlay is already initialized") ||
      failIf(settings->backend != AXOVERLAY_CAIRO_IMAGE_BACKEND || !s.backendSupported, error,
             AXOVERLAY_ERROR_BACKEND, "Back end is not supported")) {
    return;
  }
  // The config is read on the first init and kept across cleanup and later inits.
  ensureConfig(s);
  // The settings are copied, callbacks included, so later changes to the caller's struct have no
  // effect.
  s.settings = *settings;
  s.initialized = true;
}

void axoverlay_cleanup(void) {
  // Taking the redraw lock first makes cleanup wait for a redraw in progress; redraw takes the two
  // locks in the same order.
  std::lock_guard<std::recursive_mutex> redraw(redrawLock());
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.overlays.clear();
  // nextId is not reset, so overlay ids stay unique across a cleanup and re-init.
  s.settings = axoverlay_settings{};
  s.initialized = false;
}

static gint maxResolution(gint camera, bool width, GError **error) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (refuse(s, AXOVERLAY_HOST_MAX_RESOLUTION, error) ||
      failIf(camera != kHostCamera, error, AXOVERLAY_ERROR_ARGUMENT, "No such camera")) {
    return -1;
  }
  // Returns the configured maximum, independent of the streams; any error gives -1.
  return width ? s.config.maxWidth : s.config.maxHeight;
}

gint axoverlay_get_max_resolution_width(gint camera, GError **error) {
  return maxResolution(camera, true, error);
}

gint axoverlay_get_max_resolution_height(gint camera, GError **error) {
  return maxResolution(camera, false, error);
}

void axoverlay_init_overlay_data(struct axoverlay_overlay_data *data) {
  if (!data) return;
  *data = axoverlay_overlay_data{};
  data->anchor_point = AXOVERLAY_ANCHOR_TOP_LEFT;
  data->postype = AXOVERLAY_TOP_LEFT;
  data->colorspace = AXOVERLAY_COLORSPACE_ARGB32;
  data->z_priority = 1;
}

gint axoverlay_create_overlay(struct axoverlay_overlay_data *data, gpointer user_data,
                              GError **error) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (refuse(s, AXOVERLAY_HOST_CREATE_OVERLAY, error) ||
      failIf(!data || !validSide(data->width) || !validSide(data->height), error,
             AXOVERLAY_ERROR_ARGUMENT, "Invalid overlay size")) {
    return -1;
  }
  // Ids start at 1 and only grow, so -1 can signal failure. The overlay data is copied at
  // creation.
  const gint id = s.nextId++;
  s.overlays[id] = Overlay{*data, user_data};
  return id;
}

void axoverlay_destroy_overlay(gint overlay_id, GError **error) {
  // Destroy waits for a redraw in progress, because that redraw renders from its own copy of the
  // overlay list.
  std::lock_guard<std::recursive_mutex> redraw(redrawLock());
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (refuse(s, AXOVERLAY_HOST_DESTROY_OVERLAY, error) ||
      failIf(s.overlays.erase(overlay_id) == 0, error, AXOVERLAY_ERROR_OVERLAY,
             "No overlay with that id")) {
    return;
  }
}

void axoverlay_redraw(GError **error) {
  std::lock_guard<std::recursive_mutex> redraw(redrawLock());
  State &s = state();
  axoverlay_settings settings;
  std::map<gint, Overlay> overlays;
  Config config;
  bool write;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (refuse(s, AXOVERLAY_HOST_REDRAW, error)) return;
    settings = s.settings;
    overlays = s.overlays;
    config = s.config;
    // Pictures are due on redraws 0, every, 2*every and so on; the counter advances even when
    // there are no overlays.
    write = s.redraws++ % config.every == 0;
  }
  // With no overlays nothing is rendered and no picture is written, so each stream's last picture
  // stays as it was.
  if (overlays.empty()) return;

  // The callbacks run without the state lock held: they may call back in.
  const std::string dir = outDir() + "/overlays";
  // write means this redraw is due for pictures; haveDir additionally requires the output
  // directory to exist or to be created.
  const bool haveDir = write && g_mkdir_with_parents(dir.c_str(), 0755) == 0;
  if (write && !haveDir) reportWriteFailure(s, "could not create " + dir);
  bool clean;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Stale pictures are removed once per output directory: on its first use, after a reset, or
    // when HOST_PLATFORM_OUT changes between redraws.
    clean = haveDir && s.cleanedDir != dir;
    if (clean) {
      s.cleanedDir = dir;
      s.picturesWritten.clear();
      s.lastPicture.clear();
    }
  }
  if (clean) removeOldPictures(dir);

  for (size_t i = 0; i < config.streams.size(); ++i) {
    const AxoverlayHostStream &hs = config.streams[i];
    // A stream the select callback rejects is skipped but keeps its index, so picture file names
    // follow the configured stream order.
    if (settings.select_callback &&
        !settings.select_callback(kHostCamera, hs.width, hs.height, hs.rotation, hs.mirrored,
                                  AXOVERLAY_STREAM_VIDEO)) {
      continue;
    }
    // The picture is the stream as viewed, so rotation turns it upright.
    const bool turned = hs.rotation == 90 || hs.rotation == 270;
    // At 90 or 270 degrees width and height swap; for example, a 1920x1080 stream at 90 gives a
    // 1080x1920 surface.
    cairo_surface_t *surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, turned ? hs.height : hs.width, turned ? hs.width : hs.height);
    cairo_t *cr = cairo_create(surface);
    for (const auto &entry : overlays) {
      // Each overlay gets fresh copies of the stream data and of its position and size, so an
      // adjustment callback's changes apply to this render only and never reach the stored
      // overlay.
      axoverlay_stream_data stream{hs.width, hs.height, hs.rotation};
      const axoverlay_overlay_data &d = entry.second.data;
      axoverlay_position_type postype = d.postype;
      gfloat x = d.x, y = d.y;
      gint width = d.width, height = d.height;
      if (settings.adjustment_callback) {
        settings.adjustment_callback(entry.first, &stream, &postype, &x, &y, &width, &height,
                                     entry.second.userData);
      }
      // save and restore keep one render callback's transform, clip and source from leaking into
      // the next overlay on the shared context.
      cairo_save(cr);
      settings.render_callback(cr, entry.first, &stream, postype, x, y, width, height,
                               entry.second.userData);
      cairo_restore(cr);
      // renderCount is updated under the lock because other threads may read it while the
      // callbacks run unlocked.
      std::lock_guard<std::mutex> guard(s.lock);
      ++s.renderCount;
    }
    cairo_destroy(cr);
    // The flush finishes cairo's drawing before the pixels are read for conversion or PNG output.
    cairo_surface_flush(surface);
    if (haveDir) {
      cairo_surface_t *picture = overFrame(surface);
      // When no matching frame exists, the bare overlay is stored instead, so a picture is written
      // either way.
      storePicture(s, picture ? picture : surface, dir, i, config.keep);
      if (picture) cairo_surface_destroy(picture);
    }
    cairo_surface_destroy(surface);
  }
}

void axoverlayHostSetFailure(AxoverlayHostCall call, gboolean fail) {
  if (static_cast<int>(call) < 0 || call >= AXOVERLAY_HOST_CALL_COUNT) return;
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fail[call] = fail;
}

void axoverlayHostSetBackendSupported(gboolean supported) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.backendSupported = supported;
}

void axoverlayHostSetMaxResolution(gint width, gint height) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // ensureConfig runs first so that a later lazy load cannot overwrite the values set here.
  ensureConfig(s);
  s.config.maxWidth = width;
  s.config.maxHeight = height;
}

void axoverlayHostSetStreams(const AxoverlayHostStream *streams, size_t count) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  ensureConfig(s);
  s.config.streams.clear();
  // Streams with a side of 0 or over kMaxSide are dropped. A null or empty list leaves no streams,
  // and redraw then renders nothing.
  for (size_t i = 0; streams && i < count; ++i) {
    if (validSide(streams[i].width) && validSide(streams[i].height)) {
      s.config.streams.push_back(streams[i]);
    }
  }
}

void axoverlayHostSetKeepPictures(guint keep) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  ensureConfig(s);
  // 0 is raised to 1, so storePicture always keeps at least the newest picture.
  s.config.keep = keep > 0 ? keep : 1;
}

guint axoverlayHostRenderCount(void) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.renderCount;
}

gchar *axoverlayHostLastPicture(guint stream) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Returns a copy that the caller frees with g_free, or null when that stream has no picture
  // since the tables were last cleared.
  if (stream >= s.lastPicture.size() || s.lastPicture[stream].empty()) return nullptr;
  return g_strdup(s.lastPicture[stream].c_str());
}

void axoverlayHostReloadConfig(void) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Rereads overlay.conf at once, replacing any values set through the host setters.
  s.configLoaded = false;
  ensureConfig(s);
}

void axoverlayHostReset(void) {
  std::lock_guard<std::recursive_mutex> redraw(redrawLock());
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  // Unlike cleanup, a reset also restarts ids, counters, config and injected failures. Clearing
  // cleanedDir makes the next picture-writing redraw remove old pictures again.
  s.configLoaded = false;
  s.config = Config{};
  s.backendSupported = true;
  for (bool &f : s.fail) f = false;
  s.initialized = false;
  s.settings = axoverlay_settings{};
  s.overlays.clear();
  s.nextId = 1;
  s.renderCount = 0;
  s.redraws = 0;
  s.picturesWritten.clear();
  s.lastPicture.clear();
  s.cleanedDir.clear();
  s.writeFailureReported = false;
}

}  // extern "C"
