// OwnedMask: the image transformer (face mask or region extractor) an evaluator
// owns. It is destroyed with the evaluator, and a copy of the evaluator holds a
// clone of it.
#pragma once

#include "evaluators/EvaluatorBase.h"
#include "features/ImageTransformers.h"

class OwnedMask {
public:
    OwnedMask() = default;
    OwnedMask(const OwnedMask& other) : mask_(other.mask_ ? other.mask_->clone() : nullptr) {}
    OwnedMask& operator=(const OwnedMask&) = delete;
    ~OwnedMask()
    {
        if (mask_) mask_->destroy();
    }

    // Takes `mask` over (the one already held is kept when it is given again);
    // an empty pointer is refused with `message`.
    void reset(AutoIObjectPtr<IImageTransformer> mask, const char* message)
    {
        Quelix::Evaluators::Require(mask.get() != nullptr, message);
        if (mask.get() == mask_) {
            mask.release();
            return;
        }
        if (mask_) mask_->destroy();
        mask_ = mask.release();
    }

    IImageTransformer* get() const { return mask_; }
    IImageTransformer* operator->() const { return mask_; }

private:
    IImageTransformer* mask_ = nullptr;
};
