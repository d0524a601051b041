/*
 * Implements two model classes and their writer. SS_AAM holds one scale: scalar settings, a mean
 * texture and weights, five subspaces, a shape warper and a point manager, and it destroys the
 * owned objects with itself. M_AAM keeps its shape data and an array of scales behind a details
 * struct. clone on either class copies every owned object by cloning it. SaveModel checks its
 * arguments, writes each subspace to its own .dat file while building an XML tree that names those
 * files, and then saves the tree as the named file in the folder.
 */
#include "shapes/AppearanceModel.h"

#include "core/FileSystem.h"
#include "core/ObjectArray.h"
#include "core/XMLDocument.h"
#include "core/XMLElement.h"
#include "shapes/HeldObject.h"

#include <set>
#include <string>

using shapes_detail::held;
using shapes_detail::replace;

// ---------------------------------------------------------------- SS_AAM

SS_AAM* SS_AAM::create() { return new SS_AAM(); }
void SS_AAM::destroy() { delete this; }

// Destroys only the members that are set.
SS_AAM::~SS_AAM()
{
    if (manager_) manager_->destroy();
    if (warper_) warper_->destroy();
    if (r_) r_->destroy();
    if (qg_) qg_->destroy();
    if (qs_) qs_->destroy();
    if (combined_) combined_->destroy();
    if (texture_) texture_->destroy();
}

// The scalar settings and the two buffers are assigned first. Each owned object is then cloned
// through held, while the point manager is cloned only when present.
SS_AAM* SS_AAM::clone() const
{
    AutoIObjectPtr<SS_AAM> copy(SS_AAM::create());
    copy->fixedSize_ = fixedSize_;
    copy->threshold_ = threshold_;
    copy->criteria_ = criteria_;
    copy->maxIterations_ = maxIterations_;
    copy->meanTexture_ = meanTexture_;
    copy->ws_ = ws_;
    copy->texture_ = held(texture_).clone();
    copy->combined_ = held(combined_).clone();
    copy->qs_ = held(qs_).clone();
    copy->qg_ = held(qg_).clone();
    copy->r_ = held(r_).clone();
    copy->warper_ = held(warper_).clone();
    if (manager_) copy->manager_ = manager_->clone();  // configuration gives none
    return copy.release();
}

// Each getter and setter pair reads or swaps one owned member through held and replace.
SubSpaceDescriptor& SS_AAM::getTextureSpace() const { return held(texture_); }
void SS_AAM::setTextureSpace(AutoIObjectPtr<SubSpaceDescriptor> space) { replace(texture_, space); }
SubSpaceDescriptor& SS_AAM::getCombinedSpace() const { return held(combined_); }
void SS_AAM::setCombinedSpace(AutoIObjectPtr<SubSpaceDescriptor> space) { replace(combined_, space); }
SubSpaceDescriptor& SS_AAM::getQsSpace() const { return held(qs_); }
void SS_AAM::setQsSpace(AutoIObjectPtr<SubSpaceDescriptor> space) { replace(qs_, space); }
SubSpaceDescriptor& SS_AAM::getQgSpace() const { return held(qg_); }
void SS_AAM::setQgSpace(AutoIObjectPtr<SubSpaceDescriptor> space) { replace(qg_, space); }
SubSpaceDescriptor& SS_AAM::getRSpace() const { return held(r_); }
void SS_AAM::setRSpace(AutoIObjectPtr<SubSpaceDescriptor> space) { replace(r_, space); }
ShapeWarper& SS_AAM::getShapeWarper() const { return held(warper_); }
void SS_AAM::setShapeWarper(AutoIObjectPtr<ShapeWarper> warper) { replace(warper_, warper); }
IPointManager& SS_AAM::getPointManager() const { return held(manager_); }
void SS_AAM::setPointManager(AutoIObjectPtr<IPointManager> manager) { replace(manager_, manager); }

// ---------------------------------------------------------------- M_AAM

struct M_AAM::CLASS_details {
    Shape2D* mean = nullptr;
    ShapeTopology* topology = nullptr;
    SubSpaceDescriptor* space = nullptr;
    std::vector<double> limits;
    Shape3D* average = nullptr;
    CloneableObjectArray<SS_AAM>* scales = CloneableObjectArray<SS_AAM>::create();

    ~CLASS_details()
    {
        if (mean) mean->destroy();
        if (topology) topology->destroy();
        if (space) space->destroy();
        if (average) average->destroy();
        scales->destroy();
    }
};

