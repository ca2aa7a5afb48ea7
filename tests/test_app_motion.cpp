/*
 * Tests the motion measures that the update functions write into the latest finding of a history:
 * speed from the latest finding and the one four back, hands and feet agitation from the
 * normalised keypoints of consecutive findings, and the point volume filled from fifteen findings.
 * Each test builds a history oldest first, all with id 1, calls one function and then reads the
 * latest finding or the volume, so each result depends only on the values the case sets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <utility>

#include "App.h"
#include "AppMotion.h"

using namespace Velmor;
using Part = BodypixBodyPart;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// A finding whose normalised pose holds the given parts (score 0.9 unless given) and nothing else.
Kinetra::Finding posed(std::initializer_list<std::pair<Part, FPoint>> points, float score = 0.9f) {
    Kinetra::Finding f;
    f.id = 1;
    f.hasNormalizedKeypoints = true;
    // Every part gets the same score; a test that needs a poorly scored part adds it afterwards.
    for (const auto& [part, point] : points) f.normalizedKeypoints.add(FKeypoint(point, part, score));
    return f;
}

// Findings are added oldest first, from make(0) on, and the id is forced to 1, so a maker that
// sets no id still yields one person's history.
Kinetra::FindingsHistory historyOf(int n, Kinetra::Finding (*make)(int)) {
    Kinetra::FindingsHistory history;
    for (int i = 0; i < n; ++i) {
        Kinetra::Finding f = make(i);
        f.id = 1;
        history.add(f);
    }
    return history;
}

TEST(Velocity, FourIntervalsApartInKilometresPerHour) {
    // Speeds are metres over elapsed seconds times 3.6: 1 m in 0.8 s is 1.25 m/s, or 4.5 km/h. The
    // means equal a mean over the five findings, whose earlier speeds are zero: 4.5 / 5 = 0.9 and,
    // where the preset 7 stays, 7 / 5 = 1.4.
    struct Case {
        microseconds elapsed;  // between the finding four back and the latest
        float metres;
        float velocity;
        float average;
    } cases[] = {
        {milliseconds(800), 1.0f, 4.5f, 0.9f},
        {microseconds(800900), 1.0f, 4.5f, 0.9f},  // whole milliseconds only
        {microseconds(900), 1.0f, 7.0f, 1.4f},     // under 1 ms: the speed stays, the mean takes it
        {milliseconds(400), 0.0f, 0.0f, 7.0f},     // standing still: a zero sum keeps the mean
    };
    for (const Case& c : cases) {
        Kinetra::FindingsHistory history;
        const TimePoint start = now();
        for (int i = 0; i < 5; ++i) {
            Kinetra::Finding f;
            f.id = 1;
            // Multiplying before dividing keeps whole microseconds, so the fifth finding lies
            // exactly c.elapsed after the first.
            f.timeStamp = start + (c.elapsed * i) / 4;
            f.worldLocation = FPoint(i == 4 ? c.metres : 0.0f, 0.0f);
            history.add(f);
        }
        // Both values are preset to 7 so each case can tell whether updateVelocity overwrote them
        // or left them.
        history.getLatestFinding().worldVelocity = 7.0f;
        history.getLatestFinding().averageVelocity = 7.0f;
        // In the standing case the latest speed is zero as well, which makes the sum of speeds
        // zero.
        if (c.metres == 0.0f) history.getLatestFinding().worldVelocity = 0.0f;
        updateVelocity(history);
        EXPECT_FLOAT_EQ(history.getLatestFinding().worldVelocity, c.velocity) << c.elapsed.count();
        EXPECT_FLOAT_EQ(history.getLatestFinding().averageVelocity, c.average) << c.elapsed.count();
    }

    // The first calibrated passes: the finding four back has only the stand-in position.
    Kinetra::FindingsHistory calibrating;
    const TimePoint start = now();
    for (int i = 0; i < 5; ++i) {
        Kinetra::Finding f;
        f.id = 1;
        f.timeStamp = start + milliseconds(200 * i);
        // Only the oldest finding has an unknown location; a move of 3 m in 0.8 s would otherwise
        // give a speed, so the two zeros show that such a pair is skipped.
        f.worldLocationUnknown = i == 0;
        f.worldLocation = FPoint(i == 0 ? 0.0f : 3.0f, 5.0f);
        calibrating.add(f);
    }
    updateVelocity(calibrating);
    EXPECT_EQ(calibrating.getLatestFinding().worldVelocity, 0.0f);
    EXPECT_EQ(calibrating.getLatestFinding().averageVelocity, 0.0f);

    Kinetra::FindingsHistory four = historyOf(4, [](int i) {
        Kinetra::Finding f;
        f.timeStamp = now() + milliseconds(200 * i);
        f.worldLocation = FPoint(static_cast<float>(i), 0.0f);
        return f;
    });
    // With four findings there is no finding four back, and the speed keeps its default of zero.
    updateVelocity(four);
    EXPECT_EQ(four.getLatestFinding().worldVelocity, 0.0f);
}

TEST(Agitation, WeightedMeanOverThePartsMeasured) {
    // Per pass the wrist moves 0.1, the elbows 0.2 and the right wrist is never seen well enough.
    auto make = [](int i) {
        const float x = static_cast<float>(i);
        Kinetra::Finding f = posed({{Part::LeftWrist, {0.1f * x, 0}},
                                    {Part::LeftElbow, {0, 0.2f * x}},
                                    {Part::RightElbow, {0.2f * x, 0}},
                                    {Part::LeftAnkle, {0.05f * x, 0}}});
        f.normalizedKeypoints.add(FKeypoint(FPoint(x, x), Part::RightWrist, 0.09f));
        return f;
    };
    Kinetra::FindingsHistory full = historyOf(15, +make);
    updateAverageHandsAgitation(full);
    updateAverageFeetAgitation(full);
    // The expected 0.3 is (0.1 + 2·0.2 + 2·0.2) / 3 over the three parts measured; the poorly
    // scored right wrist adds nothing.
    EXPECT_NEAR(full.getLatestFinding().handsAgitation, (0.1f + 2 * 0.2f + 2 * 0.2f) / 3, 1e-5);
    EXPECT_NEAR(full.getLatestFinding().feetAgitation, 0.05f, 1e-5);  // one ankle only: divided by 1
    updateHandsAgitation(full);
    // Unlike the average, this sums the per-pass movements over the 14 pairs of 15 findings: 14 ×
    // (0.1 + 0.2 + 0.2) = 7.
    EXPECT_NEAR(full.getLatestFinding().handsAgitation, 14 * (0.1f + 0.2f + 0.2f), 1e-4);

    float agitation = -1.0f;
    // A part that is never measured returns false and resets the output from -1 to 0.
    EXPECT_FALSE(calculateKeypointAverageAgitation(full, Part::RightWrist, agitation));
    EXPECT_EQ(agitation, 0.0f);

    // Fourteen findings are one too few: the average stays 0, and even the well-seen left wrist
    // reports false.
    Kinetra::FindingsHistory fourteen = historyOf(14, +make);
    updateAverageHandsAgitation(fourteen);
    EXPECT_EQ(fourteen.getLatestFinding().handsAgitation, 0.0f);
    EXPECT_FALSE(calculateKeypointAverageAgitation(fourteen, Part::LeftWrist, agitation));
}

TEST(Agitation, OnlyPairsOfNormalisedFindingsCount) {
    // Every other finding lacks a normalised pose: no pair is measured.
    Kinetra::FindingsHistory history = historyOf(15, [](int i) {
        Kinetra::Finding f = posed({{Part::LeftWrist, {static_cast<float>(i), 0}}});
        // Each consecutive pair has one finding without a normalised pose, so no pair is measured.
        f.hasNormalizedKeypoints = i % 2 == 0;
        return f;
    });
    float agitation = -1.0f;
    EXPECT_FALSE(calculateKeypointAverageAgitation(history, Part::LeftWrist, agitation));
    updateAverageHandsAgitation(history);
    EXPECT_EQ(history.getLatestFinding().handsAgitation, 0.0f);
}

TEST(PointVolume, UsableWithFewerThanThreeFindingsWithoutAPose) {
    const FPoint missing(-100, -100);
    for (int withoutPose : {0, 2, 3}) {
        // The implausible ones (normalised, all points missing) do not count against the volume.
        Kinetra::FindingsHistory history;
        for (int i = 0; i < 15; ++i) {
            Kinetra::Finding f = posed({{Part::LeftShoulder, {static_cast<float>(i), 1}}});
            f.id = 1;
            f.hasNormalizedKeypoints = i >= withoutPose;
            f.isMonster = i >= 10;
            history.add(f);
        }
        // Twelve points per slice and fifteen slices; slice s comes from finding s, oldest first.
        FPointVolume volume(12, 15);
        // The volume is usable only while fewer than three findings lack a normalised pose; the
        // implausible ones from index 10 on give only missing points but do not count against it.
        EXPECT_EQ(getPointVolume(history, volume), withoutPose < 3) << withoutPose;
        const FPoint* points = volume.getData();
        for (int s = 0; s < 15; ++s) {
            const FPoint first = points[s * 12];
            const bool valid = s >= withoutPose && s < 10;
            // The first point of each kept slice holds the left shoulder, with x equal to the
            // finding's index; the second point is never given and holds (-100, -100), as do the
            // excluded slices.
            EXPECT_EQ(first.x, valid ? static_cast<float>(s) : missing.x) << "slice " << s;
            EXPECT_EQ(points[s * 12 + 1].x, missing.x) << "slice " << s;
        }
    }

    Kinetra::FindingsHistory fourteen = historyOf(14, [](int) { return posed({}); });
    FPointVolume volume(12, 15);
    // With fourteen findings nothing is filled: the first point keeps 0.
    EXPECT_FALSE(getPointVolume(fourteen, volume));
    EXPECT_EQ(volume.getData()[0].x, 0.0f);
}

}  // namespace
