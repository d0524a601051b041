#include "FakeDrevant.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "qx_drevant.h"

namespace fake {
namespace {

// A copy of the scene's face script taken when the face is handed out, so later SetScene calls do
// not change it.
struct FaceObject {
    Face script;
};

struct ProfileObject {
    Profile script;
    // Set only through qx_drevant_profile_set_scale, which refuses values below 1.
    double scale = 1;
    bool persisting = false;
};

// Per-handle state: the detection settings start at -1 until set and are copied into each Search
// record.
struct Engine {
    int last_error = 0;
    bool loaded = false;
    uint8_t scene = 0;
    unsigned width = 0, height = 0, stride = 0;
    size_t size = 0;
    double minimum = -1, maximum = -1, sensitivity = -1, granularity = -1;
    int mode = 0;
    std::vector<uint8_t> tracked;
    // -2 means no search has run since the last accepted image; any other value is the face count
    // scripted for the scene.
    int count = -2;  // not searched yet
    // Faces and non-persisting profiles are owned by the engine and deleted with it.
    std::set<FaceObject*> faces;
    std::set<ProfileObject*> profiles;
    // Backing storage for pointers handed to callers; each is valid only until the next call that
    // refills it.
    std::vector<qx_drevant_metric_t> metrics;
    std::vector<uint8_t> data;
};

struct World {
    std::mutex lock;
    std::condition_variable gate_changed;
    bool gate_open = true;
    // Number of searches currently parked at the gate.
    int waiting = 0;
    bool classifiers = true;
    int type = 2;
    int version = 6100301;
    // How many of the next image loads to refuse.
    int fail_images = 0;
    std::map<uint8_t, Scene> scenes;
    std::map<std::string, Profile> profiles;
    std::set<Engine*> engines;
    std::set<ProfileObject*> persisting;
    int faces = 0;
    std::vector<Search> searches;
};

World& world()
{
    // Allocated once and never deleted, so the World stays usable by threads still calling in
    // while statics are being destroyed.
    static World* w = new World;
    return *w;
}

Engine* E(qx_drevant_t* h) { return reinterpret_cast<Engine*>(h); }

// The handle's engine when it is a live one (the lock held).
Engine* live(qx_drevant_t* h)
{
    Engine* e = E(h);
    return e && world().engines.count(e) ? e : nullptr;
}

// The engine-method frame: clears the last error, refuses without classifiers.
Engine* begin(qx_drevant_t* h)
{
    Engine* e = live(h);
    if (!e) return nullptr;
    e->last_error = 0;
    if (!world().classifiers) {
        e->last_error = 802;
        return nullptr;
    }
    return e;
}

// An engine may use its own profiles or any persisting profile, since persisting ones are not tied
// to one engine.
ProfileObject* profileOf(Engine* e, qx_drevant_profile_t* p)
{
    ProfileObject* o = reinterpret_cast<ProfileObject*>(p);
    if (!o) return nullptr;
    if (e->profiles.count(o) || world().persisting.count(o)) return o;
    return nullptr;
}

FaceObject* faceOf(Engine* e, qx_drevant_face_t* f)
{
    FaceObject* o = reinterpret_cast<FaceObject*>(f);
    return o && e->faces.count(o) ? o : nullptr;
}

// Called with hold locked. wait_for releases the lock while waiting, and the search goes ahead
// after 120 seconds even if the gate is still closed. The notify lets WaitForGate see the new
// waiter.
void search(Engine* e, std::unique_lock<std::mutex>& hold)
{
    World& w = world();
    ++w.waiting;
    w.gate_changed.notify_all();
    w.gate_changed.wait_for(hold, std::chrono::seconds(120), [&] { return w.gate_open; });
    --w.waiting;
    Search s;
    s.scene = e->scene;
    s.width = e->width;
    s.height = e->height;
    s.stride = e->stride;
    s.size = e->size;
    s.minimum = e->minimum;
    s.maximum = e->maximum;
    s.sensitivity = e->sensitivity;
    s.granularity = e->granularity;
    s.mode = e->mode;
    s.tracked = e->tracked;
    // The newest searches only, so that long runs do not grow.
    if (w.searches.size() >= 256) w.searches.erase(w.searches.begin());
    w.searches.push_back(s);
    auto at = w.scenes.find(e->scene);
    // An unscripted scene gives zero faces and empty detection data.
    const Scene scene = at == w.scenes.end() ? Scene{0, Face(), {}} : at->second;
    e->count = scene.faces;
    e->data = scene.detection_data;
}

}  // namespace

// Restores the default script but leaves live engines, faces and persisting profiles alone, so the
// leak checks in TearDown still see anything left over.
void Reset()
{
    World& w = world();
    std::lock_guard<std::mutex> hold(w.lock);
    w.gate_open = true;
    w.gate_changed.notify_all();
    w.classifiers = true;
    w.type = 2;
    w.version = 6100301;
    w.fail_images = 0;
    w.scenes.clear();
    w.profiles.clear();
    w.searches.clear();
}

void SetScene(uint8_t id, const Scene& scene)
{
    std::lock_guard<std::mutex> hold(world().lock);
    world().scenes[id] = scene;
}

void SetProfile(const std::string& text, const Profile& profile)
{
    std::lock_guard<std::mutex> hold(world().lock);
    world().profiles[text] = profile;
}

void SetClassifierLoaded(bool loaded)
{
    std::lock_guard<std::mutex> hold(world().lock);
    world().classifiers = loaded;
}

void SetClassifierType(int type)
{
    std::lock_guard<std::mutex> hold(world().lock);
    world().type = type;
}

void SetVersion(int version)
{
    std::lock_guard<std::mutex> hold(world().lock);
    world().version = version;
}

void CloseGate()
{
    std::lock_guard<std::mutex> hold(world().lock);
    world().gate_open = false;
}

void OpenGate()
{
    std::lock_guard<std::mutex> hold(world().lock);
    world().gate_open = true;
    world().gate_changed.notify_all();
}

int WaitingAtGate()
{
    std::lock_guard<std::mutex> hold(world().lock);
    return world().waiting;
}

// Returns true once n searches are parked, or false after 300 seconds; search's notify_all wakes
// it.
bool WaitForGate(int n)
{
    std::unique_lock<std::mutex> hold(world().lock);
    return world().gate_changed.wait_for(hold, std::chrono::seconds(300), [&] { return world().waiting >= n; });
}

// Each refused load consumes one, before any other check of the image.
void FailImages(int count)
{
    std::lock_guard<std::mutex> hold(world().lock);
    world().fail_images = count;
}

int LiveEngines()
{
    std::lock_guard<std::mutex> hold(world().lock);
    return int(world().engines.size());
}

int LiveFaces()
{
    std::lock_guard<std::mutex> hold(world().lock);
    return world().faces;
}

int LivePersistingProfiles()
{
    std::lock_guard<std::mutex> hold(world().lock);
    return int(world().persisting.size());
}

std::vector<Search> Searches()
{
    std::lock_guard<std::mutex> hold(world().lock);
    return world().searches;
}

void ClearSearches()
{
    std::lock_guard<std::mutex> hold(world().lock);
    world().searches.clear();
}

}  // namespace fake

