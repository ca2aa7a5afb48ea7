#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "App.h"

namespace {

// A 10 x 10 box centred at (x, 0): the tracker's distance is the distance of the centres.
Kinetra::Detection at(float x) {
    Kinetra::Detection d;
    d.fallenPeopleDetection.boundingBox = Velmor::FRectangle(x - 5.0f, -5.0f, 10.0f, 10.0f);
    return d;
}

using Seen = std::vector<std::pair<int, float>>;  // (id, centre x) per finding

class TrackerPasses : public ::testing::Test {
protected:
    // One pass as the program runs it: track, then hand the findings to the histories.
    Seen pass(const std::vector<float>& xs) {
        std::vector<Kinetra::Detection> detections;
        for (float x : xs) detections.push_back(at(x));
        const std::vector<Kinetra::Finding> findings = tracker.track(detections);
        manager.add(findings);
        Seen seen;
        for (const Kinetra::Finding& f : findings) seen.emplace_back(f.id, f.detect.fallenPeopleDetection.boundingBox.getCentroid().x);
        return seen;
    }

    Kinetra::FindingsManager manager;
    Kinetra::Tracker tracker{manager};
};

TEST_F(TrackerPasses, MultiPassTable) {
    struct Step {
        std::vector<float> detections;
        Seen expected;
    } steps[] = {
        // New objects take ids in detection order.
        {{0, 10, 50}, {{0, 0}, {1, 10}, {2, 50}}},
        // 0 and 1 both want the detection at 3 (distances 3 and 7): 0 takes it; 1 misses although 100 is
        // free, and 100 becomes a new object. 2 takes 52, its nearest.
        {{3, 100, 52}, {{0, 3}, {1, 10}, {2, 52}, {3, 100}}},
        // There is no distance limit: the object nearest to a far detection takes it, the others miss.
        {{500}, {{0, 3}, {1, 10}, {2, 52}, {3, 500}}},
    };
    for (const Step& step : steps) EXPECT_EQ(pass(step.detections), step.expected);
}

TEST_F(TrackerPasses, EqualDistancesGoToTheFirstDetection) {
    pass({0});
    EXPECT_EQ(pass({4, -4}), (Seen{{0, 4}, {1, -4}}));
}

TEST_F(TrackerPasses, DroppedOnTheSixthMissWithItsHistoryAndIdsAreNeverReused) {
    pass({0});
    for (int miss = 1; miss <= 5; ++miss) {
        EXPECT_EQ(pass({}), (Seen{{0, 0}})) << "miss " << miss;
        EXPECT_EQ(manager.size(), 1);
    }
    EXPECT_EQ((*manager.begin()).size(), 6);
    EXPECT_TRUE(pass({}).empty());
    EXPECT_EQ(manager.size(), 0);
    // The same place later is a new person.
    EXPECT_EQ(pass({0}), (Seen{{1, 0}}));
}

TEST_F(TrackerPasses, MatchAfterFiveMissesKeepsTheIdAndRestartsTheCount) {
    pass({0});
    for (int miss = 1; miss <= 5; ++miss) pass({});
    EXPECT_EQ(pass({2}), (Seen{{0, 2}}));
    for (int miss = 1; miss <= 5; ++miss) EXPECT_EQ(pass({}), (Seen{{0, 2}})) << "miss " << miss;
    EXPECT_TRUE(pass({}).empty());
}

TEST(TrackerSortRows, EachObjectsFirstNearestDetectionNearestFirst) {
    using Base = Velmor::Tracker<Kinetra::Detection, Kinetra::Finding>;
    const Base::DistanceMatrix matrix = {{0, {5, 2, 2}}, {3, {1, 9, 1}}, {7, {2, 8, 4}}};
    const Base::SortRows rows = Base::getSortRows(matrix);
    ASSERT_EQ(rows.size(), 3u);
    const std::pair<int, int> expected[] = {{3, 0}, {0, 1}, {7, 0}};
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].objectID, expected[i].first);
        EXPECT_EQ(rows[i].detectionIndex, expected[i].second);
    }
}

}  // namespace
