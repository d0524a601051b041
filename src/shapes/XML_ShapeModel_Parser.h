// Building the shape-model objects from configuration XML: search engine, model,
// mean shape, topology, shape space with limits, average 3-D model, shape
// transformer, search scales with candidate sets and point managers, point
// finders and shape initializers. Dispatchers return null, without error, for an
// element name they do not list; every other fault throws with its message.
#pragma once

#include "shapes/AppearanceModel.h"
#include "shapes/SearchEngines.h"

class IXMLIterator;

AutoIObjectPtr<ISearchEngine> parseSE(IXMLIterator& it, void* handle);
AutoIObjectPtr<SE_ASM3D> parseASM3DEngine(IXMLIterator& it, void* handle);
AutoIObjectPtr<IModel> parseModel(IXMLIterator& it, void* handle);
AutoIObjectPtr<SS_ASM> parseASMScale(IXMLIterator& it);
AutoIObjectPtr<IPointManager> parsePM(IXMLIterator& it);
AutoIObjectPtr<IShapeInitializer> parseSI(IXMLIterator& it);
AutoIObjectPtr<IShapeTransformer> parseST(IXMLIterator& it, void* handle);
AutoIObjectPtr<Shape2D> parseShape2D(IXMLIterator& it);
AutoIObjectPtr<Shape3D> parseShape3D(IXMLIterator& it, void* handle);
AutoIObjectPtr<ShapeTopology> parseShapeTopology(IXMLIterator& it);
AutoIObjectPtr<ShapeWarper> parseShapeWarper(IXMLIterator& it);
AutoIObjectPtr<ShapeWarper> parseShapeWarperSized(IXMLIterator& it);
AutoIObjectPtr<SS_AAM> parseAAMScale(IXMLIterator& it, void* handle);
