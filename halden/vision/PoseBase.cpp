/*
 * Specializes getEdgeSpecs for the two body-part enums, giving the pairs of parts that form each
 * skeleton's edges.
 */
#include "PoseBase.h"

namespace Velmor {

// Nineteen edges: seven among nose, eyes and ears, and the rest joining shoulders, arms, hips and
// legs.
template <>
std::vector<SkeletonEdgeSpec<BodypixBodyPart>> getEdgeSpecs<BodypixBodyPart>() {
    using P = BodypixBodyPart;
    // The static list is built on the first call and copied out on each return, so every caller
    // gets its own vector.
    static const std::vector<SkeletonEdgeSpec<P>> edgesSpec = {
        {P::Nose, P::LeftEye},          {P::Nose, P::RightEye},          {P::Nose, P::LeftEar},
        {P::Nose, P::RightEar},         {P::LeftEar, P::LeftEye},        {P::RightEar, P::RightEye},
        {P::LeftEye, P::RightEye},      {P::LeftShoulder, P::RightShoulder}, {P::LeftShoulder, P::LeftElbow},
        {P::LeftShoulder, P::LeftHip},  {P::RightShoulder, P::RightElbow}, {P::RightShoulder, P::RightHip},
        {P::LeftElbow, P::LeftWrist},   {P::RightElbow, P::RightWrist},  {P::LeftHip, P::RightHip},
        {P::LeftHip, P::LeftKnee},      {P::RightHip, P::RightKnee},     {P::LeftKnee, P::LeftAnkle},
        {P::RightKnee, P::RightAnkle}};
    return edgesSpec;
}

// The same twelve torso and limb edges as the full list, without the seven edges among nose, eyes
// and ears.
template <>
std::vector<SkeletonEdgeSpec<BodypixHeadlessBodyPart>> getEdgeSpecs<BodypixHeadlessBodyPart>() {
    using P = BodypixHeadlessBodyPart;
    static const std::vector<SkeletonEdgeSpec<P>> edgesSpec = {
        {P::LeftShoulder, P::RightShoulder}, {P::LeftShoulder, P::LeftElbow},  {P::LeftShoulder, P::LeftHip},
        {P::RightShoulder, P::RightElbow},   {P::RightShoulder, P::RightHip},  {P::LeftElbow, P::LeftWrist},
        {P::RightElbow, P::RightWrist},      {P::LeftHip, P::RightHip},        {P::LeftHip, P::LeftKnee},
        {P::RightHip, P::RightKnee},         {P::LeftKnee, P::LeftAnkle},      {P::RightKnee, P::RightAnkle}};
    return edgesSpec;
}

}  // namespace Velmor
