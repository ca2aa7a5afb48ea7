#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace Velmor {

// Follows objects from pass to pass by the distance between detections (the detection type gives
// `float distance(const DetectionT&) const`). Each object takes its nearest detection, nearest pairs
// first; an object unmatched in more than framesToDisappear passes in a row is dropped. Ids grow from 0
// and are never reused.
template <typename DetectionT, typename FindingT>
class Tracker {
public:
    struct TrackedObject {
        DetectionT lastDetection;
        int objectID = 0;
        int consecutiveFramesWithoutMatch = 0;
    };

    struct SortRowInfo {
        int objectID;
        int detectionIndex;
        float distance;
    };

    using Detections = std::vector<DetectionT>;
    using Findings = std::vector<FindingT>;
    using DistanceMatrixRow = std::vector<float>;
    using DistanceMatrix = std::map<int, DistanceMatrixRow>;
    using SortRows = std::vector<SortRowInfo>;
    using IndexSet = std::set<int>;

    virtual ~Tracker() = default;

    // One pass: returns a finding for every object tracked after it, in ascending id.
    virtual Findings track(const Detections& detections)
    {
        IndexSet unmatchedObjects;
        for (const auto& entry : trackedObjects) unmatchedObjects.insert(entry.first);
        if (detections.empty()) {
            updateTrackedObjectsNotMatched(unmatchedObjects);
            return getFindings();
        }
        IndexSet unmatchedDetections;
        for (int i = 0; i < static_cast<int>(detections.size()); ++i) unmatchedDetections.insert(i);

        for (const SortRowInfo& row : getSortRows(calculateDistanceMatrix(detections))) {
            // An object whose nearest detection is taken gets no second choice in this pass.
            if (unmatchedObjects.count(row.objectID) == 0 || unmatchedDetections.count(row.detectionIndex) == 0) {
                continue;
            }
            updateTrackedObject(row.objectID, detections[static_cast<size_t>(row.detectionIndex)]);
            unmatchedObjects.erase(row.objectID);
            unmatchedDetections.erase(row.detectionIndex);
        }
        updateTrackedObjectsNotMatched(unmatchedObjects);
        for (int index : unmatchedDetections) registerTrackedObject(detections[static_cast<size_t>(index)]);
        return getFindings();
    }

    virtual Findings getFindings() const
    {
        Findings findings;
        findings.reserve(trackedObjects.size());
        for (const auto& entry : trackedObjects) findings.push_back(createFinding(entry.second));
        return findings;
    }

    virtual void registerTrackedObject(const DetectionT& detection)
    {
        TrackedObject object;
        object.lastDetection = detection;
        object.objectID = nextObjectID++;
        object.consecutiveFramesWithoutMatch = 0;
        trackedObjects[object.objectID] = object;
    }

    virtual void unregisterTrackedObject(int objectID) { trackedObjects.erase(objectID); }

    virtual FindingT createFinding(const TrackedObject& trackedObject) const = 0;

    DistanceMatrix calculateDistanceMatrix(const Detections& detections) const
    {
        DistanceMatrix matrix;
        for (const auto& entry : trackedObjects) {
            DistanceMatrixRow& row = matrix[entry.first];
            row.reserve(detections.size());
            for (const DetectionT& detection : detections) row.push_back(entry.second.lastDetection.distance(detection));
        }
        return matrix;
    }

    // Each object's nearest detection (the lowest index among equal distances), nearest first; equal
    // distances keep ascending object id.
    static SortRows getSortRows(const DistanceMatrix& matrix)
    {
        SortRows rows;
        rows.reserve(matrix.size());
        for (const auto& entry : matrix) {
            const DistanceMatrixRow& distances = entry.second;
            if (distances.empty()) continue;
            const auto nearest = std::min_element(distances.begin(), distances.end());
            rows.push_back({entry.first, static_cast<int>(nearest - distances.begin()), *nearest});
        }
        std::stable_sort(rows.begin(), rows.end(),
                         [](const SortRowInfo& a, const SortRowInfo& b) { return a.distance < b.distance; });
        return rows;
    }

    void updateTrackedObject(int objectID, const DetectionT& detection)
    {
        const auto found = trackedObjects.find(objectID);
        if (found == trackedObjects.end()) return;
        found->second.lastDetection = detection;
        found->second.consecutiveFramesWithoutMatch = 0;
    }

    void updateTrackedObjectsNotMatched(const IndexSet& objectIDs)
    {
        for (int objectID : objectIDs) {
            const auto found = trackedObjects.find(objectID);
            if (found == trackedObjects.end()) continue;
            if (++found->second.consecutiveFramesWithoutMatch > framesToDisappear) unregisterTrackedObject(objectID);
        }
    }

protected:
    int nextObjectID = 0;
    std::map<int, TrackedObject> trackedObjects;
    int framesToDisappear = 5;
};

}  // namespace Velmor
