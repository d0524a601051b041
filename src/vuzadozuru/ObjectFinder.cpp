/*
 * Gives trackFace an empty default body, so finders without their own ignore tracking calls.
 */
#include "vuzadozuru/ObjectFinder.h"

#include "shapes/Shape2D.h"

void IObjectFinder::trackFace(const Image&, AutoIObjectPtr<Shape2D>, uint32_t, uint32_t, float, double) {}
