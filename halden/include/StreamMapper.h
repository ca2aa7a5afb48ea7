#pragma once

#include <memory>
#include <string>

#include "Points.h"

namespace Velmor {

// Maps integer pixel coordinates of one stream (input) onto another (output) of possibly different
// aspect ratio. Sizes are given height first and must be at least 2 pixels in each dimension.
// All arithmetic is single-precision float, truncated toward zero.
class StreamMapper {
public:
    StreamMapper(int inputStreamHeight, int inputStreamWidth, int outputStreamHeight, int outputStreamWidth,
                 bool isStreamMirrored);
    virtual ~StreamMapper() = default;

    virtual int mapY(int y) const;
    virtual int mapWidth(int w) const;
    virtual int mapHeight(int h) const;
    // Inclusive corners.
    virtual void getActiveInputRectangle(int& x0, int& y0, int& x1, int& y1) const;
    virtual void getActiveOutputRectangle(int& x0, int& y0, int& x1, int& y1) const;
    virtual std::string toString() const;

    // Mirroring flips x only.
    int mapX(int x) const;
    IPoint map(int x, int y) const;
    IPoint map(IPoint p) const;

    int HI;
    int WI;
    int HO;
    int WO;
    bool isMirrored;

protected:
    virtual int _mapX(int x) const;
};

// Crops the input to the output's aspect ratio; points in the cut-away margins clamp to the first or
// last output column (row).
class ExtractionMapper : public StreamMapper {
public:
    ExtractionMapper(int inputStreamHeight, int inputStreamWidth, int outputStreamHeight, int outputStreamWidth,
                     bool isStreamMirrored);

    int mapY(int y) const override;
    int mapWidth(int w) const override;
    int mapHeight(int h) const override;
    void getActiveInputRectangle(int& x0, int& y0, int& x1, int& y1) const override;
    std::string toString() const override;

    float alpha;
    float epsilonX;
    float epsilonY;

protected:
    int _mapX(int x) const override;
};

// Fits the whole input inside the output with bars on two sides.
class EmbeddingMapper : public StreamMapper {
public:
    EmbeddingMapper(int inputStreamHeight, int inputStreamWidth, int outputStreamHeight, int outputStreamWidth,
                    bool isStreamMirrored);

    int mapY(int y) const override;
    int mapWidth(int w) const override;
    int mapHeight(int h) const override;
    void getActiveInputRectangle(int& x0, int& y0, int& x1, int& y1) const override;
    void getActiveOutputRectangle(int& x0, int& y0, int& x1, int& y1) const override;
    std::string toString() const override;

    float alpha;
    float deltaX;
    float deltaY;

protected:
    int _mapX(int x) const override;
};

// Extraction when the input is strictly wider than the output (ratios swapped first on a portrait
// camera), embedding otherwise. The mapper gets the sizes unchanged.
std::unique_ptr<StreamMapper> getStreamMapper(int inputStreamHeight, int inputStreamWidth, int outputStreamHeight,
                                              int outputStreamWidth, bool isPortrait, bool isStreamMirrored);

}  // namespace Velmor
