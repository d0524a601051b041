/*
 * Turns an XML element into a face finder by matching the element's name against a table of finder
 * parsers and handing the iterator to the matching parser. parseOF returns the same finder typed
 * as a generic object finder. The finder models are registered at the start of every lookup,
 * before any parser runs.
 */
#include "vuzadozuru/FaceFinderElements.h"
#include "vuzadozuru/FinderModels.h"

#include "core/XMLIterator.h"
#include "features/AnnotatedImageStages.h"
#include "features/Data.h"
#include "features/ImageTransformers.h"
#include "features/ModuleHandles.h"
#include "features/Require.h"
#include "features/XML_IA_Parser.h"
#include "features/XmlChildren.h"
#include "image/Image.h"
#include "image/SimilarityTransform.h"
#include "vuzadozuru/CascadeDetector.h"
#include "vuzadozuru/FF_DLib_Landmark_68.h"
#include "vuzadozuru/FF_FastMLH.h"
#include "vuzadozuru/FF_Parallel_ASM_WithValidator.h"
#include "vuzadozuru/FF_Simple_NoLandmark.h"
#include "shapes/FacePointConverters.h"
#include "shapes/FacePoints.h"
#include "vuzadozuru/Obfuscation.h"

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>

AutoIObjectPtr<IObjectFinder> parseOF(IXMLIterator& it, void* handle)
{
    // An element that names no known finder gives an empty pointer here too, since parseFF returns
    // one.
    return AutoIObjectPtr<IObjectFinder>(parseFF(it, handle));
}

namespace {
typedef AutoIObjectPtr<IVuzaDozuru> (*FinderParser)(IXMLIterator&, void*);
struct FinderRow {
    const char* name;
    FinderParser parse;
};
// Rows are compared with strcmp, so an element name must match exactly, case included. A name
// outside the table falls through to an empty result.
const FinderRow parseFF_Table[] = {
    {"FF_FastMLH", parseFF_FastMLH},
    {"FF_Parallel_ASM_WithValidator", parseFF_Parallel_ASM_WithValidator},
    {"FF_Simple_NoLandmark", parseFF_Simple_NoLandmark},
    {"FF_DLib_Landmark_68", parseFF_DLib_Landmark_68},
};
}  // namespace

AutoIObjectPtr<IVuzaDozuru> parseFF(IXMLIterator& it, void* handle)
{
    Quelix::RegisterFinderModels();
    for (const FinderRow& row : parseFF_Table)
        if (std::strcmp(it.getName(), row.name) == 0) return row.parse(it, handle);
    return AutoIObjectPtr<IVuzaDozuru>();
}
