/*
 * Computes what a sensor in a rectangular room with one round obstacle would measure. castRay
 * follows a single ray to the nearer of wall and obstacle; ranges and hitsObstacle both rely on
 * it, so they agree on each degree. Neither checks the room first, which is left to the caller
 * through isValid.
 */
#include "roommodel.h"

#include <QtMath>
#include <cmath>
#include <limits>

namespace lds {

namespace {

struct Hit
{
    double distance = std::numeric_limits<double>::infinity();
    bool obstacle = false;
};

Hit castRay(const RoomModel &room, int degree)
{
    const double angle = qDegreesToRadians(double(degree));
    // The direction has length 1, so a distance along the ray is in millimetres.
    const double dx = std::sin(angle);
    const double dy = std::cos(angle);
    Hit hit;
    // Walls: the ray leaves the rectangle through the nearest one ahead.
    if (dx > 0.0)
        hit.distance = qMin(hit.distance, (room.widthMm - room.sensorXMm) / dx);
    else if (dx < 0.0)
        hit.distance = qMin(hit.distance, -room.sensorXMm / dx);
    if (dy > 0.0)
        hit.distance = qMin(hit.distance, (room.depthMm - room.sensorYMm) / dy);
    else if (dy < 0.0)
        hit.distance = qMin(hit.distance, -room.sensorYMm / dy);
    // Obstacle: nearest positive t with |s + t d - c| = r.
    const double cx = room.obstacleXMm - room.sensorXMm;
    const double cy = room.obstacleYMm - room.sensorYMm;
    const double along = dx * cx + dy * cy;
    const double across2 = cx * cx + cy * cy - along * along;
    const double r2 = room.obstacleRadiusMm * room.obstacleRadiusMm;
    // `along` is how far down the ray the point nearest the obstacle's centre lies, and `across2`
    // the squared gap between the two. A centre behind the sensor or a gap wider than the radius
    // is a miss. In the default room degree 25 has along = 716 and a gap of about 3, so t = 716 -
    // 250 = 466, nearer than the wall at 1324.
    if (along > 0.0 && across2 <= r2) {
        const double t = along - std::sqrt(r2 - across2);
        if (t > 0.0 && t < hit.distance) {
            hit.distance = t;
            hit.obstacle = true;
        }
    }
    return hit;
}

} // namespace

bool RoomModel::isValid() const
{
    const double dx = sensorXMm - obstacleXMm;
    const double dy = sensorYMm - obstacleYMm;
    // No ray inside the room is longer than its diagonal, so the last condition lets ranges()
    // narrow its distances to quint16 without overflow.
    return widthMm > 0.0 && depthMm > 0.0 && sensorXMm > 0.0 && sensorXMm < widthMm
        && sensorYMm > 0.0 && sensorYMm < depthMm && obstacleRadiusMm >= 0.0
        && dx * dx + dy * dy > obstacleRadiusMm * obstacleRadiusMm
        && std::hypot(widthMm, depthMm) < double(std::numeric_limits<quint16>::max());
}

std::array<quint16, lds::kDegrees> RoomModel::ranges() const
{
    std::array<quint16, lds::kDegrees> table{};
    for (int degree = 0; degree < lds::kDegrees; ++degree)
        table[size_t(degree)] = quint16(std::lround(castRay(*this, degree).distance));
    return table;
}

bool RoomModel::hitsObstacle(int degree) const
{
    return castRay(*this, degree).obstacle;
}

} // namespace lds
