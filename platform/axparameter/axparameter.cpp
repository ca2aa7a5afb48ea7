// Host stand-in for the camera's parameter store: named parameters from a file, with test overrides.
#include "axsdk/axparameter.h"
#include "host/axparameter_host.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// Each handle keeps only the application name; `ax_parameter_get` checks that the handle is
// non-null but never reads the name.
struct _AXParameter {
    std::string appName;
};

namespace {

// Every field is read and written under `mutex`. `failures` maps a call name to its remaining
// injected failures: 0 means none, and a negative count means every call.
struct HostState {
    std::mutex mutex;
    std::map<std::string, int> failures;
    std::map<std::string, std::optional<std::string>> overrides;  // nullopt: hidden
    int openHandles = 0;
    int getCount = 0;
};

HostState& state() {
    // Never destroyed: the service outlives every client, whose globals may call it during exit.
    static HostState* s = new HostState;
    return *s;
}

// The caller must hold the mutex. A count of 2 fails the next two calls and then reaches 0; a
// negative count is never decremented, so it fails forever.
bool injectedFailure(const char* call) {
    HostState& s = state();
    auto it = s.failures.find(call);
    if (it == s.failures.end() || it->second == 0) return false;
    if (it->second > 0) it->second--;
    return true;
}

std::string parameterFile() {
    const char* dir = std::getenv("HOST_PLATFORM_DIR");
    // An empty HOST_PLATFORM_DIR counts as unset.
    return std::string((dir && *dir) ? dir : "./hostplatform") + "/parameters.conf";
}

// Read on every lookup so that the file can change while the program runs.
std::optional<std::string> lookUpInFile(const std::string& name) {
    // A missing or unreadable file gives no lines, so every name without an override is reported
    // as not found.
    std::ifstream file(parameterFile());
    std::string line;
    while (std::getline(file, line)) {
        // Drops the carriage return of CRLF files, so it does not end up in the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        // The key is everything before the first '=', with no trimming, so "Name = v" has the key
        // "Name ". `line[0]` is in range because a found '=' implies a non-empty line.
        if (eq == std::string::npos || line[0] == '#') continue;
        // Both the prefix and its length must match. For example, name "Res" against
        // "Resolution=x" fails because eq is 10, not 3. The first matching line wins, and the
        // value keeps any later '='.
        if (line.compare(0, eq, name) == 0 && eq == name.size()) return line.substr(eq + 1);
    }
    return std::nullopt;
}

}  // namespace

extern "C" {

GQuark ax_parameter_error_quark(void) {
    return g_quark_from_static_string("ax-parameter-error-quark");
}

AXParameter* ax_parameter_new(const gchar* app_name, GError** error) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The injected failure is checked before the arguments, so it uses up a count even when
    // `app_name` is null.
    if (injectedFailure("ax_parameter_new")) {
        g_set_error_literal(error, AX_PARAMETER_ERROR, AX_PARAMETER_ERROR_FAILED,
                            "Injected failure of ax_parameter_new");
        return nullptr;
    }
    if (!app_name) {
        g_set_error_literal(error, AX_PARAMETER_ERROR, AX_PARAMETER_ERROR_ARGUMENT, "Application name is null");
        return nullptr;
    }
    // Only successful opens count, so a failed `ax_parameter_new` never needs a matching free.
    s.openHandles++;
    return new AXParameter{app_name};
}

void ax_parameter_free(AXParameter* parameter) {
    // Freeing null leaves the open-handle count unchanged.
    if (!parameter) return;
    delete parameter;
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.openHandles--;
}

gboolean ax_parameter_get(AXParameter* parameter, const gchar* name, gchar** value, GError** error) {
    std::optional<std::string> found;
    {
        HostState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Counts every call, including failed ones.
        s.getCount++;
        if (injectedFailure("ax_parameter_get")) {
            g_set_error_literal(error, AX_PARAMETER_ERROR, AX_PARAMETER_ERROR_FAILED,
                                "Injected failure of ax_parameter_get");
            return FALSE;
        }
        if (!parameter || !name || !value) {
            g_set_error_literal(error, AX_PARAMETER_ERROR, AX_PARAMETER_ERROR_ARGUMENT, "Invalid argument");
            return FALSE;
        }
        // An override decides under the lock: a value skips the file, and a hidden entry reports
        // not found even when the file has the name.
        auto it = s.overrides.find(name);
        if (it != s.overrides.end()) {
            if (!it->second) {
                g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_ERROR_NOT_FOUND, "Parameter %s not found", name);
                return FALSE;
            }
            found = it->second;
        }
    }
    // The file is read after the lock is released, so slow file reads do not block the other
    // calls.
    if (!found) found = lookUpInFile(name);
    if (!found) {
        g_set_error(error, AX_PARAMETER_ERROR, AX_PARAMETER_ERROR_NOT_FOUND, "Parameter %s not found", name);
        return FALSE;
    }
    *value = g_strdup(found->c_str());
    return TRUE;
}

void axParameterHostSetFailure(const char* call, int count) {
    if (!call) return;
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces any earlier count; 0 turns the failure off.
    s.failures[call] = count;
}

void axParameterHostSetParameter(const char* name, const char* value) {
    if (!name) return;
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (value)
        s.overrides[name] = std::string(value);
    else
        s.overrides[name] = std::nullopt;
}

// The open-handle count survives, because handles opened before the reset are still live.
void axParameterHostReset(void) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
    s.overrides.clear();
    s.getCount = 0;
}

int axParameterHostOpenHandles(void) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.openHandles;
}

int axParameterHostGetCount(void) {
    HostState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.getCount;
}

}  // extern "C"
