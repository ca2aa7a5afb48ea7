#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <map>
#include <vector>

#include "BoundingBox.h"
#include "Points.h"
#include "SkeletonAnalysis.h"

namespace Velmor {

// The 17 key points of a pose, in the pose decoder's order.
enum class BodypixBodyPart : int {
    Nose = 0,
    LeftEye = 1,
    RightEye = 2,
    LeftEar = 3,
    RightEar = 4,
    LeftShoulder = 5,
    RightShoulder = 6,
    LeftElbow = 7,
    RightElbow = 8,
    LeftWrist = 9,
    RightWrist = 10,
    LeftHip = 11,
    RightHip = 12,
    LeftKnee = 13,
    RightKnee = 14,
    LeftAnkle = 15,
    RightAnkle = 16
};

// The body without the head. Values differ from the same names in BodypixBodyPart.
enum class BodypixHeadlessBodyPart : int {
    LeftShoulder = 0,
    RightShoulder = 1,
    LeftElbow = 2,
    RightElbow = 3,
    LeftWrist = 4,
    RightWrist = 5,
    LeftHip = 6,
    RightHip = 7,
    LeftKnee = 8,
    RightKnee = 9,
    LeftAnkle = 10,
    RightAnkle = 11
};

inline const std::initializer_list<BodypixBodyPart> BodyParts = {
    BodypixBodyPart::Nose,          BodypixBodyPart::LeftEye,    BodypixBodyPart::RightEye,
    BodypixBodyPart::LeftEar,       BodypixBodyPart::RightEar,   BodypixBodyPart::LeftShoulder,
    BodypixBodyPart::RightShoulder, BodypixBodyPart::LeftElbow,  BodypixBodyPart::RightElbow,
    BodypixBodyPart::LeftWrist,     BodypixBodyPart::RightWrist, BodypixBodyPart::LeftHip,
    BodypixBodyPart::RightHip,      BodypixBodyPart::LeftKnee,   BodypixBodyPart::RightKnee,
    BodypixBodyPart::LeftAnkle,     BodypixBodyPart::RightAnkle};

inline const std::initializer_list<BodypixBodyPart> HeadlessBodyParts = {
    BodypixBodyPart::LeftShoulder, BodypixBodyPart::RightShoulder, BodypixBodyPart::LeftElbow,
    BodypixBodyPart::RightElbow,   BodypixBodyPart::LeftWrist,     BodypixBodyPart::RightWrist,
    BodypixBodyPart::LeftHip,      BodypixBodyPart::RightHip,      BodypixBodyPart::LeftKnee,
    BodypixBodyPart::RightKnee,    BodypixBodyPart::LeftAnkle,     BodypixBodyPart::RightAnkle};

// Iterates a map's values instead of its key/value pairs.
template <typename KeyT, typename ValueT>
class ConstValueIteratorT {
public:
    using MapConstIterator = typename std::map<KeyT, ValueT>::const_iterator;
    using iterator_category = std::forward_iterator_tag;
    using value_type = ValueT;
    using difference_type = std::ptrdiff_t;
    using reference = const ValueT&;
    using pointer = const ValueT*;

    ConstValueIteratorT() = default;
    explicit ConstValueIteratorT(MapConstIterator it) : it(it) {}

    reference operator*() const { return it->second; }
    pointer operator->() const { return &it->second; }
    ConstValueIteratorT& operator++() {
        ++it;
        return *this;
    }
    ConstValueIteratorT operator++(int) {
        ConstValueIteratorT previous = *this;
        ++it;
        return previous;
    }
    bool operator==(const ConstValueIteratorT& other) const { return it == other.it; }
    bool operator!=(const ConstValueIteratorT& other) const { return it != other.it; }

    MapConstIterator it;
};

template <typename KeyT, typename ValueT>
class ValueIteratorT {
public:
    using MapIterator = typename std::map<KeyT, ValueT>::iterator;
    using iterator_category = std::forward_iterator_tag;
    using value_type = ValueT;
    using difference_type = std::ptrdiff_t;
    using reference = ValueT&;
    using pointer = ValueT*;

    ValueIteratorT() = default;
    explicit ValueIteratorT(MapIterator it) : it(it) {}

