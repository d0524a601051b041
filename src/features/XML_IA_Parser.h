// Stage factories: build the image transformers, image analyzers, annotated-image
// transformers and analyzers of a classifier chain from configuration XML. Each
// factory returns none, without error, for an element name it does not know, so
// that a caller can try one family after another. `context` is the module-handle
// token of the configuration, handed on to the data-transformer parsers.
#pragma once

#include "features/AnnotatedImageStages.h"

class IXMLIterator;
struct EnumeratedAttribute;

AutoIObjectPtr<IImageTransformer> parseIT(IXMLIterator& it, void* context);
AutoIObjectPtr<IImageAnalyzer> parseIA(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageTransformer> parseAIT(IXMLIterator& it, void* context);
AutoIObjectPtr<IAnnotatedImageAnalyzer> parseAIA(IXMLIterator& it, void* context);
AutoIObjectPtr<AIT_SimilarityNormalizer> parseAIT_SimilarityNormalizer(IXMLIterator& it, void* context);

extern const EnumeratedAttribute HistogramNormalizationTypeAttributeValues[3];
extern const EnumeratedAttribute LBPOperatorAttributeValues[111];
