#pragma once

#include "CommonStructs.h"
#include "Points.h"
#include "PoseBase.h"
#include "VideoStreamSource.h"

namespace Velmor {

// Maps between the analysis stream and the high-quality stream (same aspect ratio) by one scale factor,
// and computes the pose patch around a person's box. Holds references to both sources: it must not
// outlive them.
class VideoStreamMapper {
public:
    // Throws std::runtime_error when the two streams' aspect ratios differ.
    VideoStreamMapper(VideoStreamSource& vss0, VideoStreamSource& vss1);

    // Each field is mapped on its own; the width is not derived from the mapped corners.
    template <typename T>
    RectangleT<T> map(const RectangleT<T>& rectangle) const {
        return RectangleT<T>(map(rectangle.x), map(rectangle.y), map(rectangle.width), map(rectangle.height));
    }

    template <typename T>
    PointT<T> inverseMap(const PointT<T>& point) const {
        return PointT<T>(inverseMap(point.x), inverseMap(point.y));
    }

    template <typename BodyPartT>
    KeypointT<BodyPartT, int> inverseMap(const KeypointT<BodyPartT, int>& keypoint) const {
        return KeypointT<BodyPartT, int>(inverseMap(keypoint.point), keypoint.bodyPart, keypoint.score);
    }

    // A new skeleton, so its edges are derived again from the mapped key points.
    template <typename BodyPartT>
    Skeleton<BodyPartT> inverseMap(const Skeleton<BodyPartT>& skeleton) const {
        KeypointsT<BodyPartT, int> mapped;
        for (const auto& keypoint : skeleton.keypoints()) mapped.add(inverseMap(keypoint));
        return Skeleton<BodyPartT>(mapped);
    }

    // The high-quality rectangle of the patch's aspect ratio, at least the patch's size, centred on the
    // mapped box and pushed back inside the frame's top and left edges and one pixel short of its right
    // and bottom edges. A patch larger than the frame gives a negative corner.
    IRectangle getContainingRectangle(IRectangle lowResBoundingBox, Resolution highResPatchResolution) const;

protected:
    // (int)(value * alpha + 0.5) and (int)(value / alpha + 0.5), truncated toward zero.
    int map(int value) const;
    int inverseMap(int value) const;
    float map(float value) const;
    float inverseMap(float value) const;

    VideoStreamSource& _vss0;
    VideoStreamSource& _vss1;
    float _alpha;
};

}  // namespace Velmor
