/*
 * Sorts height observations into a 3x3 grid of stream sectors by the position of their bottom
 * point, and drives _calibrator3D from them. addCalibrationObservation places each new observation
 * and runs an initial calibration once _minObservations are held. While more than _maxObservations
 * are held it trims the fullest sector, and it recalibrates only when an observation opens an
 * empty sector; once a recalibration finds every sector holding exactly one observation, further
 * observations are refused. Monitoring observations are buffered separately, and each full buffer
 * is checked against the last reprojection error to decide whether beginHomographyProcess resets
 * everything. setDimensions must be called before observations are placed, because the sector
 * bounds are thirds of the stream size.
 */
#include "HeightCalibrator3DManager.h"

#include <array>

#include "Logger.h"

// The program's logger: the manager's notices belong to the application's log.
extern Velmor::SysloggingLogger g_Logger;

namespace Velmor {

// The status text is written and read under _statusMutex, so getStatus returns a whole copy rather
// than a string caught mid-replacement.
void HeightCalibrator3DManager::setStatus(const std::string& status) {
    std::lock_guard<std::mutex> lock(_statusMutex);
    _status = status;
}

std::string HeightCalibrator3DManager::getStatus() const {
    std::lock_guard<std::mutex> lock(_statusMutex);
    return _status;
}

void HeightCalibrator3DManager::setDimensions(int streamWidth, int streamHeight) {
    _streamWidth = streamWidth;
    _streamHeight = streamHeight;
}

void HeightCalibrator3DManager::clearCalibrationObservations() {
    for (HeightObservations* sector : {&_sector_NW, &_sector_N, &_sector_NE, &_sector_E, &_sector_SE, &_sector_S,
                                       &_sector_SW, &_sector_W, &_sector_CENTER}) {
        sector->clear();
    }
}

bool HeightCalibrator3DManager::placeInSector(HeightObservation observation) {
    const int bx = static_cast<int>(observation.bottom.x);
    const int by = static_cast<int>(observation.bottom.y);
    // Thirds split at W/3 and 2W/3, with the middle band inclusive: for a 1920-wide stream, 0..639
    // is column 0, 640..1280 is column 1 and 1281 upward is column 2. The same rule picks the row
    // from the height.
    const int column = bx < _streamWidth / 3 ? 0 : (bx > (2 * _streamWidth) / 3 ? 2 : 1);
    const int row = by < _streamHeight / 3 ? 0 : (by > (2 * _streamHeight) / 3 ? 2 : 1);
    const std::array<std::array<HeightObservations*, 3>, 3> grid{{{&_sector_NW, &_sector_N, &_sector_NE},
                                                                  {&_sector_W, &_sector_CENTER, &_sector_E},
                                                                  {&_sector_SW, &_sector_S, &_sector_SE}}};
    HeightObservations& sector = *grid[row][column];
    sector.push_back(observation);
    // True only when this observation is the first in its sector, which is what
    // addCalibrationObservation uses to decide on recalibration.
    return sector.size() == 1;
}

// Counts by building the merged copy, so each call costs a pass over all nine sectors.
int HeightCalibrator3DManager::countCalibrationObservations() const {
    return static_cast<int>(mergeCalibrationObservations().size());
}

void HeightCalibrator3DManager::lightenHeaviestSector() {
    size_t largest = 0;
    HeightObservations* heaviest = nullptr;
    for (HeightObservations* sector : {&_sector_NW, &_sector_N, &_sector_NE, &_sector_E, &_sector_SE, &_sector_S,
                                       &_sector_SW, &_sector_W, &_sector_CENTER}) {
        // The strict comparison keeps the first sector in the order NW, N, NE, E, SE, S, SW, W,
        // CENTER on ties, and the newest observation in it is dropped. With all sectors empty,
        // nothing is removed.
        if (sector->size() > largest) {
            largest = sector->size();
            heaviest = sector;
        }
    }
    if (heaviest != nullptr) heaviest->pop_back();
}

bool HeightCalibrator3DManager::findIsBalanced() const {
    for (const HeightObservations* sector : {&_sector_NW, &_sector_N, &_sector_NE, &_sector_E, &_sector_SE,
                                             &_sector_S, &_sector_SW, &_sector_W, &_sector_CENTER}) {
        if (sector->size() != 1) return false;
    }
    return true;
}

HeightObservations HeightCalibrator3DManager::mergeCalibrationObservations() const {
    HeightObservations merged;
    for (const HeightObservations* sector : {&_sector_NW, &_sector_N, &_sector_NE, &_sector_E, &_sector_SE,
                                             &_sector_S, &_sector_SW, &_sector_W, &_sector_CENTER}) {
        merged.insert(merged.end(), sector->begin(), sector->end());
    }
    return merged;
}

void HeightCalibrator3DManager::addCalibrationObservation(HeightObservation observation) {
    // Once balanced, observations are refused until beginHomographyProcess clears the flag.
    if (_isBalanced) {
        setStatus("Balanced observations.");
        return;
    }
    const bool first = placeInSector(observation);
    int n = countCalibrationObservations();
    if (n < _minObservations) {
        setStatus("Observations: " + std::to_string(n));
        return;
    }
    // The initial calibration runs only on the call that reaches exactly the minimum; the balance
    // check is left to later calls.
    if (n == _minObservations) {
        setStatus("Min Observations found, initial calibration.");
        g_Logger.info(std::string(__func__) + ": Minimum observations reached, performing initial calibration.");
        _calibrator3D.calibrate(mergeCalibrationObservations());
        return;
    }
    // Each pass removes one observation from the fullest sector until the total is no more than
    // _maxObservations.
    while (n > _maxObservations) {
        lightenHeaviestSector();
        n = countCalibrationObservations();
    }
    // first was taken before trimming, so a newly opened sector still triggers recalibration even
    // if trimming followed.
    if (first) {
        setStatus("New sector observation, recalibrating.");
        g_Logger.info(std::string(__func__) + ": New sector observation, recalibrating.");
        _calibrator3D.calibrate(mergeCalibrationObservations());
        _isBalanced = findIsBalanced();
    } else {
        setStatus("New observation in  known sectors, not recalibrating.");
    }
}

void HeightCalibrator3DManager::addMonitoringObservation(HeightObservation observation) {
    // Observations are buffered until _maxMonitoringObservations are held. The call that finds the
    // buffer full checks the error, then empties the buffer without storing its own observation.
    if (static_cast<int>(_monitoringObservations.size()) < _maxMonitoringObservations) {
        _monitoringObservations.push_back(observation);
        return;
    }
    if (isNewHomographyNeeded()) beginHomographyProcess();
    _monitoringObservations.clear();
}

bool HeightCalibrator3DManager::isNewHomographyNeeded() {
    const double current =
        _calibrator3D.calculateReprojectionError(_calibrator3D.getParameters(), _monitoringObservations);
    const double last = _calibrator3D.getLastReprojectionError();
    // Triggers when the current error over the buffered observations exceeds twice the last
    // calibration error. With a last error of 1.5, a current error of 3.1 triggers and 3.0 does
    // not; a last error of 0 lets any positive current error trigger.
    if (current > last + last) {
        g_Logger.info("HeightCalibrator3DManager: New homography needed. Last reprojection error: " +
                      std::to_string(last) + ", Current reprojection error: " + std::to_string(current));
        return true;
    }
    return false;
}

void HeightCalibrator3DManager::beginHomographyProcess() {
    setStatus("Beginning homography process");
    // Clearing the sectors and the balance flag lets addCalibrationObservation collect and
    // calibrate from scratch.
    clearCalibrationObservations();
    _isBalanced = false;
    _calibrator3D.setCalibrated(false);
}

}  // namespace Velmor
