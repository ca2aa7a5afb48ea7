/*
 * Measures one person's motion from their findings history. getPointVolume packs the normalised
 * poses into the recogniser's input volume, updateVelocity turns the change of ground position
 * into a speed, and the agitation functions sum or average the movement of wrists, elbows, knees
 * and ankles. All results go into the history's latest finding. Except for the speed, nothing is
 * computed until the history holds HISTORY_DEPTH findings. keypointMove is the shared step: both
 * findings need a normalised pose, and the part must reach the score threshold in each.
 */
#include "AppMotion.h"

#include <chrono>

using namespace Velmor;

namespace {

// Fifteen findings; with fewer, neither the volume nor the agitations are computed.
constexpr int FULL_HISTORY = ::Kinetra::FindingsHistory::HISTORY_DEPTH;
// Findings apart (four intervals) over which the speed is measured, and averaged.
constexpr int VELOCITY_FINDINGS = 5;
// More than two findings without a normalised pose make the volume unusable, although it is still
// filled.
constexpr int MAX_INVALID_SLICES = 2;
// A part scoring below 0.1 in either finding does not count as moved.
constexpr float AGITATION_SCORE_THRESHOLD = 0.1f;
const FPoint MISSING_POINT(-100.0f, -100.0f);

// The part's movement between two findings, when both hold it.
bool keypointMove(const ::Kinetra::Finding& earlier, const ::Kinetra::Finding& later, BodypixBodyPart part,
                  float& move) {
    if (!earlier.hasNormalizedKeypoints || !later.hasNormalizedKeypoints) return false;
    FKeypoint a, b;
    if (!earlier.normalizedKeypoints.getKeypoint(part, AGITATION_SCORE_THRESHOLD, a) ||
        !later.normalizedKeypoints.getKeypoint(part, AGITATION_SCORE_THRESHOLD, b)) {
        return false;
    }
    move = a.point.distance(b.point);
    return true;
}

// (first + second + 2 x third + 2 x fourth) divided by the number of parts measured.
float weightedAgitation(const ::Kinetra::FindingsHistory& history, const BodypixBodyPart (&parts)[4]) {
    static const float weights[4] = {1.0f, 1.0f, 2.0f, 2.0f};
    float sum = 0.0f;
    int measured = 0;
    for (int i = 0; i < 4; ++i) {
        float agitation = 0.0f;
        // A part with no measurable pair still adds 0 to the sum but is left out of the divisor:
        // with only the wrists measured, at 0.3 and 0.5, the result is (0.3 + 0.5) / 2 = 0.4.
        if (calculateKeypointAverageAgitation(history, parts[i], agitation)) ++measured;
        sum += weights[i] * agitation;
    }
    return measured == 0 ? 0.0f : sum / static_cast<float>(measured);
}

float totalMovement(const ::Kinetra::FindingsHistory& history, const BodypixBodyPart (&parts)[4]) {
    float total = 0.0f;
    // Unlike weightedAgitation this is unweighted: every part's move between each consecutive pair
    // is added, so 15 findings give 14 pairs of four parts each.
    for (int i = 1; i < history.size(); ++i) {
        for (BodypixBodyPart part : parts) {
            float move = 0.0f;
            if (keypointMove(history.getFinding(i - 1), history.getFinding(i), part, move)) total += move;
        }
    }
    return total;
}

// Wrists and ankles weigh 1, elbows and knees 2.
const BodypixBodyPart HAND_PARTS[4] = {BodypixBodyPart::LeftWrist, BodypixBodyPart::RightWrist,
                                       BodypixBodyPart::LeftElbow, BodypixBodyPart::RightElbow};
const BodypixBodyPart FEET_PARTS[4] = {BodypixBodyPart::LeftAnkle, BodypixBodyPart::RightAnkle,
                                       BodypixBodyPart::LeftKnee, BodypixBodyPart::RightKnee};

}  // namespace

bool getPointVolume(const ::Kinetra::FindingsHistory& history, FPointVolume& volume) {
    if (history.size() < FULL_HISTORY) return false;
    int slice = 0;
    int invalid = 0;
    // Slice i takes the i-th finding the history yields; a finding without a normalised pose gets
    // MISSING_POINT in its slice.
    for (const ::Kinetra::Finding& finding : history) {
        if (finding.hasNormalizedKeypoints) {
            volume.setSlice(slice, finding.poseRecognizerSlice);
        } else {
            volume.setSlice(slice, MISSING_POINT);
            ++invalid;
        }
        ++slice;
    }
    return invalid <= MAX_INVALID_SLICES;
}

void updateVelocity(::Kinetra::FindingsHistory& history) {
    const int size = history.size();
    // With fewer than five findings both speeds keep their values, which is 0 for a new finding.
    if (size < VELOCITY_FINDINGS) return;
    const ::Kinetra::Finding& past = history.getFinding(size - VELOCITY_FINDINGS);
    ::Kinetra::Finding& latest = history.getLatestFinding();
    // Example: past and latest 2 s apart and 2 m apart on the ground give 2 / 2 × 3.6 = 3.6 km/h.
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(latest.timeStamp - past.timeStamp);
    const float elapsed = static_cast<float>(elapsedMs.count()) / 1000.0f;
    const float distance = past.worldLocation.distance(latest.worldLocation);
    // A stand-in position from before calibration is no place to measure a speed from: on the first
    // calibrated passes it would make everyone run.
    const bool measurable = !past.worldLocationUnknown && !latest.worldLocationUnknown;
    // When no time has passed, or either position was taken before calibration, worldVelocity
    // keeps its earlier value.
    if (elapsed > 0.0f && measurable) latest.worldVelocity = distance / elapsed * 3.6f;

    float sum = 0.0f;
    // The mean divides by five even when some of those findings never got a speed; an all-zero sum
    // leaves averageVelocity as it was.
    for (int i = size - VELOCITY_FINDINGS; i < size; ++i) sum += history.getFinding(i).worldVelocity;
    if (sum > 0.0f) latest.averageVelocity = sum / static_cast<float>(VELOCITY_FINDINGS);
}

bool calculateKeypointAverageAgitation(const ::Kinetra::FindingsHistory& history, BodypixBodyPart part,
                                       float& agitation) {
    agitation = 0.0f;
    // agitation is zeroed first, so every false return leaves it at 0.
    if (history.size() < FULL_HISTORY) return false;
    float total = 0.0f;
    int pairs = 0;
    for (int i = 1; i < history.size(); ++i) {
        float move = 0.0f;
        if (keypointMove(history.getFinding(i - 1), history.getFinding(i), part, move)) {
            total += move;
            ++pairs;
        }
    }
    if (pairs == 0) return false;
    agitation = total / static_cast<float>(pairs);
    return true;
}

void updateAverageHandsAgitation(::Kinetra::FindingsHistory& history) {
    if (history.size() < FULL_HISTORY) return;
    history.getLatestFinding().handsAgitation = weightedAgitation(history, HAND_PARTS);
}

void updateAverageFeetAgitation(::Kinetra::FindingsHistory& history) {
    if (history.size() < FULL_HISTORY) return;
    history.getLatestFinding().feetAgitation = weightedAgitation(history, FEET_PARTS);
}

void updateHandsAgitation(::Kinetra::FindingsHistory& history) {
    if (history.size() < FULL_HISTORY) return;
    history.getLatestFinding().handsAgitation = totalMovement(history, HAND_PARTS);
}

void updateFeetAgitation(::Kinetra::FindingsHistory& history) {
    if (history.size() < FULL_HISTORY) return;
    history.getLatestFinding().feetAgitation = totalMovement(history, FEET_PARTS);
}
