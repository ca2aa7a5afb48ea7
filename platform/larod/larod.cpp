// Host stand-in for the inference service. Behaviour and scripting: host/larod_host.h.
#include "larod.h"
#include "host/larod_host.h"
#include "HostScene.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A device is nothing but its name. The connection owns it through a unique_ptr, so the pointers
// that larodListDevices hands out stay valid until larodDisconnect deletes the connection.
struct larodDevice {
    std::string name;
};

// The device list is copied from scriptedDevices when the connection is made. A later
// larodHostSetDevices call, or an edit to the devices file, does not change a connection that is
// already open.
struct larodConnection {
    std::vector<std::unique_ptr<larodDevice>> devices;
};

namespace {

// Shape and byte size of one tensor, as parsed from a model line. bytes is the element size times
// every dimension. For example, "input f32 1 4 4" gives 4*1*4*4 = 64.
struct TensorSpec {
    larodTensorDims dims{};
    size_t bytes = 0;
};

}  // namespace

// inputs and outputs keep the order of the lines in the model text. deleted is set by
// larodDeleteModel, but the object itself stays allocated until larodDestroyModel.
struct larodModel {
    std::string name;
    std::string device;
    std::vector<TensorSpec> inputs;
    std::vector<TensorSpec> outputs;
    bool deleted = false;
};

// Each tensor holds its own copy of the model's spec, so it does not point back into the model. fd
// stays -1 until larodSetTensorFd succeeds, and larodRunJob fails on a tensor whose fd is still
// negative.
struct larodTensor {
    TensorSpec tensorSpec;
    int fd = -1;
};

// Only the model's name and the callers' tensor pointers are stored. Running the job never touches
// the model object, but every tensor must still exist when larodRunJob dereferences it.
struct larodJobRequest {
    std::string modelName;
    std::vector<larodTensor*> inputs;
    std::vector<larodTensor*> outputs;
};

namespace {

// Indexed by LarodHostCall, so the entries must follow that enum's order. Call-log lines and
// default injected messages take their call name from here.
const char* const kCallNames[LAROD_HOST_CALL_COUNT] = {
    "larodConnect",          "larodDisconnect",        "larodListDevices",     "larodGetDeviceName",
    "larodLoadModel",        "larodDeleteModel",       "larodCreateModelInputs", "larodCreateModelOutputs",
    "larodDestroyTensors",   "larodGetTensorDims",     "larodSetTensorFd",     "larodCreateJobRequest",
    "larodRunJob"};

// An armed failure lets okCalls calls through, then fails every later call until it is cleared or
// reset. For example, with okCalls = 2 the first two calls succeed and the third and all after it
// fail. An empty message falls back to "<call name> failed (injected)".
struct Failure {
    bool active = false;
    unsigned okCalls = 0;
    std::string message;
};

// All fields are guarded by mutex. It is recursive because locked code re-enters public entry
// points on the same thread: setError calls larodClearError, and a job handler may call back into
// the service. live counts objects per kind, going up on creation and down on release.
struct HostState {
    std::recursive_mutex mutex;
    bool devicesOverridden = false;
    std::vector<std::string> devices;
    std::array<Failure, LAROD_HOST_CALL_COUNT> failures;
    std::array<unsigned, LAROD_HOST_CALL_COUNT> callCounts{};
    std::array<size_t, LAROD_HOST_OBJ_COUNT> live{};
    LarodHostJobHandler handler = nullptr;
    void* handlerUser = nullptr;
    std::string callLog;
};

// The first call allocates the instance; function-local static initialisation is thread-safe, so
// concurrent first calls share one HostState.
HostState& state() {
    // Never destroyed: the service outlives every client, whose globals may call it during exit.
    static HostState* s = new HostState;
    return *s;
}

// An unset variable and an empty one both give the fallback.
std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return (value && *value) ? std::string(value) : fallback;
}

// Root for the devices file, the fallback fixtures, and the default output directory.
std::string hostDir() { return envOr("HOST_PLATFORM_DIR", "./hostplatform"); }

// Defaults to a subdirectory of hostDir, so setting only HOST_PLATFORM_DIR moves both.
std::string outDir() { return envOr("HOST_PLATFORM_OUT", hostDir() + "/out"); }

// A long run must not look like a leak of the program, nor fill the disk: past the cap the oldest half
// of the log, in memory and in its file, is dropped.
constexpr size_t kCallLogCap = 1 << 20;

// Drops whole lines from the front of the text until at most half of it is left.
void dropOldestHalf(std::string& text) {
    // The search for a newline starts at the midpoint and the cut falls just after it. For
    // example, "aa\nbb\ncc\n" (9 bytes) searches from index 4, finds '\n' at 5, and leaves "cc\n".
    // With no newline past the middle, everything is erased.
    const size_t cut = text.find('\n', text.size() / 2);
    text.erase(0, cut == std::string::npos ? text.size() : cut + 1);
}

