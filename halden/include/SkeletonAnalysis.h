#pragma once

#include "Points.h"

namespace Velmor {

// Where an arm is relative to the body. Ignore is used only by the arms rule.
enum class ArmPosition : int { Up = 0, Out = 1, Down = 2, In = 3, Ignore = 4, Unknown = 100 };

// Which way a body faces. Under Anterior the person's left side lies at the larger x.
enum class BodyAttitude : int { Anterior = 0, Posterior = 1, StageRight = 2, StageLeft = 3, Unknown = 100 };

template <typename InT, typename OutT = float>
class PointTransformBase {
public:
    virtual ~PointTransformBase() = default;
    virtual PointT<OutT> operator()(const PointT<InT>& p) const = 0;
};

// Moves a point relative to a centre and scales it uniformly.
template <typename InT>
class IsometricScalingTransform : public PointTransformBase<InT, float> {
public:
    IsometricScalingTransform(const FPoint& center, float scale) : _center(center), _scale(scale) {}

    FPoint operator()(const PointT<InT>& p) const override
    {
        return FPoint((static_cast<float>(p.x) - _center.x) * _scale, (static_cast<float>(p.y) - _center.y) * _scale);
    }

protected:
    FPoint _center;
    float _scale;
};

}  // namespace Velmor
