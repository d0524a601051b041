// Configuration elements of the subspace models.
#include "features/SubSpaceDescriptor.h"

#include "core/XMLDocument.h"
#include "core/XMLElement.h"
#include "core/XMLIterator.h"
#include "features/BuiltinModels.h"
#include "features/ConfigPath.h"
#include "features/ModuleHandles.h"
#include "features/Require.h"

#include <newmat.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {
const uint32_t kUIntMax = std::numeric_limits<uint32_t>::max();
const int kIntMin = std::numeric_limits<int>::min();
const int kIntMax = std::numeric_limits<int>::max();

// Reads exactly `count` numbers from `text` (classic decimal syntax).
void readNumbers(const char* text, uint32_t count, std::vector<double>& out)
{
    // A null text reads as empty, so any positive count then fails as too few numbers.
    std::istringstream in(text ? text : "");
    // The classic locale makes the decimal point a dot whatever the global locale is, matching
    // what formatValues writes.
    in.imbue(std::locale::classic());
    out.clear();
    double value;
    while (out.size() < count) {
        // A failed extraction has two meanings: at end of input the text ran out of numbers,
        // otherwise a token that is not a number stopped the read and is reported with the
        // too-many message. For count 3, "1 2" ends as not enough and "1 2 x" as too many.
        if (!(in >> value)) {
            FEATURE_REQUIRE(in.eof(), "parseSubSpace_XML - Too many elements specified");
            throw std::invalid_argument("parseSubSpace_XML - Not enough elements specified");
        }
        // After `count` values the loop stops reading; the check below then rejects "1 2 3 4" for
        // count 3, and a count of zero is always rejected, so every list holds at least one
        // number.
        out.push_back(value);
    }
    // Nothing at all may follow the last number.
    FEATURE_REQUIRE(count > 0 && in.peek() == std::char_traits<char>::eof(),
                    "parseSubSpace_XML - Too many elements specified");
}

AutoIObjectPtr<SubSpaceDescriptor> parseSubSpace_File(IXMLIterator& it, void*)
{
    // Exactly one of the two attributes names the model file; both or neither fail before any path
    // is resolved.
    const bool hasFile = it.hasAttribute("file");
    const bool hasSubspaceFile = it.hasAttribute("subspacefile");
    FEATURE_REQUIRE(!(hasFile && hasSubspaceFile),
                    "parseSubSpace_File - only one attribute can be present of \"file\" && \"subspacefile\"");
    FEATURE_REQUIRE(hasFile || hasSubspaceFile,
                    "parseSubSpace_File - \"file\" or \"subspacefile\" attributes must be present");
    // The attribute's value is resolved against the configuration location before loading, and
    // whatever loadSubSpace returns is wrapped as it is.
    const std::string path =
        Quelix::ResolveConfigPath(it.getRequiredStringAttribute(hasFile ? "file" : "subspacefile"));
    return AutoIObjectPtr<SubSpaceDescriptor>(loadSubSpace(path.c_str()));
}

// Leaves every level it entered when the parse ends, normally or not, so the
// cursor is back on the element it was called for.
struct EnterGuard {
    IXMLIterator& it;
    // Counts successful enter calls only; a failed enter leaves it unchanged, so the destructor
    // never leaves a level that was not entered.
    int depth = 0;
    bool enter()
    {
        if (!it.enter()) return false;
        ++depth;
        return true;
    }
    ~EnterGuard()
    {
        while (depth-- > 0) it.leave();
    }
};