    reference operator*() const { return it->second; }
    pointer operator->() const { return &it->second; }
    ValueIteratorT& operator++() {
        ++it;
        return *this;
    }
    ValueIteratorT operator++(int) {
        ValueIteratorT previous = *this;
        ++it;
        return previous;
    }
    bool operator==(const ValueIteratorT& other) const { return it == other.it; }
    bool operator!=(const ValueIteratorT& other) const { return it != other.it; }

    MapIterator it;
};

template <typename BodyPartT, typename CoordT>
struct KeypointT {
    KeypointT() = default;
    KeypointT(PointT<CoordT> point, BodyPartT bodyPart, float score)
        : point(point), bodyPart(bodyPart), score(score) {}

    // ---- Skeleton analysis: key point members (declared by the skeleton analysis) ----
    float distance(const KeypointT& other) const { return point.distance(other.point); }
    // ---- end of skeleton analysis: key point members ----

    PointT<CoordT> point;
    BodyPartT bodyPart = static_cast<BodyPartT>(0);
    float score = 0.0f;
};

// The key points of one pose, at most one per body part, kept in body-part order.
template <typename BodyPartT, typename CoordT>
class KeypointsT {
public:
    using Keypoint = KeypointT<BodyPartT, CoordT>;
    using KeypointMap = std::map<BodyPartT, Keypoint>;
    using ValueIterator = ValueIteratorT<BodyPartT, Keypoint>;
    using ConstValueIterator = ConstValueIteratorT<BodyPartT, Keypoint>;

    // Replaces an earlier key point of the same part.
    void add(const Keypoint& keypoint) { _keypoints[keypoint.bodyPart] = keypoint; }

    // An absent part yields one shared default key point (part value 0, score 0), not the part asked for.
    const Keypoint& get(BodyPartT bodyPart) const {
        const auto found = _keypoints.find(bodyPart);
        if (found != _keypoints.end()) return found->second;
        static const Keypoint emptyKeypoint;
        return emptyKeypoint;
    }

    ConstValueIterator begin() const { return ConstValueIterator(_keypoints.begin()); }
    ConstValueIterator end() const { return ConstValueIterator(_keypoints.end()); }
    ValueIterator begin() { return ValueIterator(_keypoints.begin()); }
    ValueIterator end() { return ValueIterator(_keypoints.end()); }

    // ---- Skeleton analysis: key-point map members (declared by the skeleton analysis) ----
    // Unlike the skeleton's tests, a score equal to the threshold counts here.
    bool getKeypoint(BodyPartT bodyPart, float threshold, Keypoint& out) const {
        const auto found = _keypoints.find(bodyPart);
        if (found == _keypoints.end() || found->second.score < threshold) return false;
        out = found->second;
        return true;
    }
    // ---- end of skeleton analysis: key-point map members ----

private:
    KeypointMap _keypoints;
};

template <typename BodyPartT>
struct SkeletonEdgeSpec {
    SkeletonEdgeSpec(BodyPartT bodyPart0, BodyPartT bodyPart1) : bodyPart0(bodyPart0), bodyPart1(bodyPart1) {}

    BodyPartT bodyPart0;
    BodyPartT bodyPart1;
};

// Copies of the two key points, not references into a skeleton.
template <typename BodyPartT>
class Edge {
public:
    using Keypoint = KeypointT<BodyPartT, int>;

    Edge(const Keypoint& keypoint0, const Keypoint& keypoint1) : keypoint0(keypoint0), keypoint1(keypoint1) {}