// details_ is allocated once here and freed only in the destructor.
M_AAM::M_AAM() : details_(new CLASS_details()) {}
M_AAM::~M_AAM() { delete details_; }
M_AAM* M_AAM::create() { return new M_AAM(); }
void M_AAM::destroy() { delete this; }

M_AAM* M_AAM::clone() const
{
    AutoIObjectPtr<M_AAM> copy(M_AAM::create());
    CLASS_details& d = *copy->details_;
    d.mean = held(details_->mean).clone();
    d.topology = held(details_->topology).clone();
    d.space = held(details_->space).clone();
    d.average = held(details_->average).clone();
    d.limits = details_->limits;
    // The cloned array is made before the empty array from create is destroyed, so d.scales never
    // points at a destroyed array, even if cloning throws.
    CloneableObjectArray<SS_AAM>* scales = details_->scales->clone();
    d.scales->destroy();
    d.scales = scales;
    return copy.release();
}

Shape2D& M_AAM::getMeanShape() const { return held(details_->mean); }
void M_AAM::setMeanShape(AutoIObjectPtr<Shape2D> shape) { replace(details_->mean, shape); }
ShapeTopology& M_AAM::getShapeTopology() const { return held(details_->topology); }
void M_AAM::setShapeTopology(AutoIObjectPtr<ShapeTopology> topology) { replace(details_->topology, topology); }
SubSpaceDescriptor& M_AAM::getShapeSpace() const { return held(details_->space); }
void M_AAM::setShapeSpace(AutoIObjectPtr<SubSpaceDescriptor> space) { replace(details_->space, space); }
Shape3D& M_AAM::getAverage3DModel() const { return held(details_->average); }
void M_AAM::setAverage3DModel(AutoIObjectPtr<Shape3D> model) { replace(details_->average, model); }

// Replaces the old limits with count values read from values; a count of 0 leaves the list empty.
void M_AAM::setShapeSpaceLimits(const double* values, uint32_t count)
{
    details_->limits.assign(values, values + count);
}

// out must have room for getShapeSpaceLimitCount() values; nothing is written when the list is
// empty.
void M_AAM::getShapeSpaceLimits(double* out) const
{
    for (size_t i = 0; i < details_->limits.size(); ++i) out[i] = details_->limits[i];
}

uint32_t M_AAM::getShapeSpaceLimitCount() const { return uint32_t(details_->limits.size()); }
uint32_t M_AAM::getNumScales() const { return details_->scales->getCount(); }

// The index must be below getNumScales(); for example, with 3 scales, i = 3 fails the assertion.
SS_AAM& M_AAM::getScale(uint32_t i) const
{
    RUNTIME_ASSERT_DESC(i < getNumScales(), "M_AAM::getScale - scale index out of range");
    return *(*details_->scales)[i];
}

// An empty pointer is rejected before the array is touched, so the scale count is unchanged on
// error.
void M_AAM::addScale(AutoIObjectPtr<SS_AAM> scale)
{
    if (!scale) throw std::invalid_argument("M_AAM::addScale - invalid scale");
    details_->scales->add(scale);
}

// Discards every existing scale, then adds n default ones; n = 0 leaves no scales.
void M_AAM::setNumScales(uint32_t n)
{
    details_->scales->clear();
    for (uint32_t i = 0; i < n; ++i) details_->scales->add(SS_AAM::create());
}

// Both go through getScale, so an out-of-range index trips the same assertion.
int M_AAM::getFixedSize(uint32_t i) const { return getScale(i).getFixedSize(); }
void M_AAM::setFixedSize(uint32_t i, int size) { getScale(i).setFixedSize(size); }

// ---------------------------------------------------------------- writer

namespace {
// Handles the subspace writes of one save and remembers whether any of them failed, so SaveModel
// can report it after the XML is written.
class ModelWriter {
public:
    explicit ModelWriter(const std::string& folder) : folder_(folder) {}

