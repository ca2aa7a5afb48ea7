/*
 * Provides 3x3 float matrix arithmetic and builds a projective transform that carries the four
 * corners of one quad onto those of another. CreateBasisToQuadMatrix maps the homogeneous basis
 * vectors and (1,1,1) onto a quad's corners. CreatePerspectiveTransformMatrix composes the
 * destination's basis matrix with the inverse of the source's, and ApplyTransform applies the
 * result to a point with the perspective divide.
 */
#include "PerspectiveTransform.h"

#include <iomanip>
#include <sstream>

namespace Velmor {

float Matrix3x3::determinant() const {
    const float a = p[0], b = p[1], c = p[2];
    const float d = p[3], e = p[4], f = p[5];
    const float g = p[6], h = p[7], i = p[8];
    // Cofactor expansion along the first row, with p read row by row as a to i.
    return a * (e * i - h * f) - b * (d * i - g * f) + c * (d * h - g * e);
}

Matrix3x3 Matrix3x3::inverse() const {
    const float a = p[0], b = p[1], c = p[2];
    const float d = p[3], e = p[4], f = p[5];
    const float g = p[6], h = p[7], i = p[8];
    // The inverse is the adjugate divided by det, and det is not checked; under IEEE floats a
    // singular matrix gives infinite or NaN entries.
    const float det = determinant();
    Matrix3x3 result;
    result.p[0] = (e * i - h * f) / det;
    result.p[1] = -(b * i - h * c) / det;
    result.p[2] = (b * f - e * c) / det;
    result.p[3] = -(d * i - g * f) / det;
    result.p[4] = (a * i - g * c) / det;
    result.p[5] = -(a * f - d * c) / det;
    result.p[6] = (d * h - g * e) / det;
    result.p[7] = -(a * h - g * b) / det;
    result.p[8] = (a * e - d * b) / det;
    return result;
}

std::string Quad::toString() const {
    std::ostringstream os;
    // Fixed two decimals, so a corner at x 1 and y 2.5 prints as ( 1.00,2.50 ).
    os << std::fixed << std::setprecision(2) << "[( " << x0 << "," << y0 << " ),( " << x1 << "," << y1 << " ),( "
       << x2 << "," << y2 << " ),( " << x3 << "," << y3 << " )]";
    return os.str();
}

Matrix3x3 Matrix3x3Multiply(Matrix3x3 A, Matrix3x3 B) {
    Matrix3x3 C;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 3; ++k) sum += A(i, k) * B(k, j);
            C(i, j) = sum;
        }
    }
    return C;
}

Vector3 Matrix3x3Vector3Multiply(Matrix3x3 A, Vector3 v) {
    Vector3 result;
    for (int i = 0; i < 3; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < 3; ++j) sum += A(i, j) * v(j);
        result(i) = sum;
    }
    return result;
}

Matrix3x3 CreateBasisToQuadMatrix(Quad q) {
    // Columns are the first three corners in homogeneous form, each scaled so that the columns add up
    // to the fourth corner.
    const float xs[3] = {q.x0, q.x1, q.x2};
    const float ys[3] = {q.y0, q.y1, q.y2};
    Matrix3x3 A;
    for (int k = 0; k < 3; ++k) {
        A(0, k) = xs[k];
        A(1, k) = ys[k];
        A(2, k) = 1.0f;
    }
    // s solves A·s = (x3, y3, 1), giving the column weights. The first three corners must not be
    // collinear, or A has no inverse.
    const Vector3 s = Matrix3x3Vector3Multiply(A.inverse(), Vector3(q.x3, q.y3, 1.0f));
    for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < 3; ++r) A(r, k) *= s(k);
    }
    return A;
}

Matrix3x3 CreatePerspectiveTransformMatrix(Quad source, Quad dest) {
    // Source corners go back to the basis and then out to the destination corners, so corner k of
    // source lands on corner k of dest.
    return Matrix3x3Multiply(CreateBasisToQuadMatrix(dest), CreateBasisToQuadMatrix(source).inverse());
}

Vector3 ApplyTransform(Matrix3x3 T, float x, float y) {
    const Vector3 uvw = Matrix3x3Vector3Multiply(T, Vector3(x, y, 1.0f));
    // Divides by the third component: an identity T returns (x, y, 1), and a point sent to w = 0
    // gives non-finite coordinates.
    return Vector3(uvw(0) / uvw(2), uvw(1) / uvw(2), 1.0f);
}

}  // namespace Velmor
