/*
 * Lists the frame sizes offered by the camera's video channels and picks the largest one that fits
 * a wanted aspect ratio. getCameraResolutions walks every channel, releasing each result and the
 * channel list, and the CSV and matching functions each call it afresh.
 */
#include <cmath>
#include <limits>

#include <vdo-channel.h>
#include <vdo-stream.h>

#include "CameraManager.h"
#include "Logger.h"

namespace Velmor {

ResolutionSet getCameraResolutions() {
    ResolutionSet resolutions;
    GError* error = nullptr;
    GList* channels = vdo_channel_get_all(&error);
    // Without the channel list the result is empty, after the error is freed.
    if (!channels) {
        g_haldenLogger.error("getCameraResolutions: Failed to get all channels.");
        free_error(error);
        return resolutions;
    }
    g_haldenLogger.info("getCameraResolutions: Successfully got all channels.");
    for (GList* item = channels; item; item = item->next) {
        GError* channelError = nullptr;
        VdoResolutionSet* set =
            vdo_channel_get_resolutions(static_cast<VdoChannel*>(item->data), nullptr, &channelError);
        // A channel that fails is skipped silently, and its error is released either way.
        free_error(channelError);
        if (!set) continue;
        for (gsize i = 0; i < set->count; ++i)
            resolutions.insert(Resolution(set->resolutions[i].width, set->resolutions[i].height));
        g_free(set);
    }
    g_list_free_full(channels, g_object_unref);
    return resolutions;
}

std::string getCamerasResolutionsAsCsv() {
    std::string csv;
    for (const Resolution& resolution : getCameraResolutions())
        csv += std::to_string(resolution.width) + "x" + std::to_string(resolution.height) + ",";
    return csv;
}

Resolution getHighestCompatibleResolution(Resolution target) {
    const ResolutionSet cameraResolutions = getCameraResolutions();
    const float ratio = target.aspectRatio();
    const bool portrait = ratio < 1.0f;
    // A zero ratio (zero height) counts as portrait with an infinite ratio: nothing matches.
    const float targetRatio =
        portrait ? (ratio == 0.0f ? std::numeric_limits<float>::infinity() : 1.0f / ratio) : ratio;
    Resolution best(0, 0);
    for (const Resolution& resolution : cameraResolutions) {
        // Camera modes are compared in landscape form within 1e-6. The widest match wins, the
        // first seen wins on ties, and (0,0) stays when nothing matches. For a portrait target,
        // the winner is transposed back.
        if (std::fabs(resolution.aspectRatio() - targetRatio) < 0.000001f && resolution.width > best.width)
            best = resolution;
    }
    return portrait ? best.transpose() : best;
}

}  // namespace Velmor
