#include "drevant/ClassifierPool.h"

#include "core/ReusedThreads.h"
#include "drevant/DrevantException.h"

#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <vector>

namespace Quelix {

ZiveZezodorozInstance::~ZiveZezodorozInstance()
{
    if (lib != nullptr) ZiveZezodoroz_Release(lib);
}

void ZiveZezodorozInstance::Forget()
{
    if (lib != nullptr) {
        ZiveZezodoroz_SetImage(lib, 0, 0, 0, FACE_IMAGE_RGB, nullptr, nullptr);
        ZiveZezodoroz_SetObjectDetectionData(lib, nullptr);
    }
    boundFace = 0;
}

void VuzaDozuruDelete(VuzaDozuru_SDK_Lib* lib)
{
    if (lib != nullptr) VuzaDozuru_SDK_Release(lib);
}

namespace DrevantApi {

namespace {

struct PoolState {
    std::mutex mutex;  // everything below
    bool dataFileSet = false;
    std::string dataFileName;
    std::deque<SharedVuzaDozuruHandle> inactiveFinders;
    std::deque<SharedZiveZezodorozHandle> inactiveAttributes;
    std::list<SharedVuzaDozuruHandle> activeFinders;
    std::list<SharedZiveZezodorozHandle> activeAttributes;
    bool returnToPool = false;
    int totalClassifiers = 0;

    std::mutex adjustMutex;  // one pool adjustment at a time (instances are built outside `mutex`)
};

// Never destroyed: threads that end while the process exits still give their
// instances back through it, and the instances stay reachable.
PoolState& State()
{
    static PoolState* state = new PoolState;
    return *state;
}

int TypeOf(const std::string& name)
{
    if (name == "legacy") return 0;
    if (name == "mobile") return 2;
    return 1;
}

struct InstancePair {
    SharedVuzaDozuruHandle finder;
    SharedZiveZezodorozHandle attribute;
};

// Loads one face-finder and one face-attribute instance (outside the pool's lock).
InstancePair MakePair(int type)
{
    static const char* const kConfigurations[] = {
        "\"legacy\" (configuration 0)", "the landmark model file (configuration 1)", "\"mobile\" (configuration 2)"};
    InstancePair pair;
    try {
        pair.finder = SharedVuzaDozuruHandle(VuzaDozuru_SDK_Initialize(type), VuzaDozuruDelete);
        if (!pair.finder)
            throw DrevantException(QX_DREVANT_E_NULL_CLASSIFIER,
                                   std::string(GetErrorDescription(QX_DREVANT_E_NULL_CLASSIFIER)) +
                                       " The face finder did not load " + kConfigurations[type] + ".");
        pair.attribute = std::make_shared<ZiveZezodorozInstance>(ZiveZezodoroz_Initialize());
        if (pair.attribute->lib == nullptr)
            throw DrevantException(QX_DREVANT_E_NULL_CLASSIFIER,
                                   std::string(GetErrorDescription(QX_DREVANT_E_NULL_CLASSIFIER)) +
                                       " The face-attribute library did not load.");
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const DrevantException&) {
        throw;
    } catch (const std::exception& e) {
        throw DrevantException(QX_DREVANT_E_NULL_CLASSIFIER,
                               std::string(GetErrorDescription(QX_DREVANT_E_NULL_CLASSIFIER)) + " " + e.what());
    }
    return pair;
}

// The configuration of new instances; 802 without a data file.
int RequireType()
{
    PoolState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.dataFileSet) throw DrevantException(QX_DREVANT_E_CLASSIFIER_DATA_FILE_NOT_SET);
    return TypeOf(s.dataFileName);
}

// Appends n new pairs to the idle queues; pairs made before a failure stay.
void CreateInactiveClassifiers(int n)
{
    const int type = RequireType();
    PoolState& s = State();
    for (int i = 0; i < n; ++i) {
        InstancePair pair = MakePair(type);
        std::lock_guard<std::mutex> lock(s.mutex);
        s.inactiveFinders.push_back(pair.finder);
        s.inactiveAttributes.push_back(pair.attribute);
    }
}

// The calling thread's slots; their cleanup runs when the thread ends.
struct ThreadSlots;
void GiveBack(ThreadSlots& bound);

struct ThreadSlots {
    SharedVuzaDozuruHandle* finder = nullptr;
    SharedZiveZezodorozHandle* attribute = nullptr;
    ~ThreadSlots() { GiveBack(*this); }
};
thread_local ThreadSlots slots;

template <class Handle, class Queue> void ReturnHandle(Handle* h, Queue PoolState::*queue)
{
    if (h == nullptr) return;
    std::unique_ptr<Handle> owned(h);
    PoolState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.returnToPool) (s.*queue).push_back(*owned);
    }
    owned.reset();  // the instance goes with its last reference, outside the lock
}

void ReleaseVuzaDozuruHandle(SharedVuzaDozuruHandle* h) { ReturnHandle(h, &PoolState::inactiveFinders); }

void ReleaseZiveZezodorozHandle(SharedZiveZezodorozHandle* h) { ReturnHandle(h, &PoolState::inactiveAttributes); }

// Unbinds a thread's instances whatever still uses them: they leave the active
// lists and go back to the idle queues (while returning is on). Runs when the
// thread ends, and when a body on a reused thread returns (such a thread
// starts its next body with nothing bound).
void GiveBack(ThreadSlots& bound)
{
    SharedVuzaDozuruHandle* finder = bound.finder;
    SharedZiveZezodorozHandle* attribute = bound.attribute;
    bound.finder = nullptr;
    bound.attribute = nullptr;
    if (finder == nullptr && attribute == nullptr) return;
    PoolState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (finder != nullptr) s.activeFinders.remove_if([&](const SharedVuzaDozuruHandle& h) { return h == *finder; });
        if (attribute != nullptr)
            s.activeAttributes.remove_if([&](const SharedZiveZezodorozHandle& h) { return h == *attribute; });
    }
    ReleaseVuzaDozuruHandle(finder);
    ReleaseZiveZezodorozHandle(attribute);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.totalClassifiers = int(s.inactiveFinders.size() + s.activeFinders.size());
}

