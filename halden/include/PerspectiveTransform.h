#pragma once

#include <string>

namespace Velmor {

// Plane-to-plane perspective transforms in single precision. Indices are not range-checked.

class Vector3 {
public:
    Vector3() = default;
    Vector3(float p0, float p1, float p2) : p{p0, p1, p2} {}

    float operator()(int i) const { return p[i]; }
    float& operator()(int i) { return p[i]; }

    float p[3] = {0.0f, 0.0f, 0.0f};
};

// Row-major: element (r, c) is p[3 * r + c]. Default-constructed it is all zeros, not the identity.
class Matrix3x3 {
public:
    Matrix3x3() = default;

    float operator()(int row, int col) const { return p[3 * row + col]; }
    float& operator()(int row, int col) { return p[3 * row + col]; }

    float determinant() const;
    // No test for a singular matrix: its inverse is made of non-finite values.
    Matrix3x3 inverse() const;

    float p[9] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
};

// Four corners 0 to 3; a transform between two quads pairs corner k with corner k.
struct Quad {
    Quad(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3)
        : x0(x0), y0(y0), x1(x1), y1(y1), x2(x2), y2(y2), x3(x3), y3(y3) {}

    // "[( x0,y0 ),( x1,y1 ),( x2,y2 ),( x3,y3 )]" with two decimals.
    std::string toString() const;

    float x0, y0, x1, y1, x2, y2, x3, y3;
};

Matrix3x3 Matrix3x3Multiply(Matrix3x3 A, Matrix3x3 B);
Vector3 Matrix3x3Vector3Multiply(Matrix3x3 A, Vector3 v);
// The matrix taking (1,0,0), (0,1,0), (0,0,1) and (1,1,1) to the quad's corners 0, 1, 2 and 3.
Matrix3x3 CreateBasisToQuadMatrix(Quad q);
// Maps source corner k to dest corner k (up to the homogeneous scale).
Matrix3x3 CreatePerspectiveTransformMatrix(Quad source, Quad dest);
// (u/w, v/w, 1) for (u, v, w) = T * (x, y, 1); w = 0 gives non-finite coordinates.
Vector3 ApplyTransform(Matrix3x3 T, float x, float y);

}  // namespace Velmor
