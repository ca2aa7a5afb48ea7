/*
 * Feeds key-point volumes to an action model and turns its outputs into per-class probabilities. A
 * PointVolume collects slices of points, and LarodActionRecognizer::detect copies its data into a
 * mapped input file. It then runs the job and reads one float per class from the mapped output
 * file into an ActionProbs, from which getMostProbableAction picks the leading class above a
 * threshold. bindTensorsToFiles must have created the mapped files and set the volume size first;
 * until then detect returns an empty set.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ActionClasses.h"
#include "LarodModelBase.h"
#include "Logger.h"
#include "MemoryMappedFile.h"
#include "Points.h"
#include "larod.h"

namespace Velmor {

// A class paired with its probability, as returned by ActionProbs::getMostProbableActionProb.
template <typename ActionT>
struct ActionProb {
    ActionProb(ActionT action, float probability) : action(action), probability(probability) {}

    ActionT action;
    float probability;
};

// One probability per action class, ordered by class value.
template <typename ActionT>
class ActionProbs {
public:
    using ProbMap = std::map<ActionT, float>;
    using const_iterator = typename ProbMap::const_iterator;

    ActionProbs() = default;
    // Reads one value per iterated class, in class order.
    explicit ActionProbs(const float* probs)
    {
        // Reads exactly as many floats as there are iterated classes (8 for Kinetra), so probs
        // must point to at least that many. The map then iterates in class value order.
        size_t index = 0;
        for (ActionT action : EnumIterator<ActionT>::getValues()) {
            _probs[action] = probs[index++];
        }
    }
    ActionProbs(const ActionProbs&) = default;
    ActionProbs(ActionProbs&&) = default;
    ActionProbs& operator=(const ActionProbs&) = default;
    ActionProbs& operator=(ActionProbs&&) = default;

    // Like std::map, asking for a class that is not held inserts it with probability 0.
    float& operator[](ActionT action) { return _probs[action]; }

    const_iterator begin() const { return _probs.begin(); }
    const_iterator end() const { return _probs.end(); }

    // The first class with the largest probability, when that probability is strictly above the
    // threshold; Unknown otherwise (also for an empty set).
    ActionT getMostProbableAction(float threshold) const
    {
        auto best = _probs.end();
        for (auto it = _probs.begin(); it != _probs.end(); ++it) {
            // The strict comparison keeps the lower class on a tie: with Running and Walking both
            // at 0.4, Running wins.
            if (best == _probs.end() || it->second > best->second) {
                best = it;
            }
        }
        // A best probability equal to the threshold gives Unknown (0.5 against a threshold of
        // 0.5). A NaN best also gives Unknown, since the comparison is false.
        if (best == _probs.end() || !(threshold < best->second)) {
            return ActionT::Unknown;
        }
        return best->first;
    }

    ActionProb<ActionT> getMostProbableActionProb(float threshold) const
    {
        const ActionT action = getMostProbableAction(threshold);
        if (action == ActionT::Unknown) {
            // Unknown is always reported with probability 0.
            return ActionProb<ActionT>(action, 0.0f);
        }
        return ActionProb<ActionT>(action, _probs.at(action));
    }

protected:
    ProbMap _probs;
};

// The recogniser's input: slices of key points, slice-major. Point k of slice s lies at
// index s * keypointsPerSlice + k.
template <typename T>
class PointVolume {
public:
    using Point = PointT<T>;
    using VolumeSlice = std::vector<Point>;

    // Negative sizes are clamped to 0, and every point starts default-constructed.
    PointVolume(int nKeypointsPerSlice, int nSlices)
        : _nKeypointsPerSlice(std::max(0, nKeypointsPerSlice)),
          _nSlices(std::max(0, nSlices)),
          _points(static_cast<size_t>(_nKeypointsPerSlice) * static_cast<size_t>(_nSlices))
    {
    }

    // Number of points (not of coordinates).
    int size() const { return _nKeypointsPerSlice * _nSlices; }
    const Point* getData() const { return _points.data(); }

    // Precondition: points holds at least one slice's worth of points, since this overload cannot
    // check the length.
    bool setSlice(int slice, const Point* points)
    {
        if (!isValidSlice(slice)) {
            return false;
        }
        std::copy(points, points + _nKeypointsPerSlice, sliceBegin(slice));
        return true;
    }

    bool setSlice(int slice, const VolumeSlice& points)
    {
        // Shorter vectors are refused, while longer ones contribute only their first points. The
        // slice index is checked by the pointer overload.
        if (points.size() < static_cast<size_t>(_nKeypointsPerSlice)) {
            return false;
        }
        return setSlice(slice, points.data());
    }

    bool setSlice(int slice, const Point& point)
    {
        if (!isValidSlice(slice)) {
            return false;
        }
        // Sets every point of the slice to the same value.
        std::fill(sliceBegin(slice), sliceBegin(slice) + _nKeypointsPerSlice, point);
        return true;
    }

protected:
    bool isValidSlice(int slice) const { return slice >= 0 && slice < _nSlices; }
    typename std::vector<Point>::iterator sliceBegin(int slice)
    {
        // Slice-major offset: with 17 points per slice, slice 3 begins at point 51.
        return _points.begin() + static_cast<std::ptrdiff_t>(slice) * _nKeypointsPerSlice;
    }

    int _nKeypointsPerSlice;
    int _nSlices;
    std::vector<Point> _points;
};

using FPointVolume = PointVolume<float>;
using FVolumeSlice = std::vector<FPoint>;
using VolumeSlice = FVolumeSlice;

// Interface for recognisers. The class count comes from the enumeration's iterated list, which is
// 8 for Kinetra.
template <typename ActionT>
class ActionRecognizerBase {
public:
    virtual ~ActionRecognizerBase() = default;

    virtual ActionProbs<ActionT> detect(const FPointVolume& volume) const = 0;
    virtual void getInputVolumeSize(int& nKeypointsPerSlice, int& nSlices) const = 0;

    int getNumberOfOutputClasses() const { return static_cast<int>(EnumIterator<ActionT>::getValues().size()); }
};

// Runs the action model on the inference service. Input and output pass through two mapped files:
// the volume as float x, y pairs, slice-major, and one float per action class.
template <typename ActionT>
class LarodActionRecognizer : public ActionRecognizerBase<ActionT>, public LarodModelBase {
public:
    explicit LarodActionRecognizer(const std::string& modelFilepath) : LarodModelBase(modelFilepath, "cpu-tflite")
    {
        g_haldenLogger.info("LarodActionRecognizer: LarodActionRecognizer::LarodActionRecognizer: modelFilepath " +
                            modelFilepath);
    }

    ~LarodActionRecognizer() override
    {
        g_haldenLogger.info("~LarodActionRecognizer: LarodActionRecognizer destructor called");
        _outputActionProbsFile.reset();
        _inputPointVolumeFile.reset();
    }

    // A failed run, a volume of the wrong size or a recogniser that was never initialised gives an
    // empty result and one error line: never the output of an earlier run, which may be another
    // person's.
    ActionProbs<ActionT> detect(const FPointVolume& volume) const override
    {
        if (!_inputPointVolumeFile || !_outputActionProbsFile || !_larodJobRequest) {
            g_haldenLogger.error("detect: The action recognizer is not initialized");
            return ActionProbs<ActionT>();
        }
        const int expectedPoints = _nNumberOfKeypoints * _nNumberOfSlices;
        if (volume.size() != expectedPoints) {
            g_haldenLogger.error("detect: Input point volume holds " + std::to_string(volume.size()) +
                                 " points, the model expects " + std::to_string(expectedPoints));
            return ActionProbs<ActionT>();
        }
        static_assert(sizeof(FPoint) == 2 * sizeof(float), "points must be packed x, y pairs");
        // Copies points times 8 bytes, matching the input file's size set at 574.
        std::memcpy(_inputPointVolumeFile->getBuffer(), volume.getData(),
                    static_cast<size_t>(expectedPoints) * sizeof(FPoint));
        // A failed job gives an empty set rather than whatever the output file still holds.
        if (!runJob({_outputActionProbsFile.get()})) return ActionProbs<ActionT>();
        return tensorsToActionProbs();
    }

    void getInputVolumeSize(int& nKeypointsPerSlice, int& nSlices) const override
    {
        nKeypointsPerSlice = _nNumberOfKeypoints;
        nSlices = _nNumberOfSlices;
    }

protected:
    void bindTensorsToFiles() override
    {
        checkTensorDimensions();
        // The tensor width counts floats per slice at two per key point, so a width of 34 means 17
        // key points. checkTensorDimensions guarantees the width is even.
        _nNumberOfKeypoints = static_cast<int>(_inputWidth / 2);
        _nNumberOfSlices = static_cast<int>(_inputHeight);

        // The output file is sized for every class (8 × 4 = 32 bytes) even when the model writes
        // fewer values, so tensorsToActionProbs reading 8 floats stays inside the file.
        const int outputBytes = this->getNumberOfOutputClasses() * static_cast<int>(sizeof(float));
        _inputPointVolumeFile = std::make_unique<MemoryMappedFile>(
            "/tmp/larod.in0-XXXXXX", _nNumberOfKeypoints * _nNumberOfSlices * 2 * static_cast<int>(sizeof(float)));
        _outputActionProbsFile = std::make_unique<MemoryMappedFile>("/tmp/larod.out0-XXXXXX", outputBytes);
        bindTensorToFile(_larodInputTensorArray[0], _inputPointVolumeFile, "Input Point Volume");
        bindTensorToFile(_larodOutputTensorArray[0], _outputActionProbsFile, "Output Action Probs");
    }

private:
    // The input must be exactly slices x (2 x key points) floats and the output at most one value per
    // class, or the model would read or write past the mapped files.
    void checkTensorDimensions() const
    {
        requireTensors("The action model", 1);
        const larodTensorDims& input = tensorDims(_larodInputTensorArray[0], "action model input");
        // Capping the input at 0x7fffffff bytes keeps the int byte count computed at 574 from
        // overflowing.
        const uint64_t inputBytes = static_cast<uint64_t>(_inputWidth) * _inputHeight * sizeof(float);
        if (_inputWidth == 0 || _inputWidth % 2 != 0 || _inputHeight == 0 || inputBytes > 0x7fffffff ||
            elementCount(input) != static_cast<uint64_t>(_inputWidth) * _inputHeight) {
            failBinding("Invalid action model input tensor dimensions. Expected 1 x slices x (2 x key points), got " +
                        describe(input));
        }
        const larodTensorDims& output = tensorDims(_larodOutputTensorArray[0], "action model output");
        // The model must produce at least one value, and no more than the output file holds.
        if (output.len == 0 || elementCount(output) > static_cast<uint64_t>(this->getNumberOfOutputClasses())) {
            failBinding("Invalid action model output tensor dimensions. Expected at most " +
                        std::to_string(this->getNumberOfOutputClasses()) + " values, got " + describe(output));
        }
    }

    ActionProbs<ActionT> tensorsToActionProbs() const
    {
        // Reads one float per class from the output file, in class order.
        return ActionProbs<ActionT>(static_cast<const float*>(_outputActionProbsFile->getBuffer()));
    }

    std::unique_ptr<MemoryMappedFile> _inputPointVolumeFile;
    std::unique_ptr<MemoryMappedFile> _outputActionProbsFile;
    // Zero until bindTensorsToFiles reads the model's input size.
    int _nNumberOfKeypoints = 0;
    int _nNumberOfSlices = 0;
};

}  // namespace Velmor