using namespace fake;

extern "C" {

// The setup calls are no-ops that always report success.
int qx_drevant_set_classifier_data_file(const char*) { return 0; }
int qx_drevant_init_classifier_pool(int) { return 0; }
int qx_drevant_clear_classifier_pool(void) { return 0; }
void qx_drevant_clear_classifier_data_file(void) {}

int qx_drevant_get_classifier_type(void)
{
    std::lock_guard<std::mutex> hold(world().lock);
    return world().type;
}

int qx_drevant_get_version(void)
{
    std::lock_guard<std::mutex> hold(world().lock);
    return world().version;
}

qx_drevant_t* qx_drevant_create(void)
{
    // Allocated outside the lock and made live by registering it under the lock.
    Engine* e = new Engine;
    std::lock_guard<std::mutex> hold(world().lock);
    world().engines.insert(e);
    return reinterpret_cast<qx_drevant_t*>(e);
}

qx_drevant_t* qx_drevant_copy(qx_drevant_t* h)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = live(h);
    if (!e) return nullptr;
    // Copies the settings and the last search result, but not the tracked data, faces, profiles or
    // last error.
    Engine* c = new Engine;
    c->loaded = e->loaded;
    c->scene = e->scene;
    c->width = e->width;
    c->height = e->height;
    c->stride = e->stride;
    c->size = e->size;
    c->minimum = e->minimum;
    c->maximum = e->maximum;
    c->sensitivity = e->sensitivity;
    c->granularity = e->granularity;
    c->mode = e->mode;
    c->count = e->count;
    c->data = e->data;
    world().engines.insert(c);
    return reinterpret_cast<qx_drevant_t*>(c);
}

