#pragma once

#include "PoseBase.h"

namespace Velmor {

// Repairs of the pose model's commonest left/right confusions; each reads key points at 0.1.
// Puts left and right key points on the sides the body attitude calls for.
void chiropractor(Skeleton<BodypixBodyPart>& skeleton);
// Widens hips that are implausibly narrow for the shoulders (seen from behind only).
void dietician(Skeleton<BodypixBodyPart>& skeleton);
// Separates knees, ankles, elbows and wrists that collapsed onto the wrong side.
void neurologist(Skeleton<BodypixBodyPart>& skeleton);
// The three repairs in order; the box and confidence stay as they were.
void fixSkeleton(PoseDetection& detection);

}  // namespace Velmor
