// Profiles of Quelix::DrevantApi::Drevant: the engine's store and the
// process-wide persisting store, the profile operations and the judgements of a
// face against a profile.
#include "drevant/Drevant.h"
#include "drevant/DrevantException.h"
#include "drevant/EngineTrace.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>

namespace Quelix {
namespace DrevantApi {

namespace {

// Profiles read through ReadPersistingProfile: shared by every engine of the
// process until destroyed or until the process ends. Lookups take the lock
// shared; reading, destroying and changing a persisting profile take it
// exclusively.
struct PersistingStore {
    std::shared_mutex mutex;
    // Each key is the Profile's own address, which is also the handle given to callers. shared_ptr
    // lets ProfileDestroy take the last reference out of the map and release it once the lock is
    // gone.
    std::map<qx_drevant_profile_t*, std::shared_ptr<Profile>> profiles;
};

// A function-local static builds the store on first use, whatever order other translation units
// initialise their statics in.
PersistingStore& Persisting()
{
    // Never destroyed: a view's engine threads may still end (and give their
    // profiles back) while the process exits.
    static PersistingStore* store = new PersistingStore;
    return *store;
}

// Truncation toward zero that saturates at the int limits (0 for not-a-number).
int SaturatingInt(double v)
{
    // v == v is false only for NaN; for example, NaN gives 0, 3e9 gives INT_MAX and -2.7 gives -2.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

}  // namespace

// Looks in the persisting store first, holding a unique lock when fn changes the profile and a
// shared lock otherwise, and keeps that lock while fn runs. Only a handle missing from the
// persisting store falls back to this engine's profiles_, which takes no lock. A handle found in
// neither throws QX_DREVANT_E_INVALID_PROFILE_HANDLE. The return type is deduced from fn.
template <class F> auto Drevant::WithProfile(qx_drevant_profile_t* handle, bool exclusive, F&& fn)
{
    PersistingStore& store = Persisting();
    if (exclusive) {
        std::unique_lock<std::shared_mutex> lock(store.mutex);
        const auto it = store.profiles.find(handle);
        if (it != store.profiles.end()) return fn(*it->second);
    } else {
        std::shared_lock<std::shared_mutex> lock(store.mutex);
        const auto it = store.profiles.find(handle);
        if (it != store.profiles.end()) return fn(*it->second);
    }
    const auto it = profiles_.find(handle);
    if (it == profiles_.end()) throw DrevantException(QX_DREVANT_E_INVALID_PROFILE_HANDLE);
    return fn(*it->second);
}

qx_drevant_profile_t* Drevant::ReadProfile(const Quelix::ByteVectorPtr& bytes, int /*relaxHardConstraints*/)
{
    DREVANT_TRACE("ReadProfile");
    CheckClassifiers();
    // The profile is parsed before it is stored, so a ParseXML exception leaves profiles_
    // untouched and the unique_ptr frees the half-read profile.
    auto profile = std::make_unique<Profile>();
    profile->ParseXML(bytes);
    qx_drevant_profile_t* handle = reinterpret_cast<qx_drevant_profile_t*>(profile.get());
    profiles_[handle] = std::move(profile);
    return handle;
}

qx_drevant_profile_t* Drevant::ReadPersistingProfile(const Quelix::ByteVectorPtr& bytes)
{
    DREVANT_TRACE("ReadPersistingProfile");
    CheckClassifiers();
    auto profile = std::make_shared<Profile>();
    profile->ParseXML(bytes);
    qx_drevant_profile_t* handle = reinterpret_cast<qx_drevant_profile_t*>(profile.get());
    PersistingStore& store = Persisting();
    // The exclusive lock is taken only after parsing, so a slow or failing parse never blocks
    // other engines' lookups.
    std::unique_lock<std::shared_mutex> lock(store.mutex);
    store.profiles[handle] = profile;
    return handle;
}

ProfileErrorList Drevant::GetProfileErrors(const Quelix::ByteVectorPtr& bytes)
{
    DREVANT_TRACE("GetProfileErrors");
    CheckClassifiers();
    // A throwaway profile: the errors are taken from it and it is discarded on return.
    Profile profile;
    try {
        profile.ParseXML(bytes);
    } catch (const DrevantException& e) {
        // Any other code, for example a missing classifier, is rethrown rather than reported as a
        // profile error.
        if (e.code != QX_DREVANT_E_INVALID_PROFILE) throw;
        return profile.GetErrors();
    }
    return std::make_shared<std::vector<qx_drevant_profile_error_t>>();
}

double Drevant::ProfileGetValue(qx_drevant_profile_t* profile, int metric, int constraint)
{
    DREVANT_TRACE("ProfileGetValue");
    CheckClassifiers();
    return WithProfile(profile, false, [&](Profile& p) { return p.GetValue(metric, constraint); });
}

ProfileErrorList Drevant::ProfileSetValue(qx_drevant_profile_t* profile, int metric, int constraint, double value)
{
    DREVANT_TRACE("ProfileSetValue");
    CheckClassifiers();
    // The lock is exclusive because SetValue changes the profile. The error list returned is the
    // one SetValue produces.
    return WithProfile(profile, true, [&](Profile& p) { return p.SetValue(metric, constraint, value); });
}

int Drevant::ProfileGetImageFormat(qx_drevant_profile_t* profile)
{
    DREVANT_TRACE("ProfileGetImageFormat");
    CheckClassifiers();
    return WithProfile(profile, false, [](Profile& p) { return p.GetImageFormat(); });
}

void Drevant::ProfileSetScale(qx_drevant_profile_t* profile, double scale)
{
    DREVANT_TRACE("ProfileSetScale");
    CheckClassifiers();
    // The lock is exclusive because the scale is written into a profile that other engines may be
    // reading.
    WithProfile(profile, true, [&](Profile& p) {
        p.SetScale(scale);
        return 0;
    });
}

Quelix::ByteVectorPtr Drevant::ProfileWrite(qx_drevant_profile_t* profile)
{
    DREVANT_TRACE("ProfileWrite");
    CheckClassifiers();
    return WithProfile(profile, false, [](Profile& p) { return p.Write(); });
}

MetricList Drevant::ProfileGetMetricsList(qx_drevant_profile_t* profile)
{
    DREVANT_TRACE("ProfileGetMetricsList");
    CheckClassifiers();
    return WithProfile(profile, false, [](Profile& p) { return p.GetMetricsList(); });
}

Rect<int> Drevant::ProfileGetRoi(qx_drevant_profile_t* profile, int width, int height)
{
    DREVANT_TRACE("ProfileGetRoi");
    CheckClassifiers();
    return WithProfile(profile, false, [&](Profile& p) {
        // As an example, a 600x800 image with c 0.5, d 0.6, e 1.5 and f 0.75 gives roiW 400, roiH
        // 600, eyeY 320 and cx 300, so the rectangle is (100, 20, 400, 600).
        const double c = p.GetMetricRange(QX_DREVANT_METRIC_CENTERLINE_LOCATION_RATIO).pref;
        const double d = p.GetMetricRange(QX_DREVANT_METRIC_EYE_AXIS_LOCATION_RATIO).pref;
        const double e = p.GetMetricRange(QX_DREVANT_METRIC_IMAGE_WIDTH_TO_HEAD_WIDTH_RATIO).GetMinimum();
        const double f = p.GetMetricRange(QX_DREVANT_METRIC_HEAD_HEIGHT_TO_IMAGE_HEIGHT_RATIO).GetMaximum();
        // The region needs all four values, and a width ratio above 0 to divide by.
        if (!IsSet(c) || !IsSet(d) || !IsSet(e) || !IsSet(f) || !(e > 0))
            throw DrevantException(QX_DREVANT_E_PROFILE_METRIC_INVALID,
                                   "The profile does not place the head: it needs the preferred centerline and eye "
                                   "axis location ratios, a minimum image width to head width ratio above 0 and a "
                                   "maximum head height to image height ratio.");
        const int roiW = SaturatingInt((1 / e) * width);
        const int roiH = SaturatingInt(f * height);
        const int eyeY = SaturatingInt((1 - d) * height);
        const int cx = SaturatingInt(c * width);
        Rect<int> r;
        // Negative origins are clamped to 0 without moving the far edge. For example, cx 100 with
        // roiW 400 gives x 0 and width 400, not 300.
        r.x = std::max(SaturatingInt(cx - roiW * 0.5), 0);
        r.y = std::max(SaturatingInt(eyeY - roiH * 0.5), 0);
        // The subtraction is done in int64_t so that width minus x cannot overflow when
        // SaturatingInt has returned a value near the int limits.
        r.width = int(std::min(int64_t(width) - r.x, int64_t(roiW)));
        r.height = int(std::min(int64_t(height) - r.y, int64_t(roiH)));
        return r;
    });
}

void Drevant::ProfileDestroy(qx_drevant_profile_t* profile)
{
    DREVANT_TRACE("ProfileDestroy");
    std::shared_ptr<Profile> doomed;  // destroyed after the lock is released
    {
        PersistingStore& store = Persisting();
        std::unique_lock<std::shared_mutex> lock(store.mutex);
        const auto it = store.profiles.find(profile);
        if (it != store.profiles.end()) {
            doomed = it->second;
            store.profiles.erase(it);
            // Returning leaves the inner block first, so the lock is released before doomed drops
            // what may be the profile's last reference. A persisting handle never reaches
            // profiles_.
            return;
        }
    }
    const auto it = profiles_.find(profile);
    if (it == profiles_.end()) throw DrevantException(QX_DREVANT_E_INVALID_PROFILE_HANDLE);
    // Erasing destroys the engine's unique_ptr, and with it the profile.
    profiles_.erase(it);
}

bool Drevant::FaceIsCompliant(qx_drevant_face_t* face, qx_drevant_profile_t* profile)
{
    DREVANT_TRACE("FaceIsCompliant");
    CheckClassifiers();
    // The face handle is resolved before any profile lock is taken, so an unknown face fails
    // without touching the store.
    Face* f = GetFaceEntry(face);
    return WithProfile(profile, false, [&](Profile& p) {
        if (!p.GetErrors()->empty()) throw DrevantException(QX_DREVANT_E_INVALID_PROFILE);
        return f->IsCompliant(&p);
    });
}

int Drevant::FaceGetMetricStatus(qx_drevant_face_t* face, qx_drevant_profile_t* profile, int metric)
{
    DREVANT_TRACE("FaceGetMetricStatus");
    CheckClassifiers();
    Face* f = GetFaceEntry(face);
    // Unlike FaceIsCompliant and FaceGetComplianceScore, this call does not check the profile's
    // parse errors before reading the status.
    return WithProfile(profile, false, [&](Profile& p) { return f->GetMetricStatus(&p, metric); });
}

double Drevant::FaceGetComplianceScore(qx_drevant_face_t* face, qx_drevant_profile_t* profile)
{
    DREVANT_TRACE("FaceGetComplianceScore");
    CheckClassifiers();
    Face* f = GetFaceEntry(face);
    return WithProfile(profile, false, [&](Profile& p) {
        if (!p.GetErrors()->empty()) throw DrevantException(QX_DREVANT_E_INVALID_PROFILE);
        return f->GetComplianceScore(&p);
    });
}

// fn runs while the persisting store's shared lock is held, so it must not call anything that
// locks that store again, such as an exclusive WithProfile, ProfileDestroy or
// ReadPersistingProfile.
void Drevant::UseValidProfile(qx_drevant_profile_t* profile, const std::function<void(const Profile&)>& fn)
{
    WithProfile(profile, false, [&](Profile& p) {
        if (!p.GetErrors()->empty()) throw GetException(QX_DREVANT_E_INVALID_PROFILE);
        fn(p);
        return 0;
    });
}

}  // namespace DrevantApi
}  // namespace Quelix