    // A "SubSpace_File" element naming "<folder>\<name>", the space written to
    // "<folder>/<name>".
    AutoIObjectPtr<XMLElement> subspace(const std::string& name, const SubSpaceDescriptor& space)
    {
        AutoIObjectPtr<XMLElement> element = CreateXMLElement("SubSpace_File");
        // The element names the file with a backslash, while the file itself is written with a
        // forward slash. For example, folder "out" and name "R64.dat" give "out\R64.dat" in the
        // XML and "out/R64.dat" on disk.
        element->setAttribute("subspacefile", (folder_ + "\\" + name).c_str());
        // The save comes first in the && so that every subspace is written even after a failure;
        // ok_ stays false once any save fails.
        ok_ = saveSubSpace((folder_ + "/" + name).c_str(), space) && ok_;
        return element;
    }
    bool ok() const { return ok_; }

private:
    std::string folder_;
    bool ok_ = true;
};

// Accepts a bare name only, keeping the file inside the folder. "model.xml" passes, while "", ".",
// "..", "sub/model.xml" and "sub\model.xml" fail.
bool plainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

AutoIObjectPtr<XMLElement> scaleElement(const SS_AAM& scale, ModelWriter& writer)
{
    // File names carry the fixed size; for example, size 64 gives texture_space64.dat, Qs64.dat
    // and R64.dat. This is why SaveModel requires distinct fixed sizes.
    const std::string size = std::to_string(scale.getFixedSize());
    AutoIObjectPtr<XMLElement> element = CreateXMLElement("AAMScale");
    element->setAttribute("fixed_size", scale.getFixedSize());
    // A scale without its own maximum gets the usual 10, which the reader accepts.
    const uint32_t iterations = scale.getMaxIterations() ? scale.getMaxIterations() : 10u;
    element->setAttribute("max_iterations", std::to_string(iterations).c_str());
    element->setAttribute("threshold_for_convergence", scale.getConvergenceThreshold());
    element->insertChild(ShapeWarperToXmlElement(scale.getShapeWarper()));
    AutoIObjectPtr<XMLElement> mean = CreateXMLElement("MeanTexture");
    mean->setAttribute("size", scale.getMeanTextureSize());
    mean->setFixedArrayAttribute("texture", scale.getMeanTexture(), scale.getMeanTextureSize(), 6);
    element->insertChild(mean);
    // Each subspace file is written at the moment its element is made, in the order of these
    // insertions.
    element->insertChild(writer.subspace("texture_space" + size + ".dat", scale.getTextureSpace()));
    AutoIObjectPtr<XMLElement> ws = CreateXMLElement("Ws");
    ws->setAttribute("size", scale.getWsSize());
    ws->setFixedArrayAttribute("weights", scale.getWs(), scale.getWsSize(), 6);
    element->insertChild(ws);
    element->insertChild(writer.subspace("combined_space" + size + ".dat", scale.getCombinedSpace()));
    element->insertChild(writer.subspace("Qs" + size + ".dat", scale.getQsSpace()));
    element->insertChild(writer.subspace("Qg" + size + ".dat", scale.getQgSpace()));
    element->insertChild(writer.subspace("R" + size + ".dat", scale.getRSpace()));
    return element;
}
}  // namespace

bool SaveModel(const char* folder, const char* file, const M_AAM& model)
{
    // A null folder or file is treated as empty and so rejected.
    const std::string dir = folder ? folder : "", name = file ? file : "";
    if (dir.empty() || !plainFileName(name)) return false;
    // Two scales with the same fixed size would write to the same subspace files. The check runs
    // before anything touches the disk.
    std::set<int> sizes;
    for (uint32_t i = 0; i < model.getNumScales(); ++i)
        if (!sizes.insert(model.getScale(i).getFixedSize()).second) return false;

    // The result of creating the folder is not used; its existence is checked on the next line
    // instead.
    CreateRecursiveDir(dir);
    if (!DirExists(dir.c_str())) return false;
    ModelWriter writer(dir);
    AutoIObjectPtr<XMLElement> root = CreateXMLElement("AAMModel");
    root->insertChild(Shape2DToXmlElement(model.getMeanShape()));
    root->insertChild(ShapeTopologyToXmlElement(model.getShapeTopology()));
    root->insertChild(writer.subspace("shape_space.dat", model.getShapeSpace()));
    root->insertChild(Shape3DToXmlElement(model.getAverage3DModel()));
    AutoIObjectPtr<XMLElement> scales = CreateXMLElement("LocalModels");
    scales->setAttribute("num_models", model.getNumScales());
    for (uint32_t i = 0; i < model.getNumScales(); ++i) scales->insertChild(scaleElement(model.getScale(i), writer));
    root->insertChild(scales);

    ScopedIObjectPtr<XMLDocument> document(XMLDocument::create());
    document->insertChild(root);
    // True only if the XML file and every subspace file were saved. Subspace files written before
    // a failure remain on disk.
    return document->saveFile((dir + "/" + name).c_str()) && writer.ok();
}

// Always returns false and writes nothing for this model type.
bool SaveModel(const char*, const char*, const char*, const M_ASM3D&) { return false; }