AutoIObjectPtr<SubSpaceDescriptor> parseSubSpace_XML(IXMLIterator& it, void*)
{
    // Both sizes accept the full unsigned range; zero passes here and is rejected later by
    // readNumbers.
    const uint32_t n = it.getRequiredUIntAttribute("eigenvector_size", 0, kUIntMax);
    const uint32_t k = it.getRequiredUIntAttribute("eigenpairs_count", 0, kUIntMax);
    // Every number must stand in the text, so the text's length bounds what is
    // allocated: nothing is sized from the two attributes alone.
    std::vector<double> values;
    std::vector<std::vector<double>> vectors;
    {
        // The guard enters at most twice: once to reach Eigenvalues and once more into
        // Eigenvectors for the first Eigenvector, so its destructor leaves both levels even when a
        // check fails midway.
        EnterGuard guard{it};
        FEATURE_REQUIRE(guard.enter() && std::strcmp(it.getName(), "Eigenvalues") == 0,
                        "parseSubSpace_XML - Eigenvalues tag expected!");
        readNumbers(it.getText(), k, values);
        // next moves to the following sibling, so Eigenvectors must directly follow Eigenvalues.
        FEATURE_REQUIRE(it.next() && std::strcmp(it.getName(), "Eigenvectors") == 0,
                        "parseSubSpace_XML - Eigenvectors tag expected!");
        for (uint32_t i = 0; i < k; ++i) {
            // The first eigenvector is reached by entering Eigenvectors and each later one by
            // moving to the next sibling; with k = 2 the calls are enter, then next.
            const bool moved = i == 0 ? guard.enter() : it.next();
            FEATURE_REQUIRE(moved && std::strcmp(it.getName(), "Eigenvector") == 0,
                            "parseSubSpace_XML - Eigenvector tag expected!");
            vectors.emplace_back();
            readNumbers(it.getText(), n, vectors.back());
        }
    }
    // The matrices are built only after the guard has returned the cursor to the SubSpace_XML
    // element.
    NEWMAT::DiagonalMatrix D(static_cast<int>(k));
    NEWMAT::Matrix V(static_cast<int>(n), static_cast<int>(k));
    // NEWMAT indexes from 1, hence the +1 offsets: eigenvector i becomes column i+1 of the n by k
    // matrix V, next to eigenvalue D(i+1).
    for (uint32_t i = 0; i < k; ++i) {
        D(int(i) + 1) = values[i];
        for (uint32_t j = 0; j < n; ++j) V(int(j) + 1, int(i) + 1) = vectors[i][j];
    }
    AutoIObjectPtr<SubSpaceDescriptor> model(SubSpaceDescriptor::create());
    model->setEigenValuesAndVectors(D, V, -1);
    return model;
}

AutoIObjectPtr<SubSpaceDescriptor> parseSubSpace_Include(IXMLIterator& it, void* moduleHandle)
{
    // The include object stays in scope until the nested parse of its root returns, and that root
    // is dispatched by name like any other element.
    Quelix::ConfigInclude include(it, it.getRequiredStringAttribute("file"), "parseSubSpace_Include");
    return parseSubSpaceDescriptor(include.root(), moduleHandle);
}

[[noreturn]] void unexpectedId(const char* text, int id)
{
    throw std::runtime_error(std::string(text) + std::to_string(id));
}

AutoIObjectPtr<SubSpaceDescriptor> fromBlock(const Quelix::BuiltinBlock& block, int id)
{
    // An entry can be registered yet absent from the build; that case and a buffer that fails to
    // load are reported separately, both naming the id.
    if (!block.available())
        throw std::runtime_error("Built-in subspace model " + std::to_string(id) + " is not part of this build");
    AutoIObjectPtr<SubSpaceDescriptor> model(subSpaceFromMemoryBuffer(block.data, block.size));
    if (!model) throw std::runtime_error("Built-in subspace model " + std::to_string(id) + " is damaged");
    return model;
}

// The block registered for `id` by the family of the configuration, or a refusal
// with the family's message. Models ship with the family that owns them.
const Quelix::BuiltinBlock& lookUpBuiltin(void* moduleHandle, int id, bool fast)
{
    // No table for the handle means no built-in models at all for that family.
    std::shared_ptr<const Quelix::BuiltinModelTable> table = Quelix::FindBuiltinModels(moduleHandle);
    if (!table)
        throw std::runtime_error("Built-in subspace model " + std::to_string(id) + " is not part of this build");
    const std::map<int, Quelix::BuiltinBlock>& models = fast ? table->fastModels : table->models;
    auto found = models.find(id);
    // The fast and regular tables each carry their own message, which is prefixed to the id.
    if (found == models.end()) unexpectedId((fast ? table->unexpectedFast : table->unexpected).c_str(), id);
    return found->second;
}

AutoIObjectPtr<SubSpaceDescriptor> parseSubSpace_Resource(IXMLIterator& it, void* moduleHandle)
{
    // Only the four listed configuration handles may ask for built-in models; any other handle
    // fails here.
    FEATURE_REQUIRE(moduleHandle == P_USING_FF_CONFIG || moduleHandle == P_USING_FP_CONFIG ||
                        moduleHandle == P_USING_VE_CONFIG || moduleHandle == P_USING_FA_CONFIG,
                    "module_handle should be associated with one of [VuzaDozuru, VuzaDozuruPlus, Virtual "
                    "Extension, ZiveZezodoroz]\n");
    // res_type must be present, but its value takes no part in the lookup; only res_id selects the
    // model.
    it.getRequiredStringAttribute("res_type");
    const int id = it.getRequiredIntAttribute("res_id", kIntMin, kIntMax);
    // Face-attribute and extension configurations name the evaluators' models.
    void* family = moduleHandle == P_USING_FP_CONFIG ? P_USING_FP_CONFIG : P_USING_FA_CONFIG;
    return fromBlock(lookUpBuiltin(family, id, false), id);
}