void qx_drevant_destroy(qx_drevant_t* h)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = live(h);
    if (!e) return;
    // Faces and engine-owned profiles go with the engine; persisting profiles outlive it.
    world().faces -= int(e->faces.size());
    for (FaceObject* f : e->faces) delete f;
    for (ProfileObject* p : e->profiles) delete p;
    world().engines.erase(e);
    delete e;
}

int qx_drevant_get_last_error(qx_drevant_t* h)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = live(h);
    // A handle that is not live gives 101 instead of reading freed memory.
    return e ? e->last_error : 101;
}

int qx_drevant_set_image_raw(qx_drevant_t* h, const unsigned char* bytes, size_t size, qx_drevant_color_format_t,
                             unsigned width, unsigned height, unsigned stride, double)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return -1;
    if (world().fail_images > 0) {
        --world().fail_images;
        e->last_error = 104;
        return -1;
    }
    // Needs at least 3 bytes per pixel and a buffer covering stride * height. For example, 64 x 48
    // at stride 256 needs a size of at least 12288.
    if (!bytes || width == 0 || height == 0 || stride < width * 3 || size < size_t(stride) * height) {
        e->last_error = 104;
        return -1;
    }
    e->loaded = true;
    e->scene = bytes[0];
    e->width = width;
    e->height = height;
    e->stride = stride;
    e->size = size;
    // A new image forces the next face count to search again.
    e->count = -2;
    return int(size);
}

const unsigned char* qx_drevant_get_image_formatted(qx_drevant_t* h, qx_drevant_image_format_t, int, size_t* size)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e || !e->loaded) return nullptr;
    // Four bytes of the scene value, stored in data, so a later search overwrites them.
    e->data.assign(4, e->scene);
    if (size) *size = e->data.size();
    return e->data.data();
}

int qx_drevant_set_face_detection_size(qx_drevant_t* h, double minimum, double maximum)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    // A null handle gives 101; any other refusal by begin, a handle that is not live or
    // classifiers being off, gives 802.
    if (!e) return h ? 802 : 101;
    e->minimum = minimum;
    e->maximum = maximum;
    return 0;
}

int qx_drevant_set_face_detection_sensitivity(qx_drevant_t* h, double sensitivity)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return h ? 802 : 101;
    e->sensitivity = sensitivity;
    return 0;
}

int qx_drevant_set_face_detection_granularity(qx_drevant_t* h, double granularity)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return h ? 802 : 101;
    e->granularity = granularity;
    return 0;
}

int qx_drevant_get_face_detection_mode(qx_drevant_t* h)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    return e ? e->mode : -1;
}

int qx_drevant_set_face_detection_mode(qx_drevant_t* h, qx_drevant_face_detection_mode_t mode)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return h ? 802 : 101;
    e->mode = mode;
    return 0;
}

const unsigned char* qx_drevant_get_face_detection_data(qx_drevant_t* h, size_t* size)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return nullptr;
    if (size) *size = e->data.size();
    // The size is still written when no data exists, and the pointer is then null.
    return e->data.empty() ? nullptr : e->data.data();
}

