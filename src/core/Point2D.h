// Plain records of doubles; an all-zero record is the default.
#pragma once

struct Point2D {
    double x = 0.0;
    double y = 0.0;
};

struct Vector2D {
    double x = 0.0;
    double y = 0.0;
};

struct Point3D {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};
