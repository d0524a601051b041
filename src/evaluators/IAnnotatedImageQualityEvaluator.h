// The face-quality evaluator: an object that looks at one annotated face image
// (an Image carrying its landmarks as an Array<Point2D>) and leaves its findings
// as named numbers in a properties bag.
//
// Every evaluator owns two bags, made by its constructor and replaced only by
// clone():
//  - properties: "Name" (the kind's display label) and one number per result
//    key, seeded by the constructor and overwritten by evaluate();
//  - thresholds: the kind's thresholds and tuning values, seeded by the
//    constructor and overwritten from the configuration by the kind's parser.
// Readers find a value by its key; a missing key reads as 0.
//
// Failures (bad images, missing annotations, configuration faults) are thrown as
// exceptions carrying the message; an evaluation that fails writes no result.
// An evaluator is used by one thread at a time.
#pragma once

#include "core/Bag.h"
#include "core/IObject.h"
#include "image/Image.h"

class IXMLIterator;

class IAnnotatedImageQualityEvaluator : public ICloneable {
public:
    // A deep copy of the same kind: bags and inner analyzers, transformers or
    // masks are copies of this one's.
    IAnnotatedImageQualityEvaluator* clone() const override = 0;
    // Runs the test on the image and writes the findings into the properties.
    virtual void evaluate(AnnotatedImage const& image) = 0;
    virtual const IBag& getProperties() const = 0;
    virtual const IBag& getThresholds() const = 0;
    virtual IBag& getThresholds() = 0;
    // A pass/fail reading of the last evaluation against the thresholds.
    virtual bool getResult() const = 0;
};

// Builds the evaluator named by the current element (one of the 23 kinds, exact
// and case-sensitive names); none, without error, for any other name. `context`
// is the module-handle token handed to the analyzer and model parsers. The
// cursor ends on the element it started on.
AutoIObjectPtr<IAnnotatedImageQualityEvaluator> parseAIQ(IXMLIterator& it, void* context);