void qx_drevant_set_face_detection_data(qx_drevant_t* h, const unsigned char* bytes, size_t size)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return;
    // The tracked data is only stored here and copied into the next Search record.
    if (bytes && size)
        e->tracked.assign(bytes, bytes + size);
    else
        e->tracked.clear();
}

int qx_drevant_get_ftd_reason(qx_drevant_t* h)
{
    std::lock_guard<std::mutex> hold(world().lock);
    return begin(h) ? 0 : -1;
}

int qx_drevant_get_face_count(qx_drevant_t* h)
{
    // A unique_lock because search may wait on the gate and must be able to release the lock.
    std::unique_lock<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return -1;
    if (!e->loaded) {
        e->last_error = 109;
        return -1;
    }
    // Repeated counts after one image reuse the first result and pass the gate only once.
    if (e->count == -2) search(e, hold);
    e = live(h);  // (the lock was let go at the gate; the handle is still the caller's)
    if (e->count < 0) {
        e->last_error = 1;
        return -1;
    }
    return e->count;
}

qx_drevant_face_t* qx_drevant_get_face(qx_drevant_t* h, int index)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return nullptr;
    // Before any search, count is -2, so every index is refused.
    if (index < 0 || index >= e->count) {
        e->last_error = 112;
        return nullptr;
    }
    auto at = world().scenes.find(e->scene);
    // Each call creates a new face object, even for an index already fetched, and each must be
    // destroyed separately.
    FaceObject* f = new FaceObject{at == world().scenes.end() ? Face() : at->second.face};
    e->faces.insert(f);
    ++world().faces;
    return reinterpret_cast<qx_drevant_face_t*>(f);
}

int qx_drevant_face_get_feature_location(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_face_feature_t feature,
                                         float* x, float* y)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return h ? 802 : 101;
    FaceObject* f = faceOf(e, face);
    // Returns the value just stored in last_error.
    if (!f) return e->last_error = 113;
    auto at = f->script.features.find(int(feature));
    if (at == f->script.features.end()) return e->last_error = 197;
    *x = at->second.first;
    *y = at->second.second;
    return 0;
}

double qx_drevant_face_get_metric_score(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_metric_t metric)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return -1;
    FaceObject* f = faceOf(e, face);
    if (!f) return e->last_error = 113, -1;
    auto at = f->script.scores.find(int(metric));
    // A metric the script does not list scores 0.
    return at == f->script.scores.end() ? 0 : at->second;
}

int qx_drevant_face_get_shape_points_count(qx_drevant_t* h, qx_drevant_face_t* face)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    return e && faceOf(e, face) ? 0 : -1;
}

int qx_drevant_face_get_shape_point(qx_drevant_t* h, qx_drevant_face_t*, int, float*, float*)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return h ? 802 : 101;
    // No face has shape points, so every index fails for a live engine.
    return e->last_error = 112;
}

void qx_drevant_face_destroy(qx_drevant_t* h, qx_drevant_face_t* face)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return;
    FaceObject* f = faceOf(e, face);
    // Only faces that belong to this engine may be destroyed through it.
    if (!f) {
        e->last_error = 113;
        return;
    }
    e->faces.erase(f);
    --world().faces;
    delete f;
}

int qx_drevant_face_is_compliant(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_profile_t* profile)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return 0;
    FaceObject* f = faceOf(e, face);
    if (!f || !profileOf(e, profile)) return 0;
    // Any scripted status of 2 or more makes the face not compliant; an unknown face or profile
    // also gives 0, without setting an error.
    for (const auto& s : f->script.statuses)
        if (s.second >= 2) return 0;
    return 1;
}

int qx_drevant_face_get_metric_status(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_profile_t* profile,
                                      qx_drevant_metric_t metric)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return -1;
    FaceObject* f = faceOf(e, face);
    ProfileObject* p = profileOf(e, profile);
    if (!f || !p) return e->last_error = 113, -1;
    auto at = f->script.statuses.find(int(metric));
    // A scripted status wins; otherwise a metric the profile lists reports 1 and any other metric
    // reports 0.
    if (at != f->script.statuses.end()) return at->second;
    for (int m : p->script.metrics)
        if (m == int(metric)) return 1;
    return 0;
}