SharedIObjectPtr<SubSpaceDescriptorFast> fromBlockFast(const Quelix::BuiltinBlock& block, int id)
{
    if (!block.available())
        throw std::runtime_error("Built-in subspace model " + std::to_string(id) + " is not part of this build");
    SharedIObjectPtr<SubSpaceDescriptorFast> model = subSpaceFastFromMemoryBuffer(block.data, block.size, false);
    if (!model) throw std::runtime_error("Built-in subspace model " + std::to_string(id) + " is damaged");
    return model;
}

SharedIObjectPtr<SubSpaceDescriptorFast> parseSubSpaceFast_File(IXMLIterator& it, void*)
{
    return loadSubSpaceFast(Quelix::ResolveConfigPath(it.getRequiredStringAttribute("subspacefile")).c_str(), false);
}

SharedIObjectPtr<SubSpaceDescriptorFast> parseSubSpaceFast_Resource(IXMLIterator& it, void* moduleHandle)
{
    it.getRequiredStringAttribute("res_type");
    const int id = it.getRequiredIntAttribute("res_id", kIntMin, kIntMax);
    // Unlike the regular path, a family without a model table yields an empty pointer instead of
    // an error; an unknown id still fails in lookUpBuiltin.
    if (!Quelix::FindBuiltinModels(moduleHandle)) return SharedIObjectPtr<SubSpaceDescriptorFast>();
    return fromBlockFast(lookUpBuiltin(moduleHandle, id, true), id);
}

std::string formatValues(const double* values, uint32_t count)
{
    std::ostringstream out;
    // The stream keeps its default precision of six significant digits, so 0.123456789 is written
    // as 0.123457; values are separated by single spaces.
    out.imbue(std::locale::classic());
    for (uint32_t i = 0; i < count; ++i) {
        if (i) out << ' ';
        out << values[i];
    }
    return out.str();
}
}  // namespace

AutoIObjectPtr<SubSpaceDescriptor> parseSubSpaceDescriptor(IXMLIterator& it, void* moduleHandle)
{
    // Each element name maps to one parser; an unrecognised name yields an empty pointer rather
    // than an error, leaving the decision to the caller.
    typedef AutoIObjectPtr<SubSpaceDescriptor> (*Parser)(IXMLIterator&, void*);
    static const struct {
        const char* name;
        Parser parse;
    } parseSubSpace_Table[] = {
        {"SubSpace_File", parseSubSpace_File},
        {"SubSpace_XML", parseSubSpace_XML},
        {"SubSpace_Include", parseSubSpace_Include},
        {"SubSpace_Resource", parseSubSpace_Resource},
    };
    const char* name = it.getName();
    for (const auto& row : parseSubSpace_Table)
        if (std::strcmp(name, row.name) == 0) return row.parse(it, moduleHandle);
    return AutoIObjectPtr<SubSpaceDescriptor>();
}

SharedIObjectPtr<SubSpaceDescriptorFast> parseSubSpaceDescriptorFast(IXMLIterator& it, void* moduleHandle)
{
    const char* name = it.getName();
    // Only the file and resource forms exist for the fast descriptor; any other name returns
    // empty.
    if (std::strcmp(name, "SubSpaceFast_File") == 0) return parseSubSpaceFast_File(it, moduleHandle);
    if (std::strcmp(name, "SubSpaceFast_Resource") == 0) return parseSubSpaceFast_Resource(it, moduleHandle);
    return SharedIObjectPtr<SubSpaceDescriptorFast>();
}

AutoIObjectPtr<XMLElement> SubSpaceDescriptorToXmlElement(const SubSpaceDescriptor& model)
{
    const uint32_t n = model.getEigenVectorSize(), k = model.getEigenPairsCount();
    // Both sizes must be at least one, the same lower bound readNumbers enforces when the element
    // is read back.
    RUNTIME_ASSERT_DESC(k >= 1, "SubSpaceDescriptor - requested an eigenvalue out of bounds");
    RUNTIME_ASSERT_DESC(n >= 1, "SubSpaceDescriptor - requested eigenvector out of valid range");
    // The element has the layout parseSubSpace_XML reads: the two size attributes, an Eigenvalues
    // child, then an Eigenvectors child holding k Eigenvector children of n numbers each.
    AutoIObjectPtr<XMLElement> element = CreateXMLElement("SubSpace_XML");
    element->setAttribute("eigenvector_size", n);
    element->setAttribute("eigenpairs_count", k);
    AutoIObjectPtr<XMLElement> values = CreateXMLElement("Eigenvalues");
    values->insertText(formatValues(model.getEigenValues(), k).c_str());
    element->insertChild(values);
    AutoIObjectPtr<XMLElement> vectors = CreateXMLElement("Eigenvectors");
    for (uint32_t i = 0; i < k; ++i) {
        AutoIObjectPtr<XMLElement> vector = CreateXMLElement("Eigenvector");
        vector->insertText(formatValues(model.getEigenVector(i), n).c_str());
        vectors->insertChild(vector);
    }
    element->insertChild(vectors);
    return element;
}
