// Everything of the object model in one include.
#pragma once

#include "core/Array.h"
#include "core/IObject.h"
#include "core/ObjectArray.h"
#include "core/Pair.h"
#include "core/Point2D.h"
#include "core/RuntimeAssert.h"