double qx_drevant_face_get_compliance_score(qx_drevant_t* h, qx_drevant_face_t* face, qx_drevant_profile_t* profile)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return -1;
    FaceObject* f = faceOf(e, face);
    if (!f || !profileOf(e, profile)) return e->last_error = 113, -1;
    return f->script.compliance;
}

static ProfileObject* readProfile(Engine* e, const char* xml, size_t length, bool persisting)
{
    if (!xml || length == 0) {
        e->last_error = 171;
        return nullptr;
    }
    // The whole text must equal a key given to SetProfile.
    auto at = world().profiles.find(std::string(xml, length));
    if (at == world().profiles.end()) {
        e->last_error = 172;
        return nullptr;
    }
    ProfileObject* p = new ProfileObject{at->second, 1, persisting};
    // Persisting profiles go to the World rather than the engine, so destroying the engine does
    // not free them.
    if (persisting)
        world().persisting.insert(p);
    else
        e->profiles.insert(p);
    return p;
}

qx_drevant_profile_t* qx_drevant_read_profile(qx_drevant_t* h, const char* xml, size_t length, int)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return nullptr;
    return reinterpret_cast<qx_drevant_profile_t*>(readProfile(e, xml, length, false));
}

qx_drevant_profile_t* qx_drevant_read_persisting_profile(qx_drevant_t* h, const char* xml, size_t length)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return nullptr;
    return reinterpret_cast<qx_drevant_profile_t*>(readProfile(e, xml, length, true));
}

double qx_drevant_profile_get_value(qx_drevant_t* h, qx_drevant_profile_t* profile, qx_drevant_metric_t metric,
                                    qx_drevant_metric_constraint_t constraint)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return -1;
    ProfileObject* p = profileOf(e, profile);
    if (!p) return e->last_error = 113, -1;
    auto at = p->script.values.find({int(metric), int(constraint)});
    // Values are keyed by the metric and constraint pair; a missing pair gives -999.
    return at == p->script.values.end() ? -999 : at->second;
}

int qx_drevant_profile_set_scale(qx_drevant_t* h, qx_drevant_profile_t* profile, double scale)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return h ? 802 : 101;
    ProfileObject* p = profileOf(e, profile);
    if (!p) return e->last_error = 113;
    // Written as a negation so that NaN is refused along with values below 1.
    if (!(scale >= 1)) return e->last_error = 113;
    p->scale = scale;
    return 0;
}

const qx_drevant_metric_t* qx_drevant_profile_get_metrics_list(qx_drevant_t* h, qx_drevant_profile_t* profile,
                                                               size_t* count)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return nullptr;
    ProfileObject* p = profileOf(e, profile);
    if (!p) {
        e->last_error = 113;
        return nullptr;
    }
    // The list is rebuilt into the engine's buffer on each call, so an earlier pointer from the
    // same engine is invalidated.
    e->metrics.clear();
    for (int m : p->script.metrics) e->metrics.push_back(static_cast<qx_drevant_metric_t>(m));
    if (count) *count = e->metrics.size();
    return e->metrics.empty() ? nullptr : e->metrics.data();
}

void qx_drevant_profile_destroy(qx_drevant_t* h, qx_drevant_profile_t* profile)
{
    std::lock_guard<std::mutex> hold(world().lock);
    Engine* e = begin(h);
    if (!e) return;
    ProfileObject* p = reinterpret_cast<ProfileObject*>(profile);
    // Persisting profiles are tried first and may be destroyed through any live engine; a pointer
    // found in neither set sets 113.
    if (world().persisting.erase(p)) {
        delete p;
        return;
    }
    if (e->profiles.erase(p)) {
        delete p;
        return;
    }
    e->last_error = 113;
}

}  // extern "C"
