/*
 * Repairs a BodyPix skeleton in place through three passes that fixSkeleton runs in a fixed order.
 * First, keypoints that sit on the wrong side for the facing direction are swapped. Next, hips
 * that are too narrow on a body seen from behind are widened. Last, knees, ankles, elbows and
 * wrists that have collapsed together are pushed apart. Every write goes through setKeypoint, so
 * each later pass reads the edits of the earlier ones. Keypoints are read with a 0.1 cutoff, while
 * the facing direction is decided by getBodyAttitude with its own 0.15 cutoff.
 */
#include "SkeletonRepair.h"


namespace Velmor {

namespace {

const float REPAIR_THRESHOLD = 0.1f;

using BP = BodypixBodyPart;

// Truncates toward zero. Example: 149.7 gives 149, and -2.5 gives -2.
int truncated(float x)
{
    return static_cast<int>(x);
}

struct SidePair {
    BP left;
    BP right;
};

// The legs are handled before the arms. Each pair is left part first, right part second.
const SidePair UNCROSS_ORDER[] = {
    {BP::LeftHip, BP::RightHip},           {BP::LeftKnee, BP::RightKnee},     {BP::LeftAnkle, BP::RightAnkle},
    {BP::LeftShoulder, BP::RightShoulder}, {BP::LeftElbow, BP::RightElbow}, {BP::LeftWrist, BP::RightWrist},
};

}  // namespace

void chiropractor(Skeleton<BP>& skeleton)
{
    // The facing is read once, so swapping the shoulders inside the loop does not change the
    // direction used for later pairs. Sideways or Unknown facings change nothing.
    const BodyAttitude attitude = skeleton.getBodyAttitude();
    for (const SidePair& pair : UNCROSS_ORDER) {
        if (attitude == BodyAttitude::Posterior) {
            // Seen from behind, a left part must have the smaller x, so the pair is swapped when
            // left x is at least right x. Seen from the front the order is reversed.
            skeleton.uncross(pair.left, pair.right, REPAIR_THRESHOLD);
        } else if (attitude == BodyAttitude::Anterior) {
            skeleton.uncross(pair.right, pair.left, REPAIR_THRESHOLD);
        }
    }
}

void dietician(Skeleton<BP>& skeleton)
{
    if (skeleton.getBodyAttitude() != BodyAttitude::Posterior) {
        return;
    }
    Keypoint leftHip;
    Keypoint rightHip;
    Keypoint leftShoulder;
    Keypoint rightShoulder;
    if (!skeleton.getKeypoint(BP::LeftHip, REPAIR_THRESHOLD, leftHip) ||
        !skeleton.getKeypoint(BP::RightHip, REPAIR_THRESHOLD, rightHip) ||
        !skeleton.getKeypoint(BP::LeftShoulder, REPAIR_THRESHOLD, leftShoulder) ||
        !skeleton.getKeypoint(BP::RightShoulder, REPAIR_THRESHOLD, rightShoulder)) {
        return;
    }
    const float shoulderWidth = leftShoulder.distance(rightShoulder);
    // Example: shoulders 300 apart give a threshold of 200. Hips 150 apart are reset to the
    // shoulder midpoint x plus and minus 100, and their y is kept.
    const float hipThreshold = shoulderWidth / 1.5f;
    const float midCollarboneX = static_cast<float>(leftShoulder.point.x + rightShoulder.point.x) / 2.0f;
    const float hipWidth = leftHip.distance(rightHip);
    if (hipWidth < hipThreshold) {
        rightHip.point.x = truncated(midCollarboneX + hipThreshold / 2.0f);
        leftHip.point.x = truncated(midCollarboneX - hipThreshold / 2.0f);
        skeleton.setKeypoint(rightHip);
        skeleton.setKeypoint(leftHip);
    }
}

void neurologist(Skeleton<BP>& skeleton)
{
    const BodyAttitude attitude = skeleton.getBodyAttitude();
    if (attitude != BodyAttitude::Anterior && attitude != BodyAttitude::Posterior) {
        return;
    }
    Keypoint leftHip;
    Keypoint rightHip;
    Keypoint leftKnee;
    Keypoint rightKnee;
    if (!skeleton.getKeypoint(BP::LeftHip, REPAIR_THRESHOLD, leftHip) ||
        !skeleton.getKeypoint(BP::RightHip, REPAIR_THRESHOLD, rightHip) ||
        !skeleton.getKeypoint(BP::LeftKnee, REPAIR_THRESHOLD, leftKnee) ||
        !skeleton.getKeypoint(BP::RightKnee, REPAIR_THRESHOLD, rightKnee)) {
        return;
    }
    const float averageFemurLength = (leftHip.distance(leftKnee) + rightHip.distance(rightKnee)) / 2.0f;
    // Example: femurs of 180 and 220 average 200, giving a radius of 50. Each kidney x lies
    // halfway between its hip and the hip midpoint.
    const float radiusThreshold = averageFemurLength / 4.0f;
    const FPoint bellyButton(static_cast<float>(leftHip.point.x + rightHip.point.x) / 2.0f,
                             static_cast<float>(leftHip.point.y + rightHip.point.y) / 2.0f);
    const float leftKidneyX = (static_cast<float>(leftHip.point.x) + bellyButton.x) / 2.0f;
    const float rightKidneyX = (static_cast<float>(rightHip.point.x) + bellyButton.x) / 2.0f;

    Keypoint leftAnkle;
    Keypoint rightAnkle;
    if (attitude == BodyAttitude::Posterior) {
        if (leftKnee.distance(rightKnee) < radiusThreshold) {
            // Only one knee moves, the right one when it lies inside of its kidney. It is set
            // under its hip.
            if (rightKidneyX > static_cast<float>(rightKnee.point.x)) {
                rightKnee.point.x = rightHip.point.x;
                skeleton.setKeypoint(rightKnee);
            } else if (leftKidneyX < static_cast<float>(leftKnee.point.x)) {
                leftKnee.point.x = leftHip.point.x;
                skeleton.setKeypoint(leftKnee);
            }
        }
        if (skeleton.getKeypoint(BP::LeftAnkle, REPAIR_THRESHOLD, leftAnkle) &&
            skeleton.getKeypoint(BP::RightAnkle, REPAIR_THRESHOLD, rightAnkle) &&
            leftAnkle.distance(rightAnkle) < radiusThreshold) {
            if (rightKidneyX > static_cast<float>(rightAnkle.point.x)) {
                // This uses the local knee copy, so a knee moved just above is the one the ankle
                // follows.
                rightAnkle.point.x = rightKnee.point.x;
                skeleton.setKeypoint(rightAnkle);
            } else if (leftKidneyX < static_cast<float>(leftAnkle.point.x)) {
                leftAnkle.point.x = leftKnee.point.x;
                skeleton.setKeypoint(leftAnkle);
            }
        }
        Keypoint leftElbow;
        Keypoint rightElbow;
        if (skeleton.getKeypoint(BP::LeftElbow, REPAIR_THRESHOLD, leftElbow) &&
            skeleton.getKeypoint(BP::RightElbow, REPAIR_THRESHOLD, rightElbow) &&
            leftElbow.distance(rightElbow) < radiusThreshold) {
            // An elbow on the wrong side of the hip midpoint is set one radius outside its hip.
            if (static_cast<float>(rightElbow.point.x) < bellyButton.x) {
                rightElbow.point.x = truncated(static_cast<float>(rightHip.point.x) + radiusThreshold);
                skeleton.setKeypoint(rightElbow);
            } else if (static_cast<float>(leftElbow.point.x) > bellyButton.x) {
                leftElbow.point.x = truncated(static_cast<float>(leftHip.point.x) - radiusThreshold);
                skeleton.setKeypoint(leftElbow);
            }
        }
        Keypoint wrist;
        // The wrists are checked on their own, with no closeness test. Both may move.
        if (skeleton.getKeypoint(BP::RightWrist, REPAIR_THRESHOLD, wrist) &&
            static_cast<float>(wrist.point.x) < bellyButton.x) {
            wrist.point.x = truncated(static_cast<float>(rightHip.point.x) + radiusThreshold);
            skeleton.setKeypoint(wrist);
        }
        if (skeleton.getKeypoint(BP::LeftWrist, REPAIR_THRESHOLD, wrist) &&
            static_cast<float>(wrist.point.x) > bellyButton.x) {
            wrist.point.x = truncated(static_cast<float>(leftHip.point.x) - radiusThreshold);
            skeleton.setKeypoint(wrist);
        }
    }

    // No pass here edits a shoulder or the nose, so this matches the facing read at the top and
    // runs only for Anterior.
    if (skeleton.getBodyAttitude() == BodyAttitude::Anterior &&
        skeleton.getKeypoint(BP::LeftAnkle, REPAIR_THRESHOLD, leftAnkle) &&
        skeleton.getKeypoint(BP::RightAnkle, REPAIR_THRESHOLD, rightAnkle) &&
        leftAnkle.distance(rightAnkle) < radiusThreshold) {
        // Seen from the front, a right ankle at a larger x than the hip midpoint is set under the
        // right knee. Otherwise the left ankle is checked the other way.
        if (static_cast<float>(rightAnkle.point.x) > bellyButton.x) {
            rightAnkle.point.x = rightKnee.point.x;
            skeleton.setKeypoint(rightAnkle);
        } else if (static_cast<float>(leftAnkle.point.x) < bellyButton.x) {
            leftAnkle.point.x = leftKnee.point.x;
            skeleton.setKeypoint(leftAnkle);
        }
    }
}

void fixSkeleton(PoseDetection& detection)
{
    // This order is required: the sides are corrected first, so the width and spread checks read
    // correctly labelled keypoints.
    chiropractor(detection.skeleton);
    dietician(detection.skeleton);
    neurologist(detection.skeleton);
}

}  // namespace Velmor
