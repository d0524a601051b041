// Helpers shared by the shape-model tests: those of the feature-pipeline tests.
#pragma once

#include "../features/features_test_util.h"

using Xml = ParsedXml;
