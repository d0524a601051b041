/*
 * Owns and deep-copies the parts of a search scale and of three nested shape models, each model
 * level adding parts to the one it extends. Every part is a raw pointer freed with destroy() in
 * the destructor and set through replace; the M_ASMED parts are read through getters that throw
 * std::logic_error while unset. Cloning builds the copy inside an AutoIObjectPtr and releases it
 * only after every part is cloned, so a throw midway hands out no half-filled model. Each derived
 * clone runs the copyInto of the level above first and then copies its own parts.
 */
#include "shapes/ShapeModels.h"

#include "shapes/HeldObject.h"

#include <stdexcept>

using shapes_detail::held;
using shapes_detail::replace;

// ---------------------------------------------------------------- SS_ASM

SS_ASM* SS_ASM::create() { return new SS_ASM(); }
void SS_ASM::destroy() { delete this; }
SS_ASM::~SS_ASM()
{
    // Parts may never have been set, so each is destroyed only when present.
    if (parameters_) parameters_->destroy();
    if (manager_) manager_->destroy();
}

SS_ASM* SS_ASM::clone() const
{
    AutoIObjectPtr<SS_ASM> copy(SS_ASM::create());
    copy->fixedSize_ = fixedSize_;
    copy->threshold_ = threshold_;
    copy->criteria_ = criteria_;
    copy->parameters_ = held(parameters_).clone();
    copy->manager_ = held(manager_).clone();
    return copy.release();
}

ShapeSearchParameters& SS_ASM::getShapeParameters() const { return held(parameters_); }
void SS_ASM::setShapeParameters(AutoIObjectPtr<ShapeSearchParameters> parameters) { replace(parameters_, parameters); }
IPointManager& SS_ASM::getPointManager() const { return held(manager_); }
void SS_ASM::setPointManager(AutoIObjectPtr<IPointManager> manager) { replace(manager_, manager); }

// ---------------------------------------------------------------- M_ASM

M_ASM::M_ASM() : scales_(ObjectArray<SS_ASM>::create()) {}
M_ASM::~M_ASM()
{
    if (mean_) mean_->destroy();
    if (topology_) topology_->destroy();
    if (space_) space_->destroy();
    scales_->destroy();
}
M_ASM* M_ASM::create() { return new M_ASM(); }
void M_ASM::destroy() { delete this; }

// Meant for a freshly created copy: parts are assigned without destroying earlier ones, and the
// scales are appended after whatever the copy's list already holds.
void M_ASM::copyInto(M_ASM& copy) const
{
    copy.mean_ = held(mean_).clone();
    copy.topology_ = held(topology_).clone();
    copy.space_ = held(space_).clone();
    copy.limits_ = limits_;
    // Each scale is cloned in index order, so the copy keeps the same coarse-to-fine order.
    for (uint32_t i = 0; i < scales_->getCount(); ++i) copy.scales_->add((*scales_)[i]->clone());
}

M_ASM* M_ASM::clone() const
{
    AutoIObjectPtr<M_ASM> copy(M_ASM::create());
    copyInto(*copy);
    return copy.release();
}

Shape2D& M_ASM::getMeanShape() const { return held(mean_); }
void M_ASM::setMeanShape(AutoIObjectPtr<Shape2D> shape) { replace(mean_, shape); }
ShapeTopology& M_ASM::getShapeTopology() const { return held(topology_); }
void M_ASM::setShapeTopology(AutoIObjectPtr<ShapeTopology> topology) { replace(topology_, topology); }
SubSpaceDescriptor& M_ASM::getShapeSpace() const { return held(space_); }
void M_ASM::setShapeSpace(AutoIObjectPtr<SubSpaceDescriptor> space) { replace(space_, space); }

void M_ASM::setShapeSpaceLimits(const double* values, uint32_t count) { limits_.assign(values, values + count); }

// Writes exactly getShapeSpaceLimitCount() values, so out must have room for that many; nothing is
// written when no limits are set.
void M_ASM::getShapeSpaceLimits(double* out) const
{
    for (size_t i = 0; i < limits_.size(); ++i) out[i] = limits_[i];
}

SS_ASM& M_ASM::getScale(uint32_t i) const
{
    RUNTIME_ASSERT_DESC(i < scales_->getCount(), "M_ASM::getScale - scale index out of range");
    return *(*scales_)[i];
}

void M_ASM::addScale(AutoIObjectPtr<SS_ASM> scale)
{
    // A null scale is refused before anything is added, leaving the list unchanged.
    if (!scale) throw std::invalid_argument("M_ASM::addScale - invalid scale");
    scales_->add(scale);
}

// ---------------------------------------------------------------- M_ASM3D

M_ASM3D* M_ASM3D::create() { return new M_ASM3D(); }
void M_ASM3D::destroy() { delete this; }
M_ASM3D::~M_ASM3D()
{
    if (average_) average_->destroy();
    if (transformer_) transformer_->destroy();
}

void M_ASM3D::copyInto(M_ASM3D& copy) const
{
    M_ASM::copyInto(copy);
    // The average model and transformer are cloned only when set, so a model without them copies
    // with them left null.
    if (average_) copy.average_ = average_->clone();
    if (transformer_) copy.transformer_ = transformer_->clone();
}

M_ASM3D* M_ASM3D::clone() const
{
    AutoIObjectPtr<M_ASM3D> copy(M_ASM3D::create());
    copyInto(*copy);
    return copy.release();
}

Shape3D& M_ASM3D::getAverage3DModel() const { return held(average_); }
void M_ASM3D::setAverage3DModel(AutoIObjectPtr<Shape3D> model) { replace(average_, model); }
IShapeTransformer& M_ASM3D::getShapeTransformer() const { return held(transformer_); }
void M_ASM3D::setShapeTransformer(AutoIObjectPtr<IShapeTransformer> transformer) { replace(transformer_, transformer); }

// ---------------------------------------------------------------- M_ASMED

M_ASMED* M_ASMED::create() { return new M_ASMED(); }
void M_ASMED::destroy() { delete this; }
M_ASMED::~M_ASMED()
{
    if (detection_) detection_->destroy();
    if (warper_) warper_->destroy();
}

M_ASMED* M_ASMED::clone() const
{
    AutoIObjectPtr<M_ASMED> copy(M_ASMED::create());
    copyInto(*copy);
    // copyInto resolves to M_ASM3D's version, which copies every inherited part; the getters then
    // throw std::logic_error when either part is unset, so cloning a model that lacks one fails
    // without returning the copy.
    copy->detection_ = getErrDetection().clone();
    copy->warper_ = getWarper().clone();
    return copy.release();
}

ErrorDetection& M_ASMED::getErrDetection() const
{
    if (!detection_) throw std::logic_error("SE_ASMED::getModel() - The model hasn't been initialized yet");
    return *detection_;
}

void M_ASMED::setErrDetection(AutoIObjectPtr<ErrorDetection> detection)
{
    // Null is refused before replace runs, so the detection already held stays in place on that
    // error.
    if (!detection) throw std::invalid_argument("MASMED - Invalid Model");
    replace(detection_, detection);
}

ShapeWarper& M_ASMED::getWarper() const
{
    if (!warper_) throw std::logic_error("SE_ASMED::getWarper() - The Warper hasn't been initialized yet");
    return *warper_;
}

void M_ASMED::setWarper(AutoIObjectPtr<ShapeWarper> warper)
{
    if (!warper) throw std::invalid_argument("Warper - Invalid Warper");
    replace(warper_, warper);
}
