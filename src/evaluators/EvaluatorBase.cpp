/*
 * Shared helpers for the evaluator kinds, and EvaluatorBase's two bags. Each constructor builds or
 * clones properties first and thresholds second. If the second step fails, it destroys the first
 * bag itself, because the destructor does not run on a half-built object.
 */
#include "evaluators/EvaluatorBase.h"

#include "core/XMLIterator.h"

#include <cstring>

namespace Quelix {
namespace Evaluators {

const char* const kNullPointer = "Invalid null pointer dereferentiation";

void Fail(const std::string& message) { throw EvaluatorError(message); }

const Array<Point2D>& AnnotationOf(AnnotatedImage const& image, const char* nullMessage, const char* invalidMessage)
{
    const ICloneable* annotation = image.getAnnotation();
    Require(annotation != nullptr, nullMessage);
    // A present annotation of any other type fails with the second message, not the first.
    const Array<Point2D>* points = dynamic_cast<const Array<Point2D>*>(annotation);
    Require(points != nullptr, invalidMessage);
    return *points;
}

void RequireElement(IXMLIterator& it, const char* name, const char* message)
{
    const char* current = it.getName();
    // An element without a name is refused the same way as a wrongly named one.
    Require(current != nullptr && std::strcmp(current, name) == 0, message);
}

}  // namespace Evaluators
}  // namespace Quelix

EvaluatorBase::EvaluatorBase() : properties_(CreateBag()), thresholds_(nullptr)
{
    try {
        thresholds_ = CreateBag();
    } catch (...) {
        properties_->destroy();
        throw;
    }
}

EvaluatorBase::EvaluatorBase(const EvaluatorBase& other)
    : IAnnotatedImageQualityEvaluator(other), properties_(other.properties_->clone()), thresholds_(nullptr)
{
    try {
        thresholds_ = other.thresholds_->clone();
    } catch (...) {
        properties_->destroy();
        throw;
    }
}

EvaluatorBase::~EvaluatorBase()
{
    thresholds_->destroy();
    properties_->destroy();
}

void EvaluatorBase::resetThresholds()
{
    // The new bag is made before the old one is destroyed, so a failing CreateBag leaves the old
    // thresholds in place.
    IBag* fresh = CreateBag();
    thresholds_->destroy();
    thresholds_ = fresh;
}
