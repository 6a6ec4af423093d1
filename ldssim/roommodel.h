#pragma once

#include "lds/ldsconstants.h"

#include <QtGlobal>
#include <array>

namespace lds {

// A synthetic room for the sensor to scan: a rectangle with the sensor inside
// it and one round obstacle. Coordinates in millimetres, x to the right, y up;
// degree 0 looks along +y and degrees grow clockwise, as the range display
// draws them. A plain value.
struct RoomModel
{
    double widthMm = 3000.0;
    double depthMm = 2000.0;
    double sensorXMm = 1200.0;
    double sensorYMm = 800.0;
    double obstacleXMm = 1500.0;
    double obstacleYMm = 1450.0;
    double obstacleRadiusMm = 250.0;

    // Whether the sensor stands inside the room and outside the obstacle.
    bool isValid() const;

    // The distance in millimetres from the sensor to the first wall or the
    // obstacle along each whole degree, rounded to the nearest millimetre.
    std::array<quint16, lds::kDegrees> ranges() const;

    // Whether the ray of `degree` first meets the obstacle.
    bool hitsObstacle(int degree) const;
};

} // namespace lds
