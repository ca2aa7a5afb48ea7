#pragma once

#include <mutex>
#include <string>

#include "CoordinateTransformer.h"

namespace Velmor {

// Decides when the camera model is fitted: observations are sorted into nine image sectors by their foot
// point; the first fit comes at seven, later fits whenever a sector gets its first observation, collecting
// stops once every sector holds exactly one, and fresh observations restart the whole process when the
// model's error on them has more than doubled.
class HeightCalibrator3DManager {
public:
    HeightCalibrator3DManager() = default;

    bool isCalibrated() const { return _calibrator3D.isCalibrated(); }
    FPoint pixelToWorld(FPoint pixel) const { return _calibrator3D.pixelToWorld(pixel); }
    void beginHomographyProcess();
    void addCalibrationObservation(HeightObservation observation);
    void addMonitoringObservation(HeightObservation observation);
    bool isNewHomographyNeeded();
    // The stream size for the sector split only; the model keeps its own image size.
    void setDimensions(int streamWidth, int streamHeight);
    // The latest status text; safe to read from another thread (the overlay's).
    std::string getStatus() const;

    bool _isBalanced = false;
    HeightObservations _sector_NW;
    HeightObservations _sector_N;
    HeightObservations _sector_NE;
    HeightObservations _sector_E;
    HeightObservations _sector_SE;
    HeightObservations _sector_S;
    HeightObservations _sector_SW;
    HeightObservations _sector_W;
    HeightObservations _sector_CENTER;
    HeightObservations _monitoringObservations;

protected:
    void setStatus(const std::string& status);
    void clearCalibrationObservations();
    // True when the observation is the first of its sector.
    bool placeInSector(HeightObservation observation);
    int countCalibrationObservations() const;
    void lightenHeaviestSector();
    bool findIsBalanced() const;
    HeightObservations mergeCalibrationObservations() const;

    int _streamWidth = 0;
    int _streamHeight = 0;
    const int _maxObservations = 9;
    const int _minObservations = 7;
    const int _maxMonitoringObservations = 3;
    HeightCalibrator3D _calibrator3D;

private:
    mutable std::mutex _statusMutex;
    std::string _status = "Not started";
};

}  // namespace Velmor
