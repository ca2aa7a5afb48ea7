/*
 * Tests the 3x3 matrix type, the perspective transform built from two four-corner quads,
 * ApplyTransform and the quad's text form, mostly by comparing with OpenCV on the same inputs. The
 * helpers build row-major matrices, list a quad's corners in index order, and compare or screen
 * whole matrices. A projective matrix is fixed only up to scale, so transforms are compared after
 * dividing by t(2,2). Mapped points are checked against cv::perspectiveTransform and, for the
 * corners, against the target quad.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "distance_controller.h"

using namespace Velmor;

namespace {

// Values go into p in order, so the list reads row by row, the same layout the cv::Mat wrappers
// below assume.
Matrix3x3 fromRows(std::initializer_list<float> values) {
    Matrix3x3 m;
    int i = 0;
    for (float v : values) m.p[i++] = v;
    return m;
}

Matrix3x3 identity() { return fromRows({1, 0, 0, 0, 1, 0, 0, 0, 1}); }

// Corner i of the source is paired with corner i of the destination, the pairing
// cv::getPerspectiveTransform uses.
std::vector<cv::Point2f> corners(const Quad& q) {
    return {{q.x0, q.y0}, {q.x1, q.y1}, {q.x2, q.y2}, {q.x3, q.y3}};
}

void expectNear(const Matrix3x3& actual, const Matrix3x3& expected, float tolerance) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(actual(r, c), expected(r, c), tolerance) << "(" << r << "," << c << ")";
}

// A degenerate quad shows up as NaN or infinity in the transform, so finiteness is the test for a
// usable matrix.
bool allFinite(const Matrix3x3& m) {
    for (float v : m.p)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

TEST(Matrix3x3, DefaultIsZeroAndSingular) {
    const Matrix3x3 zero;
    for (float v : zero.p) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(zero.determinant(), 0.0f);
    const Matrix3x3 inv = zero.inverse();
    // A singular matrix yields non-finite entries rather than any error signal.
    for (float v : inv.p) EXPECT_FALSE(std::isfinite(v));
    const Vector3 v;
    EXPECT_EQ(v(0), 0.0f);
    EXPECT_EQ(v(2), 0.0f);
}

TEST(Matrix3x3, DeterminantAndInverse) {
    EXPECT_EQ(identity().determinant(), 1.0f);
    expectNear(identity().inverse(), identity(), 0.0f);

    // Non-symmetric matrices catch transposed cofactors.
    const Matrix3x3 matrices[] = {
        fromRows({2, 1, 0, 0, 3, 1, 1, 0, 4}),
        fromRows({1, 2, 3, 0, 1, 4, 5, 6, 0}),
        fromRows({-3.5f, 0.25f, 7, 2, -1, 0.5f, 0.125f, 4, -2}),
    };
    for (const Matrix3x3& m : matrices) {
        // The cv::Mat wraps m.p without copying and is only read; the const_cast just fits the
        // constructor's signature.
        cv::Mat cvm(3, 3, CV_32F, const_cast<float*>(m.p));
        EXPECT_NEAR(m.determinant(), static_cast<float>(cv::determinant(cvm)), 1e-4f);
        expectNear(Matrix3x3Multiply(m, m.inverse()), identity(), 1e-5f);
        expectNear(Matrix3x3Multiply(m.inverse(), m), identity(), 1e-5f);
    }
    // The determinant is 1*(0-24) - 2*(0-20) + 3*(0-5) = 1, so the inverse equals the adjugate and
    // has the integer entries checked below.
    EXPECT_FLOAT_EQ(fromRows({1, 2, 3, 0, 1, 4, 5, 6, 0}).determinant(), 1.0f);
    const Matrix3x3 inv = fromRows({1, 2, 3, 0, 1, 4, 5, 6, 0}).inverse();
    expectNear(inv, fromRows({-24, 18, 5, 20, -15, -4, -5, 4, 1}), 1e-5f);
}

TEST(Matrix3x3, ProductsAgreeWithOpenCV) {
    const Matrix3x3 a = fromRows({1, 2, 3, 4, 5, 6, 7, 8, 10});
    const Matrix3x3 b = fromRows({0, 1, 0, -1, 0, 2, 3, 1, 1});
    const Matrix3x3 c = Matrix3x3Multiply(a, b);
    cv::Mat expected = cv::Mat(3, 3, CV_32F, const_cast<float*>(a.p)) * cv::Mat(3, 3, CV_32F, const_cast<float*>(b.p));
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col) EXPECT_FLOAT_EQ(c(r, col), expected.at<float>(r, col));

    // Worked: 1-2+6 = 5, 4-5+12 = 11, 7-8+20 = 19.
    const Vector3 v = Matrix3x3Vector3Multiply(a, Vector3(1, -1, 2));
    EXPECT_FLOAT_EQ(v(0), 5.0f);
    EXPECT_FLOAT_EQ(v(1), 11.0f);
    EXPECT_FLOAT_EQ(v(2), 19.0f);
}

TEST(PerspectiveTransform, AgreesWithOpenCV) {
    struct Case { Quad source, dest; };
    const Case cases[] = {
        {Quad(0, 0, 1, 0, 1, 1, 0, 1), Quad(0, 0, 800, 0, 800, 450, 0, 450)},
        {Quad(100, 200, 700, 180, 780, 440, 40, 430), Quad(0, 0, 3, 0, 3, 2, 0, 2)},
        {Quad(10, 10, 300, 50, 280, 400, 20, 350), Quad(0, 0, 1, 0, 1, 1, 0, 1)},
        {Quad(0, 0, 4, 0, 4, 3, 0, 3), Quad(1, 1, 2, 0.5f, 3, 3, 0.5f, 2)},
        {Quad(320, 100, 480, 100, 600, 440, 200, 440), Quad(0, 10, 0, 0, 5, 0, 5, 10)},  // other corner order
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.toString() + " -> " + c.dest.toString());
        const Matrix3x3 t = CreatePerspectiveTransformMatrix(c.source, c.dest);
        ASSERT_TRUE(allFinite(t));
        const cv::Mat expected = cv::getPerspectiveTransform(corners(c.source), corners(c.dest));
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col) {
                // OpenCV returns a double matrix scaled so its (2,2) entry is 1; the tolerance
                // grows with the entry's size.
                const double e = expected.at<double>(r, col);
                EXPECT_NEAR(t(r, col) / t(2, 2), e, 1e-4 * std::max(1.0, std::fabs(e))) << r << "," << col;
            }

        std::vector<cv::Point2f> points = corners(c.source);
        // The corners map exactly by construction, so two interior points are added: the midpoint
        // of diagonal 0-2 and a point 30/70 along diagonal 1-3.
        points.push_back({(c.source.x0 + c.source.x2) / 2, (c.source.y0 + c.source.y2) / 2});
        points.push_back({c.source.x1 * 0.3f + c.source.x3 * 0.7f, c.source.y1 * 0.3f + c.source.y3 * 0.7f});
        std::vector<cv::Point2f> mapped;
        cv::perspectiveTransform(points, mapped, expected);
        const std::vector<cv::Point2f> targets = corners(c.dest);
        for (size_t i = 0; i < points.size(); ++i) {
            const Vector3 v = ApplyTransform(t, points[i].x, points[i].y);
            // The tolerance is relative to the coordinate size, e.g. 1e-4 * (800 + 450) = 0.125 at
            // corner (800, 450).
            const float tolerance = 1e-4f * std::max(1.0f, std::fabs(mapped[i].x) + std::fabs(mapped[i].y));
            EXPECT_NEAR(v(0), mapped[i].x, tolerance) << i;
            EXPECT_NEAR(v(1), mapped[i].y, tolerance) << i;
            // ApplyTransform divides by w, so the third component is exactly 1.
            EXPECT_EQ(v(2), 1.0f);
            // Only the first four points are corners with known targets.
            if (i < 4) {
                EXPECT_NEAR(v(0), targets[i].x, tolerance) << i;
                EXPECT_NEAR(v(1), targets[i].y, tolerance) << i;
            }
        }
    }
}

TEST(PerspectiveTransform, QuadToItselfIsScaledIdentity) {
    const Quad q(100, 200, 700, 180, 780, 440, 40, 430);
    const Matrix3x3 t = CreatePerspectiveTransformMatrix(q, q);
    // Mapping a quad onto itself gives the identity times an unknown scale, read from t(2,2).
    const float scale = t(2, 2);
    ASSERT_NE(scale, 0.0f);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(t(r, c) / scale, r == c ? 1.0f : 0.0f, 2e-4f);
    const Vector3 v = ApplyTransform(t, 123.0f, 321.0f);
    EXPECT_NEAR(v(0), 123.0f, 1e-3f);
    EXPECT_NEAR(v(1), 321.0f, 1e-3f);
    EXPECT_EQ(v(2), 1.0f);
}

TEST(PerspectiveTransform, UnitSquareCentreMapsToRectangleCentre) {
    // Both quads are axis-aligned rectangles, so the map is a plain scale by 8 and 6, and (0.5,
    // 0.5) goes to (4, 3).
    const Matrix3x3 t = CreatePerspectiveTransformMatrix(Quad(0, 0, 1, 0, 1, 1, 0, 1), Quad(0, 0, 8, 0, 8, 6, 0, 6));
    const Vector3 centre = ApplyTransform(t, 0.5f, 0.5f);
    EXPECT_NEAR(centre(0), 4.0f, 1e-5f);
    EXPECT_NEAR(centre(1), 3.0f, 1e-5f);
}

TEST(PerspectiveTransform, DegenerateQuadsGiveNonFiniteTransforms) {
    const Quad good(0, 0, 1, 0, 1, 1, 0, 1);
    // Corners 0, 1 and 2 all lie on y = x.
    const Quad collinearFirstThree(0, 0, 1, 1, 2, 2, 0, 1);
    const Quad fourthOnALine(0, 0, 2, 0, 0, 2, 1, 0);  // corner 3 on the line through corners 0 and 1
    EXPECT_FALSE(allFinite(CreatePerspectiveTransformMatrix(collinearFirstThree, good)));
    EXPECT_FALSE(allFinite(CreatePerspectiveTransformMatrix(fourthOnALine, good)));
}

TEST(PerspectiveTransform, ThirdComponentIsAlwaysOne) {
    // w = -1 for every point: the first two components carry the sign of the division.
    const Matrix3x3 flip = fromRows({1, 0, 0, 0, 1, 0, 0, 0, -1});
    const Vector3 v = ApplyTransform(flip, 2.0f, 3.0f);
    EXPECT_EQ(v(0), -2.0f);
    EXPECT_EQ(v(1), -3.0f);
    EXPECT_EQ(v(2), 1.0f);
    // On the line at infinity the coordinates are not finite.
    const Vector3 infinite = ApplyTransform(fromRows({1, 0, 0, 0, 1, 0, 1, 0, 0}), 0.0f, 1.0f);
    EXPECT_FALSE(std::isfinite(infinite(1)));
    EXPECT_EQ(infinite(2), 1.0f);
}

TEST(Quad, TextForm) {
    // Each corner is printed with two decimals and rounded, so 99.999 becomes 100.00.
    EXPECT_EQ(Quad(0, 0, 1, 0, 1, 1, 0, 1).toString(), "[( 0.00,0.00 ),( 1.00,0.00 ),( 1.00,1.00 ),( 0.00,1.00 )]");
    EXPECT_EQ(Quad(-1.5f, 2.345f, 10, 20, 30.126f, 40, 0, 99.999f).toString(),
              "[( -1.50,2.35 ),( 10.00,20.00 ),( 30.13,40.00 ),( 0.00,100.00 )]");
}