// Loops over partial writes and retries on EINTR. Any other error, or a write of zero bytes,
// returns false with part of the text possibly already written.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Opens the call-log file only when it is a regular one. Non-blocking, so a FIFO at its path cannot
// stall the call in open.
int openRegular(const std::string& path, int flags, struct stat& st) {
    // The type is checked with fstat on the descriptor just opened, so the check and the later
    // write concern the same file. st is filled for the caller, which needs the size and mode.
    const int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The whole lines within the last `budget` bytes of the file. Only that much is read, however large a
// file an earlier run left.
std::string newestLines(const std::string& path, size_t budget) {
    // Example: a 100-byte file with budget 40 gives from = 59, and 41 bytes are read. If byte 59
    // is '\n', trimming to the first newline removes only that byte and the window starts cleanly
    // at byte 60. Otherwise the partial first line is dropped. A short read keeps only what
    // arrived.
    struct stat st;
    const int fd = openRegular(path, O_RDONLY, st);
    if (fd < 0) return {};
    std::string text;
    if (st.st_size > 0) {
        const size_t size = static_cast<size_t>(st.st_size);
        // One byte more than the budget tells whether the window starts at the start of a line.
        const size_t from = size > budget ? size - budget - 1 : 0;
        text.resize(size - from);
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = pread(fd, &text[done], text.size() - done, static_cast<off_t>(from + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
        if (from > 0) {
            const size_t lineEnd = text.find('\n');
            text.erase(0, lineEnd == std::string::npos ? text.size() : lineEnd + 1);
        }
    }
    close(fd);
    return text;
}

// Atomic so tests can swap the source without taking the state mutex. Null means randomPart is
// used.
std::atomic<LarodHostTemporaryPartSource> g_temporaryPartSource{nullptr};

// Six characters drawn from the 62-character alphabet. The generator is seeded once and guarded by
// its own mutex, because createCopyBeside may run in several threads.
std::string randomPart() {
    static const char kCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    std::string part;
    for (int i = 0; i < 6; ++i) part += kCharacters[generator() % (sizeof(kCharacters) - 1)];
    return part;
}

// A new file beside the path, made exclusively under a fresh name; -1 when none could be made.
int createCopyBeside(const std::string& path, std::string& tmp) {
    // O_EXCL with O_NOFOLLOW only ever creates a new file and does not follow a link already at
    // the name. Only EEXIST leads to another name, up to 100 tries. Any other error returns -1 at
    // once, and tmp holds the last name tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const LarodHostTemporaryPartSource source = g_temporaryPartSource.load();
        tmp = path + "." + (source ? std::string(source()) : randomPart()) + ".tmp";
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The call-log file lives at outDir/larod_calls.log and is written independently of the in-memory
// log.
void appendToCallFile(const std::string& dir, const std::string& line) {
    const std::string path = dir + "/larod_calls.log";
    const std::string text = line + '\n';
    struct stat st;
    const int fd = openRegular(path, O_WRONLY | O_APPEND | O_CREAT, st);
    if (fd < 0) return;
    // Example: a file of 1,048,570 bytes plus a 10-byte line gives 1,048,580, which exceeds the
    // 1,048,576-byte cap. The line is not appended there, and the file is rewritten instead.
    const bool full = static_cast<size_t>(st.st_size) + text.size() > kCallLogCap;
    if (!full) writeAll(fd, text);
    close(fd);
    if (!full) return;
    // The newest half goes to a new file renamed over the old one, so a reader never sees it half
    // written. The copy's name is new and taken exclusively: nothing already there is written through.
    std::string kept = newestLines(path, text.size() < kCallLogCap / 2 ? kCallLogCap / 2 - text.size() : 0);
    kept += text;
    std::string tmp;
    const int out = createCopyBeside(path, tmp);
    if (out < 0) return;
    // Gives the copy the old file's permission bits instead of the 0600 it was created with, so
    // the rename does not change who can read the log.
    fchmod(out, st.st_mode & 07777);
    const bool written = writeAll(out, kept);
    // close is checked because a write error can surface there. On any failure the temporary file
    // is removed and the old log is left as it was.
    if (close(out) != 0 || !written || rename(tmp.c_str(), path.c_str()) != 0) unlink(tmp.c_str());
}

// Every caller reaches here with the state mutex held. The file is written only when outDir exists
// and is a directory; otherwise the line is kept in memory only.
void record(const std::string& line) {
    HostState& s = state();
    // Trims before appending, so the memory log stays within the cap.
    if (s.callLog.size() + line.size() + 1 > kCallLogCap) dropOldestHalf(s.callLog);
    s.callLog += line;
    s.callLog += '\n';
    struct stat st;
    const std::string dir = outDir();
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) appendToCallFile(dir, line);
}

// Counts the call and tells whether an injected failure applies to it.
bool injectedFailure(LarodHostCall call, std::string& message) {
    // The count goes up before any argument check, so calls that go on to fail validation are
    // counted too, and they also use up okCalls.
    HostState& s = state();
    s.callCounts[call]++;
    Failure& f = s.failures[call];
    if (!f.active) return false;
    if (f.okCalls > 0) {
        f.okCalls--;
        return false;
    }
    message = f.message.empty() ? std::string(kCallNames[call]) + " failed (injected)" : f.message;
    return true;
}

// Any previous record is released through larodClearError first, so the live error count stays
// balanced when one error pointer is reused. If malloc fails, *error is left null and nothing is
// counted.
void setError(larodError** error, larodErrorCode code, const std::string& msg) {
    if (!error) return;
    if (*error) larodClearError(error);
    auto* e = static_cast<larodError*>(std::malloc(sizeof(larodError)));
    if (!e) return;
    e->code = code;
    e->msg = strdup(msg.c_str());
    *error = e;
    state().live[LAROD_HOST_OBJ_ERROR]++;
}

// Records the call line, with the failure text when it failed, and sets the error record.
void fail(LarodHostCall call, const std::string& detail, larodError** error, larodErrorCode code,
          const std::string& msg) {
    // Produces lines of the form "<call> <detail> FAILED: <message>". The detail part is left out
    // when it is empty.
    std::string line = kCallNames[call];
    if (!detail.empty()) line += " " + detail;
    record(line + " FAILED: " + msg);
    setError(error, code, msg);
}

// Produces "<call> <detail>", or just the call name when the detail is empty.
void succeed(LarodHostCall call, const std::string& detail) {
    std::string line = kCallNames[call];
    if (!detail.empty()) line += " " + detail;
    record(line);
}

// larodHostSetDevices wins, even with an empty list. Next comes the devices file: one name per
// line, with trailing CR, spaces and tabs stripped, leading blanks skipped, and blank or '#' lines
// ignored. An existing empty file gives no devices. Only a file that cannot be opened yields the
// two built-in names.
std::vector<std::string> scriptedDevices() {
    HostState& s = state();
    if (s.devicesOverridden) return s.devices;
    std::ifstream file(hostDir() + "/larod/devices");
    if (!file) return {"cpu-tflite", "axis-a8-dlpu-tflite"};
    std::vector<std::string> names;
    std::string line;
    while (std::getline(file, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        names.push_back(line.substr(start));
    }
    return names;
}

// Element size of a type named in a host model file.
bool elementSizeFromText(const std::string& text, size_t& size) {
    static const struct {
        const char* text;
        size_t size;
    } kTypes[] = {{"u8", 1}, {"i8", 1}, {"u16", 2}, {"i16", 2}, {"u32", 4}, {"i32", 4}, {"f32", 4}, {"f64", 8}};
    for (const auto& t : kTypes) {
        if (text == t.text) {
            size = t.size;
            return true;
        }
    }
    return false;
}

// pread from offset 0 reads the whole model whatever the descriptor's position is, and leaves that
// position unchanged. A descriptor without seek support makes pread fail, so the load fails.
bool readWholeFd(int fd, std::string& content) {
    content.clear();
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        content.append(buffer, static_cast<size_t>(n));
        offset += n;
        // The size check comes after each append, so content of exactly 1 MiB is accepted and
        // anything larger is rejected.
        if (content.size() > (1u << 20)) return false;  // no host model is that large
    }
}

// Parses the host model text; on failure the reason goes to `why`.
bool parseModel(const std::string& content, larodModel& model, std::string& why) {
    // Each meaningful line is "input|output <type> <dim>...". For example, "input u8 1 224 224 3"
    // yields dims 1x224x224x3 and 1*1*224*224*3 = 150528 bytes. A dimension of 0 is accepted and
    // gives a 0-byte tensor.
    std::istringstream in(content);
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        std::istringstream words(line);
        std::string kind;
        // A line counts as a comment only when its first word starts with '#'. Blank lines are
        // skipped as well.
        if (!(words >> kind) || kind[0] == '#') continue;
        std::string typeText;
        TensorSpec tensorSpec;
        size_t elementSize = 0;
        if ((kind != "input" && kind != "output") || !(words >> typeText) ||
            !elementSizeFromText(typeText, elementSize)) {
            why = "invalid model line " + std::to_string(lineNumber);
            return false;
        }
        std::string dimText;
        size_t bytes = elementSize;
        while (words >> dimText) {
            char* end = nullptr;
            errno = 0;
            unsigned long long dim = std::strtoull(dimText.c_str(), &end, 10);
            // The '-' test is needed because strtoull accepts a minus sign and wraps the value.
            // Each dimension is also limited to 2^30, and a line to LAROD_TENSOR_MAX_LEN
            // dimensions.
            if (errno != 0 || *end != '\0' || dimText[0] == '-' || tensorSpec.dims.len == LAROD_TENSOR_MAX_LEN ||
                dim > (1ull << 30)) {
                why = "invalid dimension on model line " + std::to_string(lineNumber);
                return false;
            }
            tensorSpec.dims.dims[tensorSpec.dims.len++] = static_cast<size_t>(dim);
            bytes *= static_cast<size_t>(dim);
            // Checked after every factor, so bytes is at most 2^31 before the next multiply. With
            // a dimension of at most 2^30, the product stays within 2^61 and fits a 64-bit size_t
            // without wrapping.
            if (bytes > (1ull << 31)) {
                why = "tensor too large on model line " + std::to_string(lineNumber);
                return false;
            }
        }
        if (tensorSpec.dims.len == 0) {
            why = "no dimensions on model line " + std::to_string(lineNumber);
            return false;
        }
        tensorSpec.bytes = bytes;
        (kind == "input" ? model.inputs : model.outputs).push_back(tensorSpec);
    }
    // One of the two lists may be empty, but not both.
    if (model.inputs.empty() && model.outputs.empty()) {
        why = "model declares no tensors";
        return false;
    }
    return true;
}

// Each tensor copies its spec and starts with fd -1, and each one raises the live tensor count.
// numTensors is written only on success. The array comes from calloc so that larodDestroyTensors
// can release it with free.
larodTensor** createTensors(const std::vector<TensorSpec>& specs, size_t* numTensors) {
    // One extra slot keeps the array non-null for a model without tensors of this kind.
    auto** array = static_cast<larodTensor**>(std::calloc(specs.size() + 1, sizeof(larodTensor*)));
    if (!array) return nullptr;
    for (size_t i = 0; i < specs.size(); ++i) {
        array[i] = new larodTensor{specs[i], -1};
        state().live[LAROD_HOST_OBJ_TENSOR]++;
    }
    *numTensors = specs.size();
    return array;
}

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tries the model name plus ".out<k>" as a path first, then hostDir/larod/<base name>.out<k>. The
// first file that opens wins. A shorter file leaves the rest of the buffer as it was (zeros from
// larodRunJob), and a longer one is cut to the tensor's size. With neither file present, the
// buffer is left untouched.
void fillFromFixture(const std::string& modelName, size_t k, std::vector<unsigned char>& out) {
    const std::string suffix = ".out" + std::to_string(k);
    for (const std::string& path : {modelName + suffix, hostDir() + "/larod/" + baseName(modelName) + suffix}) {
        std::ifstream file(path, std::ios::binary);
        if (!file) continue;
        file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
        return;
    }
}

// Reads from offset 0 regardless of the descriptor's position. A file shorter than size hits end
// of file and returns false.
bool readAt(int fd, void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, static_cast<char*>(data) + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes from offset 0, so each job overwrites the start of the output file rather than appending.
bool writeAt(int fd, const void* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, static_cast<const char*>(data) + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// With a scene to play, the person detector, the pose model and the action model answer from what
// their inputs show; they are told apart by the shapes of their tensors. False for any other model.
bool answerFromScene(const larodJobRequest& job, const std::vector<std::vector<unsigned char>>& inputs,
                     std::vector<std::vector<unsigned char>>& outputs) {
    // Single-input jobs only, and only while a scene is loaded; everything else falls through to
    // fixtures.
    if (!hostscene::currentScene() || inputs.size() != 1) return false;
    const larodTensorDims& in = job.inputs[0]->tensorSpec.dims;
    // A missing dimension reads as 0, so a tensor with too few dimensions fails the shape checks
    // instead of reading past len.
    auto dim = [](const larodTensor* t, size_t i) { return i < t->tensorSpec.dims.len ? t->tensorSpec.dims.dims[i] : 0; };
    const bool image = in.len == 4 && in.dims[0] == 1 && in.dims[3] == 3 && inputs[0].size() == in.dims[1] * in.dims[2] * 3;
    const int height = image ? static_cast<int>(in.dims[1]) : 0, width = image ? static_cast<int>(in.dims[2]) : 0;

    if (image && outputs.size() == 4) {
        const size_t slots = outputs[1].size() / sizeof(float);
        if (slots == 0 || outputs[0].size() != slots * 4 * sizeof(float) || outputs[2].size() != slots * sizeof(float) ||
            outputs[3].size() != sizeof(float))
            return false;
        // The floats are built in float vectors and copied into the byte buffers with memcpy,
        // rather than written through cast pointers.
        std::vector<float> values[4];
        for (size_t k = 0; k < 4; ++k) values[k].assign(outputs[k].size() / sizeof(float), 0.0f);
        hostscene::encodeDetections(hostscene::findFigures(inputs[0].data(), width, height), width, height,
                                    values[0].data(), values[1].data(), values[2].data(), values[3].data(), slots);
        for (size_t k = 0; k < 4; ++k) std::memcpy(outputs[k].data(), values[k].data(), outputs[k].size());
        return true;
    }
    if (image && outputs.size() == 3) {
        const size_t rows = dim(job.outputs[0], 1), cols = dim(job.outputs[0], 2);
        const size_t channels[3] = {17, 34, 64};
        for (size_t k = 0; k < 3; ++k)
            if (dim(job.outputs[k], 1) != rows || dim(job.outputs[k], 2) != cols || dim(job.outputs[k], 3) != channels[k] ||
                outputs[k].size() != rows * cols * channels[k])
                return false;
        hostscene::encodePoses(hostscene::findFigures(inputs[0].data(), width, height), static_cast<int>(rows),
                               static_cast<int>(cols), outputs[0].data(), outputs[1].data(), outputs[2].data());
        return true;
    }
    if (in.len == 3 && outputs.size() == 1 && outputs[0].size() == 8 * sizeof(float) &&
        inputs[0].size() == in.dims[1] * in.dims[2] * sizeof(float) && in.dims[2] % 2 == 0) {
        // A function-local static that counts action answers across every job in the process;
        // larodHostReset does not clear it. Its value is passed as the run index.
        static unsigned actionRuns = 0;
        std::vector<float> volume(inputs[0].size() / sizeof(float));
        std::memcpy(volume.data(), inputs[0].data(), inputs[0].size());
        float probabilities[8];
        // The last input dimension is halved before it is handed on, which is why it must be even.
        hostscene::answerAction(volume.data(), static_cast<int>(in.dims[1]), static_cast<int>(in.dims[2] / 2),
                                probabilities, actionRuns++);
        std::memcpy(outputs[0].data(), probabilities, sizeof probabilities);
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

bool larodConnect(larodConnection** conn, larodError** error) {
    // Every public entry point takes the same recursive mutex, so the calls are serialised against
    // each other and against test control.
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    std::string msg;
    // A null out-pointer is rejected before injectedFailure, so such calls are not counted.
    if (!conn) {
        fail(LAROD_HOST_CONNECT, "", error, LAROD_ERROR_CONNECTION, "Invalid connection pointer");
        return false;
    }
    if (injectedFailure(LAROD_HOST_CONNECT, msg)) {
        fail(LAROD_HOST_CONNECT, "", error, LAROD_ERROR_CONNECTION, msg);
        return false;
    }
    auto* c = new larodConnection;
    // The connection gets its own copies of the scripted names, taken at this moment.
    for (const std::string& name : scriptedDevices()) c->devices.push_back(std::make_unique<larodDevice>(larodDevice{name}));
    *conn = c;
    state().live[LAROD_HOST_OBJ_CONNECTION]++;
    succeed(LAROD_HOST_CONNECT, "");
    return true;
}

bool larodDisconnect(larodConnection** conn, larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    std::string msg;
    if (!conn || !*conn) {
        // Counting happens even for invalid arguments, so an armed failure's okCalls still runs
        // down.
        injectedFailure(LAROD_HOST_DISCONNECT, msg);
        fail(LAROD_HOST_DISCONNECT, "", error, LAROD_ERROR_CONNECTION, "Invalid connection");
        return false;
    }
    // The connection is released even when a failure is injected: nothing else could release it.
    delete *conn;
    *conn = nullptr;
    state().live[LAROD_HOST_OBJ_CONNECTION]--;
    if (injectedFailure(LAROD_HOST_DISCONNECT, msg)) {
        fail(LAROD_HOST_DISCONNECT, "", error, LAROD_ERROR_CONNECTION, msg);
        return false;
    }
    succeed(LAROD_HOST_DISCONNECT, "");
    return true;
}

// Injection is checked before the arguments. The returned array has a null final slot and belongs
// to the caller. The devices in it belong to the connection. The log detail is the device count.
const larodDevice** larodListDevices(larodConnection* conn, size_t* numDevices, larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    std::string msg;
    if (injectedFailure(LAROD_HOST_LIST_DEVICES, msg)) {
        fail(LAROD_HOST_LIST_DEVICES, "", error, LAROD_ERROR_CONNECTION, msg);
        return nullptr;
    }
    if (!conn || !numDevices) {
        fail(LAROD_HOST_LIST_DEVICES, "", error, LAROD_ERROR_CONNECTION, "Invalid connection");
        return nullptr;
    }
    auto** list = static_cast<const larodDevice**>(std::calloc(conn->devices.size() + 1, sizeof(larodDevice*)));
    if (!list) {
        fail(LAROD_HOST_LIST_DEVICES, "", error, LAROD_ERROR_ALLOC, "Out of memory");
        return nullptr;
    }
    for (size_t i = 0; i < conn->devices.size(); ++i) list[i] = conn->devices[i].get();
    *numDevices = conn->devices.size();
    succeed(LAROD_HOST_LIST_DEVICES, std::to_string(*numDevices));
    return list;
}

// The returned string lives inside the device, so it stays valid until the owning connection is
// disconnected.
const char* larodGetDeviceName(const larodDevice* dev, larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    std::string msg;
    if (injectedFailure(LAROD_HOST_GET_DEVICE_NAME, msg)) {
        fail(LAROD_HOST_GET_DEVICE_NAME, "", error, LAROD_ERROR_DEVICE, msg);
        return nullptr;
    }
    if (!dev) {
        fail(LAROD_HOST_GET_DEVICE_NAME, "", error, LAROD_ERROR_DEVICE, "Invalid device");
        return nullptr;
    }
    succeed(LAROD_HOST_GET_DEVICE_NAME, dev->name);
    return dev->name.c_str();
}

// Checks run in this order: injected failure, connection and device, access mode, reading the
// descriptor, parsing. params is ignored, and access is validated but not stored. The unique_ptr
// frees a half-built model on every failure; release hands it over only after a successful parse.
larodModel* larodLoadModel(larodConnection* conn, const int fd, const larodDevice* dev, const larodAccess access,
                           const char* name, const larodMap* /*params*/, larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    const std::string modelName = name ? name : "";
    const std::string detail = modelName + " on " + (dev ? dev->name : std::string("(null)"));
    std::string msg;
    if (injectedFailure(LAROD_HOST_LOAD_MODEL, msg)) {
        fail(LAROD_HOST_LOAD_MODEL, detail, error, LAROD_ERROR_LOAD_MODEL, msg);
        return nullptr;
    }
    if (!conn || !dev) {
        fail(LAROD_HOST_LOAD_MODEL, detail, error, LAROD_ERROR_LOAD_MODEL, "Invalid connection or device");
        return nullptr;
    }
    if (access != LAROD_ACCESS_PRIVATE && access != LAROD_ACCESS_PUBLIC) {
        fail(LAROD_HOST_LOAD_MODEL, detail, error, LAROD_ERROR_ACCESS, "Invalid access mode");
        return nullptr;
    }
    std::string content;
    if (fd < 0 || !readWholeFd(fd, content)) {
        fail(LAROD_HOST_LOAD_MODEL, detail, error, LAROD_ERROR_FD, "Could not read model file descriptor");
        return nullptr;
    }
    auto model = std::make_unique<larodModel>();
    model->name = modelName;
    model->device = dev->name;
    std::string why;
    if (!parseModel(content, *model, why)) {
        fail(LAROD_HOST_LOAD_MODEL, detail, error, LAROD_ERROR_LOAD_MODEL, "Invalid model: " + why);
        return nullptr;
    }
    state().live[LAROD_HOST_OBJ_MODEL]++;
    succeed(LAROD_HOST_LOAD_MODEL, detail);
    return model.release();
}

// Only this function reads deleted, and it rejects a second delete of the same model. Tensor
// creation and job requests work on a deleted model as before.
bool larodDeleteModel(larodConnection* conn, larodModel* model, larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    const std::string detail = model ? model->name : std::string("(null)");
    std::string msg;
    if (injectedFailure(LAROD_HOST_DELETE_MODEL, msg)) {
        fail(LAROD_HOST_DELETE_MODEL, detail, error, LAROD_ERROR_MODEL, msg);
        return false;
    }
    if (!conn) {
        fail(LAROD_HOST_DELETE_MODEL, detail, error, LAROD_ERROR_CONNECTION, "Invalid connection");
        return false;
    }
    if (!model || model->deleted) {
        fail(LAROD_HOST_DELETE_MODEL, detail, error, LAROD_ERROR_MODEL, "Model not found");
        return false;
    }
    model->deleted = true;
    succeed(LAROD_HOST_DELETE_MODEL, detail);
    return true;
}

// Neither counted nor open to injected failures. The name is logged before the delete because it
// is read from the model.
void larodDestroyModel(larodModel** model) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    if (model && *model) {
        record("larodDestroyModel " + (*model)->name);
        delete *model;
        *model = nullptr;
        state().live[LAROD_HOST_OBJ_MODEL]--;
    } else {
        record("larodDestroyModel (null)");
    }
}

// An injected failure here reports LAROD_ERROR_ALLOC. The log detail is the model name followed by
// its input count.
larodTensor** larodCreateModelInputs(const larodModel* model, size_t* numTensors, larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    const std::string detail = model ? model->name : std::string("(null)");
    std::string msg;
    if (injectedFailure(LAROD_HOST_CREATE_MODEL_INPUTS, msg)) {
        fail(LAROD_HOST_CREATE_MODEL_INPUTS, detail, error, LAROD_ERROR_ALLOC, msg);
        return nullptr;
    }
    if (!model || !numTensors) {
        fail(LAROD_HOST_CREATE_MODEL_INPUTS, detail, error, LAROD_ERROR_MODEL, "Invalid model");
        return nullptr;
    }
    larodTensor** tensors = createTensors(model->inputs, numTensors);
    succeed(LAROD_HOST_CREATE_MODEL_INPUTS, detail + " " + std::to_string(model->inputs.size()));
    return tensors;
}

// Mirrors larodCreateModelInputs, using the model's output specs.
larodTensor** larodCreateModelOutputs(const larodModel* model, size_t* numTensors, larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    const std::string detail = model ? model->name : std::string("(null)");
    std::string msg;
    if (injectedFailure(LAROD_HOST_CREATE_MODEL_OUTPUTS, msg)) {
        fail(LAROD_HOST_CREATE_MODEL_OUTPUTS, detail, error, LAROD_ERROR_ALLOC, msg);
        return nullptr;
    }
    if (!model || !numTensors) {
        fail(LAROD_HOST_CREATE_MODEL_OUTPUTS, detail, error, LAROD_ERROR_MODEL, "Invalid model");
        return nullptr;
    }
    larodTensor** tensors = createTensors(model->outputs, numTensors);
    succeed(LAROD_HOST_CREATE_MODEL_OUTPUTS, detail + " " + std::to_string(model->outputs.size()));
    return tensors;
}

// conn is not used. Null entries are skipped, and numTensors must not exceed the array's length
// because every index below it is read. The injection check comes first, but it only decides the
// return value.
bool larodDestroyTensors(larodConnection* /*conn*/, larodTensor*** tensors, size_t numTensors, larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    std::string msg;
    const std::string detail = std::to_string(numTensors);
    // Tensors are released even when the call reports a failure, as nothing else could release them.
    bool injected = injectedFailure(LAROD_HOST_DESTROY_TENSORS, msg);
    if (tensors && *tensors) {
        for (size_t i = 0; i < numTensors; ++i) {
            if ((*tensors)[i]) {
                delete (*tensors)[i];
                state().live[LAROD_HOST_OBJ_TENSOR]--;
            }
        }
        std::free(*tensors);
        *tensors = nullptr;
    }
    if (injected) {
        fail(LAROD_HOST_DESTROY_TENSORS, detail, error, LAROD_ERROR_ALLOC, msg);
        return false;
    }
    succeed(LAROD_HOST_DESTROY_TENSORS, detail);
    return true;
}

// The returned record points into the tensor and lives as long as the tensor does. The log detail
// joins the dimensions with 'x', e.g. "1x224x224x3".
const larodTensorDims* larodGetTensorDims(const larodTensor* tensor, larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    std::string msg;
    if (injectedFailure(LAROD_HOST_GET_TENSOR_DIMS, msg)) {
        fail(LAROD_HOST_GET_TENSOR_DIMS, "", error, LAROD_ERROR_TENSOR, msg);
        return nullptr;
    }
    if (!tensor) {
        fail(LAROD_HOST_GET_TENSOR_DIMS, "", error, LAROD_ERROR_TENSOR, "Invalid tensor");
        return nullptr;
    }
    std::string dims;
    for (size_t i = 0; i < tensor->tensorSpec.dims.len; ++i) dims += (i ? "x" : "") + std::to_string(tensor->tensorSpec.dims.dims[i]);
    succeed(LAROD_HOST_GET_TENSOR_DIMS, dims);
    return &tensor->tensorSpec.dims;
}

// fcntl(F_GETFD) only checks that the descriptor is open. The number is stored as given, so the
// caller keeps ownership and must keep it open for every job that uses the tensor.
bool larodSetTensorFd(larodTensor* tensor, const int fd, larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    std::string msg;
    const std::string detail = std::to_string(fd);
    if (injectedFailure(LAROD_HOST_SET_TENSOR_FD, msg)) {
        fail(LAROD_HOST_SET_TENSOR_FD, detail, error, LAROD_ERROR_FD, msg);
        return false;
    }
    if (!tensor) {
        fail(LAROD_HOST_SET_TENSOR_FD, detail, error, LAROD_ERROR_TENSOR, "Invalid tensor");
        return false;
    }
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        fail(LAROD_HOST_SET_TENSOR_FD, detail, error, LAROD_ERROR_FD, "Invalid file descriptor");
        return false;
    }
    tensor->fd = fd;
    succeed(LAROD_HOST_SET_TENSOR_FD, detail);
    return true;
}

// The counts must equal the model's tensor counts. A pointer array may be null only when its count
// is zero. Shapes are not compared with the model. Null entries are found after copying, and the
// unique_ptr then frees the partly built request.
larodJobRequest* larodCreateJobRequest(const larodModel* model, larodTensor** inputTensors, size_t numInputs,
                                       larodTensor** outputTensors, size_t numOutputs, larodMap* /*params*/,
                                       larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    const std::string detail = model ? model->name : std::string("(null)");
    std::string msg;
    if (injectedFailure(LAROD_HOST_CREATE_JOB_REQUEST, msg)) {
        fail(LAROD_HOST_CREATE_JOB_REQUEST, detail, error, LAROD_ERROR_JOB, msg);
        return nullptr;
    }
    if (!model) {
        fail(LAROD_HOST_CREATE_JOB_REQUEST, detail, error, LAROD_ERROR_MODEL, "Invalid model");
        return nullptr;
    }
    if (numInputs != model->inputs.size() || numOutputs != model->outputs.size() ||
        (numInputs && !inputTensors) || (numOutputs && !outputTensors)) {
        fail(LAROD_HOST_CREATE_JOB_REQUEST, detail, error, LAROD_ERROR_TENSOR,
             "Tensor count does not match the model");
        return nullptr;
    }
    auto job = std::make_unique<larodJobRequest>();
    job->modelName = model->name;
    for (size_t i = 0; i < numInputs; ++i) job->inputs.push_back(inputTensors[i]);
    for (size_t i = 0; i < numOutputs; ++i) job->outputs.push_back(outputTensors[i]);
    for (const larodTensor* t : job->inputs) {
        if (!t) {
            fail(LAROD_HOST_CREATE_JOB_REQUEST, detail, error, LAROD_ERROR_TENSOR, "Null tensor");
            return nullptr;
        }
    }
    for (const larodTensor* t : job->outputs) {
        if (!t) {
            fail(LAROD_HOST_CREATE_JOB_REQUEST, detail, error, LAROD_ERROR_TENSOR, "Null tensor");
            return nullptr;
        }
    }
    state().live[LAROD_HOST_OBJ_JOB_REQUEST]++;
    succeed(LAROD_HOST_CREATE_JOB_REQUEST, detail);
    return job.release();
}

// Frees only the request; its tensors stay with the caller.
void larodDestroyJobRequest(larodJobRequest** jobReq) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    if (jobReq && *jobReq) {
        record("larodDestroyJobRequest " + (*jobReq)->modelName);
        delete *jobReq;
        *jobReq = nullptr;
        state().live[LAROD_HOST_OBJ_JOB_REQUEST]--;
    } else {
        record("larodDestroyJobRequest (null)");
    }
}

// Reads every input in full, sizes zero-filled outputs from the output tensors' specs, and fills
// them from the job handler if one is set, otherwise from the scene, otherwise from fixtures. Then
// it writes each output to its fd in turn. A failure at output k leaves the earlier outputs
// already written.
bool larodRunJob(larodConnection* conn, const larodJobRequest* jobReq, larodError** error) {
    HostState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    const std::string detail = jobReq ? jobReq->modelName : std::string("(null)");
    std::string msg;
    if (injectedFailure(LAROD_HOST_RUN_JOB, msg)) {
        fail(LAROD_HOST_RUN_JOB, detail, error, LAROD_ERROR_JOB, msg);
        return false;
    }
    if (!conn || !jobReq) {
        fail(LAROD_HOST_RUN_JOB, detail, error, LAROD_ERROR_JOB, "Invalid connection or job request");
        return false;
    }
    std::vector<std::vector<unsigned char>> inputs(jobReq->inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const larodTensor* t = jobReq->inputs[i];
        inputs[i].resize(t->tensorSpec.bytes);
        // A tensor whose descriptor holds fewer bytes than its spec fails here, before any output
        // is produced.
        if (t->fd < 0 || !readAt(t->fd, inputs[i].data(), inputs[i].size())) {
            fail(LAROD_HOST_RUN_JOB, detail, error, LAROD_ERROR_FD,
                 "Could not read input tensor " + std::to_string(i));
            return false;
        }
    }
    std::vector<std::vector<unsigned char>> outputs(jobReq->outputs.size());
    // Zero-filling gives fixtures that are short or missing a defined result of zeros.
    for (size_t k = 0; k < outputs.size(); ++k) outputs[k].assign(jobReq->outputs[k]->tensorSpec.bytes, 0);

    // The handler runs with the mutex held. It may call back into the service from the same
    // thread, and the pointers it receives are valid only for the duration of the call.
    if (s.handler) {
        std::vector<const void*> inPtrs;
        std::vector<size_t> inSizes;
        for (const auto& in : inputs) {
            inPtrs.push_back(in.data());
            inSizes.push_back(in.size());
        }
        std::vector<void*> outPtrs;
        std::vector<size_t> outSizes;
        for (auto& out : outputs) {
            outPtrs.push_back(out.data());
            outSizes.push_back(out.size());
        }
        LarodHostJob job{jobReq->modelName.c_str(), inputs.size(),    inPtrs.data(), inSizes.data(),
                         outputs.size(),            outPtrs.data(),   outSizes.data()};
        if (!s.handler(s.handlerUser, &job)) {
            fail(LAROD_HOST_RUN_JOB, detail, error, LAROD_ERROR_JOB, "Job handler reported a failure");
            return false;
        }
    } else if (!answerFromScene(*jobReq, inputs, outputs)) {
        for (size_t k = 0; k < outputs.size(); ++k) fillFromFixture(jobReq->modelName, k, outputs[k]);
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
        const larodTensor* t = jobReq->outputs[k];
        if (t->fd < 0 || !writeAt(t->fd, outputs[k].data(), outputs[k].size())) {
            fail(LAROD_HOST_RUN_JOB, detail, error, LAROD_ERROR_FD,
                 "Could not write output tensor " + std::to_string(k));
            return false;
        }
    }
    succeed(LAROD_HOST_RUN_JOB, detail);
    return true;
}

// Frees the message and the record and lowers the live error count. A null pointer, or an already
// cleared one, is a no-op.
void larodClearError(larodError** error) {
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    if (!error || !*error) return;
    std::free(const_cast<char*>((*error)->msg));
    std::free(*error);
    *error = nullptr;
    state().live[LAROD_HOST_OBJ_ERROR]--;
}

// ---- test control ----

void larodHostSetTemporaryPartSource(LarodHostTemporaryPartSource source) { g_temporaryPartSource.store(source); }

// Clears failures, counts, the handler, the device override and the memory log. Live object
// counts, the temporary-name source, the action counter and the log file on disk are kept.
void larodHostReset(void) {
    HostState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.devicesOverridden = false;
    s.devices.clear();
    for (Failure& f : s.failures) f = Failure{};
    s.callCounts.fill(0);
    s.handler = nullptr;
    s.handlerUser = nullptr;
    s.callLog.clear();
}

// A null name becomes an empty string. A count of 0 still sets the override, so new connections
// get no devices.
void larodHostSetDevices(const char* const* names, size_t count) {
    HostState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.devicesOverridden = true;
    s.devices.clear();
    for (size_t i = 0; i < count; ++i) s.devices.emplace_back(names[i] ? names[i] : "");
}

// An out-of-range call is ignored. Arming again replaces the earlier failure, including its
// remaining okCalls.
void larodHostSetFailure(LarodHostCall call, unsigned okCalls, const char* message) {
    if (call < 0 || call >= LAROD_HOST_CALL_COUNT) return;
    HostState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.failures[call] = Failure{true, okCalls, message ? message : ""};
}

void larodHostClearFailure(LarodHostCall call) {
    if (call < 0 || call >= LAROD_HOST_CALL_COUNT) return;
    HostState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.failures[call] = Failure{};
}

// Setting a null handler hands jobs back to scenes and fixtures.
void larodHostSetJobHandler(LarodHostJobHandler handler, void* user) {
    HostState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.handler = handler;
    s.handlerUser = user;
}

// Returns a copy made with strdup, which the caller must free.
char* larodHostCallLog(void) {
    HostState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return strdup(s.callLog.c_str());
}

// Clears the call counts along with the log. Armed failures and their remaining okCalls are left
// as they are.
void larodHostClearCallLog(void) {
    HostState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.callLog.clear();
    s.callCounts.fill(0);
}

// An out-of-range call reads as 0 rather than indexing past the array.
unsigned larodHostCallCount(LarodHostCall call) {
    if (call < 0 || call >= LAROD_HOST_CALL_COUNT) return 0;
    HostState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.callCounts[call];
}

// Reports objects created minus objects released for one kind; an out-of-range kind gives 0.
size_t larodHostLiveObjects(LarodHostObject kind) {
    if (kind < 0 || kind >= LAROD_HOST_OBJ_COUNT) return 0;
    HostState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.live[kind];
}

}  // extern "C"
