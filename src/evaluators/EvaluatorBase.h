// What every evaluator kind shares: its two bags, and the checks and readers
// that the kinds use on images and annotations.
#pragma once

#include "core/Array.h"
#include "core/Point2D.h"
#include "evaluators/IAnnotatedImageQualityEvaluator.h"

#include <stdexcept>
#include <string>

namespace Quelix {
namespace Evaluators {

// An evaluation or configuration fault; the message is the text the caller sees.
class EvaluatorError : public std::runtime_error {
public:
    explicit EvaluatorError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void Fail(const std::string& message);
inline void Require(bool condition, const char* message)
{
    if (!condition) Fail(message);
}
// The message of an object that is missing where one is required.
extern const char* const kNullPointer;

// The landmarks of an annotated image: fails with nullMessage when there is no
// annotation and with invalidMessage when it is not an Array<Point2D>.
const Array<Point2D>& AnnotationOf(AnnotatedImage const& image, const char* nullMessage, const char* invalidMessage);

// The element must be named `name`, else the configuration is refused with `message`.
void RequireElement(IXMLIterator& it, const char* name, const char* message);

// IEEE 754 minNum / maxNum: when one operand is not a number, the other is the result.
inline double MinNum(double a, double b) { return a != a ? b : (b != b ? a : (b < a ? b : a)); }
inline double MaxNum(double a, double b) { return a != a ? b : (b != b ? a : (b > a ? b : a)); }
inline double Clamp01(double v) { return MaxNum(0.0, MinNum(v, 1.0)); }

}  // namespace Evaluators
}  // namespace Quelix

// Owns the two bags; copies clone them.
class EvaluatorBase : public IAnnotatedImageQualityEvaluator {
public:
    const IBag& getProperties() const override { return *properties_; }
    const IBag& getThresholds() const override { return *thresholds_; }
    IBag& getThresholds() override { return *thresholds_; }

protected:
    EvaluatorBase();
    EvaluatorBase(const EvaluatorBase& other);
    ~EvaluatorBase() override;
    EvaluatorBase& operator=(const EvaluatorBase&) = delete;

    IBag& properties() { return *properties_; }
    double property(const char* key) const { return properties_->getFloating(key); }
    double threshold(const char* key) const { return thresholds_->getFloating(key); }
    int thresholdInt(const char* key) const { return thresholds_->getIntegral(key); }
    // A fresh, empty thresholds bag (kinds whose copies do not keep thresholds).
    void resetThresholds();

private:
    IBag* properties_;
    IBag* thresholds_;
};