void GiveBackAtBodyEnd() { GiveBack(slots); }

// Binds the front idle instance of `queue` to the thread (making a pair when
// the queue is empty).
template <class Handle>
Handle BindThreadInstance(Handle*& slot, std::deque<Handle> PoolState::*queue, std::list<Handle> PoolState::*active)
{
    if (slot != nullptr) return *slot;
    PoolState& s = State();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!(s.*queue).empty()) {
                auto copy = std::make_unique<Handle>((s.*queue).front());
                (s.*active).push_back(*copy);
                (s.*queue).pop_front();
                slot = copy.release();
                // A reused thread gives its instances back when its body returns.
                AtBodyEnd(&GiveBackAtBodyEnd);
                return *slot;
            }
        }
        CreateInactiveClassifiers(1);
    }
}

}  // namespace

void SetClassifierDataFile(const std::string& name)
{
    PoolState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.dataFileSet) throw DrevantException(QX_DREVANT_E_CLASSIFIER_DATA_FILE_PREVIOUSLY_SET);
        if (name != "legacy" && name != "mobile" && VuzaDozuru_SDK_SetDataFile(name.c_str()) != 0)
            throw DrevantException(QX_DREVANT_E_CLASSIFIER_DATA_FILE_INVALID,
                                   std::string(GetErrorDescription(QX_DREVANT_E_CLASSIFIER_DATA_FILE_INVALID)) +
                                       " The file \"" + name + "\" cannot be read.");
        s.dataFileName = name;
        s.dataFileSet = true;
    }
    try {
        AdjustInactiveClassifierPool(1);
    } catch (const DrevantException& e) {
        ClearAllClassifiers();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.dataFileSet = false;
            s.dataFileName.clear();
        }
        throw DrevantException(
            QX_DREVANT_E_CLASSIFIER_DATA_FILE_INVALID,
            std::string(GetErrorDescription(QX_DREVANT_E_CLASSIFIER_DATA_FILE_INVALID)) + " (" + e.message + ")");
    }
}

void ClearClassifierDataFile()
{
    PoolState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.dataFileSet = false;
    s.dataFileName.clear();
}

int GetFFClassifierType()
{
    PoolState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return TypeOf(s.dataFileName);
}

void AdjustInactiveClassifierPool(int n)
{
    if (n < 0) throw DrevantException(QX_DREVANT_E_INVALID_CLASSIFIER_COUNT);
    PoolState& s = State();
    std::lock_guard<std::mutex> adjusting(s.adjustMutex);
    int t;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        t = s.totalClassifiers;
    }
    if (t < n) CreateInactiveClassifiers(n - t);
    std::vector<SharedVuzaDozuruHandle> droppedFinders;
    std::vector<SharedZiveZezodorozHandle> droppedAttributes;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (int k = t - n; k > 0 && !s.inactiveFinders.empty() && !s.inactiveAttributes.empty(); --k) {
            droppedFinders.push_back(s.inactiveFinders.front());
            droppedAttributes.push_back(s.inactiveAttributes.front());
            s.inactiveFinders.pop_front();
            s.inactiveAttributes.pop_front();
        }
        s.totalClassifiers = int(s.inactiveFinders.size() + s.activeFinders.size());
        s.returnToPool = true;
    }
}

void ClearAllClassifiers()
{
    PoolState& s = State();
    std::deque<SharedVuzaDozuruHandle> finders;
    std::deque<SharedZiveZezodorozHandle> attributes;
    std::list<SharedVuzaDozuruHandle> activeFinders;
    std::list<SharedZiveZezodorozHandle> activeAttributes;
    std::lock_guard<std::mutex> adjusting(s.adjustMutex);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        finders.swap(s.inactiveFinders);
        attributes.swap(s.inactiveAttributes);
        activeFinders.swap(s.activeFinders);
        activeAttributes.swap(s.activeAttributes);
        s.returnToPool = false;
        s.totalClassifiers = 0;
    }
}

SharedVuzaDozuruHandle GetThreadVuzaDozuruClassifier()
{
    return BindThreadInstance(slots.finder, &PoolState::inactiveFinders, &PoolState::activeFinders);
}

SharedZiveZezodorozHandle GetThreadZiveZezodorozClassifier()
{
    return BindThreadInstance(slots.attribute, &PoolState::inactiveAttributes, &PoolState::activeAttributes);
}

SharedZiveZezodorozHandle PeekThreadZiveZezodorozClassifier()
{
    return slots.attribute != nullptr ? *slots.attribute : SharedZiveZezodorozHandle();
}

void ReleaseThreadClassifiers()
{
    // Only what nothing but the slot and the active list holds; a thread may
    // have bound one of the two kinds only (an engine made elsewhere that finds
    // faces here binds a face finder alone).
    if (slots.finder == nullptr && slots.attribute == nullptr) return;
    if (slots.finder != nullptr && slots.finder->use_count() > 2) return;
    if (slots.attribute != nullptr && slots.attribute->use_count() > 2) return;
    GiveBack(slots);
}

void CheckDataFileSet() { RequireType(); }

int GetActiveClassifierCount()
{
    PoolState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return int(s.activeFinders.size());
}

int GetInactiveClassifierCount()
{
    PoolState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return int(s.inactiveFinders.size());
}

}  // namespace DrevantApi
}  // namespace Quelix
