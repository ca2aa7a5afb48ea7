/*
 * Derives judgments about a pose from its keypoints: torso anchor points, a body size, a
 * normalized copy, a plausibility check, the facing direction and where each arm is. Every read
 * uses a cutoff of 0.15, and a keypoint counts as present only when its score is strictly above
 * it. The shoulder, hip and leg anchors fall back to a single visible side. Size, center and
 * facing feed normalize and the arm classifier. setKeypoint stores a keypoint and rebuilds the
 * edge list that isMonster measures. These members are instantiated only for BodypixBodyPart.
 */
#include <algorithm>
#include <climits>

#include "Logger.h"
#include "PoseBase.h"

namespace Velmor {

namespace {

// Compared with a strict greater-than, so a keypoint scored exactly 0.15 counts as missing.
const float ANALYSIS_THRESHOLD = 0.15f;

using BP = BodypixBodyPart;

// Largest y of the present parts, at least 0.
template <typename BodyPartT>
int lowestY(const Skeleton<BodyPartT>& skeleton, std::initializer_list<BodyPartT> parts)
{
    // Starting at 0 means that with no part present the result is 0, the top row of the image.
    int y = 0;
    for (BodyPartT part : parts) {
        if (skeleton.hasKeypoint(part, ANALYSIS_THRESHOLD)) {
            y = std::max(y, skeleton.keypoints().get(part).point.y);
        }
    }
    return y;
}

// Smallest y of the present parts, INT_MAX when none is present.
template <typename BodyPartT>
int highestY(const Skeleton<BodyPartT>& skeleton, std::initializer_list<BodyPartT> parts)
{
    // INT_MAX when nothing is present makes any "shoulder lower than this" test in isMonster
    // false, so missing lower parts never flag a pose.
    int y = INT_MAX;
    for (BodyPartT part : parts) {
        if (skeleton.hasKeypoint(part, ANALYSIS_THRESHOLD)) {
            y = std::min(y, skeleton.keypoints().get(part).point.y);
        }
    }
    return y;
}

// outward is +1 when the arm's outer side lies toward larger x, -1 when toward smaller x.
template <typename BodyPartT>
ArmPosition getArmPosition(const Skeleton<BodyPartT>& skeleton, BodyPartT wristPart, BodyPartT shoulderPart,
                           bool leftArm)
{
    using Keypoint = typename Skeleton<BodyPartT>::Keypoint;
    Keypoint leftShoulder;
    Keypoint rightShoulder;
    if (!skeleton.getKeypoint(BodyPartT::LeftShoulder, ANALYSIS_THRESHOLD, leftShoulder) ||
        !skeleton.getKeypoint(BodyPartT::RightShoulder, ANALYSIS_THRESHOLD, rightShoulder)) {
        return ArmPosition::Unknown;
    }
    FPoint superior;
    if (!skeleton.getHeadlessSuperior(superior)) {
        return ArmPosition::Unknown;
    }
    Keypoint wrist;
    if (!skeleton.getKeypoint(wristPart, ANALYSIS_THRESHOLD, wrist)) {
        return ArmPosition::Unknown;
    }
    // Image y grows downward, so a wrist with a smaller y than the shoulder midpoint is above the
    // shoulders.
    if (static_cast<float>(wrist.point.y) < superior.y) {
        return ArmPosition::Up;
    }

    const BodyAttitude attitude = skeleton.getBodyAttitude();
    const float shoulderDistance = leftShoulder.distance(rightShoulder);
    const Keypoint& shoulder = (shoulderPart == BodyPartT::LeftShoulder) ? leftShoulder : rightShoulder;
    // outward stays 0 for StageLeft, StageRight and Unknown, so neither Out nor In can be returned
    // for those facings.
    int outward = 0;
    if (attitude == BodyAttitude::Anterior) {
        outward = leftArm ? 1 : -1;
    } else if (attitude == BodyAttitude::Posterior) {
        outward = leftArm ? -1 : 1;
    }
    const float wristX = static_cast<float>(wrist.point.x);
    const float shoulderX = static_cast<float>(shoulder.point.x);
    // Example: outward +1, shoulder x 200, shoulders 100 apart: a wrist at x 301 is Out, one at
    // 300 is not.
    if ((outward > 0 && wristX > shoulderX + shoulderDistance) ||
        (outward < 0 && wristX < shoulderX - shoulderDistance)) {
        return ArmPosition::Out;
    }

    FPoint hipMedian;
    if (!skeleton.getHipMedian(hipMedian)) {
        return ArmPosition::Unknown;
    }
    // The stomach line lies halfway from the shoulders down to the hips. Example: superior
    // (100,100), hip median (100,300): distance 200, stomachY 200, so a wrist at y 250 is Down.
    const float stomachY = hipMedian.y - superior.distance(hipMedian) / 2.0f;
    if (stomachY < static_cast<float>(wrist.point.y)) {
        return ArmPosition::Down;
    }
    // The wrist is on the inner side of its own shoulder. This is an integer comparison, so a
    // wrist directly under the shoulder is not In.
    if ((outward > 0 && wrist.point.x < shoulder.point.x) || (outward < 0 && wrist.point.x > shoulder.point.x)) {
        return ArmPosition::In;
    }
    // A wrist between shoulder and stomach height that lies up to one shoulder width outside its
    // shoulder lands here.
    return ArmPosition::Unknown;
}

}  // namespace

template <typename BodyPartT>
bool Skeleton<BodyPartT>::hasKeypoint(BodyPartT bodyPart, float threshold) const
{
    return _keypoints.get(bodyPart).score > threshold;
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::getKeypoint(BodyPartT bodyPart, float threshold, Keypoint& out) const
{
    const Keypoint& keypoint = _keypoints.get(bodyPart);
    // Written as a negated greater-than so a NaN score also counts as missing. out is left
    // untouched on failure.
    if (!(keypoint.score > threshold)) {
        return false;
    }
    out = keypoint;
    return true;
}

template <typename BodyPartT>
FPoint Skeleton<BodyPartT>::getMidpoint(const Keypoint& keypoint0, const Keypoint& keypoint1)
{
    // The coordinates are summed as integers, so a half pixel survives. Example: x 3 and 4 give
    // 3.5.
    return FPoint(static_cast<float>(keypoint0.point.x + keypoint1.point.x) / 2.0f,
                  static_cast<float>(keypoint0.point.y + keypoint1.point.y) / 2.0f);
}

// With both parts present the result is their midpoint, with one it is that point, and with
// neither it returns false and leaves out unchanged.
template <typename BodyPartT>
bool Skeleton<BodyPartT>::useKeypoint(BodyPartT bodyPart0, BodyPartT bodyPart1, float threshold, FPoint& out) const
{
    Keypoint keypoint0;
    Keypoint keypoint1;
    const bool has0 = getKeypoint(bodyPart0, threshold, keypoint0);
    const bool has1 = getKeypoint(bodyPart1, threshold, keypoint1);
    if (has0 && has1) {
        out = getMidpoint(keypoint0, keypoint1);
    } else if (has0 || has1) {
        const IPoint& point = has0 ? keypoint0.point : keypoint1.point;
        out = FPoint(static_cast<float>(point.x), static_cast<float>(point.y));
    } else {
        return false;
    }
    return true;
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::getHeadlessSuperior(FPoint& out) const
{
    return useKeypoint(BodyPartT::LeftShoulder, BodyPartT::RightShoulder, ANALYSIS_THRESHOLD, out);
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::hasHeadlessSuperior() const
{
    FPoint ignored;
    return getHeadlessSuperior(ignored);
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::getInferior(FPoint& out) const
{
    // Ankles are preferred. Knees are read only when neither ankle is present, because || stops at
    // the first success.
    return useKeypoint(BodyPartT::LeftAnkle, BodyPartT::RightAnkle, ANALYSIS_THRESHOLD, out) ||
           useKeypoint(BodyPartT::LeftKnee, BodyPartT::RightKnee, ANALYSIS_THRESHOLD, out);
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::hasInferior() const
{
    FPoint ignored;
    return getInferior(ignored);
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::hasExtremity() const
{
    return hasKeypoint(BodyPartT::LeftWrist, ANALYSIS_THRESHOLD) ||
           hasKeypoint(BodyPartT::RightWrist, ANALYSIS_THRESHOLD) ||
           hasKeypoint(BodyPartT::LeftElbow, ANALYSIS_THRESHOLD) ||
           hasKeypoint(BodyPartT::RightElbow, ANALYSIS_THRESHOLD);
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::getHipMedian(FPoint& out) const
{
    // One visible hip is enough here, while getSkeletonCenter below needs both hips.
    return useKeypoint(BodyPartT::LeftHip, BodyPartT::RightHip, ANALYSIS_THRESHOLD, out);
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::getSkeletonCenter(FPoint& out) const
{
    Keypoint leftHip;
    Keypoint rightHip;
    if (!getKeypoint(BodyPartT::LeftHip, ANALYSIS_THRESHOLD, leftHip) ||
        !getKeypoint(BodyPartT::RightHip, ANALYSIS_THRESHOLD, rightHip)) {
        return false;
    }
    out = getMidpoint(leftHip, rightHip);
    return true;
}

// Shoulders to ankles (or knees); a pose without a visible wrist or elbow has no size.
template <typename BodyPartT>
float Skeleton<BodyPartT>::getSkeletonSize() const
{
    // A pose without this has size 0, which normalize rejects.
    if (!hasExtremity()) {
        return 0.0f;
    }
    FPoint superior;
    FPoint inferior;
    if (!getHeadlessSuperior(superior) || !getInferior(inferior)) {
        return 0.0f;
    }
    // Example: superior (100,100), inferior (100,500) gives size 400.
    return superior.distance(inferior);
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::normalize(KeypointsT<BodyPartT, float>& out) const
{
    FPoint center;
    if (!getSkeletonCenter(center)) {
        return false;
    }
    const float size = getSkeletonSize();
    if (size <= 0.0f) {
        return false;
    }
    // The transform is built from the two-hip center and the reciprocal of the size. Example: size
    // 400 gives a factor of 0.0025.
    const IsometricScalingTransform<int> transform(center, 1.0f / size);
    KeypointsT<BodyPartT, float> normalized;
    // Every stored keypoint is carried over with its score, including those at or below the
    // cutoff. out is written only on success.
    for (const Keypoint& keypoint : _keypoints) {
        normalized.add(KeypointT<BodyPartT, float>(transform(keypoint.point), keypoint.bodyPart, keypoint.score));
    }
    out = normalized;
    return true;
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::isMonster() const
{
    const int lowestShoulderY = lowestY(*this, {BodyPartT::LeftShoulder, BodyPartT::RightShoulder});
    const int highestHipY = highestY(*this, {BodyPartT::LeftHip, BodyPartT::RightHip});
    const int highestKneeY = highestY(*this, {BodyPartT::LeftKnee, BodyPartT::RightKnee});
    const int highestAnkleY = highestY(*this, {BodyPartT::LeftAnkle, BodyPartT::RightAnkle});
    // A larger y is lower in the image. Example: a shoulder at y 400 with a hip at y 300 is
    // flagged.
    if (lowestShoulderY > highestHipY || lowestShoulderY > highestKneeY || lowestShoulderY > highestAnkleY) {
        g_haldenLogger.info("Monster detected: Shoulders below hips/knees/ankles");
        return true;
    }

    const int lowestHeadY = lowestY(*this, {BodyPartT::Nose, BodyPartT::LeftEye, BodyPartT::RightEye,
                                            BodyPartT::LeftEar, BodyPartT::RightEar});
    // With no hip present highestHipY is INT_MAX, so this test never fires.
    if (lowestHeadY > highestHipY) {
        g_haldenLogger.info("Monster detected: Head below hips");
        return true;
    }

    float longestEdge = 0.0f;
    for (const Edge<BodyPartT>& edge : _edges) {
        longestEdge = std::max(longestEdge, edge.keypoint0.distance(edge.keypoint1));
    }
    // When getSkeletonSize yields 0 (no wrist or elbow, no shoulder, or no ankle or knee), any
    // edge of nonzero length makes this true.
    if (getSkeletonSize() < longestEdge) {
        g_haldenLogger.info("Monster detected: Longest edge greater than headless height");
        return true;
    }
    return false;
}

template <typename BodyPartT>
BodyAttitude Skeleton<BodyPartT>::getBodyAttitude() const
{
    Keypoint leftShoulder;
    Keypoint rightShoulder;
    const bool hasLeft = getKeypoint(BodyPartT::LeftShoulder, ANALYSIS_THRESHOLD, leftShoulder);
    const bool hasRight = getKeypoint(BodyPartT::RightShoulder, ANALYSIS_THRESHOLD, rightShoulder);
    // Example with left shoulder x 300 and right shoulder x 200: a nose at 250 gives Anterior, at
    // 320 gives StageLeft, and at 150 gives Posterior. Both shoulders with no nose give Posterior.
    if (hasLeft && hasRight) {
        Keypoint nose;
        if (!getKeypoint(BodyPartT::Nose, ANALYSIS_THRESHOLD, nose)) {
            return BodyAttitude::Posterior;
        }
        // This test runs first, so with the shoulders crossed a nose right of the left shoulder
        // gives StageLeft even if it is also left of the right shoulder.
        if (nose.point.x > leftShoulder.point.x) {
            return BodyAttitude::StageLeft;
        }
        if (nose.point.x < rightShoulder.point.x) {
            return BodyAttitude::Posterior;
        }
        return BodyAttitude::Anterior;
    }
    // A single visible shoulder decides the facing: left alone gives StageRight, right alone gives
    // StageLeft.
    if (hasLeft) {
        return BodyAttitude::StageRight;
    }
    if (hasRight) {
        return BodyAttitude::StageLeft;
    }
    return BodyAttitude::Unknown;
}

template <typename BodyPartT>
ArmPosition Skeleton<BodyPartT>::getLeftArmPosition() const
{
    return getArmPosition(*this, BodyPartT::LeftWrist, BodyPartT::LeftShoulder, true);
}

template <typename BodyPartT>
ArmPosition Skeleton<BodyPartT>::getRightArmPosition() const
{
    return getArmPosition(*this, BodyPartT::RightWrist, BodyPartT::RightShoulder, false);
}

template <typename BodyPartT>
bool Skeleton<BodyPartT>::uncross(BodyPartT firstPart, BodyPartT secondPart, float threshold)
{
    Keypoint first;
    Keypoint second;
    // The swap happens when first is at the same x as second or to its right. Both keypoints must
    // pass the threshold.
    if (!getKeypoint(firstPart, threshold, first) || !getKeypoint(secondPart, threshold, second) ||
        first.point.x < second.point.x) {
        return false;
    }
    // Each keypoint's data is stored under the other part's label. Each call rebuilds the edges.
    setKeypoint(secondPart, first);
    setKeypoint(firstPart, second);
    return true;
}

template <typename BodyPartT>
void Skeleton<BodyPartT>::setKeypoint(BodyPartT bodyPart, Keypoint& keypoint)
{
    // This relabels the caller's keypoint, because it is taken by non-const reference.
    keypoint.bodyPart = bodyPart;
    setKeypoint(keypoint);
}

template <typename BodyPartT>
void Skeleton<BodyPartT>::setKeypoint(Keypoint& keypoint)
{
    _keypoints.add(keypoint);
    // The edges are rebuilt from all keypoints after every change, so isMonster measures the
    // current geometry.
    _edges = getEdges(_keypoints);
}

// The member definitions live only in this file, so other files can use these members only for the
// body-part type instantiated below.
template bool Skeleton<BP>::hasKeypoint(BP, float) const;
template bool Skeleton<BP>::getKeypoint(BP, float, Keypoint&) const;
template FPoint Skeleton<BP>::getMidpoint(const Keypoint&, const Keypoint&);
template bool Skeleton<BP>::useKeypoint(BP, BP, float, FPoint&) const;
template bool Skeleton<BP>::getHeadlessSuperior(FPoint&) const;
template bool Skeleton<BP>::hasHeadlessSuperior() const;
template bool Skeleton<BP>::getInferior(FPoint&) const;
template bool Skeleton<BP>::hasInferior() const;
template bool Skeleton<BP>::hasExtremity() const;
template bool Skeleton<BP>::getHipMedian(FPoint&) const;
template bool Skeleton<BP>::getSkeletonCenter(FPoint&) const;
template float Skeleton<BP>::getSkeletonSize() const;
template bool Skeleton<BP>::normalize(FKeypoints&) const;
template bool Skeleton<BP>::isMonster() const;
template BodyAttitude Skeleton<BP>::getBodyAttitude() const;
template ArmPosition Skeleton<BP>::getLeftArmPosition() const;
template ArmPosition Skeleton<BP>::getRightArmPosition() const;
template bool Skeleton<BP>::uncross(BP, BP, float);
template void Skeleton<BP>::setKeypoint(BP, Keypoint&);
template void Skeleton<BP>::setKeypoint(Keypoint&);

}  // namespace Velmor