    Keypoint keypoint0;
    Keypoint keypoint1;
};

using Keypoint = KeypointT<BodypixBodyPart, int>;
using FKeypoint = KeypointT<BodypixBodyPart, float>;
using Keypoints = KeypointsT<BodypixBodyPart, int>;
using FKeypoints = KeypointsT<BodypixBodyPart, float>;
using Edges = std::vector<Edge<BodypixBodyPart>>;
using SkeletonEdgeSpecs = std::vector<SkeletonEdgeSpec<BodypixBodyPart>>;

// The pairs of body parts that form the skeleton's edges, in drawing order. Defined for both
// body-part types in the library.
template <typename BodyPartT>
std::vector<SkeletonEdgeSpec<BodyPartT>> getEdgeSpecs();
template <>
std::vector<SkeletonEdgeSpec<BodypixBodyPart>> getEdgeSpecs<BodypixBodyPart>();
template <>
std::vector<SkeletonEdgeSpec<BodypixHeadlessBodyPart>> getEdgeSpecs<BodypixHeadlessBodyPart>();

constexpr float EDGE_SCORE_THRESHOLD = 0.1f;

// The edges of the table whose two key points both score strictly above 0.1, in table order.
template <typename BodyPartT>
std::vector<Edge<BodyPartT>> getEdges(const KeypointsT<BodyPartT, int>& keypoints) {
    static const std::vector<SkeletonEdgeSpec<BodyPartT>> edgeSpecs = getEdgeSpecs<BodyPartT>();
    std::vector<Edge<BodyPartT>> edges;
    for (const auto& edgeSpec : edgeSpecs) {
        const auto& keypoint0 = keypoints.get(edgeSpec.bodyPart0);
        if (!(keypoint0.score > EDGE_SCORE_THRESHOLD)) continue;
        const auto& keypoint1 = keypoints.get(edgeSpec.bodyPart1);
        if (!(keypoint1.score > EDGE_SCORE_THRESHOLD)) continue;
        edges.emplace_back(keypoint0, keypoint1);
    }
    return edges;
}

// ---- Skeleton analysis: types (declared by the skeleton analysis) ----
// ---- end of skeleton analysis: types ----

// A pose: its key points plus the edges visible enough to draw. Iterating it visits the edges.
template <typename BodyPartT>
class Skeleton {
public:
    using Keypoint = KeypointT<BodyPartT, int>;
    using Keypoints = KeypointsT<BodyPartT, int>;
    using Edges = std::vector<Edge<BodyPartT>>;
    using iterator = typename Edges::iterator;
    using const_iterator = typename Edges::const_iterator;

    Skeleton() = default;
    Skeleton(const Keypoints& keypoints) : _keypoints(keypoints), _edges(getEdges(_keypoints)) {}

    iterator begin() { return _edges.begin(); }
    iterator end() { return _edges.end(); }
    const_iterator begin() const { return _edges.begin(); }
    const_iterator end() const { return _edges.end(); }

    // Grown around every key point, whatever its score; undefined without key points.
    IBoundingBox getBoundingBox() const {
        IBoundingBox box;
        for (const auto& keypoint : _keypoints) box.expand(keypoint.point);
        return box;
    }

    // ---- Skeleton analysis: members (declared by the skeleton analysis) ----
    // A part is present at a threshold when its score is strictly greater; the analysis uses 0.15.
    const Keypoints& keypoints() const { return _keypoints; }
    bool hasKeypoint(BodyPartT bodyPart, float threshold) const;
    bool getKeypoint(BodyPartT bodyPart, float threshold, Keypoint& out) const;
    static FPoint getMidpoint(const Keypoint& keypoint0, const Keypoint& keypoint1);
    bool useKeypoint(BodyPartT bodyPart0, BodyPartT bodyPart1, float threshold, FPoint& out) const;
    bool getHeadlessSuperior(FPoint& out) const;
    bool hasHeadlessSuperior() const;
    bool getInferior(FPoint& out) const;
    bool hasInferior() const;
    bool hasExtremity() const;
    bool getHipMedian(FPoint& out) const;
    bool getSkeletonCenter(FPoint& out) const;
    float getSkeletonSize() const;
    bool normalize(KeypointsT<BodyPartT, float>& out) const;
    bool isMonster() const;
    BodyAttitude getBodyAttitude() const;
    ArmPosition getLeftArmPosition() const;
    ArmPosition getRightArmPosition() const;
    bool uncross(BodyPartT firstPart, BodyPartT secondPart, float threshold);
    void setKeypoint(BodyPartT bodyPart, Keypoint& keypoint);
    void setKeypoint(Keypoint& keypoint);
    // ---- end of skeleton analysis: members ----

protected:
    Keypoints _keypoints;
    Edges _edges;
};

template <typename BodyPartT>
struct PoseDetectionBase {
    // Poses never suppress one another.
    bool overlap(const PoseDetectionBase& /*other*/) const { return false; }

    Skeleton<BodyPartT> skeleton;
    IBoundingBox boundingBox;
    float confidence = 0.0f;
};

using PoseDetection = PoseDetectionBase<BodypixBodyPart>;

}  // namespace Velmor
